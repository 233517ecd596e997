// windows.h first: the other Windows headers need it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <vector>

#include "platform/file_faults.h"
#include "platform/held_files.h"
#include "platform/launch.h"
#include "platform/wide_text.h"
#include "text/command_line.h"

namespace {

// The environment block our children get, captured once; empty: ours as it
// is at the launch.
std::vector<wchar_t> g_child_environment;

bool is_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool has_directory(const std::string& name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

// The absolute path of `name` in `directory` (empty: ours).
std::wstring in_directory(const std::string& name, const std::string& directory) {
  std::wstring relative = to_wide(directory.empty() ? name : directory + "\\" + name);
  wchar_t buffer[MAX_PATH * 4];
  DWORD length = GetFullPathNameW(relative.c_str(), MAX_PATH * 4, buffer, nullptr);
  if (length == 0 || length >= MAX_PATH * 4) return relative;
  return std::wstring(buffer, length);
}

void wait_for(HANDLE process, unsigned options, int* exit_status) {
  if (options & kLaunchWait) {
    WaitForSingleObject(process, INFINITE);
    DWORD code;
    if (exit_status != nullptr && GetExitCodeProcess(process, &code)) {
      *exit_status = static_cast<int>(code);
    }
  }
  CloseHandle(process);
}

}  // namespace

void launch_capture_environment() {
  g_child_environment.clear();
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return;
  const wchar_t* begin = block;
  const wchar_t* end = block;
  while (*end != L'\0') end += wcslen(end) + 1;
  g_child_environment.assign(begin, end + 1);
  if (g_child_environment.size() == 1) g_child_environment.push_back(L'\0');
  FreeEnvironmentStringsW(block);
}

bool launch_program(const std::string& program, const std::string& arguments,
                    const std::string& working_directory, unsigned options, int* exit_status) {
  if (exit_status != nullptr) *exit_status = -1;
  std::string line = !program.empty() && program[0] == '"' ? program : '"' + program + '"';
  if (!arguments.empty()) line += ' ' + arguments;
  std::vector<std::string> tokens = split_command_line(line);
  if (tokens.empty() || tokens[0].empty()) return false;
  const std::string& file = tokens[0];

  // A bare name that is a file in the working directory means that file;
  // the system would look beside our own executable first.
  std::wstring application;
  if (!has_directory(file)) {
    std::wstring here = in_directory(file, working_directory);
    if (is_file(here)) application = here;
  }
  std::wstring command_line = to_wide(line);
  std::wstring directory = to_wide(working_directory);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (options & kLaunchHidden) {
    // A console program gets a console of its own without a window, so
    // nothing it asks reaches the user's. A console window that is merely
    // hidden may still show: a default terminal other than the console
    // host (Windows Terminal) need not honour SW_HIDE.
    flags |= CREATE_NO_WINDOW;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION process = {};
  void* environment = g_child_environment.empty() ? nullptr : g_child_environment.data();
  // A scanner checking a fresh program file holds it for a moment, and the
  // start fails with a sharing violation meanwhile.
  std::wstring started_file = application.empty() ? to_wide(file) : application;
  auto start = [&] {
    if (TEST_FILE_FAULT("CreateProcessW", started_file.c_str(), nullptr)) return false;
    return CreateProcessW(application.empty() ? nullptr : application.c_str(), &command_line[0],
                          nullptr, nullptr, FALSE, flags, environment,
                          directory.empty() ? nullptr : directory.c_str(), &startup, &process) != 0;
  };
  if (retry_while_held(start, {started_file}, kDenialLasts)) {
    CloseHandle(process.hThread);
    wait_for(process.hProcess, options, exit_status);
    return true;
  }

  // Not a program: the shell opens it, without an error box of its own, in
  // the directory given or else the program's own.
  std::wstring target = to_wide(file);
  std::wstring parameters = to_wide(arguments);
  std::wstring open_directory = directory;
  if (open_directory.empty()) {
    size_t slash = target.rfind(L'\\');
    if (slash != std::wstring::npos) open_directory = target.substr(0, slash);
  }
  SHELLEXECUTEINFOW shell = {};
  shell.cbSize = sizeof shell;
  shell.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  shell.lpFile = target.c_str();
  shell.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  shell.lpDirectory = open_directory.empty() ? nullptr : open_directory.c_str();
  shell.nShow = (options & kLaunchHidden) ? SW_HIDE : SW_SHOWNORMAL;
  if (!ShellExecuteExW(&shell)) return false;
  // What the shell started is waited for; its exit status is not the
  // program's.
  if (shell.hProcess != nullptr) wait_for(shell.hProcess, options, nullptr);
  return true;
}

bool can_run_elevated() { return true; }

ElevatedRun run_self_elevated(const std::string& arguments, const std::string& working_directory,
                              int* exit_code) {
  if (exit_code != nullptr) *exit_code = -1;
  std::wstring self(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size()));
  if (length == 0 || length >= self.size()) return kElevatedFailed;
  self.resize(length);
  std::wstring parameters = to_wide(arguments);
  std::wstring directory = to_wide(working_directory);
  SHELLEXECUTEINFOW shell = {};
  shell.cbSize = sizeof shell;
  // No error box of the shell's own: what a failure means is ours to say.
  // The prompt of User Account Control is no error box and shows all the
  // same.
  shell.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  shell.lpVerb = L"runas";
  shell.lpFile = self.c_str();
  shell.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  shell.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  shell.nShow = SW_SHOWNORMAL;
  bool started = false;
  if (!TEST_FILE_FAULT("ShellExecuteExW", self.c_str(), nullptr)) {
    TEST_FILE_FAULTS_FOR_ELEVATED(true);
    started = ShellExecuteExW(&shell) != 0;
    DWORD error = GetLastError();
    TEST_FILE_FAULTS_FOR_ELEVATED(false);
    SetLastError(error);
  }
  if (!started) return GetLastError() == ERROR_CANCELLED ? kElevatedDeclined : kElevatedFailed;
  if (shell.hProcess == nullptr) return kElevatedFailed;
  WaitForSingleObject(shell.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(shell.hProcess, &code) && exit_code != nullptr) {
    *exit_code = static_cast<int>(code);
  }
  CloseHandle(shell.hProcess);
  return kElevatedEnded;
}
