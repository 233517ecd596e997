// The application that the desktop tests bring up to date under Wine. Each
// start appends a line to starts.log in the current folder: its version (a
// "\nversion=X\n" trailer that a test appends to this file, "none" without
// one), its command line and the id of the process that started it
// ("parent=ID", 0 when it cannot be found), tab-separated. With the
// environment variable APP_LAUNCHES naming a program, it starts that
// program with the argument "stay" first, as a launcher does. With the
// argument "stay" it then runs until it is stopped, at most five minutes;
// otherwise it ends at once.
#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size,
                      nullptr, nullptr);
  return result;
}

std::string version() {
  wchar_t path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return "unknown";
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "unknown";
  // The trailer is short and last: the program's own bytes hold the marker
  // text too, but never in its last 64 bytes.
  std::vector<char> tail(64);
  LARGE_INTEGER size;
  DWORD got = 0;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 64) {
    LARGE_INTEGER at;
    at.QuadPart = size.QuadPart - 64;
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    ReadFile(file, tail.data(), 64, &got, nullptr);
  }
  CloseHandle(file);
  std::string text(tail.data(), got);
  size_t marker = text.rfind("\nversion=");
  if (marker == std::string::npos || text.back() != '\n') return "none";
  return text.substr(marker + 9, text.size() - marker - 10);
}

// The id of the process that started this one; 0 when it cannot be found.
DWORD parent_id() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace

// Starts `program` with "stay", in the current folder, not waited for.
void launch(const wchar_t* program) {
  std::wstring line = L"\"" + std::wstring(program) + L"\" stay";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (CreateProcessW(program, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

int main() {
  wchar_t launched[MAX_PATH];
  DWORD named = GetEnvironmentVariableW(L"APP_LAUNCHES", launched, MAX_PATH);
  if (named > 0 && named < MAX_PATH) {
    // The program it starts must not start one in turn.
    SetEnvironmentVariableW(L"APP_LAUNCHES", nullptr);
    launch(launched);
  }
  std::wstring command_line = GetCommandLineW();
  std::string line =
      version() + "\t" + utf8(command_line) + "\tparent=" + std::to_string(parent_id()) + "\n";
  HANDLE log = CreateFileW(L"starts.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 2;
  DWORD written = 0;
  WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(log);
  size_t last_blank = command_line.find_last_of(L' ');
  if (last_blank != std::wstring::npos && command_line.substr(last_blank + 1) == L"stay") {
    Sleep(5 * 60 * 1000);
  }
  return 0;
}
