#include <windows.h>

#include <cstdio>

#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/handle_identity.h"
#include "platform/wide_text.h"

namespace {

// The mutex this run holds and the folder it names; null when none.
HANDLE g_lock_mutex = nullptr;
HANDLE g_locked_folder = nullptr;

}  // namespace

bool lock_current_folder(int wait_ms) {
  // The folder stays open while the run lives, so that its identity is
  // never given to another folder meanwhile; every kind of sharing is
  // granted, so that this open stops nobody.
  HANDLE handle = CreateFileW(L".", FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FileIdentity folder;
  bool named = handle != INVALID_HANDLE_VALUE && handle_identity(handle, &folder);
  if (!named) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    return true;  // cannot be named: unguarded
  }
  // A mutex that the folder's identity names: one name for every spelling
  // of its path (short names, a mapped drive, a link to it). In the global
  // namespace, so that runs of other users and sessions see it too. The
  // system abandons it when the process ends, killed or not, and the next
  // wait then takes it.
  wchar_t name[128];
  swprintf(name, sizeof name / sizeof name[0], L"Global\\updater-folder-%016llx-%016llx-%016llx",
           static_cast<unsigned long long>(folder.volume),
           static_cast<unsigned long long>(folder.high),
           static_cast<unsigned long long>(folder.low));
  DWORD start = GetTickCount();
  for (;;) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex != nullptr) {
      DWORD spent = GetTickCount() - start;
      DWORD left = spent < static_cast<DWORD>(wait_ms) ? wait_ms - spent : 0;
      DWORD result = WaitForSingleObject(mutex, left);
      // The handles stay open, and the mutex held, until the process ends
      // (or the lock is let go of).
      if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        g_lock_mutex = mutex;
        g_locked_folder = handle;
        return true;
      }
      CloseHandle(mutex);
      CloseHandle(handle);
      return result != WAIT_TIMEOUT;
    }
    // Another user's run holds it and its access list keeps us out.
    if (GetLastError() != ERROR_ACCESS_DENIED) return true;
    if (GetTickCount() - start >= static_cast<DWORD>(wait_ms)) {
      CloseHandle(handle);
      return false;
    }
    Sleep(20);
  }
}

void unlock_current_folder() {
  if (g_lock_mutex == nullptr) return;
  // Closed, not only released: once no handle is left the mutex is gone,
  // and an elevated run (which may be another user's) makes it anew rather
  // than meeting our access list.
  ReleaseMutex(g_lock_mutex);
  CloseHandle(g_lock_mutex);
  CloseHandle(g_locked_folder);
  g_lock_mutex = nullptr;
  g_locked_folder = nullptr;
}
