#include "text/zip_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/zip_writer.h"

namespace {

void put(std::string* out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// Whether the archive's directory is found and holds an encrypted entry.
struct Reading {
  bool found;
  bool encrypted;
};

Reading read_archive(const std::string& archive) {
  uint64_t tail_size = std::min<uint64_t>(archive.size(), kZipTailBytes);
  uint64_t offset = 0, size = 0;
  std::string_view tail(archive.data() + archive.size() - tail_size, tail_size);
  if (!find_zip_directory(tail, archive.size(), &offset, &size)) return {false, false};
  return {true, zip_directory_has_encrypted_entry(archive.substr(offset, size))};
}

TEST(ZipDirectory, FindsTheEncryptedEntries) {
  struct Case {
    const char* what;
    std::vector<uint16_t> flags;  // of each entry
    bool encrypted;
  };
  const Case cases[] = {
      {"none", {0, 0, 0}, false},
      {"the last", {0, 0, 1}, true},
      {"the first", {1, 0, 0}, true},
      {"strong encryption", {0, 1 << 6, 0}, true},
      {"other flags only (UTF-8 names, data descriptor)", {1 << 11, 1 << 3, 0}, false},
  };
  for (const Case& c : cases) {
    std::vector<ZipEntry> entries = {{"a.txt", "a"}, {"dir/", ""}, {"dir/b.txt", "bb"}};
    for (size_t i = 0; i < entries.size(); ++i) entries[i].flags = c.flags[i];
    Reading reading = read_archive(make_zip(entries));
    EXPECT_TRUE(reading.found) << c.what;
    EXPECT_EQ(reading.encrypted, c.encrypted) << c.what;
  }
}

TEST(ZipDirectory, ReadsPastACommentAndData) {
  std::vector<ZipEntry> entries = {{"a.txt", std::string(70000, 'x')}, {"b.txt", "b"}};
  entries[1].flags = 1;
  std::string archive = make_zip(entries);
  // A comment that itself holds an end record's signature, in full.
  std::string comment = "PK\x05\x06" + std::string(40, 'c');
  archive[archive.size() - 2] = static_cast<char>(comment.size());
  archive[archive.size() - 1] = 0;
  archive += comment;
  Reading reading = read_archive(archive);
  EXPECT_TRUE(reading.found);
  EXPECT_TRUE(reading.encrypted);
}

TEST(ZipDirectory, RefusesWhatIsNoArchive) {
  std::string archive = make_zip({{"a.txt", "a"}});
  std::string wrong_offset = archive;
  wrong_offset[archive.size() - 3] = 0x7F;  // the directory's offset, past the end
  std::string wrong_comment = archive;
  wrong_comment[archive.size() - 2] = 5;  // a comment longer than what follows
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", std::string(100, 'x')},
      {"cut before the end record", archive.substr(0, archive.size() - 1)},
      {"directory beyond the end record", wrong_offset},
      {"comment length wrong", wrong_comment},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(read_archive(bytes).found) << what;
}

TEST(ZipDirectory, ReadsTheZip64EndRecord) {
  // One encrypted entry, whose directory's size and offset are in the
  // ZIP64 end record only.
  std::string archive = make_zip({{"a.txt", "a"}});
  size_t end = archive.rfind("PK\x05\x06");
  uint64_t directory_size = archive[end + 12] & 0xFF;
  uint64_t directory_offset = static_cast<unsigned char>(archive[end + 16]);
  archive[directory_offset + 8] = 1;  // the entry's flags: encrypted
  std::string body = archive.substr(0, end);
  uint64_t zip64_end = body.size();
  put(&body, 0x06064b50, 4);
  put(&body, 44, 8);
  put(&body, 45, 2);
  put(&body, 45, 2);
  put(&body, 0, 4);
  put(&body, 0, 4);
  put(&body, 1, 8);
  put(&body, 1, 8);
  put(&body, directory_size, 8);
  put(&body, directory_offset, 8);
  put(&body, 0x07064b50, 4);
  put(&body, 0, 4);
  put(&body, zip64_end, 8);
  put(&body, 1, 4);
  put(&body, 0x06054b50, 4);
  put(&body, 0, 4);
  put(&body, 0xFFFF, 2);
  put(&body, 0xFFFF, 2);
  put(&body, 0xFFFFFFFF, 4);
  put(&body, 0xFFFFFFFF, 4);
  put(&body, 0, 2);
  Reading reading = read_archive(body);
  EXPECT_TRUE(reading.found);
  EXPECT_TRUE(reading.encrypted);
  // Without its locator the end record leads nowhere.
  std::string no_locator = body;
  no_locator[zip64_end + 56] = 'X';
  EXPECT_FALSE(read_archive(no_locator).found);
  // Nor does one whose offset, past the archive, would wrap a sum round.
  std::string wrapping = body;
  for (size_t i = 0; i < 8; ++i) wrapping[zip64_end + 56 + 8 + i] = '\xFF';
  EXPECT_FALSE(read_archive(wrapping).found);
}

TEST(ZipDirectory, StopsAtAnEntryCutShort) {
  std::string archive = make_zip({{"a.txt", "a"}, {"b.txt", "b"}});
  size_t end = archive.rfind("PK\x05\x06");
  size_t first = archive.find("PK\x01\x02");
  size_t second = archive.find("PK\x01\x02", first + 4);
  archive[second + 8] = 1;  // the second entry is encrypted
  EXPECT_TRUE(zip_directory_has_encrypted_entry(archive.substr(first, end - first)));
  // Its header cut short: not read.
  EXPECT_FALSE(zip_directory_has_encrypted_entry(archive.substr(first, second - first + 46 - 1)));
  EXPECT_FALSE(zip_directory_has_encrypted_entry(""));
}

}  // namespace
