#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

void archive_file_close(ArchiveFile file) {
  if (file != kNoArchiveFile) close(static_cast<int>(file));
}

void archive_file_delete(const std::string& name) { unlink(name.c_str()); }
