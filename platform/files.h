// Files in the current directory (or any path given).
//
// Failures are silent by design: the run goes on without the file operation,
// as nothing here is worth stopping an update for. On Windows "symlink"
// below means any reparse point that stands for another name (symbolic
// links, junctions, mount points), and a read-only attribute is cleared
// where Linux would not need write permission (removing, replacing). Every
// descriptor is opened close-on-exec, so no started program inherits one.
// Any thread may call.
//
// Held files (Windows). Antivirus scanners, the search indexer and sync
// clients open a fresh file for a moment, and a program that is ending
// keeps its file until it has ended; meanwhile Windows refuses to rename,
// replace or delete it, or to open it as asked. So every rename, deletion
// and creation here (delete_file, rename_file, write_program_file,
// write_file_durably, make_directory, remove_tree, move_replacing,
// keep_aside; and archive_file_create) that fails with a sharing or lock
// violation or on a mapped file is tried again with a short back-off, on
// the calling thread, for at most 10 s per call (per file for remove_tree);
// then it fails as said below. An access denial is tried again only where
// it may pass: every name involved lies in a folder this process can write
// (a probe file is made there) and, where the name exists, it is not a
// read-only file nor a directory where a file is to be created or deleted,
// this process may open it for deletion (or another program holds it), and
// it is not this program's own running file. So a folder the user cannot
// write (Program Files), a read-only file, a directory under a file's name
// or a file the user may not delete fails at once, as before: a run there
// never waits at start-up (unzip.exe) or after the check. A folder emptied
// of files deleted while others held them is waited for too. Linux:
// nothing waits; it never refuses a rename or a deletion for an open file.
#ifndef UPDATER_PLATFORM_FILES_H_
#define UPDATER_PLATFORM_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Deletes `name`. With `forced`, first gives the owner write permission, the
// counterpart of clearing a read-only attribute. Fails silently.
void delete_file(const std::string& name, bool forced);

// Renames `old_name` to `new_name` atomically, never replacing an existing
// file. Fails silently when `new_name` exists or `old_name` is missing.
void rename_file(const std::string& old_name, const std::string& new_name);

// Size in bytes; -1 when the name is empty or nothing exists there, -2 when
// it is a directory.
int64_t file_size(const std::string& name);

// Reads `size` bytes of the file `name` from `offset` into `bytes`. False,
// with `bytes` unspecified, when the file cannot be opened or holds fewer
// bytes there.
bool read_file_part(const std::string& name, uint64_t offset, size_t size, std::string* bytes);

// Writes `size` bytes at the start of `name` in one write, creating the file
// (mode 0755) when missing and never truncating it: a longer file keeps its
// tail. Makes sure the owner may execute it. A symlink, or a file with other
// names elsewhere (hard links), is replaced by a new file rather than
// written through. True when all of `data` is in the file; false, with
// whatever the file then holds, for instance when it is read-only, belongs
// to another user or is a program that is running.
bool write_program_file(const std::string& name, const unsigned char* data, size_t size);

// Creates `name` anew (it must not exist; never through a link), writes
// `content` and flushes it to the disk before closing. False on any
// failure, when the file may exist with part of `content`.
bool write_file_durably(const std::string& name, const std::string& content);

// A program that came in a ZIP archive made elsewhere may carry no execute
// permission at all: when the regular file `name` (not a symlink) has none,
// it gets execute permission wherever it has read permission. A file with
// any execute bit is left as it is. Fails silently.
void make_executable(const std::string& name);

// A folder in the current directory into which an archive is extracted
// before its entries are moved into place: a name that UnZip never gives an
// extracted entry on this system, hidden from directory listings. Linux:
// UnZip drops control characters from names, and the name holds a tab.
// Windows: UnZip drops trailing blanks, and the name ends in one; the
// functions here reach it (and what lies below it) through `\\?\` paths,
// and the Hidden attribute hides it.
extern const char kStagingFolder[];

// What a name is, without following a final symlink.
enum FileKind { kFileMissing, kFileRegular, kFileDirectory, kFileSymlink, kFileOther };
FileKind file_kind(const std::string& name);

// The names in directory `name`, "." and ".." left out, sorted. False when
// it cannot be read (then `names` is empty).
bool list_directory(const std::string& name, std::vector<std::string>* names);

// The same with what each name is and, for a regular file or a symlink,
// its size (a symlink's is the length of what it points to, as the ZIP
// format stores it; 0 for the rest), read with the listing where the
// system gives it.
struct DirectoryEntry {
  std::string name;
  FileKind kind;
  uint64_t size;
};
bool list_directory_entries(const std::string& name, std::vector<DirectoryEntry>* entries);

// What makes a file the same file whatever its name: Linux its device and
// inode; Windows its volume's serial number and its file id.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t high = 0;
  uint64_t low = 0;
};
bool operator==(const FileIdentity& a, const FileIdentity& b);

// The identity of what `name` names, without following a final symlink.
// False when nothing is there or the system will not say.
bool file_identity(const std::string& name, FileIdentity* identity);

// Creates the directory `name`, private to the user. False when it exists
// already or cannot be made.
bool make_directory(const std::string& name);

// Removes `name` and, when it is a directory, everything below it, never
// following a symlink out of it. Fails silently, leaving what it could not
// remove.
void remove_tree(const std::string& name);

// Renames `old_name` to `new_name` atomically, replacing an existing
// `new_name` that is not a directory; a symlink is moved or replaced as
// itself, never followed. False on failure, when nothing changed.
bool move_replacing(const std::string& old_name, const std::string& new_name);

// Makes `copy_name` (which must not exist) name what `name` names without a
// second copy of the data. On Linux a hard link: `name` keeps naming it
// too, so that there is never a moment without a file at `name` (where the
// file system has no hard links, `name` is moved). On Windows `name` is
// moved, as a running program's name can be moved away but not replaced.
// False on failure, when nothing changed.
bool keep_aside(const std::string& name, const std::string& copy_name);

// Whether the directory `name`, with every symlink in it resolved, lies
// inside the current directory (or is it).
bool directory_is_inside(const std::string& name);

// Whether the bare names `a` and `b` name the same file in one folder, as
// this system's file names compare: byte for byte on Linux; on Windows
// without regard to case, trailing dots and blanks dropped.
bool same_file_name(const std::string& a, const std::string& b);

// Whether `name`, a name that someone else chose (the last segment of a
// URL), is a plain name of a file directly in the current directory, and
// that file is none of those that `kept` names (names in the current
// directory or below it): a file may be created and deleted under it
// without touching anything outside the folder or anything kept. Refused:
// "", "." and "..", a "/" or a NUL; a directory (not a link to one); a
// name that this system's names take for one in `kept` (same_file_name);
// an existing file that is the same file as an existing one in `kept`
// (file_identity: another spelling, a hard link). Windows also refuses
// "\", ":" (a stream), * ? " < > | and control characters, a leading or
// trailing dot or blank, a device name (NUL, COM1.zip), a name that the
// system resolves to anything but itself in this folder, and an existing
// file's name other than the one its folder lists (an 8.3 short name).
// Any thread.
bool is_plain_name_apart_from(const std::string& name, const std::vector<std::string>& kept);

// The absolute path of the current directory; "" when it cannot be found.
std::string current_directory();

// Makes `directory` the current directory. False when it cannot.
bool change_directory(const std::string& directory);

// A key under which names that this system's file names take for one
// compare equal (see same_file_name): the name itself on Linux; on Windows
// the name without trailing dots and blanks, in upper case.
std::string file_name_key(const std::string& name);

// Whether this process may create and delete files in `directory`, as far
// as permissions, read-only mounts and immutable flags tell beforehand.
bool directory_is_writable(const std::string& directory);

#endif  // UPDATER_PLATFORM_FILES_H_
