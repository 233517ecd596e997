#include <windows.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/wide_text.h"

// Windows hands a program its command line as one text, which the
// program's own rules split; the C runtime's argument list follows other
// rules ("cln My App.exe" would not give "My"), so it is never used.
void set_process_arguments(int, char**) {}

std::string command_line_text() { return from_wide(GetCommandLineW()); }

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // At once: no DLL detach notices, no atexit handlers, whatever a worker
  // thread is doing.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);
}
