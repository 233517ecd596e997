// windows.h first: the other Windows headers need it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <vector>

#include "platform/task_kill.h"
#include "platform/wide_text.h"

// Every failure below is ignored on purpose: a process we cannot inspect or
// stop is simply not one we stop. taskkill -f -im NAME would stop every
// process of that image name on the machine; only this folder's go.

namespace {

constexpr DWORD kLimitMilliseconds = 10 * 1000;

struct FileIdentity {
  bool known = false;
  DWORD volume = 0;
  DWORD index_high = 0, index_low = 0;
};

FileIdentity identity_of(const std::wstring& path) {
  FileIdentity identity;
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file, &info) &&
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    identity.known = true;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index_high = info.nFileIndexHigh;
    identity.index_low = info.nFileIndexLow;
  }
  CloseHandle(file);
  return identity;
}

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.volume == b.volume && a.index_high == b.index_high &&
         a.index_low == b.index_low;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring full_path(const std::wstring& name) {
  wchar_t buffer[MAX_PATH * 4];
  DWORD length = GetFullPathNameW(name.c_str(), MAX_PATH * 4, buffer, nullptr);
  if (length == 0 || length >= MAX_PATH * 4) return std::wstring();
  return std::wstring(buffer, length);
}

// The processes whose image is the target: the same file (a hard link
// counts), or a file that was at the target's path when it started.
std::vector<HANDLE> open_processes_of(const std::wstring& path, const FileIdentity& target) {
  std::vector<HANDLE> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                    entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH * 4];
    DWORD length = MAX_PATH * 4;
    bool match = false;
    if (QueryFullProcessImageNameW(process, 0, image, &length)) {
      std::wstring image_path(image, length);
      match = same_path(image_path, path) || same_identity(identity_of(image_path), target);
    }
    if (match) {
      found.push_back(process);
    } else {
      CloseHandle(process);
    }
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

void stop_processes_started_from(const std::string& name) {
  std::string bare = name;
  if (bare.rfind("./", 0) == 0 || bare.rfind(".\\", 0) == 0) bare = bare.substr(2);
  if (bare.empty() || bare.find_first_of("\\/:") != std::string::npos) return;
  std::wstring path = full_path(to_wide(bare));
  if (path.empty()) return;
  FileIdentity target = identity_of(path);
  if (!target.known) return;  // no file of that name here

  std::vector<HANDLE> processes = open_processes_of(path, target);
  // taskkill -f ends them with exit code 1 as well.
  for (HANDLE process : processes) TerminateProcess(process, 1);
  DWORD start = GetTickCount();
  for (HANDLE process : processes) {
    DWORD spent = GetTickCount() - start;
    WaitForSingleObject(process, spent < kLimitMilliseconds ? kLimitMilliseconds - spent : 0);
    CloseHandle(process);
  }
}

void stop_processes_running(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) stop_processes_started_from(path);
}
