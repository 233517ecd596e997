// ZIP archives for the tests, made in memory: stored (uncompressed)
// entries with their CRC-32, as UnZip reads them on every system.
#ifndef UPDATER_TESTS_ZIP_WRITER_H_
#define UPDATER_TESTS_ZIP_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

struct ZipEntry {
  std::string name;     // "/"-separated; a directory's ends in "/"
  std::string content;  // empty for a directory
  // The system that made the entry: 3 is Unix, 0 is MS-DOS.
  uint8_t create_system = 3;
  // Kept in the high half of the external attributes, as Python's zipfile
  // does whatever the system; 0 keeps none. A directory gets 040755 unless
  // given.
  uint32_t unix_mode = 0100644;
  // General-purpose flags; bit 0 marks the entry encrypted (its bytes stay
  // as given, so UnZip cannot read it).
  uint16_t flags = 0;
};

// The archive's bytes.
std::string make_zip(const std::vector<ZipEntry>& entries);

// CRC-32 (IEEE 802.3), as ZIP stores it.
uint32_t zip_crc32(const std::string& bytes);

#endif  // UPDATER_TESTS_ZIP_WRITER_H_
