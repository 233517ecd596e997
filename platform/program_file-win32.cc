#include <windows.h>

#include <string>

#include "platform/files.h"
#include "platform/program_file.h"
#include "platform/wide_text.h"

namespace {

std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
}

}  // namespace

bool is_own_program(const std::string& name) {
  FileIdentity own, named;
  std::string path = from_wide(own_path());
  return !path.empty() && file_identity(path, &own) && file_identity(name, &named) && own == named;
}

std::string own_program_folder() {
  std::wstring path = own_path();
  size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::string();
  // "C:\updater.exe" lives in "C:\", not in "C:".
  return from_wide(path.substr(0, slash == 2 && path[1] == L':' ? 3 : slash));
}
