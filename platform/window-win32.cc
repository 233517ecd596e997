#include <windows.h>
// after windows.h, which they need
#include <commctrl.h>
#include <oleacc.h>
#include <shellscalingapi.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>

#include "platform/wide_text.h"
#include "platform/window.h"

namespace {

enum ControlKind { kBar, kButton, kLabel, kField };

struct Control {
  HWND hwnd;
  ControlKind kind;
  void (*on_click)();
  WindowRect rect;  // as given: 96-DPI units
  HWND label;       // a field's name, drawn inside it
};

const wchar_t kWindowClass[] = L"UpdaterDownloadWindow";

HWND g_window = nullptr;
HWND g_tooltip = nullptr;
HWND g_last_label = nullptr;   // names the field created next
HWND g_saved_focus = nullptr;  // the control to give the focus back to
std::map<int, Control> g_controls;
std::deque<WindowEvent> g_events;
bool g_quit = false;
// A wake is this flag; the message posted to the window only ends the wait
// for messages. The flag is set before the window is read, and the window
// is published before the flag is looked at, so a wake that finds no
// window yet is still seen by the first wait.
std::atomic<bool> g_wake_pending{false};
std::atomic<HWND> g_wake_target{nullptr};

// Rectangles and sizes are given for 96 DPI and laid out at the DPI of the
// window's monitor, in the font made for it.
UINT g_dpi = USER_DEFAULT_SCREEN_DPI;
HFONT g_font = nullptr;

// Between a figure's last character and its name, and between the name and
// the field's border.
const int kFigureNameGap = 4;
const int kFigureNamePadding = 2;
// The height of DEFAULT_GUI_FONT's 8 points at 96 DPI.
const int kFontHeight = 11;

int scaled(int length) { return MulDiv(length, static_cast<int>(g_dpi), USER_DEFAULT_SCREEN_DPI); }

// Resolved at run time: a static import of a function that an older
// Windows lacks would keep the program from starting there.
template <typename Function>
Function system_function(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// GetDpiForWindow came with Windows 10 1607, the monitor's DPI with 8.1;
// before that every window has the system's.
UINT dpi_of(HWND hwnd) {
  static const auto dpi_for_window = system_function<decltype(&GetDpiForWindow)>(
      GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
  if (dpi_for_window != nullptr) {
    UINT dpi = dpi_for_window(hwnd);
    if (dpi != 0) return dpi;
  }
  // Only from the system folder: the program's own folder takes files from
  // the server.
  static const auto dpi_for_monitor = system_function<decltype(&GetDpiForMonitor)>(
      LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), "GetDpiForMonitor");
  UINT x = 0, y = 0;
  if (dpi_for_monitor != nullptr &&
      SUCCEEDED(dpi_for_monitor(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST),
                                MDT_EFFECTIVE_DPI, &x, &y)) &&
      y != 0) {
    return y;
  }
  HDC dc = GetDC(nullptr);
  int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 0;
  if (dc != nullptr) ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// The stock font keeps one size whatever the monitor; ours is its face at
// the window's DPI.
HFONT font_for(UINT dpi) {
  HGDIOBJ stock = GetStockObject(DEFAULT_GUI_FONT);
  LOGFONTW font = {};
  if (GetObjectW(stock, sizeof font, &font) == 0) return static_cast<HFONT>(stock);
  font.lfHeight = -MulDiv(kFontHeight, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
  font.lfWidth = 0;
  HFONT made = CreateFontIndirectW(&font);
  return made != nullptr ? made : static_cast<HFONT>(stock);
}

// Read-only fields and the names drawn inside them share one background.
HBRUSH field_brush() { return GetSysColorBrush(COLOR_BTNFACE); }

const Control* control(int id) {
  auto found = g_controls.find(id);
  return found == g_controls.end() ? nullptr : &found->second;
}

const Control* control_of(HWND hwnd) {
  for (const auto& entry : g_controls) {
    if (entry.second.hwnd == hwnd) return &entry.second;
  }
  return nullptr;
}

bool is_field(HWND hwnd) {
  const Control* found = control_of(hwnd);
  return found != nullptr && found->kind == kField;
}

// Ticks are not counted up while nobody waits (a message box is up): like
// WM_TIMER itself, a timer is either due or not.
void queue_timer(int timer_id) {
  for (const WindowEvent& event : g_events) {
    if (event.kind == kWindowEventTimer && event.timer_id == timer_id) return;
  }
  g_events.push_back({kWindowEventTimer, timer_id});
}

// Posted to the window to give the front back to a box of another thread.
const UINT kGiveWayMessage = WM_APP + 1;
// Posted to the window by `window_wake`.
const UINT kWakeMessage = WM_APP + 2;

void take_wake() {
  if (g_wake_pending.exchange(false)) g_events.push_back({kWindowEventWake, 0});
}

BOOL CALLBACK find_box_of_another_thread(HWND hwnd, LPARAM found) {
  DWORD process = 0;
  DWORD thread = GetWindowThreadProcessId(hwnd, &process);
  wchar_t name[16];
  if (process != GetCurrentProcessId() || thread == GetCurrentThreadId() ||
      !IsWindowVisible(hwnd) || GetClassNameW(hwnd, name, 16) == 0 ||
      lstrcmpW(name, L"#32770") != 0) {
    return TRUE;
  }
  *reinterpret_cast<HWND*>(found) = hwnd;
  return FALSE;
}

// A message box that another thread of ours shows: the fault report, when a
// fault in the transfer comes while the window opens or is in front.
HWND box_of_another_thread() {
  HWND found = nullptr;
  EnumWindows(find_box_of_another_thread, reinterpret_cast<LPARAM>(&found));
  return found;
}

void set_dpi(UINT dpi);

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kGiveWayMessage: {
      HWND box = box_of_another_thread();
      if (box != nullptr) SetForegroundWindow(box);
      return 0;
    }
    case kWakeMessage:
      take_wake();
      return 0;
    // The window went to a monitor of another scale, or the scale changed.
    case WM_DPICHANGED: {
      set_dpi(LOWORD(wparam));
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      g_events.push_back({kWindowEventClose, 0});
      return 0;  // the window stays; the program decides
    case WM_TIMER:
      queue_timer(static_cast<int>(wparam));
      return 0;
    case WM_COMMAND: {
      const Control* button = control_of(reinterpret_cast<HWND>(lparam));
      if (HIWORD(wparam) == BN_CLICKED && button != nullptr && button->on_click != nullptr) {
        button->on_click();
      }
      return 0;
    }
    case WM_CTLCOLORSTATIC:
      if (is_field(reinterpret_cast<HWND>(lparam))) {
        HDC dc = reinterpret_cast<HDC>(wparam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(field_brush());
      }
      break;
    // A plain window, unlike a dialog, would leave the focus on itself when
    // it is activated again, after a message box say.
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(hwnd, focus)) g_saved_focus = focus;
        return 0;
      }
      // The window opening (or the desktop activating it) must not bury
      // the fault report nor take the keyboard from it; the report is the
      // run's last word.
      if (box_of_another_thread() != nullptr) PostMessageW(hwnd, kGiveWayMessage, 0, 0);
      if (g_saved_focus != nullptr && IsWindow(g_saved_focus) && !HIWORD(wparam)) {
        SetFocus(g_saved_focus);
        return 0;
      }
      break;
    case WM_SETFOCUS:
      if (g_saved_focus != nullptr && IsWindow(g_saved_focus)) SetFocus(g_saved_focus);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Draws a figure's name dimmed at the right end of its field. The label
// keeps the field's rectangle, but its window region leaves it only that
// end, inside the field's border, so the field shows and takes clicks
// everywhere else. The name stands on the line of the figure, which a
// single-line field draws at the top of its client area.
LRESULT CALLBACK label_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                 DWORD_PTR border) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      RECT area;
      GetClientRect(hwnd, &area);
      FillRect(dc, &area, field_brush());
      wchar_t text[256];
      int length = GetWindowTextW(hwnd, text, 256);
      HGDIOBJ old_font =
          SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
      area.right -= static_cast<LONG>(border) + scaled(kFigureNamePadding);
      area.top += static_cast<LONG>(border);
      DrawTextW(dc, text, length, &area, DT_RIGHT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
      SelectObject(dc, old_font);
      EndPaint(hwnd, &paint);
      return 0;
    }
    default:
      break;
  }
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

int text_width(HWND hwnd, const std::wstring& text) {
  HDC dc = GetDC(hwnd);
  HGDIOBJ old_font = SelectObject(dc, g_font);
  SIZE size = {0, 0};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old_font);
  ReleaseDC(hwnd, dc);
  return size.cx;
}

// A screen reader gets a field's name two ways: from this annotation,
// which Windows' accessibility proxy reads first, and from the static
// control created just before the field (the label), the proxy's rule for
// an edit otherwise and Wine's only one (its annotations are a stub).
void set_accessible_name(HWND field, const std::wstring& name) {
  IAccPropServices* services = nullptr;
  if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IAccPropServices, reinterpret_cast<void**>(&services)))) {
    return;
  }
  services->SetHwndPropStr(field, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, PROPID_ACC_NAME,
                           name.c_str());
  services->Release();
}

// The tooltip keeps its own copy of the text.
void add_tooltip(HWND field, std::wstring text) {
  if (g_tooltip == nullptr) {
    g_tooltip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, g_window, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (g_tooltip == nullptr) return;
  }
  TOOLINFOW tool = {};
  tool.cbSize = sizeof tool;
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = g_window;
  tool.uId = reinterpret_cast<UINT_PTR>(field);
  tool.lpszText = &text[0];
  SendMessageW(g_tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

std::wstring text_of(HWND hwnd) {
  wchar_t text[256];
  int length = GetWindowTextW(hwnd, text, 256);
  return std::wstring(text, static_cast<size_t>(length));
}

// Shows `label` at the right end of `field` and keeps the field's own text
// to the left of it, scrolling rather than running under. Again after each
// change of the font, which resets the field's margins.
void fit_name_in_field(HWND label, HWND field) {
  RECT outer, inner;
  GetWindowRect(field, &outer);
  GetClientRect(field, &inner);
  int border = (outer.right - outer.left - inner.right) / 2;
  int width = outer.right - outer.left;
  int height = outer.bottom - outer.top;
  int name_width = text_width(field, text_of(label)) + scaled(kFigureNamePadding);
  SendMessageW(field, EM_SETMARGINS, EC_RIGHTMARGIN,
               MAKELPARAM(0, name_width + scaled(kFigureNameGap)));
  int left = width - border - name_width;
  if (left < border) left = border;
  HRGN region = CreateRectRgn(left, border, width - border, height - border);
  if (region != nullptr && SetWindowRgn(label, region, TRUE) == 0) DeleteObject(region);
  SetWindowSubclass(label, label_procedure, 0, static_cast<DWORD_PTR>(border));
}

// Lays the controls out again at `dpi`, in a font made for it.
void set_dpi(UINT dpi) {
  if (dpi == 0 || (dpi == g_dpi && g_font != nullptr)) return;
  HFONT old_font = g_font;
  g_dpi = dpi;
  g_font = font_for(dpi);
  for (const auto& entry : g_controls) {
    const Control& c = entry.second;
    SetWindowPos(c.hwnd, nullptr, scaled(c.rect.x), scaled(c.rect.y), scaled(c.rect.width),
                 scaled(c.rect.height), SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(g_font), TRUE);
  }
  for (const auto& entry : g_controls) {
    if (entry.second.label != nullptr) fit_name_in_field(entry.second.label, entry.second.hwnd);
  }
  if (old_font != nullptr && old_font != GetStockObject(DEFAULT_GUI_FONT)) DeleteObject(old_font);
}

void show_name_in_field(HWND label, HWND field) {
  fit_name_in_field(label, field);
  set_accessible_name(field, text_of(label));
  add_tooltip(field, text_of(label));
}

HWND create_control(int id, ControlKind kind, const wchar_t* window_class, DWORD style,
                    DWORD ex_style, WindowRect rect, const std::wstring& text) {
  if (g_window == nullptr) return nullptr;
  // Labels lie over their fields: neither may paint over what lies above it.
  HWND hwnd = CreateWindowExW(
      ex_style, window_class, text.c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style,
      scaled(rect.x), scaled(rect.y), scaled(rect.width), scaled(rect.height), g_window,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) return nullptr;
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(g_font), FALSE);
  g_controls[id] = {hwnd, kind, nullptr, rect, nullptr};
  return hwnd;
}

bool is_arrow(WPARAM key) {
  return key == VK_LEFT || key == VK_RIGHT || key == VK_UP || key == VK_DOWN;
}

// The dialog manager would turn Return into a click of the control with
// IDOK's id, which is Cancel's, and Escape into IDCANCEL's; Ctrl+Tab would
// move the focus like Tab.
bool swallowed(const MSG& msg) {
  if (msg.hwnd != g_window && !IsChild(g_window, msg.hwnd)) return false;
  switch (msg.message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
      switch (msg.wParam) {
        case VK_RETURN:
        case VK_ESCAPE:
        case VK_EXECUTE:
        case VK_CANCEL:
          return true;
        case VK_TAB:
          return (GetKeyState(VK_CONTROL) & 0x8000) != 0;
        default:
          // A field moves its caret, which a screen reader reads by; a
          // button would move the focus.
          return is_arrow(msg.wParam) && !is_field(GetFocus());
      }
    case WM_CHAR:
      return msg.wParam == L'\r' || msg.wParam == L'\n' || msg.wParam == 0x1b;
    default:
      return false;
  }
}

// With the focus on no control, the dialog manager moves it on Tab but
// not on Shift+Tab; both must reach an end of the order.
bool focus_from_nowhere() {
  HWND focus = GetFocus();
  if (focus != nullptr && IsChild(g_window, focus)) return false;
  HWND first = GetNextDlgTabItem(g_window, nullptr, FALSE);
  if (first == nullptr) return false;
  bool backward = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
  HWND target = backward ? GetNextDlgTabItem(g_window, first, TRUE) : first;
  if (target == nullptr) return false;
  if (is_field(target)) SendMessageW(target, EM_SETSEL, 0, -1);
  SetFocus(target);
  return true;
}

}  // namespace

void window_open(const std::string& title) {
  if (g_window != nullptr) return;
  INITCOMMONCONTROLSEX controls = {sizeof controls,
                                   ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kWindowClass;
  RegisterClassExW(&window_class);
  // A caption and nothing else: without WS_SYSMENU there is no window menu
  // and no buttons, without WS_THICKFRAME no sizing border. The desktop's
  // close request still arrives as WM_CLOSE.
  g_window = CreateWindowExW(0, kWindowClass, to_wide(title).c_str(), WS_CAPTION | WS_CLIPCHILDREN,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                             nullptr, instance, nullptr);
  if (g_window == nullptr) return;
  g_dpi = dpi_of(g_window);
  g_font = font_for(g_dpi);
  g_wake_target.store(g_window);
  ShowWindow(g_window, SW_SHOWMAXIMIZED);
  UpdateWindow(g_window);
  SetForegroundWindow(g_window);
}

void window_add_progress_bar(int id, WindowRect rect, int range_max) {
  HWND bar = create_control(id, kBar, PROGRESS_CLASSW, 0, 0, rect, L"");
  if (bar != nullptr) SendMessageW(bar, PBM_SETRANGE32, 0, range_max > 0 ? range_max : 1);
}

void window_add_button(int id, WindowRect rect, const std::string& text) {
  // "&" is shown as itself, not as a mnemonic.
  std::wstring shown;
  for (wchar_t c : to_wide(text)) {
    shown += c;
    if (c == L'&') shown += c;
  }
  create_control(id, kButton, WC_BUTTONW, WS_TABSTOP | BS_PUSHBUTTON, 0, rect, shown);
}

void window_add_label(int id, WindowRect rect, const std::string& text) {
  g_last_label =
      create_control(id, kLabel, WC_STATICW, SS_RIGHT | SS_NOPREFIX, 0, rect, to_wide(text));
}

void window_add_field(int id, WindowRect rect, const std::string& text) {
  HWND field = create_control(id, kField, WC_EDITW, WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL,
                              WS_EX_CLIENTEDGE, rect, to_wide(text));
  if (field == nullptr) return;
  if (g_last_label != nullptr) {
    g_controls[id].label = g_last_label;
    show_name_in_field(g_last_label, field);
  }
  g_last_label = nullptr;
}

void window_bind_click(int id, void (*handler)()) {
  auto found = g_controls.find(id);
  if (found != g_controls.end() && found->second.kind == kButton) found->second.on_click = handler;
}

void window_focus(int id) {
  const Control* target = control(id);
  if (target == nullptr) return;
  g_saved_focus = target->hwnd;
  SetFocus(target->hwnd);
}

void window_add_timer(int timer_id, int interval_ms) {
  if (g_window == nullptr) return;
  SetTimer(g_window, static_cast<UINT_PTR>(timer_id), static_cast<UINT>(interval_ms), nullptr);
}

WindowEvent window_wait_event() {
  if (g_window == nullptr) return {kWindowEventClose, 0};
  while (g_events.empty()) {
    // Someone asked the thread to quit: the run ends as on a close request.
    if (g_quit) return {kWindowEventClose, 0};
    take_wake();
    if (!g_events.empty()) break;
    MSG msg;
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      g_quit = true;
      continue;
    }
    if (swallowed(msg)) continue;
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_TAB && focus_from_nowhere()) continue;
    if (msg.message == WM_KEYDOWN && is_arrow(msg.wParam)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      continue;
    }
    // Tab and Shift+Tab, in creation order, wrapping; Space on the button.
    if (IsDialogMessageW(g_window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  WindowEvent event = g_events.front();
  g_events.pop_front();
  return event;
}

void window_wake() {
  g_wake_pending.store(true);
  HWND target = g_wake_target.load();
  // A full queue refuses the message; the flag is then seen at the next
  // message, a tick at the latest.
  if (target != nullptr) PostMessageW(target, kWakeMessage, 0, 0);
}

void window_set_progress(int id, int value) {
  const Control* bar = control(id);
  if (bar == nullptr || bar->kind != kBar) return;
  LONG_PTR style = GetWindowLongPtrW(bar->hwnd, GWL_STYLE);
  if (style & PBS_MARQUEE) {
    SendMessageW(bar->hwnd, PBM_SETMARQUEE, FALSE, 0);
    SetWindowLongPtrW(bar->hwnd, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
  }
  int high = static_cast<int>(SendMessageW(bar->hwnd, PBM_GETRANGE, FALSE, 0));
  int low = static_cast<int>(SendMessageW(bar->hwnd, PBM_GETRANGE, TRUE, 0));
  SendMessageW(bar->hwnd, PBM_SETPOS, value < low ? low : value > high ? high : value, 0);
}

void window_pulse_progress(int id) {
  const Control* bar = control(id);
  if (bar == nullptr || bar->kind != kBar) return;
  LONG_PTR style = GetWindowLongPtrW(bar->hwnd, GWL_STYLE);
  if (style & PBS_MARQUEE) return;  // it moves by itself
  SetWindowLongPtrW(bar->hwnd, GWL_STYLE, style | PBS_MARQUEE);
  SendMessageW(bar->hwnd, PBM_SETMARQUEE, TRUE, 0);
}

void window_set_text(int id, const std::string& text) {
  const Control* field = control(id);
  if (field == nullptr || field->kind != kField) return;
  SetWindowTextW(field->hwnd, to_wide(text).c_str());
}
