#include <windows.h>

#include <cstring>
#include <string>

#include "platform/clipboard.h"
#include "platform/wide_text.h"

namespace {

// Another program (a clipboard viewer reading the last change) may hold the
// clipboard open for a moment.
bool open_clipboard(HWND owner) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (OpenClipboard(owner)) return true;
    Sleep(20);
  }
  return false;
}

}  // namespace

void set_clipboard_text(const std::string& text) {
  std::wstring copy = to_wide(text);
  size_t bytes = (copy.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return;
  void* target = GlobalLock(memory);
  if (target == nullptr) {
    GlobalFree(memory);
    return;
  }
  std::memcpy(target, copy.c_str(), bytes);
  GlobalUnlock(memory);
  // Emptying a clipboard opened without a window leaves it without an
  // owner, and then it takes no data. Any thread may call this (the fault
  // report runs on the faulting one), so the owner is a window of its own.
  HWND owner = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (owner == nullptr || !open_clipboard(owner)) {
    if (owner != nullptr) DestroyWindow(owner);
    GlobalFree(memory);
    return;
  }
  EmptyClipboard();
  // From here the system owns the memory, and the text outlives the process.
  if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) GlobalFree(memory);
  CloseClipboard();
  DestroyWindow(owner);
}

// The system keeps what was copied; nothing to serve.
void serve_clipboard_until_taken() {}
