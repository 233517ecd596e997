#include <windows.h>
// after windows.h, which it needs
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "platform/test_faults.h"
#include "platform/wide_text.h"

namespace {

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

// MessageBoxW's own text control.
const int kTextId = 0xFFFF;

thread_local HWND t_box = nullptr;    // the box being shown on this thread
thread_local HHOOK t_hook = nullptr;  // set until the box is found

// The test build's fault point of the box being shown on this thread
// (platform/test_faults.h), raised by a timer once the box is up.
thread_local std::string t_fault_point;
const UINT_PTR kFaultPointTimer = 0x7E57;
const UINT kFaultPointDelayMs = 500;

RECT rect_in_box(HWND child) {
  RECT rect;
  GetWindowRect(child, &rect);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// The box's controls other than its text: the buttons under the text, the
// icon beside it.
struct Layout {
  HWND text, field;
  LONG text_top, text_bottom;
  LONG buttons_left, buttons_right;  // measured first
  int dx, dy;                        // then the buttons move by this
};

BOOL CALLBACK measure_buttons(HWND child, LPARAM data) {
  Layout* layout = reinterpret_cast<Layout*>(data);
  RECT rect = rect_in_box(child);
  if (child == layout->text || child == layout->field || rect.top < layout->text_bottom) {
    return TRUE;
  }
  if (rect.left < layout->buttons_left) layout->buttons_left = rect.left;
  if (rect.right > layout->buttons_right) layout->buttons_right = rect.right;
  return TRUE;
}

BOOL CALLBACK move_controls(HWND child, LPARAM data) {
  Layout* layout = reinterpret_cast<Layout*>(data);
  if (child == layout->text || child == layout->field) return TRUE;
  RECT rect = rect_in_box(child);
  POINT to = {rect.left + layout->dx, rect.top + layout->dy};
  if (rect.top < layout->text_bottom) to = {rect.left, layout->text_top};
  SetWindowPos(child, nullptr, to.x, to.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return TRUE;
}

// MessageBoxW lets a long text (a server may send one as a version) take
// the box past the screen, the buttons with it. Such a text goes into a
// read-only field of at most half the work area each way, which wraps
// anywhere and scrolls, and the buttons come up under it.
void keep_on_screen(HWND box) {
  HWND text = GetDlgItem(box, kTextId);
  if (text == nullptr) return;
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromWindow(box, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const RECT& work = monitor.rcWork;
  int max_width = (work.right - work.left) / 2;
  int max_height = (work.bottom - work.top) / 2;
  RECT place;
  GetWindowRect(text, &place);
  MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&place), 2);
  int text_width = place.right - place.left;
  int text_height = place.bottom - place.top;
  if (text_width <= max_width && text_height <= max_height) return;

  int length = GetWindowTextLengthW(text);
  std::wstring shown(static_cast<size_t>(length) + 1, L'\0');
  shown.resize(static_cast<size_t>(GetWindowTextW(text, &shown[0], length + 1)));
  std::wstring lines;  // a multi-line edit control breaks lines at CR LF only
  for (wchar_t c : shown) {
    if (c == L'\n') lines += L'\r';
    lines += c;
  }
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(text, WM_GETFONT, 0, 0));
  // The field's border, its scroll bar and the edit control's margins.
  int frame = 2 * GetSystemMetrics(SM_CXEDGE) + GetSystemMetrics(SM_CXVSCROLL) + 8;
  int width = text_width + frame < max_width ? text_width + frame : max_width;
  HDC dc = GetDC(box);
  HGDIOBJ old_font = SelectObject(dc, font);
  RECT needed = {0, 0, width - frame, 0};
  DrawTextW(dc, lines.c_str(), static_cast<int>(lines.size()), &needed,
            DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(dc, old_font);
  ReleaseDC(box, dc);
  int height = needed.bottom + 2 * GetSystemMetrics(SM_CYEDGE) + 4;
  if (height > max_height) height = max_height;

  HWND field = CreateWindowExW(
      WS_EX_CLIENTEDGE, L"EDIT", lines.c_str(),
      WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
      place.left, place.top, width, height, box, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (field == nullptr) return;
  SendMessageW(field, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  // Right after the text in the Tab order.
  SetWindowPos(field, text, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  ShowWindow(text, SW_HIDE);

  RECT client;
  GetClientRect(box, &client);
  Layout layout = {text, field, place.top, place.bottom, client.right, 0, 0, 0};
  EnumChildWindows(box, measure_buttons, reinterpret_cast<LPARAM>(&layout));
  int new_width = client.right - (text_width - width);
  int buttons_width =
      layout.buttons_right > layout.buttons_left ? layout.buttons_right - layout.buttons_left : 0;
  if (new_width < buttons_width + 24) new_width = buttons_width + 24;
  int dy = height - text_height;
  layout.dx = (new_width - buttons_width) / 2 - layout.buttons_left;
  layout.dy = dy;
  EnumChildWindows(box, move_controls, reinterpret_cast<LPARAM>(&layout));
  RECT outer = {0, 0, new_width, client.bottom + dy};
  AdjustWindowRectEx(&outer, static_cast<DWORD>(GetWindowLongPtrW(box, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(box, GWL_EXSTYLE)));
  int outer_width = outer.right - outer.left;
  int outer_height = outer.bottom - outer.top;
  SetWindowPos(box, nullptr, work.left + (work.right - work.left - outer_width) / 2,
               work.top + (work.bottom - work.top - outer_height) / 2, outer_width, outer_height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// Lays out the box again once MessageBoxW has laid it out, before it shows;
// Escape answers No.
LRESULT CALLBACK box_procedure(HWND box, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                               DWORD_PTR) {
  if (message == WM_NCDESTROY) RemoveWindowSubclass(box, box_procedure, 0);
  // A Yes/No box has no Cancel, and MessageBoxW ignores Escape there; as
  // everywhere else, Escape closes the box, which is no consent.
  if (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL && GetDlgItem(box, IDCANCEL) == nullptr &&
      GetDlgItem(box, IDNO) != nullptr) {
    EndDialog(box, IDNO);
    return 0;
  }
  if (kTestFaultPoints && message == WM_TIMER && wparam == kFaultPointTimer) {
    KillTimer(box, kFaultPointTimer);
    TEST_FAULT_POINT(t_fault_point.c_str());
    return 0;
  }
  LRESULT result = DefSubclassProc(box, message, wparam, lparam);
  if (message == WM_INITDIALOG) {
    keep_on_screen(box);
    if (kTestFaultPoints) SetTimer(box, kFaultPointTimer, kFaultPointDelayMs, nullptr);
  }
  return result;
}

// The first top-level window that MessageBoxW creates on this thread is the
// box. The hook goes as soon as it is found: every hooked event costs a trip
// to the window server under Wine, and the box has many more to come.
LRESULT CALLBACK on_box_event(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND && t_box == nullptr &&
      !(reinterpret_cast<CBT_CREATEWNDW*>(lparam)->lpcs->style & WS_CHILD)) {
    t_box = reinterpret_cast<HWND>(wparam);
    SetWindowSubclass(t_box, box_procedure, 0, 0);
    if (t_hook != nullptr && UnhookWindowsHookEx(t_hook)) t_hook = nullptr;
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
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
  if (kTestFaultPoints) t_fault_point = "box " + title;
  HWND front = foreground_window_of_ours();
  // A box waits for its owner's thread, which disables the owner for it.
  // The fault report's thread must not wait for the faulting one, which
  // waits for the report and may own the window in front: so a window of
  // another thread never owns the box, which stays above it instead.
  bool this_threads =
      front != nullptr && GetWindowThreadProcessId(front, nullptr) == GetCurrentThreadId();
  if (front != nullptr && !this_threads) style |= MB_TOPMOST;
  Modality modality = {this_threads ? front : nullptr, {}};
  EnumThreadWindows(GetCurrentThreadId(), set_aside, reinterpret_cast<LPARAM>(&modality));
  t_box = nullptr;
  t_hook = SetWindowsHookExW(WH_CBT, on_box_event, nullptr, GetCurrentThreadId());
  int answer = MessageBoxW(modality.owner, to_wide(text).c_str(), to_wide(title).c_str(), style);
  // Still there when no box was made.
  if (t_hook != nullptr) UnhookWindowsHookEx(t_hook);
  t_hook = nullptr;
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
