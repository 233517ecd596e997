// The Windows window, message boxes and clipboard, driven the way the
// program drives them, for gui_test.py to watch from outside. Every line it
// prints says what the program saw; stdout is flushed line by line.
//
//   gui_test.exe window [quiet|pulse] [box] [nofocus]
//                                      the download window; ticks change
//                                      nothing when "quiet", move the bar in
//                                      activity mode when "pulse"; "box"
//                                      answers a close request with a box;
//                                      "nofocus" leaves the focus unset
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

// As update/download.cc builds it.
int run_window(bool quiet, bool pulse, bool box_on_close, bool focus) {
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
  // Wine answers WM_GETFONT only within the process.
  HWND window = FindWindowW(L"UpdaterDownloadWindow", nullptr);
  for (int id = 1; id <= 11; ++id) {
    bool gui_font = SendMessageW(GetDlgItem(window, id), WM_GETFONT, 0, 0) ==
                    reinterpret_cast<LRESULT>(GetStockObject(DEFAULT_GUI_FONT));
    say("font " + std::to_string(id) + (gui_font ? " default GUI font" : " other"));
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
    for (const std::string& arg : args) {
      box = box || arg == "box";
      focus = focus && arg != "nofocus";
    }
    return run_window(quiet, pulse, box, focus);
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
