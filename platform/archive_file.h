// The file that the archive transfer writes. Internal to the platform
// layer: the transfer's worker writes it while the main thread may delete
// it by name (Cancel), and that deletion must succeed.
#ifndef UPDATER_PLATFORM_ARCHIVE_FILE_H_
#define UPDATER_PLATFORM_ARCHIVE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"

// An open archive file; kNoArchiveFile when none.
using ArchiveFile = intptr_t;
constexpr ArchiveFile kNoArchiveFile = -1;

// Creates `name` anew: a file of that name is deleted first, and the new
// one is never written through a link planted there. Not inherited by
// started programs; deletable by name while open. On Windows a name that
// another program holds for a moment (a scanner) is waited for, up to 10 s.
// kNoArchiveFile when it cannot be created. Any thread.
ArchiveFile archive_file_create(const std::string& name);

// The identity of the open file, read from the file itself, so that a name
// replaced meanwhile cannot mislead. False when the system will not say.
// Any thread.
bool archive_file_identity(ArchiveFile file, FileIdentity* identity);

// Writes all of `data` unless the disk is full or another error stops it;
// returns how much was written. The thread that owns the file.
size_t archive_file_write(ArchiveFile file, const char* data, size_t size);

// A second handle on the open `file`, through which another thread reads
// back what the owner writes while it goes on writing; it has no position
// that the owner's writes could move, nor the other way round. The file
// stays deletable by name while the reader is open. kNoArchiveFile when the
// system gives none. Any thread; the reader then belongs to the thread that
// reads with it, which closes it with `archive_file_close`.
ArchiveFile archive_file_open_reader(ArchiveFile file);

// Reads up to `size` bytes at `offset` through a reader; how many were read:
// fewer at the end of the file, 0 past it or on an error. The thread that
// owns the reader.
size_t archive_file_read_at(ArchiveFile reader, int64_t offset, char* data, size_t size);

// Closes the file or a reader; kNoArchiveFile is ignored. The thread that
// owns it.
void archive_file_close(ArchiveFile file);

// Deletes the file `name`, open or not; silent on failure. Any thread.
void archive_file_delete(const std::string& name);

#endif  // UPDATER_PLATFORM_ARCHIVE_FILE_H_
