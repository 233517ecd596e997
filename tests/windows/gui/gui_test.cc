// The Windows window, message boxes and clipboard, driven the way the
// program drives them, for gui_test.py to watch from outside. Every line it
// prints says what the program saw; stdout is flushed line by line.
//
//   gui_test.exe window [quiet|pulse] [box] [nofocus] [dpi=N]
//                                      the download window; ticks change
//                                      nothing when "quiet", move the bar in
//                                      activity mode when "pulse"; "box"
//                                      answers a close request with a box;
//                                      "nofocus" leaves the focus unset;
//                                      "dpi=N" then tells the window, as
//                                      Windows does when it goes to another
//                                      monitor, that its DPI is now N, and
//                                      suggests the rectangle 10,10 800x600,
//                                      and prints "dpi changed to X,Y,W,H"
//                                      with the window's rectangle then.
//                                      The window prints "dpi N AWARENESS"
//                                      (GetDpiForWindow; the thread's DPI
//                                      awareness, 2 for per monitor), then
//                                      for each control "font ID HEIGHT
//                                      gui face" (its font's lfHeight; the
//                                      face is DEFAULT_GUI_FONT's, else
//                                      "other face") and "extent ID WIDTH
//                                      HEIGHT" (its text's extent in that
//                                      font): once laid out, and again
//                                      after a DPI change
//   gui_test.exe box KIND TITLE TEXT   KIND: ok, yes_no or information
//   gui_test.exe clip TEXT             copies TEXT
// In TEXT, each backslash-n stands for a line feed.
//   gui_test.exe idle SECONDS          waits, keeping the Wine prefix up
#include <windows.h>
// after windows.h, which they need
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/clipboard.h"
#include "platform/message_box.h"
#include "platform/window.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
  result.resize(static_cast<size_t>(size - 1));
  return result;
}

// Texts of several lines come as one argument, with backslash-n for each
// line feed.
std::string with_line_feeds(const std::string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    bool line_feed = text.compare(i, 2, "\\n") == 0;
    result += line_feed ? '\n' : text[i];
    if (line_feed) ++i;
  }
  return result;
}

void on_cancel() {
  say("cancel");
  ExitProcess(0);
}

// Wine answers WM_GETFONT only within the process.
void report_fonts(HWND window) {
  say("dpi " + std::to_string(GetDpiForWindow(window)) + " " +
      std::to_string(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext())));
  LOGFONTW gui = {};
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof gui, &gui);
  for (int id = 1; id <= 11; ++id) {
    HWND control = GetDlgItem(window, id);
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    LOGFONTW used = {};
    GetObjectW(font, sizeof used, &used);
    bool gui_face = lstrcmpW(used.lfFaceName, gui.lfFaceName) == 0;
    say("font " + std::to_string(id) + " " + std::to_string(used.lfHeight) +
        (gui_face ? " gui face" : " other face"));
    wchar_t text[256];
    int length = GetWindowTextW(control, text, 256);
    HDC dc = GetDC(control);
    HGDIOBJ old_font = SelectObject(dc, font);
    SIZE size = {0, 0};
    GetTextExtentPoint32W(dc, text, length, &size);
    SelectObject(dc, old_font);
    ReleaseDC(control, dc);
    say("extent " + std::to_string(id) + " " + std::to_string(size.cx) + " " +
        std::to_string(size.cy));
  }
}

// As update/download.cc builds it.
int run_window(bool quiet, bool pulse, bool box_on_close, bool focus, int dpi) {
  window_open("Downloading Ex\xC3\xA4mple. Tab for progress fields. - Brinwick 1.8");
  window_add_progress_bar(0, {0, 15, 200, 20}, 100);
  window_add_button(1, {20, 35, 200, 20}, "Cancel");
  window_add_label(2, {40, 65, 200, 20}, "Percent");
  window_add_field(3, {40, 65, 200, 20}, "");
  window_add_label(4, {60, 85, 200, 20}, "Total transfered");
  window_add_field(5, {60, 85, 200, 20}, "");
  window_add_label(6, {80, 105, 200, 20}, "Size");
  window_add_field(7, {80, 105, 200, 20}, "10 MB");
  window_add_label(8, {110, 135, 200, 20}, "Remaining");
  window_add_field(9, {110, 135, 200, 20}, "10 MB");
  window_add_label(10, {130, 155, 200, 20}, "Transfer Rate");
  window_add_field(11, {130, 155, 200, 20}, "No data yet.");
  window_bind_click(1, on_cancel);
  if (focus) window_focus(1);
  window_add_timer(123, 1000);
  ULONGLONG start = GetTickCount64();
  HWND window = FindWindowW(L"UpdaterDownloadWindow", nullptr);
  report_fonts(window);
  if (dpi != 0) {
    RECT suggested = {10, 10, 810, 610};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    report_fonts(window);
    // Before the window manager has its say about a maximized window.
    RECT now;
    GetWindowRect(window, &now);
    say("dpi changed to " + std::to_string(now.left) + "," + std::to_string(now.top) + "," +
        std::to_string(now.right - now.left) + "," + std::to_string(now.bottom - now.top));
  }
  say("ready");
  int ticks = 0;
  for (;;) {
    WindowEvent event = window_wait_event();
    if (event.kind == kWindowEventClose) {
      say("close");
      if (box_on_close) {
        message_box("Closing", "The window was asked to close.", kMessageBoxOk);
        say("box closed");
      }
      continue;
    }
    ++ticks;
    say("tick " + std::to_string(event.timer_id) + " " + std::to_string(ticks) + " " +
        std::to_string(GetTickCount64() - start));
    if (quiet) continue;
    if (pulse) {
      window_pulse_progress(0);
      continue;
    }
    if (ticks == 1) {
      window_set_progress(0, 42);
      window_set_text(3, "42%");
    } else if (ticks == 2) {
      window_set_text(5,
                      "\xC3\x9C"
                      "bertragen \xE2\x80\x93 5 MB");
    } else if (ticks == 3) {
      window_set_progress(0, 250);
      window_set_text(11, "Download failed");
    }
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wide_argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (wide_argv == nullptr || argc < 2) {
    std::fprintf(stderr, "usage: see gui_test.cc\n");
    return 2;
  }
  std::string mode = utf8(wide_argv[1]);
  std::string args[4];
  for (int i = 2; i < argc && i < 6; ++i) args[i - 2] = utf8(wide_argv[i]);
  // As the program's start-up does.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  if (mode == "window") {
    bool quiet = args[0] == "quiet";
    bool pulse = args[0] == "pulse";
    bool box = false, focus = true;
    int dpi = 0;
    for (const std::string& arg : args) {
      box = box || arg == "box";
      focus = focus && arg != "nofocus";
      if (arg.compare(0, 4, "dpi=") == 0) dpi = std::stoi(arg.substr(4));
    }
    return run_window(quiet, pulse, box, focus, dpi);
  }
  if (mode == "box" && argc == 5) {
    MessageBoxKind kind = args[0] == "yes_no"        ? kMessageBoxYesNo
                          : args[0] == "information" ? kMessageBoxInformation
                                                     : kMessageBoxOk;
    say("shown");
    say(message_box(args[1], with_line_feeds(args[2]), kind) ? "answer yes" : "answer no");
    return 0;
  }
  if (mode == "clip" && argc == 3) {
    set_clipboard_text(with_line_feeds(args[0]));
    serve_clipboard_until_taken();
    say("copied");
    return 0;
  }
  if (mode == "idle" && argc == 3) {
    Sleep(static_cast<DWORD>(std::stoi(args[0])) * 1000);
    return 0;
  }
  std::fprintf(stderr, "usage: see gui_test.cc\n");
  return 2;
}
