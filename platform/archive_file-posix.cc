#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/archive_file.h"

ArchiveFile archive_file_create(const std::string& name) {
  // Unlinked first, so that neither a symlink nor a hard link planted under
  // the name leads the download elsewhere.
  unlink(name.c_str());
  // Readable too: a reader is a duplicate of this descriptor.
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd < 0 ? kNoArchiveFile : static_cast<ArchiveFile>(fd);
}

bool archive_file_identity(ArchiveFile file, FileIdentity* identity) {
  struct stat info;
  if (file == kNoArchiveFile || fstat(static_cast<int>(file), &info) != 0) return false;
  identity->volume = static_cast<uint64_t>(info.st_dev);
  identity->high = 0;
  identity->low = static_cast<uint64_t>(info.st_ino);
  return true;
}

size_t archive_file_write(ArchiveFile file, const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    ssize_t w = write(static_cast<int>(file), data + written, size - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  return written;
}

ArchiveFile archive_file_open_reader(ArchiveFile file) {
  // A duplicate shares the writer's position, but pread never uses it.
  int fd = file == kNoArchiveFile ? -1 : fcntl(static_cast<int>(file), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? kNoArchiveFile : static_cast<ArchiveFile>(fd);
}

size_t archive_file_read_at(ArchiveFile reader, int64_t offset, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = pread(static_cast<int>(reader), data + done, size - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

namespace {

// In the user namespace: the only one an ordinary user may write.
const char kNoteAttribute[] = "user.updater.continue";
const size_t kNoteLimit = 1024;

}  // namespace

ArchiveFile archive_file_open_to_continue(const std::string& name, std::string* note,
                                          int64_t* size) {
  int fd = open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kNoArchiveFile;
  struct stat info;
  char buffer[kNoteLimit];
  ssize_t got = -1;
  // Only a regular file of ours, one link: a hard link planted under the
  // name would lead the writes into another file.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
    got = fgetxattr(fd, kNoteAttribute, buffer, sizeof buffer);
  }
  off_t end = got > 0 ? lseek(fd, 0, SEEK_END) : -1;
  if (end < 0 || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return kNoArchiveFile;
  }
  note->assign(buffer, static_cast<size_t>(got));
  *size = static_cast<int64_t>(end);
  return static_cast<ArchiveFile>(fd);
}

bool archive_file_set_note(ArchiveFile file, const std::string&, const std::string& note) {
  if (file == kNoArchiveFile || note.empty() || note.size() > kNoteLimit) return false;
  return fsetxattr(static_cast<int>(file), kNoteAttribute, note.data(), note.size(), 0) == 0;
}

bool archive_file_truncate(ArchiveFile file, int64_t size) {
  int fd = static_cast<int>(file);
  return file != kNoArchiveFile && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
         lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size);
}

void archive_file_close(ArchiveFile file) {
  if (file != kNoArchiveFile) close(static_cast<int>(file));
}

void archive_file_delete(const std::string& name) { unlink(name.c_str()); }
