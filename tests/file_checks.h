// The checks of `file_size` and `read_file_part` that both systems' platform
// tests run, in the current folder, once it holds "five" ("12345"), "empty",
// the folder "dir" and "big", a sparse file of 5 GiB, each made the
// system's own way.
#ifndef UPDATER_TESTS_FILE_CHECKS_H_
#define UPDATER_TESTS_FILE_CHECKS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/files.h"

inline void expect_sizes_and_parts() {
  struct Case {
    const char* name;
    int64_t size;
  } cases[] = {{"five", 5},     {"empty", 0}, {"dir", -2},
               {"missing", -1}, {"", -1},     {"big", 5LL << 30}};
  for (const Case& c : cases) EXPECT_EQ(file_size(c.name), c.size) << c.name;
  // Parts of a file, one beyond 4 GiB.
  std::string part;
  EXPECT_TRUE(read_file_part("five", 1, 3, &part));
  EXPECT_EQ(part, "234");
  EXPECT_TRUE(read_file_part("big", (5LL << 30) - 2, 2, &part));
  EXPECT_EQ(part, std::string(2, '\0'));
  EXPECT_FALSE(read_file_part("five", 3, 3, &part)) << "past the end";
  EXPECT_FALSE(read_file_part("missing", 0, 0, &part));
}

#endif  // UPDATER_TESTS_FILE_CHECKS_H_
