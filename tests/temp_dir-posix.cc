/*
 * Toggles whether a test directory can be written: for root through the shell's chattr immutable
 * flag, otherwise by chmod to 0555 or back to 0755, failing the test on error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/temp_dir.h"

void TempDirTest::make_unwritable(const std::string& dir, bool unwritable) {
  if (geteuid() == 0) {
    std::string command = std::string("chattr ") + (unwritable ? "+i '" : "-i '") + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
  } else {
    ASSERT_EQ(chmod(dir.c_str(), unwritable ? 0555 : 0755), 0) << dir << ": " << strerror(errno);
  }
}
