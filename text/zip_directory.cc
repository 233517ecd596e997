/*
 * Locates and parses the central directory of a ZIP archive from its bytes. find_zip_directory
 * scans the archive's tail backwards for the end record and follows the ZIP64 locator when fields
 * are saturated. It yields the directory's offset, size and entry count. read_zip_directory takes
 * the directory's bytes and that count, checks every fixed header, and turns each record into a
 * ZipDirectoryEntry with a UTF-8 name. zip_directory_has_encrypted_entry makes a lighter pass over
 * the same bytes. Names come from the UTF-8 flag, a verified Unicode Path field or code page 437,
 * and are refused when they would not extract faithfully.
 */
#include "text/zip_directory.h"

#include <utility>

#include "text/text.h"

namespace {

// Reads from the highest byte down; e.g. the bytes 50 4b 05 06 give 0x06054b50. The caller must
// keep at + width within bytes.
uint64_t little_endian(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
// These are the fixed parts: the end record up to and including its comment length, and a
// directory entry before its name, extra and comment.
constexpr size_t kEndSize = 22, kZip64LocatorSize = 20, kZip64EndSize = 56, kEntrySize = 46;

// The data of the first extra-field block with `id`; blocks are read while
// they are whole.
bool find_extra_field(std::string_view extra, uint64_t id, std::string_view* data) {
  size_t at = 0;
  // extra.size() - at cannot wrap, because each step advances only past a block already known to
  // fit.
  while (extra.size() - at >= 4) {
    uint64_t size = little_endian(extra, at + 2, 2);
    // A block whose stated size runs past the end stops the search, so a truncated block is never
    // returned.
    if (size > extra.size() - at - 4) return false;
    if (little_endian(extra, at, 2) == id) {
      *data = extra.substr(at + 4, static_cast<size_t>(size));
      return true;
    }
    at += 4 + static_cast<size_t>(size);
  }
  return false;
}

// CRC-32 as ZIP stores it, bit by bit: only names with a Unicode Path field
// are summed, so a table would not pay.
uint32_t crc32(std::string_view bytes) {
  // This gives the same values as the table-driven zip_crc32, one bit at a time.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// Code page 437's characters for the bytes 0x80 to 0xFF.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string utf8_from_cp437(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text += static_cast<char>(byte);
      continue;
    }
    // Every character of the table lies below U+10000.
    const uint32_t code = kCp437High[byte - 0x80];
    // Two UTF-8 bytes below U+0800, three above; e.g. 0x0100 gives C4 80, and 0x2000 gives E2 80
    // 80.
    if (code < 0x800) {
      text += static_cast<char>(0xC0 | code >> 6);
    } else {
      text += static_cast<char>(0xE0 | code >> 12);
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    }
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
  return text;
}

// The entry's name as UTF-8, or false when it has none that extraction
// would give faithfully.
bool decode_name(std::string_view stored, std::string_view extra, bool utf8_flag, uint8_t made_by,
                 std::string* name) {
  // Checked on the stored bytes, so that a Unicode Path field cannot stand in for a stored name
  // that holds a NUL.
  if (stored.find('\0') != std::string_view::npos) return false;
  std::string_view unicode;
  // The UTF-8 flag wins over any Unicode Path field. That field counts only with version 1 and a
  // CRC matching the stored bytes; otherwise the bytes are read as code page 437.
  if (utf8_flag) {
    *name = stored;
  } else if (find_extra_field(extra, 0x7075, &unicode) && unicode.size() >= 5 && unicode[0] == 1 &&
             little_endian(unicode, 1, 4) == crc32(stored)) {
    *name = unicode.substr(5);
  } else {
    *name = utf8_from_cp437(stored);
  }
  // text_from_bytes changes exactly the texts that are not valid UTF-8 or
  // hold a NUL.
  if (text_from_bytes(*name) != *name) return false;
  // Backslashes become separators only for MS-DOS entries with no forward slash: dir\a.txt becomes
  // dir/a.txt, while a\b/c keeps its backslash.
  if (made_by == 0 && name->find('/') == std::string::npos) {
    for (char& c : *name) {
      if (c == '\\') c = '/';
    }
  }
  return true;
}

}  // namespace

bool find_zip_directory(std::string_view tail, uint64_t archive_size, uint64_t* offset,
                        uint64_t* size, uint64_t* entry_count) {
  // The tail must hold at least one end record and cannot be longer than the archive. tail_start
  // turns tail positions into archive offsets.
  if (tail.size() < kEndSize || tail.size() > archive_size) return false;
  const uint64_t tail_start = archive_size - tail.size();
  // The last end record whose comment reaches exactly to the end: a comment
  // may itself hold the signature.
  for (size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    // Scanning starts at the last position where a whole 22-byte record fits and moves down; a
    // 30-byte tail tries 8 first.
    if (little_endian(tail, at, 4) != kEndSignature) continue;
    // The comment length at offset 20 must account for every remaining byte, so a signature inside
    // a comment or inside entry data is passed over.
    if (at + kEndSize + little_endian(tail, at + 20, 2) != tail.size()) continue;
    // The fields at offsets 10, 12 and 16 are the total entry count, the directory's size and the
    // directory's offset.
    uint64_t directory_size = little_endian(tail, at + 12, 4);
    uint64_t directory_offset = little_endian(tail, at + 16, 4);
    uint64_t count = little_endian(tail, at + 10, 2);
    uint64_t end_offset = tail_start + at;
    const bool needs_zip64 = directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF;
    // The 20-byte ZIP64 locator, when present, sits immediately before the end record.
    const bool has_locator = at >= kZip64LocatorSize && little_endian(tail, at - kZip64LocatorSize,
                                                                      4) == kZip64LocatorSignature;
    // Exactly 65,535 entries fit the end record; a writer may leave out the
    // ZIP64 records then.
    if (needs_zip64 && !has_locator) return false;
    // A count of exactly 0xFFFF is replaced by the ZIP64 count only when a locator is there;
    // otherwise it stands as 65,535.
    if (needs_zip64 || (count == 0xFFFF && has_locator)) {
      size_t locator = at - kZip64LocatorSize;
      // Bytes 8 to 15 of the locator hold the archive offset of the ZIP64 end record.
      uint64_t zip64_end = little_endian(tail, locator + 8, 8);
      // Compared so that no sum can wrap: the record lies whole before the
      // locator.
      if (zip64_end < tail_start || locator < kZip64EndSize ||
          zip64_end - tail_start > locator - kZip64EndSize) {
        return false;
      }
      // The checks above bound this difference by locator, so it fits in size_t.
      size_t record = static_cast<size_t>(zip64_end - tail_start);
      if (little_endian(tail, record, 4) != kZip64EndSignature) return false;
      // In the ZIP64 end record, the total count, size and offset sit at 32, 40 and 48.
      count = little_endian(tail, record + 32, 8);
      directory_size = little_endian(tail, record + 40, 8);
      directory_offset = little_endian(tail, record + 48, 8);
      // The directory must then end before the ZIP64 record rather than before the classic end
      // record.
      end_offset = zip64_end;
    }
    // The directory must lie whole before the end record; the check is written as a subtraction so
    // that no sum can wrap.
    if (directory_offset > end_offset || directory_size > end_offset - directory_offset) {
      return false;
    }
    *offset = directory_offset;
    *size = directory_size;
    // entry_count may be null when the caller needs only the offset and size.
    if (entry_count != nullptr) *entry_count = count;
    return true;
  }
  // No candidate record ended exactly at the tail's end, for instance when the tail misses the end
  // record.
  return false;
}

// Walks records only while each fixed header is whole and carries the entry signature. Any
// malformed or truncated record simply ends the scan.
bool zip_directory_has_encrypted_entry(std::string_view directory) {
  size_t at = 0;
  while (directory.size() - at >= kEntrySize &&
         little_endian(directory, at, 4) == kEntrySignature) {
    // Bit 0 marks encryption and bit 6 strong encryption; either one counts.
    if (little_endian(directory, at + 8, 2) & (1 | 1 << 6)) return true;
    // The name, extra and comment lengths sit at offsets 28, 30 and 32; their sum is taken in 64
    // bits.
    uint64_t variable = little_endian(directory, at + 28, 2) +
                        little_endian(directory, at + 30, 2) + little_endian(directory, at + 32, 2);
    if (variable > directory.size() - at - kEntrySize) break;
    at += kEntrySize + static_cast<size_t>(variable);
  }
  return false;
}

bool read_zip_directory(std::string_view directory, uint64_t expected_count,
                        std::vector<ZipDirectoryEntry>* entries) {
  // Cleared first, and filled only at the end, so any failure leaves *entries empty.
  entries->clear();
  std::vector<ZipDirectoryEntry> read;
  size_t at = 0;
  while (at < directory.size()) {
    // A record beyond the expected count is refused before it is parsed.
    if (read.size() == expected_count) return false;
    if (directory.size() - at < kEntrySize || little_endian(directory, at, 4) != kEntrySignature) {
      return false;
    }
    const size_t name_size = static_cast<size_t>(little_endian(directory, at + 28, 2));
    const size_t extra_size = static_cast<size_t>(little_endian(directory, at + 30, 2));
    const size_t comment_size = static_cast<size_t>(little_endian(directory, at + 32, 2));
    // The remaining size is subtracted from, rather than the lengths added to at, so nothing
    // wraps.
    if (name_size + extra_size + comment_size > directory.size() - at - kEntrySize) return false;
    const std::string_view stored = directory.substr(at + kEntrySize, name_size);
    const std::string_view extra = directory.substr(at + kEntrySize + name_size, extra_size);

    ZipDirectoryEntry entry;
    const uint64_t flags = little_endian(directory, at + 8, 2);
    // Byte 5 is the high byte of version made by, the creating system; 0 turns on the backslash
    // handling in decode_name.
    entry.made_by = static_cast<uint8_t>(little_endian(directory, at + 5, 1));
    if (!decode_name(stored, extra, flags & 1 << 11, entry.made_by, &entry.name)) return false;
    entry.directory = !entry.name.empty() && entry.name.back() == '/';
    entry.encrypted = flags & (1 | 1 << 6);
    entry.external_attributes = static_cast<uint32_t>(little_endian(directory, at + 38, 4));

    // The ZIP64 field holds, in this order, each of these values whose
    // 32-bit field is all ones.
    entry.size = little_endian(directory, at + 24, 4);
    // Each saturated field claims a slot in the ZIP64 field: 8 bytes each for the uncompressed
    // size (24), the compressed size (20) and the local offset (42), and 4 for the disk number
    // (34). make_zip's zip64 entries saturate both sizes, so they need 16.
    const bool wide_size = entry.size == 0xFFFFFFFF;
    const size_t zip64_needed = (wide_size ? 8 : 0) +
                                (little_endian(directory, at + 20, 4) == 0xFFFFFFFF ? 8 : 0) +
                                (little_endian(directory, at + 42, 4) == 0xFFFFFFFF ? 8 : 0) +
                                (little_endian(directory, at + 34, 2) == 0xFFFF ? 4 : 0);
    if (zip64_needed > 0) {
      std::string_view zip64;
      if (!find_extra_field(extra, 0x0001, &zip64) || zip64.size() < zip64_needed) return false;
      // When present, the uncompressed size is always the first value, so it sits at offset 0.
      if (wide_size) entry.size = little_endian(zip64, 0, 8);
    }
    read.push_back(std::move(entry));
    at += kEntrySize + name_size + extra_size + comment_size;
  }
  // Fewer records than expected also fails; an empty directory matches only an expected count of
  // 0.
  if (read.size() != expected_count) return false;
  *entries = std::move(read);
  return true;
}
