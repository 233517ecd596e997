// ZIP archives for the tests, made in memory: stored (uncompressed)
// entries with their CRC-32, as UnZip reads them on every system.
#ifndef UPDATER_TESTS_ZIP_WRITER_H_
#define UPDATER_TESTS_ZIP_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

struct ZipEntry {
  std::string name;     // as stored: "/"-separated; a directory's ends in "/"
  std::string content;  // empty for a directory
  // The system that made the entry: 3 is Unix, 0 is MS-DOS.
  uint8_t create_system = 3;
  // Kept in the high half of the external attributes, as Python's zipfile
  // does whatever the system; 0 keeps none. A directory gets 040755 unless
  // given.
  uint32_t unix_mode = 0100644;
  // General-purpose flags; bit 0 marks the entry encrypted (its bytes stay
  // as given, so UnZip cannot read it), bit 11 marks `name` as UTF-8 (any
  // other name is read as code page 437).
  uint16_t flags = 0;
  // When not empty, a Unicode Path extra field (0x7075) in both headers
  // carries this UTF-8 name; `name` stays the stored bytes. Readers use it
  // only when its version is 1 and its CRC-32 is that of `name`; the other
  // two fields make a field they must ignore.
  // (Initialized so that entries written as {name, content} draw no
  // missing-initializer warning.)
  std::string unicode_path = "";
  uint8_t unicode_path_version = 1;
  bool unicode_path_wrong_crc = false;  // the CRC-32 of `name`, one bit off
  // Both sizes stored as 0xFFFFFFFF, their values in a ZIP64 extra field
  // (0x0001) in both headers, as for content of 4 GiB or more.
  bool zip64 = false;
};

// The archive's bytes.
std::string make_zip(const std::vector<ZipEntry>& entries);

// CRC-32 (IEEE 802.3), as ZIP stores it.
uint32_t zip_crc32(const std::string& bytes);

#endif  // UPDATER_TESTS_ZIP_WRITER_H_
