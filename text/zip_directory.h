// Reading a ZIP archive's central directory, enough to tell whether any entry
// is encrypted before the archive is extracted. Pure functions over bytes the
// caller read: no state, no failure beyond the results, callable from any
// thread.
#ifndef UPDATER_TEXT_ZIP_DIRECTORY_H_
#define UPDATER_TEXT_ZIP_DIRECTORY_H_

#include <cstdint>
#include <string_view>

// How many bytes at the end of an archive hold its end records, at most: the
// end record (22 bytes), a comment of up to 65,535 bytes and the ZIP64 end
// record and locator before it (76 bytes).
constexpr uint64_t kZipTailBytes = 22 + 65535 + 76;

// Finds the central directory from `tail`, the last bytes of an archive of
// `archive_size` bytes (at most kZipTailBytes, fewer when the archive is
// shorter). True with its offset and size in the archive when the end
// records are there and consistent; a ZIP64 end record is read when it is
// in `tail`. False otherwise: the archive is no ZIP or is damaged.
bool find_zip_directory(std::string_view tail, uint64_t archive_size, uint64_t* offset,
                        uint64_t* size);

// Whether an entry of the central directory `directory` is encrypted
// (general-purpose flag bit 0, or bit 6 for strong encryption). Entries are
// read until the first that is cut short or lacks its signature.
bool zip_directory_has_encrypted_entry(std::string_view directory);

#endif  // UPDATER_TEXT_ZIP_DIRECTORY_H_
