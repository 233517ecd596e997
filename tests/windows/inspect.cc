// Reads another program's windows the way a test needs them, for tests
// under Wine, where no accessibility bus sees Windows programs. Run it in
// the same Wine prefix as the program it inspects.
//
//   inspect.exe TITLE   the visible top-level window titled exactly TITLE,
//                       then each of its child controls in creation order;
//                       exit code 1 when there is no such window
//   inspect.exe --list  every visible top-level window
//   inspect.exe --dpi-awareness PROGRAM
//                       the DPI awareness that the system reads from the
//                       manifest of PROGRAM.exe: kind=manifest, dpiAware
//                       and dpiAwareness (empty when it finds none); exit
//                       code 1 when it reads no manifest there
//
// One line per window, UTF-8, of tab-separated key=value pairs; in values a
// backslash, tab, line feed and carriage return are written \\, \t, \n, \r.
//
// kind=window: hwnd, class, title, pid, style, exstyle (hex), rect
// (x,y,width,height on the screen), client (width,height), origin (the
// client area's x,y on the screen), zoomed, enabled,
// foreground, active (1 or 0), owner (the owner window's title, empty for
// none), focus (the id of the control with the keyboard focus, empty for
// none).
// kind=control: class, id, rect (x,y,width,height in the parent's client
// area), text, name (the name that Active Accessibility gives a screen
// reader for its client object; empty for none), enabled, visible, focused,
// style, exstyle; region (the box of its window region, in its own
// coordinates) when it has one; pos and range (low,high) for a progress
// bar; icon (1 when it shows one, 0 when it is empty) for an icon's static
// control; margins (left,right) and sel (start,end)
// for an edit control.
//
// Sizes are physical pixels: the tool is aware of each monitor's DPI, so
// that Windows hands it no figures scaled down to 96 DPI.
#include <windows.h>
// after windows.h, which they need
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <oleacc.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const UINT kTimeoutMs = 2000;

std::string utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size,
                      nullptr, nullptr);
  return result;
}

std::string escaped(const std::string& text) {
  std::string result;
  for (char c : text) {
    switch (c) {
      case '\\':
        result += "\\\\";
        break;
      case '\t':
        result += "\\t";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      default:
        result += c;
    }
  }
  return result;
}

// GetWindowTextW reads no text of another process's controls.
std::wstring text_of(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &length)) {
    return std::wstring();
  }
  std::vector<wchar_t> buffer(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                           SMTO_ABORTIFHUNG, kTimeoutMs, &copied)) {
    return std::wstring();
  }
  return std::wstring(buffer.data(), copied < length ? copied : length);
}

DWORD_PTR ask(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(hwnd, message, wparam, lparam, SMTO_ABORTIFHUNG, kTimeoutMs, &result);
  return result;
}

std::string class_of(HWND hwnd) {
  wchar_t name[256];
  int length = GetClassNameW(hwnd, name, 256);
  return utf8(std::wstring(name, length > 0 ? static_cast<size_t>(length) : 0));
}

std::string hex(unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", value);
  return text;
}

// Resolved at run time, as the program itself does: older Windows lacks
// them.
template <typename Function>
Function user32_function(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

void be_dpi_aware() {
  auto set_context = user32_function<BOOL(WINAPI*)(HANDLE)>("SetProcessDpiAwarenessContext");
  if (set_context == nullptr ||
      !set_context(reinterpret_cast<HANDLE>(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))) {
    SetProcessDPIAware();
  }
}

// The name a screen reader reads: that of the control's client object, as
// the system's accessibility proxy (or the control itself) gives it.
std::wstring accessible_name(HWND hwnd) {
  IAccessible* object = nullptr;
  if (FAILED(AccessibleObjectFromWindow(hwnd, static_cast<DWORD>(OBJID_CLIENT),
                                        __uuidof(IAccessible),
                                        reinterpret_cast<void**>(&object))) ||
      object == nullptr) {
    return std::wstring();
  }
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  BSTR name = nullptr;
  std::wstring result;
  if (object->get_accName(self, &name) == S_OK && name != nullptr) {
    result.assign(name, SysStringLen(name));
  }
  SysFreeString(name);
  object->Release();
  return result;
}

std::string numbers(long a, long b) { return std::to_string(a) + "," + std::to_string(b); }

std::string box(long x, long y, long width, long height) {
  return numbers(x, y) + "," + numbers(width, height);
}

struct Line {
  std::string text;
  void add(const char* key, const std::string& value) {
    if (!text.empty()) text += '\t';
    text += key;
    text += '=';
    text += escaped(value);
  }
  void add(const char* key, bool value) { add(key, std::string(value ? "1" : "0")); }
  void print() {
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
};

HWND focus_of(HWND window) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

void print_window(HWND window) {
  Line line;
  line.add("kind", std::string("window"));
  line.add("hwnd", hex(reinterpret_cast<ULONG_PTR>(window)));
  line.add("class", class_of(window));
  line.add("title", utf8(text_of(window)));
  DWORD pid = 0;
  DWORD thread = GetWindowThreadProcessId(window, &pid);
  line.add("pid", std::to_string(pid));
  line.add("style", hex(static_cast<ULONG_PTR>(GetWindowLongPtrW(window, GWL_STYLE))));
  line.add("exstyle", hex(static_cast<ULONG_PTR>(GetWindowLongPtrW(window, GWL_EXSTYLE))));
  RECT rect;
  GetWindowRect(window, &rect);
  line.add("rect", box(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top));
  RECT client;
  GetClientRect(window, &client);
  line.add("client", numbers(client.right, client.bottom));
  POINT origin = {0, 0};
  ClientToScreen(window, &origin);
  line.add("origin", numbers(origin.x, origin.y));
  line.add("zoomed", IsZoomed(window) != FALSE);
  line.add("enabled", IsWindowEnabled(window) != FALSE);
  line.add("foreground", GetForegroundWindow() == window);
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  GetGUIThreadInfo(thread, &info);
  line.add("active", info.hwndActive == window);
  HWND owner = GetWindow(window, GW_OWNER);
  line.add("owner", owner != nullptr ? utf8(text_of(owner)) : std::string());
  HWND focus = info.hwndFocus;
  line.add("focus", focus != nullptr && IsChild(window, focus) ? std::to_string(GetDlgCtrlID(focus))
                                                               : std::string());
  line.print();
}

void print_control(HWND parent, HWND hwnd, HWND focus) {
  Line line;
  std::string name = class_of(hwnd);
  line.add("kind", std::string("control"));
  line.add("class", name);
  line.add("id", std::to_string(GetDlgCtrlID(hwnd)));
  RECT rect;
  GetWindowRect(hwnd, &rect);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  line.add("rect", box(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top));
  line.add("text", utf8(text_of(hwnd)));
  line.add("name", utf8(accessible_name(hwnd)));
  line.add("enabled", IsWindowEnabled(hwnd) != FALSE);
  line.add("visible", IsWindowVisible(hwnd) != FALSE);
  line.add("focused", focus == hwnd);
  line.add("style", hex(static_cast<ULONG_PTR>(GetWindowLongPtrW(hwnd, GWL_STYLE))));
  line.add("exstyle", hex(static_cast<ULONG_PTR>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE))));
  // Stock objects have the same handle in every process.
  RECT region;
  if (GetWindowRgnBox(hwnd, &region) != ERROR) {
    line.add("region",
             box(region.left, region.top, region.right - region.left, region.bottom - region.top));
  }
  if (lstrcmpiA(name.c_str(), PROGRESS_CLASSA) == 0) {
    line.add("pos", std::to_string(static_cast<int>(ask(hwnd, PBM_GETPOS, 0, 0))));
    line.add("range", numbers(static_cast<int>(ask(hwnd, PBM_GETRANGE, TRUE, 0)),
                              static_cast<int>(ask(hwnd, PBM_GETRANGE, FALSE, 0))));
  } else if (lstrcmpiA(name.c_str(), WC_STATICA) == 0 &&
             (GetWindowLongPtrW(hwnd, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    line.add("icon", ask(hwnd, STM_GETICON, 0, 0) != 0);
  } else if (lstrcmpiA(name.c_str(), WC_EDITA) == 0) {
    DWORD_PTR margins = ask(hwnd, EM_GETMARGINS, 0, 0);
    line.add("margins", numbers(LOWORD(margins), HIWORD(margins)));
    DWORD_PTR selection = ask(hwnd, EM_GETSEL, 0, 0);
    line.add("sel", numbers(LOWORD(selection), HIWORD(selection)));
  }
  line.print();
}

std::wstring manifest_setting(HANDLE context, const wchar_t* space, const wchar_t* name) {
  wchar_t value[256];
  SIZE_T written = 0;
  if (!QueryActCtxSettingsW(0, context, space, name, value, 256, &written)) return std::wstring();
  return value;
}

int print_dpi_awareness(const wchar_t* program) {
  ACTCTXW manifest = {};
  manifest.cbSize = sizeof manifest;
  manifest.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  manifest.lpSource = program;
  manifest.lpResourceName = MAKEINTRESOURCEW(1);  // a program's own manifest
  HANDLE context = CreateActCtxW(&manifest);
  if (context == INVALID_HANDLE_VALUE) return 1;
  Line line;
  line.add("kind", std::string("manifest"));
  line.add("dpiAware",
           utf8(manifest_setting(context, L"http://schemas.microsoft.com/SMI/2005/WindowsSettings",
                                 L"dpiAware")));
  line.add("dpiAwareness",
           utf8(manifest_setting(context, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                 L"dpiAwareness")));
  line.print();
  ReleaseActCtx(context);
  return 0;
}

struct Search {
  std::wstring title;
  bool list;
  HWND found;
};

BOOL CALLBACK visit(HWND window, LPARAM data) {
  Search* search = reinterpret_cast<Search*>(data);
  if (!IsWindowVisible(window)) return TRUE;
  if (search->list) {
    print_window(window);
    return TRUE;
  }
  if (text_of(window) != search->title) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  be_dpi_aware();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The C runtime's argv is in the ANSI code page, which may not hold the
  // title.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv != nullptr && argc == 3 && std::wstring(argv[1]) == L"--dpi-awareness") {
    return print_dpi_awareness(argv[2]);
  }
  if (argv == nullptr || argc != 2) {
    std::fprintf(stderr, "usage: inspect.exe TITLE | --list | --dpi-awareness PROGRAM\n");
    return 2;
  }
  Search search = {argv[1], std::wstring(argv[1]) == L"--list", nullptr};
  EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
  if (search.list) return 0;
  if (search.found == nullptr) return 1;
  print_window(search.found);
  HWND focus = focus_of(search.found);
  for (HWND child = GetWindow(search.found, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    print_control(search.found, child, focus);
  }
  return 0;
}
