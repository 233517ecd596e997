#include "text/zip_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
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

// The central directory's bytes and entry count, as find_zip_directory
// locates them in the whole archive.
struct Located {
  bool found;
  std::string directory;
  uint64_t count;
};

Located locate(const std::string& archive) {
  uint64_t tail_size = std::min<uint64_t>(archive.size(), kZipTailBytes);
  uint64_t offset = 0, size = 0, count = 0;
  std::string_view tail(archive.data() + archive.size() - tail_size, tail_size);
  if (!find_zip_directory(tail, archive.size(), &offset, &size, &count)) return {false, "", 0};
  return {true, archive.substr(offset, size), count};
}

// The entries of the archive's directory; the test fails when it cannot
// be read.
std::vector<ZipDirectoryEntry> entries_of(const std::string& archive) {
  Located located = locate(archive);
  EXPECT_TRUE(located.found);
  std::vector<ZipDirectoryEntry> entries;
  EXPECT_TRUE(read_zip_directory(located.directory, located.count, &entries));
  return entries;
}

ZipEntry entry(std::string name, uint16_t flags = 0, uint8_t create_system = 3) {
  ZipEntry made{std::move(name), "content"};
  made.flags = flags;
  made.create_system = create_system;
  return made;
}

constexpr uint16_t kUtf8 = 1 << 11;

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

// The archive with ZIP64 end records announcing `count` entries before its
// end record, whose count then says 0xFFFF and, when `wide`, whose
// directory size and offset say 0xFFFFFFFF; `*zip64_end` is where the ZIP64
// end record starts.
std::string with_zip64_end(const std::string& archive, uint64_t count, bool wide,
                           size_t* zip64_end) {
  size_t end = archive.rfind("PK\x05\x06");
  std::string body = archive.substr(0, end);
  *zip64_end = body.size();
  put(&body, 0x06064b50, 4);
  put(&body, 44, 8);
  put(&body, 45, 2);
  put(&body, 45, 2);
  put(&body, 0, 4);
  put(&body, 0, 4);
  put(&body, count, 8);
  put(&body, count, 8);
  body.append(archive, end + 12, 4);  // the directory's size
  put(&body, 0, 4);
  body.append(archive, end + 16, 4);  // and offset
  put(&body, 0, 4);
  put(&body, 0x07064b50, 4);
  put(&body, 0, 4);
  put(&body, *zip64_end, 8);
  put(&body, 1, 4);
  body.append(archive, end, 8);
  put(&body, 0xFFFF, 2);
  put(&body, 0xFFFF, 2);
  if (wide) {
    put(&body, 0xFFFFFFFF, 4);
    put(&body, 0xFFFFFFFF, 4);
  } else {
    body.append(archive, end + 12, 8);
  }
  put(&body, 0, 2);
  return body;
}

TEST(ZipDirectory, ReadsTheZip64EndRecord) {
  // One encrypted entry, whose directory's size and offset are in the
  // ZIP64 end record only.
  size_t zip64_end = 0;
  std::string body = with_zip64_end(make_zip({entry("a.txt", 1)}), 1, true, &zip64_end);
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

TEST(ZipDirectory, CountsTheEntries) {
  const std::vector<ZipEntry> three = {entry("a"), entry("b/"), entry("b/c")};
  size_t zip64_end = 0;
  std::string most = make_zip(three);
  size_t end = most.rfind("PK\x05\x06");
  most[end + 8] = most[end + 9] = most[end + 10] = most[end + 11] = '\xFF';
  const std::pair<const char*, std::string> cases[] = {
      {"end record", make_zip(three)},
      {"ZIP64 end record for size, offset and count",
       with_zip64_end(make_zip(three), 3, true, &zip64_end)},
      {"ZIP64 end record for the count alone",
       with_zip64_end(make_zip(three), 3, false, &zip64_end)},
  };
  for (const auto& [what, archive] : cases) {
    Located located = locate(archive);
    EXPECT_TRUE(located.found) << what;
    EXPECT_EQ(located.count, 3u) << what;
    std::vector<ZipDirectoryEntry> entries;
    EXPECT_TRUE(read_zip_directory(located.directory, located.count, &entries)) << what;
    EXPECT_EQ(entries.size(), 3u) << what;
  }
  // 0xFFFF entries, with no ZIP64 end record to say otherwise: that many.
  Located located = locate(most);
  EXPECT_TRUE(located.found);
  EXPECT_EQ(located.count, 0xFFFFu);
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

TEST(ZipDirectory, DecodesTheNames) {
  // How the name is stored: the bytes, the flags, the system that made the
  // entry and a Unicode Path extra field.
  enum Field { kNoField, kField, kWrongCrc, kVersion2 };
  struct Case {
    const char* what;
    std::string stored;
    uint16_t flags;
    uint8_t made_by;
    Field field;
    std::string unicode_path;
    std::string name;  // as read
  };
  const Case cases[] = {
      {"UTF-8, Latin", "café/résumé.txt", kUtf8, 3, kNoField, "", "café/résumé.txt"},
      {"UTF-8, CJK nested", "数据/文件.txt", kUtf8, 3, kNoField, "", "数据/文件.txt"},
      {"UTF-8, emoji", "😀.txt", kUtf8, 3, kNoField, "", "😀.txt"},
      {"UTF-8 flag wins over a field", "naïve.txt", kUtf8, 3, kField, "other.txt", "naïve.txt"},
      {"field over '?'", "?.txt", 0, 3, kField, "😀.txt", "😀.txt"},
      {"field over CP437", "\x81\x82/\x83.txt", 0, 0, kField, "数据/文件.txt", "数据/文件.txt"},
      {"field with a wrong CRC",
       "\x81"
       "ber.txt",
       0, 3, kWrongCrc, "wrong.txt", "über.txt"},
      {"field of version 2",
       "\x81"
       "ber.txt",
       0, 3, kVersion2, "wrong.txt", "über.txt"},
      {"ignored field need not be UTF-8", "a.txt", 0, 3, kWrongCrc, "\xFF", "a.txt"},
      {"CP437 ü",
       "\x81"
       "ber",
       0, 3, kNoField, "", "über"},
      {"CP437 ß",
       "Stra\xE1"
       "e",
       0, 3, kNoField, "", "Straße"},
      {"CP437 box drawing", "\xC9\xCD\xBB", 0, 3, kNoField, "", "╔═╗"},
      {"CP437 ASCII half", "\x01 ~\x7F", 0, 3, kNoField, "", "\x01 ~\x7F"},
      // As Python's codec 'cp437' decodes bytes 0x80 to 0xFF.
      {"CP437 high half",
       [] {
         std::string all;
         for (int byte = 0x80; byte <= 0xFF; ++byte) all += static_cast<char>(byte);
         return all;
       }(),
       0, 3, kNoField, "",
       "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒"
       "╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0"},
      {"FAT backslashes", "dir\\sub\\file.txt", 0, 0, kNoField, "", "dir/sub/file.txt"},
      {"FAT backslashes, CP437", "\x81\\x", 0, 0, kNoField, "", "ü/x"},
      {"FAT backslashes, UTF-8", "数据\\文件.txt", kUtf8, 0, kNoField, "", "数据/文件.txt"},
      {"FAT backslashes, field", "a\\b", 0, 0, kField, "ü\\b", "ü/b"},
      {"FAT name with a slash", "a/b\\c.txt", 0, 0, kNoField, "", "a/b\\c.txt"},
      {"Unix backslashes", "dir\\file.txt", 0, 3, kNoField, "", "dir\\file.txt"},
      {"NTFS backslashes", "dir\\file.txt", 0, 10, kNoField, "", "dir\\file.txt"},
  };
  std::vector<ZipEntry> made;
  for (const Case& c : cases) {
    made.push_back(entry(c.stored, c.flags, c.made_by));
    if (c.field != kNoField) made.back().unicode_path = c.unicode_path;
    made.back().unicode_path_wrong_crc = c.field == kWrongCrc;
    if (c.field == kVersion2) made.back().unicode_path_version = 2;
  }
  std::vector<ZipDirectoryEntry> entries = entries_of(make_zip(made));
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, cases[i].name) << cases[i].what;
    EXPECT_EQ(entries[i].made_by, cases[i].made_by) << cases[i].what;
  }
}

TEST(ZipDirectory, ReadsTheEntryFields) {
  std::vector<ZipEntry> made = {
      {"file.txt", "abc"},
      {"dir/", ""},
      {"dos\\sub\\", "", 0, 0},
      {"large.bin", std::string(70000, 'x'), 3, 0100755},
      {"wide.bin", "zip64"},
      {"locked.txt", "secret", 3, 0100600, 1},
      {"strong.txt", "secret", 10, 0, 1 << 6},
  };
  made[4].zip64 = true;
  struct Expected {
    const char* name;
    bool directory;
    uint64_t size;
    bool encrypted;
    uint8_t made_by;
    uint32_t external_attributes;
  };
  const Expected expected[] = {
      {"file.txt", false, 3, false, 3, 0100644u << 16},
      {"dir/", true, 0, false, 3, 040755u << 16 | 0x10},
      {"dos/sub/", true, 0, false, 0, 0},
      {"large.bin", false, 70000, false, 3, 0100755u << 16},
      {"wide.bin", false, 5, false, 3, 0100644u << 16},
      {"locked.txt", false, 6, true, 3, 0100600u << 16},
      {"strong.txt", false, 6, true, 10, 0},
  };
  std::vector<ZipDirectoryEntry> entries = entries_of(make_zip(made));
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(entries[i].name, e.name);
    EXPECT_EQ(entries[i].directory, e.directory) << e.name;
    EXPECT_EQ(entries[i].size, e.size) << e.name;
    EXPECT_EQ(entries[i].encrypted, e.encrypted) << e.name;
    EXPECT_EQ(entries[i].made_by, e.made_by) << e.name;
    EXPECT_EQ(entries[i].external_attributes, e.external_attributes) << e.name;
  }
  // An empty archive has an empty directory.
  EXPECT_TRUE(entries_of(make_zip({})).empty());
}

TEST(ZipDirectory, RefusesADamagedDirectory) {
  std::vector<ZipEntry> three = {entry("a.txt"), entry("b.txt"), entry("c.txt")};
  three[1].zip64 = true;
  const std::string good = locate(make_zip(three)).directory;
  const size_t second = good.find("PK\x01\x02", 4);
  const size_t third = good.find("PK\x01\x02", second + 4);
  auto changed = [&](size_t at, std::string_view bytes) {
    std::string directory = good;
    directory.replace(at, bytes.size(), bytes);
    return directory;
  };
  // A directory of one entry named `stored`, with `flags`.
  auto named = [](std::string stored, uint16_t flags, std::string unicode_path = "") {
    ZipEntry made = entry(std::move(stored), flags);
    made.unicode_path = std::move(unicode_path);
    return locate(make_zip({made})).directory;
  };
  struct Case {
    const char* what;
    std::string directory;
    uint64_t count;
  };
  const Case cases[] = {
      {"one entry fewer than announced", good, 4},
      {"one entry more than announced", good, 2},
      {"entries where none are announced", good, 0},
      {"no entries where one is announced", "", 1},
      {"bytes after the last entry", good + "PK", 3},
      {"the last name cut short", good.substr(0, good.size() - 1), 3},
      {"the last header cut short", good.substr(0, third + 45), 3},
      {"a header without its signature", changed(second, "PK\x01\x03"), 3},
      {"no ZIP64 field for the size", changed(second + 46 + 5, "\x02"), 3},
      {"no room in the ZIP64 field for the offset", changed(second + 42, "\xFF\xFF\xFF\xFF"), 3},
      {"no ZIP64 field for a compressed size", changed(third + 20, "\xFF\xFF\xFF\xFF"), 3},
      {"no ZIP64 field for the disk", changed(third + 34, "\xFF\xFF"), 3},
      {"UTF-8 overlong", named("\xC0\xAF.txt", kUtf8), 1},
      {"UTF-8 surrogate", named("\xED\xA0\x80.txt", kUtf8), 1},
      {"UTF-8 beyond U+10FFFF", named("\xF4\x90\x80\x80.txt", kUtf8), 1},
      {"UTF-8 cut short", named("a\xE6\x95", kUtf8), 1},
      {"UTF-8 lone continuation byte", named("\x80.txt", kUtf8), 1},
      {"invalid UTF-8 in the extra field", named("a.txt", 0, "\xE6\x95.txt"), 1},
      {"NUL in the name", named(std::string("a\0b", 3), 0), 1},
      {"NUL in the UTF-8 name", named(std::string("a\0b", 3), kUtf8), 1},
      {"NUL in the extra field's name", named("a", 0, std::string("a\0b", 3)), 1},
      {"NUL in the name, a field without", named(std::string("a\0b", 3), 0, "ab"), 1},
  };
  std::vector<ZipDirectoryEntry> entries;
  EXPECT_TRUE(read_zip_directory(good, 3, &entries));
  for (const Case& c : cases) {
    entries = {ZipDirectoryEntry{}};
    EXPECT_FALSE(read_zip_directory(c.directory, c.count, &entries)) << c.what;
    EXPECT_TRUE(entries.empty()) << c.what;
  }
}

}  // namespace
