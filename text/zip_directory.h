// Reading a ZIP archive's central directory: whether any entry is encrypted,
// before the archive is extracted, and the table of its entries, which the
// extracted files must match before any of them moves into place. Pure
// functions over bytes the caller read: no state, no failure beyond the
// results, callable from any thread.
#ifndef UPDATER_TEXT_ZIP_DIRECTORY_H_
#define UPDATER_TEXT_ZIP_DIRECTORY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How many bytes at the end of an archive hold its end records, at most: the
// end record (22 bytes), a comment of up to 65,535 bytes and the ZIP64 end
// record and locator before it (76 bytes).
constexpr uint64_t kZipTailBytes = 22 + 65535 + 76;

// Finds the central directory from `tail`, the last bytes of an archive of
// `archive_size` bytes (at most kZipTailBytes, fewer when the archive is
// shorter). True with its offset and size in the archive, and, when
// `entry_count` is given, the number of entries the end record announces
// for the whole directory, when the end records are there and consistent.
// The ZIP64 end record is read when it is in `tail` and a field of the end
// record is all ones (0xFFFF for the count, 0xFFFFFFFF for the size or the
// offset); all three values then come from it. It must be there when the
// size or the offset is all ones; a count of 0xFFFF without it is 65,535
// entries. False otherwise: the archive is no ZIP or is damaged; the
// outputs are then unspecified.
bool find_zip_directory(std::string_view tail, uint64_t archive_size, uint64_t* offset,
                        uint64_t* size, uint64_t* entry_count = nullptr);

// Whether an entry of the central directory `directory` is encrypted
// (general-purpose flag bit 0, or bit 6 for strong encryption). Entries are
// read until the first that is cut short or lacks its signature.
bool zip_directory_has_encrypted_entry(std::string_view directory);

// One entry of the central directory.
struct ZipDirectoryEntry {
  // The path the entry extracts to, as UTF-8 with "/" between its parts
  // (see read_zip_directory for how it is decoded).
  std::string name;
  bool directory;  // the name ends in "/"
  // The uncompressed size, from the ZIP64 extra field (0x0001) when the
  // 32-bit field holds 0xFFFFFFFF.
  uint64_t size;
  bool encrypted;  // general-purpose flag bit 0, or bit 6 (strong encryption)
  // The high byte of "version made by", the system that made the entry:
  // 0 MS-DOS/FAT, 3 Unix, 10 NTFS, ...
  uint8_t made_by;
  // As stored: for an entry made on Unix, its mode is in the high 16 bits.
  uint32_t external_attributes;
};

// Reads every entry of the central directory `directory` (the bytes that
// find_zip_directory located) into `*entries`, in their order there.
// `expected_count` is the entry count find_zip_directory gave.
//
// A name is decoded as ZIP archives mark it: the bytes are UTF-8 when the
// entry's general-purpose flag bit 11 is set; otherwise the UTF-8 name of a
// Unicode Path extra field (0x7075) of version 1 whose CRC-32 matches the
// stored name's bytes (a field with another version or CRC is ignored);
// otherwise the bytes are code page 437 (0x00-0x7F as ASCII). Then, as
// UnZip does, a name made on MS-DOS/FAT (made_by 0) that holds no "/" has
// each "\" read as "/", for zippers that wrote DOS paths.
//
// False, with `*entries` empty, when the directory cannot be trusted to
// list what extraction makes: an entry cut short or without its signature,
// fewer or more entries than `expected_count` (bytes left after the last
// entry count as more), an entry whose 32-bit size, compressed size or
// offset is 0xFFFFFFFF (or disk 0xFFFF) without the ZIP64 extra field
// holding its replacement, a stored name with a NUL byte, and a UTF-8 name
// (by the flag or the extra field) that is not valid UTF-8 or holds a NUL.
// Extra fields are read as far as their blocks are whole.
bool read_zip_directory(std::string_view directory, uint64_t expected_count,
                        std::vector<ZipDirectoryEntry>* entries);

#endif  // UPDATER_TEXT_ZIP_DIRECTORY_H_
