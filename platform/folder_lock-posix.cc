#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "platform/folder_lock.h"

bool lock_current_folder(int wait_ms) {
  // The folder itself is locked: no file of ours to plant a link under, and
  // the lock follows the folder whatever path reached it. The descriptor is
  // never closed: the lock ends with the process. Close-on-exec, so that
  // neither UnZip nor the application keeps it.
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures other than a holder mean this folder cannot be locked here.
  if (fd < 0) return true;
  for (int waited = 0;; waited += 20) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (waited >= wait_ms) break;
    const timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  close(fd);
  return false;
}
