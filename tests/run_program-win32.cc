/*
 * Starts `.\program` with CreateProcessW and inherited handles: standard input on NUL, and
 * standard output on an anonymous pipe when `output` is given, otherwise the caller's own.
 * Standard error is always the caller's. One inheritable SECURITY_ATTRIBUTES makes the handles the
 * child needs. The parent closes its copies of the child's ends, reads the pipe until it ends,
 * then waits and passes the exit code on unchanged.
 */
#include <windows.h>

#include <cstdio>

#include "platform/wide_text.h"
#include "tests/run_program.h"

namespace {

void say_failure(const char* what, const std::string& program) {
  // GetLastError is read here, so callers must call this straight after the failing call, before
  // any other API call can overwrite it.
  std::fprintf(stderr, "run_program: %s %s: error %lu\n", what, program.c_str(), GetLastError());
}

}  // namespace

// Names are UTF-16 on Windows: `utf8_names` changes nothing.
bool run_program(const std::string& program, const std::string& arguments, bool wait,
                 int* exit_status, std::string* output, bool) {
  if (exit_status != nullptr) *exit_status = -1;
  // The third member, bInheritHandle, is TRUE, so the NUL handle and both pipe ends can be
  // inherited.
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) {
    say_failure("cannot open NUL for", program);
    return false;
  }
  HANDLE read_end = nullptr, write_end = nullptr;
  if (output != nullptr) {
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) {
      say_failure("cannot make a pipe for", program);
      CloseHandle(input);
      return false;
    }
    // Only the write end should reach the child, so the read end is made non-inheritable again.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = write_end != nullptr ? write_end : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // A full application name means no search of other folders; the quoted program name becomes the
  // child's first argument.
  std::wstring application = to_wide(".\\" + program);
  std::wstring command_line = to_wide('"' + program + "\" " + arguments);
  PROCESS_INFORMATION process = {};
  // Inheriting handles (TRUE) is what makes the STARTUPINFOW handles reach the child; the null
  // environment passes on the caller's own.
  BOOL started = CreateProcessW(application.c_str(), &command_line[0], nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process);
  if (!started) say_failure("cannot start", program);
  CloseHandle(input);
  // With the parent's write end closed, ReadFile fails or returns 0 once the child has exited; if
  // the start failed, the loop ends at once.
  if (write_end != nullptr) CloseHandle(write_end);
  if (read_end != nullptr) {
    char buffer[4096];
    DWORD n;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
      output->append(buffer, n);
    CloseHandle(read_end);
  }
  if (!started) return false;
  if (wait || output != nullptr) {
    DWORD code;
    if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process.hProcess, &code) && exit_status != nullptr) {
      *exit_status = static_cast<int>(code);
    }
  }
  // Both handles are closed even when the call did not wait; closing them does not stop the
  // process.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}
