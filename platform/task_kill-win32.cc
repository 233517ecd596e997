// windows.h first: the other Windows headers need it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/files.h"
#include "platform/handle_identity.h"
#include "platform/task_kill.h"
#include "platform/wide_text.h"

// Every failure below is ignored on purpose: a process we cannot inspect or
// stop is simply not one we stop. taskkill -f -im NAME would stop every
// process of that image name on the machine; only this folder's go. The
// Restart Manager could name the processes holding the files, but Wine's
// is a stub, and the snapshot below finds them without it.

namespace {

constexpr DWORD kLimitMilliseconds = 10 * 1000;
// The longest path Windows has.
constexpr DWORD kPathChars = 32768;

// The key under which the file system takes two paths for one, case aside.
std::wstring path_key(const std::wstring& path) {
  if (path.empty()) return path;
  int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.c_str(),
                             static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr, 0);
  if (length <= 0) return path;
  std::wstring upper(static_cast<size_t>(length), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.c_str(), static_cast<int>(path.size()),
                &upper[0], length, nullptr, nullptr, 0);
  return upper;
}

bool identity_less(const FileIdentity& a, const FileIdentity& b) {
  if (a.volume != b.volume) return a.volume < b.volume;
  return a.high != b.high ? a.high < b.high : a.low < b.low;
}

// The identity of the file `path` leads to (a link followed, as starting a
// program follows it); false for a folder or nothing.
bool file_identity_of(const std::wstring& path, FileIdentity* identity) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(file, &info) &&
               !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
               handle_identity(file, identity);
  CloseHandle(file);
  return known;
}

std::wstring full_path(const std::wstring& path) {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
  if (length > 0 && length < MAX_PATH) return std::wstring(buffer, length);
  if (length == 0 || length > kPathChars) return std::wstring();
  // Too long for the buffer: `length` is what it takes.
  std::vector<wchar_t> longer(length);
  DWORD written = GetFullPathNameW(path.c_str(), length, longer.data(), nullptr);
  if (written == 0 || written >= length) return std::wstring();
  return std::wstring(longer.data(), written);
}

// The full path `full` in the form that opens it even beyond MAX_PATH.
std::wstring verbatim(const std::wstring& full) {
  if (full.size() < MAX_PATH || full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The files the processes must have been started from.
struct Targets {
  std::unordered_set<std::wstring> paths;  // full, as path_key gives them
  std::vector<FileIdentity> files;         // sorted by identity_less
};

// `path` with "\\" for every separator, split at the last one; false when
// it is absolute, names a drive or a stream, climbs out with "..", or ends
// without a name.
bool split_path(const std::string& path, std::string* folder, std::string* name) {
  if (path.empty() || path[0] == '/' || path[0] == '\\' || path.find(':') != std::string::npos) {
    return false;
  }
  std::string text = path;
  std::replace(text.begin(), text.end(), '/', '\\');
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\\', start);
    std::string part = text.substr(start, end - start);
    if (part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  size_t last = text.rfind('\\');
  *folder = last == std::string::npos ? "" : text.substr(0, last);
  *name = text.substr(last == std::string::npos ? 0 : last + 1);
  return !name->empty() && *name != ".";
}

// Adds the file `path` names to `targets` unless it names no regular file
// inside the current directory `here` (a full path ending in "\\").
// `folders` keeps whether each folder, every link in it resolved, is inside.
void add_target(const std::string& path, const std::wstring& here,
                std::unordered_map<std::string, bool>* folders, Targets* targets) {
  std::string folder, name;
  if (!split_path(path, &folder, &name)) return;
  std::wstring full = full_path(to_wide(folder.empty() ? name : folder + "\\" + name));
  // Win32 drops trailing dots and blanks from every part: "...\\x" must not
  // reach out all the same.
  if (full.size() <= here.size() || path_key(full.substr(0, here.size())) != path_key(here)) {
    return;
  }
  if (!folder.empty()) {
    auto known = folders->find(folder);
    if (known == folders->end()) {
      known = folders->emplace(folder, directory_is_inside(folder)).first;
    }
    if (!known->second) return;
  }
  FileIdentity identity;
  if (!file_identity_of(verbatim(full), &identity)) return;
  targets->paths.insert(path_key(full));
  targets->files.push_back(identity);
}

// Whether `process`'s image is one of the targets: the same file (a hard
// link counts), or a file that was at one of their paths when it started.
bool runs_target(HANDLE process, const Targets& targets) {
  std::vector<wchar_t> image(kPathChars);
  DWORD length = kPathChars;
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &length)) return false;
  std::wstring path(image.data(), length);
  if (targets.paths.count(path_key(path)) != 0) return true;
  FileIdentity identity;
  return file_identity_of(verbatim(path), &identity) &&
         std::binary_search(targets.files.begin(), targets.files.end(), identity, identity_less);
}

}  // namespace

void stop_processes_started_from(const std::string& name) {
  std::string bare = name;
  if (bare.rfind("./", 0) == 0 || bare.rfind(".\\", 0) == 0) bare = bare.substr(2);
  // Only a file of the current folder itself, unlike a path of an update.
  if (bare.empty() || bare.find_first_of("\\/:") != std::string::npos) return;
  stop_processes_running({bare});
}

void stop_processes_running(const std::vector<std::string>& paths) {
  const DWORD start = GetTickCount();
  std::wstring here = full_path(L".");
  if (here.empty()) return;
  if (here.back() != L'\\') here += L'\\';
  Targets targets;
  std::unordered_map<std::string, bool> folders;
  for (const std::string& path : paths) add_target(path, here, &folders, &targets);
  if (targets.paths.empty()) return;
  std::sort(targets.files.begin(), targets.files.end(), identity_less);

  std::vector<HANDLE> processes;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                    entry.th32ProcessID);
    if (process == nullptr) continue;
    if (runs_target(process, targets)) {
      // taskkill -f ends them with exit code 1 as well.
      TerminateProcess(process, 1);
      processes.push_back(process);
    } else {
      CloseHandle(process);
    }
  }
  CloseHandle(snapshot);

  for (HANDLE process : processes) {
    DWORD spent = GetTickCount() - start;
    WaitForSingleObject(process, spent < kLimitMilliseconds ? kLimitMilliseconds - spent : 0);
    CloseHandle(process);
  }
}
