// What only Linux can show of writing the extraction tool: Unix modes,
// links (Wine makes no symlinks though it says so) and a running program
// found by its file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/updater.h"
#include "payload/extraction_tool.h"
#include "tests/temp_dir.h"

namespace {

using ExtractionToolTest = TempDirTest;

TEST_F(ExtractionToolTest, SetsTheExecuteBitOnAnExistingFile) {
  std::string payload(reinterpret_cast<const char*>(extraction_tool_data()),
                      extraction_tool_size());
  write("unzip.exe", std::string(payload.size() + 1000, 'x'), 0644);
  write_extraction_tool();
  struct stat info;
  ASSERT_EQ(stat("unzip.exe", &info), 0) << std::strerror(errno);
  EXPECT_TRUE(info.st_mode & S_IXUSR);
}

// A link planted under the tool's name must not lead the write to a file
// elsewhere; the tool gets a file of its own.
TEST_F(ExtractionToolTest, ReplacesALinkInsteadOfWritingThroughIt) {
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symlink");
    write("victim", "the user's file", 0644);
    ASSERT_EQ(hard ? link("victim", "unzip.exe") : symlink("victim", "unzip.exe"), 0)
        << std::strerror(errno);
    write_extraction_tool();
    EXPECT_EQ(read("victim"), "the user's file");
    struct stat info;
    ASSERT_EQ(lstat("unzip.exe", &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(static_cast<size_t>(info.st_size), extraction_tool_size());
    unlink("unzip.exe");
  }
}

TEST_F(ExtractionToolTest, LeavesAFileInUseAlone) {
  // A running program cannot be written to; the run goes on without a word.
  ASSERT_EQ(system("cp /bin/sleep unzip.exe && (./unzip.exe 30 & echo $! > pid) && sleep 0.2"), 0);
  std::string before = read("unzip.exe");
  write_extraction_tool();
  EXPECT_EQ(read("unzip.exe"), before);
  EXPECT_EQ(system("kill $(cat pid)"), 0);
}

}  // namespace
