#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/message_box.h"

namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
  return result;
}

// What the box takes away from the thread's other windows, to put back.
struct SetAside {
  HWND hwnd;
  bool disabled;
  bool topmost;
};

struct Modality {
  HWND owner;
  std::vector<SetAside> windows;
};

BOOL CALLBACK set_aside(HWND hwnd, LPARAM data) {
  Modality* modality = reinterpret_cast<Modality*>(data);
  if (!IsWindowVisible(hwnd)) return TRUE;
  SetAside entry = {hwnd, false, false};
  // The box disables its owner itself, and enables it again in time for
  // the owner to be activated when the box goes.
  if (hwnd != modality->owner && IsWindowEnabled(hwnd)) {
    EnableWindow(hwnd, FALSE);
    entry.disabled = true;
  }
  if (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) {
    SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    entry.topmost = true;
  }
  if (entry.disabled || entry.topmost) modality->windows.push_back(entry);
  return TRUE;
}

// The program's own window when it is in front; a box owned by another
// program's window would be tied to that program.
HWND foreground_window_of_ours() {
  HWND foreground = GetForegroundWindow();
  if (foreground == nullptr) return nullptr;
  DWORD process = 0;
  GetWindowThreadProcessId(foreground, &process);
  return process == GetCurrentProcessId() ? foreground : nullptr;
}

}  // namespace

bool message_box(const std::string& title, const std::string& text, MessageBoxKind kind) {
  UINT style = MB_SETFOREGROUND;  // the question must not hide behind the application
  switch (kind) {
    case kMessageBoxOk:
      style |= MB_OK;
      break;
    case kMessageBoxYesNo:
      style |= MB_YESNO | MB_DEFBUTTON1;
      break;
    case kMessageBoxInformation:
      style |= MB_OK | MB_ICONINFORMATION;
      break;
  }
  Modality modality = {foreground_window_of_ours(), {}};
  EnumThreadWindows(GetCurrentThreadId(), set_aside, reinterpret_cast<LPARAM>(&modality));
  int answer = MessageBoxW(modality.owner, wide(text).c_str(), wide(title).c_str(), style);
  for (auto entry = modality.windows.rbegin(); entry != modality.windows.rend(); ++entry) {
    if (entry->topmost) {
      SetWindowPos(entry->hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    if (entry->disabled) EnableWindow(entry->hwnd, TRUE);
  }
  if (answer == 0) {
    // No desktop to show it on: say it where someone may read it.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    return false;
  }
  return answer == IDYES;
}
