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

// Opens the existing file `name` to go on writing at its end, when it is a
// regular file (never through a link) that carries a note stored by
// `archive_file_set_note`: `*note` gets the note, `*size` the file's length.
// kNoArchiveFile when there is no such file, it carries no note or it cannot
// be opened; the file is then left as it is. What it returns behaves as a
// created file does (not inherited, deletable by name while open). Any
// thread; the file then belongs to the thread that writes it.
ArchiveFile archive_file_open_to_continue(const std::string& name, std::string* note,
                                          int64_t* size);

// Stores `note` (at most 1 KiB) with the open file `name`, beside its data and
// without a new name in the folder: an extended attribute on Linux, an NTFS
// stream on Windows. It goes with the file: deleting the file deletes it.
// False when the file system keeps no such thing, or on another failure. The
// thread that owns the file.
bool archive_file_set_note(ArchiveFile file, const std::string& name, const std::string& note);

// Cuts the open file to `size` bytes; the owner's next write goes at its end.
// False on failure. The thread that owns the file.
bool archive_file_truncate(ArchiveFile file, int64_t size);

// Closes the file or a reader; kNoArchiveFile is ignored. The thread that
// owns it.
void archive_file_close(ArchiveFile file);

// Deletes the file `name`, open or not; silent on failure. Any thread.
void archive_file_delete(const std::string& name);

#endif  // UPDATER_PLATFORM_ARCHIVE_FILE_H_
