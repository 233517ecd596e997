#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/files.h"

// Every failure below is ignored on purpose: the caller goes on as if the
// operation had not been asked for, and nothing is reported or logged.

void delete_file(const std::string& name, bool forced) {
  struct stat info;
  if (forced && lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    chmod(name.c_str(), (info.st_mode & 07777) | S_IWUSR);
  }
  unlink(name.c_str());
}

void rename_file(const std::string& old_name, const std::string& new_name) {
  if (renameat2(AT_FDCWD, old_name.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  // Some file systems do not know the flag; a hard link is just as unable to
  // replace an existing name.
  if (errno == EINVAL || errno == ENOSYS) {
    if (link(old_name.c_str(), new_name.c_str()) == 0) unlink(old_name.c_str());
  }
}

int64_t file_size(const std::string& name) {
  struct stat info;
  if (name.empty() || stat(name.c_str(), &info) != 0) return -1;
  if (S_ISDIR(info.st_mode)) return -2;
  return static_cast<int64_t>(info.st_size);
}

bool read_file_part(const std::string& name, uint64_t offset, size_t size, std::string* bytes) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes->assign(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t got = pread(fd, &(*bytes)[done], size - done, static_cast<off_t>(offset + done));
    if (got <= 0 && !(got < 0 && errno == EINTR)) break;
    if (got > 0) done += static_cast<size_t>(got);
  }
  close(fd);
  return done == size;
}

// The control character keeps every archive entry from colliding with it.
const char kStagingFolder[] = ".updater\tstaging";

bool write_program_file(const std::string& name, const unsigned char* data, size_t size) {
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0755);
  struct stat info;
  // Written in place it would change a file outside the folder: a symlink
  // (ELOOP) or a hard link to one. A new file takes the name instead.
  bool elsewhere = fd < 0 ? errno == ELOOP : fstat(fd, &info) == 0 && info.st_nlink > 1;
  if (elsewhere) {
    if (fd >= 0) close(fd);
    unlink(name.c_str());
    fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  }
  if (fd < 0) return false;
  // One write at offset 0 and no truncation: a longer file keeps its tail.
  ssize_t written = pwrite(fd, data, size, 0);
  // A file of that name left by an archive from elsewhere may lack the
  // execute bit, and the program must be able to run it.
  bool runnable = fstat(fd, &info) == 0 && ((info.st_mode & S_IXUSR) != 0 ||
                                            fchmod(fd, (info.st_mode & 07777) | S_IXUSR) == 0);
  close(fd);
  return written >= 0 && static_cast<size_t>(written) == size && runnable;
}

bool write_file_durably(const std::string& name, const std::string& content) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  bool flushed = done == content.size() && fdatasync(fd) == 0;
  return close(fd) == 0 && flushed;
}

void make_executable(const std::string& name) {
  struct stat info;
  if (lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  mode_t mode = info.st_mode & 07777;
  if ((mode & 0111) != 0) return;
  // r-- becomes r-x, for owner, group and others alike.
  chmod(name.c_str(), mode | ((mode & 0444) >> 2));
}

std::string current_directory() {
  char* path = getcwd(nullptr, 0);
  if (path == nullptr) return std::string();
  std::string result(path);
  free(path);
  return result;
}

bool change_directory(const std::string& directory) { return chdir(directory.c_str()) == 0; }

std::string file_name_key(const std::string& name) { return name; }

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.high == b.high && a.low == b.low;
}

bool file_identity(const std::string& name, FileIdentity* identity) {
  struct stat info;
  if (lstat(name.c_str(), &info) != 0) return false;
  identity->volume = static_cast<uint64_t>(info.st_dev);
  identity->high = 0;
  identity->low = static_cast<uint64_t>(info.st_ino);
  return true;
}

bool directory_is_writable(const std::string& directory) {
  // The effective ids decide, as they will for the writes themselves.
  return faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return kFileRegular;
  if (S_ISDIR(mode)) return kFileDirectory;
  if (S_ISLNK(mode)) return kFileSymlink;
  return kFileOther;
}

// The entries of directory `name`, opened without following a symlink,
// sorted by name; with `look`, each one's kind and size too. False, with no
// entries, when it cannot be read whole.
bool read_directory(const std::string& name, bool look, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool complete = true;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    DirectoryEntry found = {entry_name, kFileOther, 0};
    struct stat info;
    if (look) {
      if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        complete = false;
        break;
      }
      found.kind = kind_of(info.st_mode);
      if (found.kind == kFileRegular || found.kind == kFileSymlink) found.size = info.st_size;
    }
    entries->push_back(found);
    errno = 0;
  }
  complete = complete && errno == 0;
  closedir(dir);
  if (!complete) entries->clear();
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return complete;
}

}  // namespace

FileKind file_kind(const std::string& name) {
  struct stat info;
  if (lstat(name.c_str(), &info) != 0) return kFileMissing;
  return kind_of(info.st_mode);
}

bool list_directory(const std::string& name, std::vector<std::string>* names) {
  std::vector<DirectoryEntry> entries;
  bool complete = read_directory(name, false, &entries);
  names->clear();
  for (const DirectoryEntry& entry : entries) names->push_back(entry.name);
  return complete;
}

bool list_directory_entries(const std::string& name, std::vector<DirectoryEntry>* entries) {
  return read_directory(name, true, entries);
}

bool make_directory(const std::string& name) { return mkdir(name.c_str(), 0700) == 0; }

namespace {

// Removes what `dir` holds, below the open directory `parent`; each
// directory is opened without following a symlink.
void remove_below(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
  }
  for (const std::string& entry_name : names) {
    if (unlinkat(fd, entry_name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
      remove_below(fd, entry_name.c_str());
      unlinkat(fd, entry_name.c_str(), AT_REMOVEDIR);
    }
  }
  closedir(dir);
}

}  // namespace

void remove_tree(const std::string& name) {
  if (unlink(name.c_str()) == 0 || (errno != EISDIR && errno != EPERM)) return;
  remove_below(AT_FDCWD, name.c_str());
  rmdir(name.c_str());
}

bool move_replacing(const std::string& old_name, const std::string& new_name) {
  struct stat info;
  if (lstat(new_name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return false;
  return rename(old_name.c_str(), new_name.c_str()) == 0;
}

bool keep_aside(const std::string& name, const std::string& copy_name) {
  // linkat without AT_SYMLINK_FOLLOW links a symlink itself.
  if (linkat(AT_FDCWD, name.c_str(), AT_FDCWD, copy_name.c_str(), 0) == 0) return true;
  if (errno == EEXIST) return false;
  return renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, copy_name.c_str(), RENAME_NOREPLACE) == 0;
}

bool directory_is_inside(const std::string& name) {
  char* here = realpath(".", nullptr);
  char* there = realpath(name.c_str(), nullptr);
  bool inside = false;
  if (here != nullptr && there != nullptr) {
    std::string folder = here, path = there;
    inside = path == folder || (path.compare(0, folder.size(), folder) == 0 &&
                                (folder == "/" || path[folder.size()] == '/'));
  }
  free(here);
  free(there);
  return inside;
}

bool same_file_name(const std::string& a, const std::string& b) { return a == b; }

bool is_plain_name_apart_from(const std::string& name, const std::vector<std::string>& kept) {
  // "/" would reach into another folder and ".." out of this one; a NUL
  // would end the name early for the system.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return false;
  }
  if (file_kind(name) == kFileDirectory) return false;
  // The identities tell other spellings apart where the file system folds
  // case (vfat, casefold), and hard links.
  FileIdentity identity, other;
  bool exists = file_identity(name, &identity);
  for (const std::string& file : kept) {
    if (same_file_name(name, file)) return false;
    if (exists && file_identity(file, &other) && identity == other) return false;
  }
  return true;
}
