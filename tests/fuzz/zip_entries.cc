// Properties of read_zip_directory on any bytes as a central directory, the
// first byte giving the entry count the end record would announce: it reads
// nothing outside what it is given (the sanitizers watch); on failure it
// leaves no entries; on success it gives exactly the announced entries,
// which tile the directory, each with a valid UTF-8 name and the fields
// their headers hold; and an entry reads the same whatever follows it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "text/zip_directory.h"

namespace {

uint64_t little_endian(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool same(const ZipDirectoryEntry& a, const ZipDirectoryEntry& b) {
  return a.name == b.name && a.directory == b.directory && a.size == b.size &&
         a.encrypted == b.encrypted && a.made_by == b.made_by &&
         a.external_attributes == b.external_attributes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t count = data[0];
  const std::string_view directory(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string context = "count " + fuzz_show(count) + ", directory " + fuzz_show(directory);
  std::vector<ZipDirectoryEntry> entries(1);  // not empty, to see a failure empty it
  if (!read_zip_directory(directory, count, &entries)) {
    FUZZ_CHECK_EQ(entries.empty(), true, context);
    return 0;
  }
  FUZZ_CHECK_EQ(static_cast<uint64_t>(entries.size()), count, context);

  // Each entry against its own header, walked here apart from the reader.
  size_t at = 0, last = 0;
  bool any_encrypted = false;
  for (const ZipDirectoryEntry& entry : entries) {
    FUZZ_CHECK_EQ(directory.size() - at >= 46, true, context);
    FUZZ_CHECK_EQ(little_endian(directory, at, 4), uint64_t{0x02014b50}, context);
    const uint64_t flags = little_endian(directory, at + 8, 2);
    const size_t name_size = static_cast<size_t>(little_endian(directory, at + 28, 2));
    const std::string_view stored = directory.substr(at + 46, name_size);
    const std::string shown = fuzz_show(entry.name) + " in " + context;
    FUZZ_CHECK_EQ(is_valid_utf8(entry.name), true, shown);
    FUZZ_CHECK_EQ(entry.name.find('\0'), std::string::npos, shown);
    FUZZ_CHECK_EQ(entry.directory, !entry.name.empty() && entry.name.back() == '/', shown);
    FUZZ_CHECK_EQ(entry.encrypted, (flags & 0x41) != 0, shown);
    FUZZ_CHECK_EQ(static_cast<uint64_t>(entry.made_by), little_endian(directory, at + 5, 1), shown);
    FUZZ_CHECK_EQ(static_cast<uint64_t>(entry.external_attributes),
                  little_endian(directory, at + 38, 4), shown);
    const uint64_t size32 = little_endian(directory, at + 24, 4);
    if (size32 != 0xFFFFFFFF) FUZZ_CHECK_EQ(entry.size, size32, shown);
    // A FAT name keeps a backslash only beside a slash.
    if (entry.made_by == 0 && entry.name.find('\\') != std::string::npos) {
      FUZZ_CHECK_EQ(entry.name.find('/') != std::string::npos, true, shown);
    }
    // A name marked UTF-8 is its bytes, but for the FAT backslashes.
    if (flags & 1 << 11) {
      std::string expected(stored);
      if (entry.made_by == 0 && expected.find('/') == std::string::npos) {
        for (char& c : expected) c = c == '\\' ? '/' : c;
      }
      FUZZ_CHECK_EQ(entry.name, expected, shown);
    }
    any_encrypted = any_encrypted || entry.encrypted;
    last = at;
    at += 46 + name_size +
          static_cast<size_t>(little_endian(directory, at + 30, 2) +
                              little_endian(directory, at + 32, 2));
  }
  FUZZ_CHECK_EQ(static_cast<uint64_t>(at), static_cast<uint64_t>(directory.size()), context);
  FUZZ_CHECK_EQ(zip_directory_has_encrypted_entry(directory), any_encrypted, context);

  // Without its last entry, the directory reads as the same entries before.
  if (!entries.empty()) {
    std::vector<ZipDirectoryEntry> fewer;
    FUZZ_CHECK_EQ(read_zip_directory(directory.substr(0, last), count - 1, &fewer), true, context);
    FUZZ_CHECK_EQ(static_cast<uint64_t>(fewer.size()), count - 1, context);
    for (size_t i = 0; i < fewer.size(); ++i) {
      FUZZ_CHECK_EQ(same(fewer[i], entries[i]), true, context);
    }
  }
  return 0;
}
