// The checks of `file_size`, `read_file_part`, the listing with kinds and
// sizes, identities and durable writes that both systems' platform tests
// run, in the current folder, once it holds "five" ("12345"), "empty",
// the folder "dir" and "big", a sparse file of 5 GiB, each made the
// system's own way.
#ifndef UPDATER_TESTS_FILE_CHECKS_H_
#define UPDATER_TESTS_FILE_CHECKS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// A listing tells kinds and sizes without a look at each file; an identity
// follows a file, not its name; a durable write never replaces a file.
inline void expect_listing_and_identities() {
  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(list_directory_entries(".", &entries));
  std::vector<std::string> seen;
  for (const DirectoryEntry& entry : entries) {
    if (entry.name == "child.exe") continue;  // the Windows tests' own
    seen.push_back(entry.name + (entry.kind == kFileDirectory ? "/" : "") + " " +
                   std::to_string(entry.size));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"big " + std::to_string(5ULL << 30), "dir/ 0",
                                            "empty 0", "five 5"}));
  EXPECT_FALSE(list_directory_entries("five", &entries));
  EXPECT_FALSE(list_directory_entries("missing", &entries));

  FileIdentity five, again, empty, dir;
  ASSERT_TRUE(file_identity("five", &five));
  ASSERT_TRUE(file_identity("empty", &empty));
  ASSERT_TRUE(file_identity("dir", &dir));
  EXPECT_FALSE(five == empty);
  EXPECT_FALSE(five == dir);
  EXPECT_FALSE(file_identity("missing", &again));
  ASSERT_TRUE(move_replacing("five", "six"));
  ASSERT_TRUE(file_identity("six", &again));
  EXPECT_TRUE(five == again) << "the file moved, its identity with it";
  ASSERT_TRUE(move_replacing("six", "five"));

  EXPECT_TRUE(write_file_durably("journal", "a plan\n"));
  std::string part;
  EXPECT_TRUE(read_file_part("journal", 0, 7, &part));
  EXPECT_EQ(part, "a plan\n");
  EXPECT_FALSE(write_file_durably("five", "x")) << "never over an existing file";
  EXPECT_TRUE(read_file_part("five", 0, 5, &part));
  EXPECT_EQ(part, "12345");
  delete_file("journal", true);

  std::string here = current_directory();
  ASSERT_TRUE(change_directory("dir"));
  EXPECT_NE(current_directory(), here);
  EXPECT_FALSE(change_directory("missing"));
  ASSERT_TRUE(change_directory(here));
  EXPECT_EQ(current_directory(), here);
}

#endif  // UPDATER_TESTS_FILE_CHECKS_H_
