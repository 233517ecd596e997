#include "text/zip_directory.h"

namespace {

uint64_t little_endian(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr size_t kEndSize = 22, kZip64LocatorSize = 20, kZip64EndSize = 56, kEntrySize = 46;

}  // namespace

bool find_zip_directory(std::string_view tail, uint64_t archive_size, uint64_t* offset,
                        uint64_t* size) {
  if (tail.size() < kEndSize || tail.size() > archive_size) return false;
  const uint64_t tail_start = archive_size - tail.size();
  // The last end record whose comment reaches exactly to the end: a comment
  // may itself hold the signature.
  for (size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (little_endian(tail, at, 4) != kEndSignature) continue;
    if (at + kEndSize + little_endian(tail, at + 20, 2) != tail.size()) continue;
    uint64_t directory_size = little_endian(tail, at + 12, 4);
    uint64_t directory_offset = little_endian(tail, at + 16, 4);
    uint64_t end_offset = tail_start + at;
    if (directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
      if (at < kZip64LocatorSize) return false;
      size_t locator = at - kZip64LocatorSize;
      if (little_endian(tail, locator, 4) != kZip64LocatorSignature) return false;
      uint64_t zip64_end = little_endian(tail, locator + 8, 8);
      // Compared so that no sum can wrap: the record lies whole before the
      // locator.
      if (zip64_end < tail_start || locator < kZip64EndSize ||
          zip64_end - tail_start > locator - kZip64EndSize) {
        return false;
      }
      size_t record = static_cast<size_t>(zip64_end - tail_start);
      if (little_endian(tail, record, 4) != kZip64EndSignature) return false;
      directory_size = little_endian(tail, record + 40, 8);
      directory_offset = little_endian(tail, record + 48, 8);
      end_offset = zip64_end;
    }
    if (directory_offset > end_offset || directory_size > end_offset - directory_offset) {
      return false;
    }
    *offset = directory_offset;
    *size = directory_size;
    return true;
  }
  return false;
}

bool zip_directory_has_encrypted_entry(std::string_view directory) {
  size_t at = 0;
  while (directory.size() - at >= kEntrySize &&
         little_endian(directory, at, 4) == kEntrySignature) {
    if (little_endian(directory, at + 8, 2) & (1 | 1 << 6)) return true;
    uint64_t variable = little_endian(directory, at + 28, 2) +
                        little_endian(directory, at + 30, 2) + little_endian(directory, at + 32, 2);
    if (variable > directory.size() - at - kEntrySize) break;
    at += kEntrySize + static_cast<size_t>(variable);
  }
  return false;
}
