// Waiting out another program's brief hold on a file (Windows): the one
// retry that the file services, the archive file and launching share (see
// platform/files.h for whom it serves and why). Internal to the platform
// layer. Any thread; it sleeps on the caller's.
#ifndef UPDATER_PLATFORM_HELD_FILES_H_
#define UPDATER_PLATFORM_HELD_FILES_H_

#include <functional>
#include <string>
#include <vector>

// The longest one operation waits, in milliseconds.
constexpr unsigned kHeldFileWaitMs = 10 * 1000;

// How an access denial is taken.
enum HeldDenial {
  // Never waited out: starting a program, where it is a lasting permission.
  kDenialLasts,
  // Waited out only where it may pass (files.h says when).
  kDenialChecked,
  // The same for a call that works on a file only (creating, deleting): a
  // directory under the name lasts too.
  kDenialCheckedFile,
};

// Runs `attempt` (true on success; on failure the thread's last error says
// why) again, with a short back-off, while it fails with a sharing or lock
// violation, on a mapped file, or with an access denial that `denial` and
// the `names` the call involves (paths as the system takes them) let pass;
// for at most kHeldFileWaitMs in all. Returns the last attempt's result,
// the thread's last error being that attempt's.
bool retry_while_held(const std::function<bool()>& attempt, const std::vector<std::wstring>& names,
                      HeldDenial denial);

#endif  // UPDATER_PLATFORM_HELD_FILES_H_
