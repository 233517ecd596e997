#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "platform/folder_lock.h"

namespace {

// The locked folder's descriptor; -1 when this run holds no lock.
int g_locked_folder = -1;

}  // namespace

bool lock_current_folder(int wait_ms) {
  // The folder itself is locked: no file of ours to plant a link under, and
  // the lock follows the folder whatever path reached it. The descriptor
  // stays open until the process ends (or the lock is let go of).
  // Close-on-exec, so that neither UnZip nor the application keeps it.
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures other than a holder mean this folder cannot be locked here.
  if (fd < 0) return true;
  for (int waited = 0;; waited += 20) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      g_locked_folder = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (waited >= wait_ms) break;
    const timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  close(fd);
  return false;
}

void unlock_current_folder() {
  if (g_locked_folder < 0) return;
  close(g_locked_folder);
  g_locked_folder = -1;
}
