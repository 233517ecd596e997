/*
 * Builds a ZIP archive in memory from a list of entries, all stored uncompressed, for tests to
 * hand to UnZip. make_zip walks the entries once. For each one it appends the local header, name,
 * extra fields and content to the archive, and builds the matching central-directory record in a
 * separate string. After the loop that directory is appended, followed by the end record that
 * points back at it. Both headers of an entry are built from one shared field block and one
 * extra-field string, so they cannot disagree. zip_crc32 supplies the checksum of each content and
 * of each name that a Unicode Path field checks.
 */
#include "tests/zip_writer.h"

namespace {

// Writes the low 16 bits little-endian, as every ZIP field is stored; higher bits are dropped, so
// 0x12345 writes 45 23.
void put16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void put32(std::string* out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// A trailing slash alone marks a directory, so an empty name is never one.
bool is_directory(const ZipEntry& entry) { return !entry.name.empty() && entry.name.back() == '/'; }

}  // namespace

uint32_t zip_crc32(const std::string& bytes) {
  static uint32_t table[256];
  static bool made = false;
  // The table is filled on the first call and reused. Each slot is the CRC of one byte value after
  // eight shift-and-xor steps.
  if (!made) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    made = true;
  }
  // Starting from all ones and inverting at the end is why the empty input gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  const uint32_t kDosTime = 0, kDosDate = (1 << 5) | 1;  // 1980-01-01 00:00
  std::string archive, directory;
  for (const ZipEntry& entry : entries) {
    // Taken before anything of this entry is appended, so the directory record points at the start
    // of its local header.
    uint32_t offset = static_cast<uint32_t>(archive.size());
    uint32_t crc = zip_crc32(entry.content);
    uint32_t size = static_cast<uint32_t>(entry.content.size());
    // Both headers carry the same extra fields.
    std::string extra;
    if (entry.zip64) {
      put16(&extra, 0x0001);
      // The data size is 16: the two 8-byte sizes, each written as its 32-bit value followed by a
      // zero high word.
      put16(&extra, 16);
      put32(&extra, size);  // uncompressed, 64 bits
      put32(&extra, 0);
      put32(&extra, size);  // compressed, 64 bits
      put32(&extra, 0);
    }
    if (!entry.unicode_path.empty()) {
      put16(&extra, 0x7075);
      // The length covers the version byte, the 4-byte CRC and the path itself.
      put16(&extra, static_cast<uint32_t>(5 + entry.unicode_path.size()));
      extra.push_back(static_cast<char>(entry.unicode_path_version));
      // The checksum is of the stored name, not of the Unicode path; flipping bit 0 makes readers
      // ignore the field.
      put32(&extra, zip_crc32(entry.name) ^ (entry.unicode_path_wrong_crc ? 1 : 0));
      extra += entry.unicode_path;
    }
    // With zip64, both 32-bit size fields become all ones, which sends readers to the 0x0001 field
    // written above.
    const uint32_t stored_size = entry.zip64 ? 0xFFFFFFFF : size;
    // The fields both headers share, from "version needed" on.
    std::string common;
    put16(&common, entry.zip64 ? 45 : 10);  // version needed: 4.5 for ZIP64, else 1.0, stored
    put16(&common, entry.flags);
    put16(&common, 0);  // method: stored
    put16(&common, kDosTime);
    put16(&common, kDosDate);
    put32(&common, crc);
    put32(&common, stored_size);  // compressed
    put32(&common, stored_size);  // uncompressed
    put16(&common, static_cast<uint32_t>(entry.name.size()));
    put16(&common, static_cast<uint32_t>(extra.size()));

    put32(&archive, 0x04034b50);
    archive += common;
    archive += entry.name;
    archive += extra;
    archive += entry.content;

    uint32_t mode = entry.unix_mode;
    // The directory mode replaces only the default file mode; any mode the caller gave, 0
    // included, is kept.
    if (is_directory(entry) && mode == 0100644) mode = 040755;
    uint32_t attributes = is_directory(entry) ? 0x10 : 0;  // MS-DOS directory bit
    // The Unix mode goes in the high half: a directory gets 040755 << 16 | 0x10, which is
    // 0x41ED0010.
    attributes |= mode << 16;
    put32(&directory, 0x02014b50);
    // With the default create_system of 3 this is (3 << 8) | 20, which is 0x0314.
    put16(&directory, (static_cast<uint32_t>(entry.create_system) << 8) | 20);  // made by
    directory += common;
    put16(&directory, 0);  // comment length
    put16(&directory, 0);  // disk number
    put16(&directory, 0);  // internal attributes
    put32(&directory, attributes);
    put32(&directory, offset);
    directory += entry.name;
    directory += extra;
  }
  // The directory starts where the last entry's content ends.
  uint32_t directory_offset = static_cast<uint32_t>(archive.size());
  archive += directory;
  put32(&archive, 0x06054b50);
  put16(&archive, 0);  // this disk
  put16(&archive, 0);  // the directory's disk
  // The same count appears twice, this disk's and the total, since there is only one disk.
  put16(&archive, static_cast<uint32_t>(entries.size()));
  put16(&archive, static_cast<uint32_t>(entries.size()));
  put32(&archive, static_cast<uint32_t>(directory.size()));
  put32(&archive, directory_offset);
  put16(&archive, 0);  // comment length
  return archive;
}
