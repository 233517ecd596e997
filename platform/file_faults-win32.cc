// The test build's file faults (platform/file_faults.h). Never in the
// shipped program.
#include <windows.h>

#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/wide_text.h"

namespace {

struct FaultItem {
  bool hold;          // hold:NAME:MS, else CALL:NAME:COUNT:ERROR
  std::string call;   // CALL
  std::wstring name;  // NAME, "\" for "/", in upper case
  long count;         // COUNT or MS; -1: always
  DWORD error;        // ERROR
  long failed;        // how many calls it failed so far
};

std::mutex g_lock;
std::wstring g_setting;  // the variable as the items were read from it
std::vector<FaultItem> g_items;
unsigned g_retries = 0;

std::wstring variable(const wchar_t* name) {
  wchar_t value[4096];
  DWORD length = GetEnvironmentVariableW(name, value, 4096);
  return length == 0 || length >= 4096 ? std::wstring() : std::wstring(value, length);
}

std::wstring normalized(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  CharUpperBuffW(&path[0], static_cast<DWORD>(path.size()));
  return path;
}

std::vector<std::wstring> split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::wstring::npos ? end : end - start));
    if (end == std::wstring::npos) return parts;
    start = end + 1;
  }
}

long count_of(const std::wstring& text) {
  return text == L"always" ? -1 : static_cast<long>(wcstol(text.c_str(), nullptr, 10));
}

// Reads the items again when the variable has changed. Under g_lock.
void refresh() {
  std::wstring setting = variable(L"UPDATER_TEST_FILE_FAULT");
  if (setting == g_setting) return;
  g_setting = setting;
  g_items.clear();
  for (const std::wstring& text : split(setting, L';')) {
    std::vector<std::wstring> fields = split(text, L':');
    if (fields.size() == 3 && fields[0] == L"hold") {
      g_items.push_back({true, "", normalized(fields[1]), count_of(fields[2]), 0, 0});
    } else if (fields.size() == 4) {
      g_items.push_back({false, from_wide(fields[0]), normalized(fields[1]), count_of(fields[2]),
                         static_cast<DWORD>(wcstoul(fields[3].c_str(), nullptr, 10)), 0});
    }
  }
}

// Whether the last components of `path` are `name` (see the header).
bool ends_in(const wchar_t* path, const std::wstring& name) {
  if (path == nullptr || name.empty()) return false;
  std::wstring full = normalized(path);
  bool open_end = name.back() == L'*';
  std::wstring wanted = open_end ? name.substr(0, name.size() - 1) : name;
  for (size_t start = 0; start < full.size(); ++start) {
    if (start > 0 && full[start - 1] != L'\\') continue;
    std::wstring rest = full.substr(start);
    if (open_end ? rest.compare(0, wanted.size(), wanted) == 0 &&
                       rest.find(L'\\', wanted.size()) == std::wstring::npos
                 : rest == wanted) {
      return true;
    }
  }
  return false;
}

struct HeldFile {
  HANDLE file;
  DWORD ms;
};

DWORD WINAPI close_later(void* parameter) {
  HeldFile* held = static_cast<HeldFile*>(parameter);
  Sleep(held->ms);
  CloseHandle(held->file);
  delete held;
  return 0;
}

}  // namespace

bool test_file_fault(const char* call, const wchar_t* name, const wchar_t* other) {
  std::lock_guard<std::mutex> lock(g_lock);
  refresh();
  for (FaultItem& item : g_items) {
    if (item.hold || item.call != call) continue;
    if (!ends_in(name, item.name) && !ends_in(other, item.name)) continue;
    if (item.count >= 0 && item.failed >= item.count) continue;
    ++item.failed;
    SetLastError(item.error);
    return true;
  }
  return false;
}

void test_file_landed(const wchar_t* name) {
  std::lock_guard<std::mutex> lock(g_lock);
  refresh();
  for (const FaultItem& item : g_items) {
    if (!item.hold || !ends_in(name, item.name)) continue;
    // As a scanner opens a fresh file: reading, shared for reading only.
    HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE || item.count < 0) continue;  // held until the end
    HeldFile* held = new HeldFile{file, static_cast<DWORD>(item.count)};
    HANDLE thread = CreateThread(nullptr, 0, close_later, held, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
  }
}

void test_file_retried(const std::vector<std::wstring>& names, unsigned long error) {
  std::lock_guard<std::mutex> lock(g_lock);
  ++g_retries;
  std::wstring trace = variable(L"UPDATER_TEST_FILE_TRACE");
  if (trace.empty()) return;
  HANDLE file = CreateFileW(trace.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string line = "retry";
  for (const std::wstring& name : names) line += " " + from_wide(name);
  line += " " + std::to_string(error) + "\n";
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

unsigned test_file_retries() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_retries;
}

void test_file_faults_for_elevated(bool starting) {
  // What the starter had, kept for the way back.
  static std::wstring g_starter_faults;
  std::wstring value;
  if (starting) {
    g_starter_faults = variable(L"UPDATER_TEST_FILE_FAULT");
    value = variable(L"UPDATER_TEST_ELEVATED_FILE_FAULT");
  } else {
    value = g_starter_faults;
  }
  SetEnvironmentVariableW(L"UPDATER_TEST_FILE_FAULT", value.empty() ? nullptr : value.c_str());
}
