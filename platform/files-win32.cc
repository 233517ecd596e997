#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/handle_identity.h"
#include "platform/wide_text.h"

// Every failure below is ignored on purpose: the caller goes on as if the
// operation had not been asked for, and nothing is reported or logged.

// UnZip for Windows drops trailing blanks and dots from every name it
// extracts, since Win32 path normalisation strips them; only a `\\?\` path
// can make this folder, and no archive entry can ever collide with it.
const char kStagingFolder[] = ".updater staging ";

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A component that Win32 normalisation would change: its trailing blank or
// dot would go.
bool needs_verbatim(const std::wstring& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::wstring part = path.substr(start, end - start);
    if (!part.empty() && part != L"." && part != L".." &&
        (part.back() == L' ' || part.back() == L'.')) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// `path` as the `\\?\` form that the system takes verbatim: absolute, with
// "." and ".." resolved here, since the system no longer does.
std::wstring verbatim(const std::wstring& path) {
  std::wstring full = path;
  bool unc = full.size() >= 2 && is_separator(full[0]) && is_separator(full[1]);
  bool drive = full.size() >= 2 && full[1] == L':';
  if (!unc && !drive) {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring cwd(size, L'\0');
    DWORD length = GetCurrentDirectoryW(size, &cwd[0]);
    cwd.resize(length);
    if (!full.empty() && is_separator(full[0])) {
      full = cwd.substr(0, 2) + full;  // rooted on the current drive
    } else {
      full = cwd + L"\\" + full;
    }
    unc = full.size() >= 2 && is_separator(full[0]) && is_separator(full[1]);
  }
  // The root ("C:" or "\\server\share") stays as it is.
  size_t root_end;
  if (unc) {
    root_end = full.find_first_of(L"\\/", 2);
    if (root_end != std::wstring::npos) root_end = full.find_first_of(L"\\/", root_end + 1);
    if (root_end == std::wstring::npos) root_end = full.size();
  } else {
    root_end = 2;
  }
  std::vector<std::wstring> parts;
  size_t start = root_end;
  while (start < full.size()) {
    size_t end = start;
    while (end < full.size() && !is_separator(full[end])) ++end;
    std::wstring part = full.substr(start, end - start);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::wstring result =
      unc ? L"\\\\?\\UNC\\" + full.substr(2, root_end - 2) : L"\\\\?\\" + full.substr(0, root_end);
  std::replace(result.begin(), result.end(), L'/', L'\\');
  if (parts.empty()) return result + L"\\";
  for (const std::wstring& part : parts) result += L"\\" + part;
  return result;
}

// The name as the system must see it: verbatim only where needed, so that
// everything else keeps the usual Win32 rules.
std::wstring wide_path(const std::string& name) {
  std::wstring path = to_wide(name);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  if (needs_verbatim(path)) return verbatim(path);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

DWORD attributes_of(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

// A symlink, a junction or a mount point: a name that stands for another.
bool is_link(const std::wstring& path, DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return true;  // unknown: never follow it
  FindClose(find);
  return IsReparseTagNameSurrogate(data.dwReserved0);
}

void clear_read_only(const std::wstring& path) {
  DWORD attributes = attributes_of(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
}

// Removes a link itself: a directory link with RemoveDirectory, a file link
// with DeleteFile; neither touches what it points to.
void remove_link(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(path.c_str());
  } else {
    clear_read_only(path);
    DeleteFileW(path.c_str());
  }
}

bool list_names(const std::wstring& directory, std::vector<std::string>* names) {
  names->clear();
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names->push_back(from_wide(name));
  } while (FindNextFileW(find, &data));
  bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);
  if (!complete) names->clear();
  std::sort(names->begin(), names->end());
  return complete;
}

void remove_path(const std::wstring& path) {
  DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (is_link(path, attributes)) {
    remove_link(path, attributes);
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    std::vector<std::string> names;
    list_names(path, &names);
    for (const std::string& name : names) remove_path(path + L"\\" + to_wide(name));
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    RemoveDirectoryW(path.c_str());
  } else {
    // Unlike unlink, DeleteFile refuses a read-only file.
    clear_read_only(path);
    DeleteFileW(path.c_str());
  }
}

}  // namespace

void delete_file(const std::string& name, bool forced) {
  std::wstring path = wide_path(name);
  if (forced) clear_read_only(path);
  DeleteFileW(path.c_str());
}

void rename_file(const std::string& old_name, const std::string& new_name) {
  // Without MOVEFILE_REPLACE_EXISTING an existing new name fails the move.
  MoveFileW(wide_path(old_name).c_str(), wide_path(new_name).c_str());
}

int64_t file_size(const std::string& name) {
  if (name.empty()) return -1;
  std::wstring path = wide_path(name);
  // Opened for its attributes alone, which no sharing mode refuses; a link
  // is followed, as stat follows a symlink.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -2;
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                data.nFileSizeLow);
  }
  BY_HANDLE_FILE_INFORMATION info;
  int64_t size = -1;
  if (GetFileInformationByHandle(file, &info)) {
    size = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
               ? -2
               : static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                      info.nFileSizeLow);
  }
  CloseHandle(file);
  return size;
}

bool read_file_part(const std::string& name, uint64_t offset, size_t size, std::string* bytes) {
  HANDLE file = CreateFileW(wide_path(name).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes->assign(size, '\0');
  size_t done = 0;
  while (done < size) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    if (!ReadFile(file, &(*bytes)[done], want, &got, &at) || got == 0) break;
    done += got;
  }
  CloseHandle(file);
  return done == size;
}

bool write_program_file(const std::string& name, const unsigned char* data, size_t size) {
  std::wstring path = wide_path(name);
  // Shared with nobody, so no one else writes or runs it meanwhile; never
  // truncated, so a longer file keeps its tail.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Written in place it would change a file outside the folder: a link, or
  // a file with another name elsewhere. A new file takes the name instead.
  BY_HANDLE_FILE_INFORMATION info;
  bool elsewhere =
      GetFileInformationByHandle(file, &info) &&
      ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks > 1);
  if (elsewhere) {
    CloseHandle(file);
    DeleteFileW(path.c_str());
    file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
  }
  // One write at offset 0.
  DWORD written = 0;
  bool whole =
      WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  return CloseHandle(file) && whole;
}

bool write_file_durably(const std::string& name, const std::string& content) {
  HANDLE file = CreateFileW(wide_path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  while (done < content.size()) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(file, content.data() + done, piece, &wrote, nullptr) || wrote == 0) break;
    done += wrote;
  }
  bool flushed = done == content.size() && FlushFileBuffers(file);
  return CloseHandle(file) && flushed;
}

// Windows runs any file whose name says it is a program.
void make_executable(const std::string&) {}

std::string current_directory() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return std::string();
  std::wstring path(size, L'\0');
  DWORD length = GetCurrentDirectoryW(size, &path[0]);
  if (length == 0 || length >= size) return std::string();
  path.resize(length);
  return from_wide(path);
}

bool change_directory(const std::string& directory) {
  return SetCurrentDirectoryW(to_wide(directory).c_str()) != 0;
}

std::string file_name_key(const std::string& name) {
  std::wstring wide = to_wide(name);
  while (!wide.empty() && (wide.back() == L'.' || wide.back() == L' ')) wide.pop_back();
  // The file system's own upper-casing compares names without regard to
  // case; the invariant mapping is the closest a program can get to it.
  if (!wide.empty()) {
    int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                               static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    if (length > 0) {
      std::wstring upper(static_cast<size_t>(length), L'\0');
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                    static_cast<int>(wide.size()), &upper[0], length, nullptr, nullptr, 0);
      wide = upper;
    }
  }
  return from_wide(wide);
}

// The 128-bit id where the file system has one (ReFS needs all of it), else
// the 64-bit index that every file system gives.
bool handle_identity(void* file, FileIdentity* identity) {
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
    identity->volume = id.VolumeSerialNumber;
    uint64_t parts[2];
    static_assert(sizeof parts == sizeof id.FileId.Identifier, "128-bit file id");
    memcpy(parts, id.FileId.Identifier, sizeof parts);
    identity->low = parts[0];
    identity->high = parts[1];
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->high = 0;
  identity->low = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.high == b.high && a.low == b.low;
}

bool file_identity(const std::string& name, FileIdentity* identity) {
  HANDLE file =
      CreateFileW(wide_path(name).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool known = handle_identity(file, identity);
  CloseHandle(file);
  return known;
}

bool directory_is_writable(const std::string& directory) {
  // Permissions on Windows are access lists that only an attempt reads
  // reliably: make a file there and delete it again.
  std::wstring folder = wide_path(directory.empty() ? "." : directory);
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    std::wstring probe = folder + L"\\.updater-probe-" + std::to_wstring(GetCurrentProcessId()) +
                         L"-" + std::to_wstring(attempt);
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

FileKind file_kind(const std::string& name) {
  std::wstring path = wide_path(name);
  DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return kFileMissing;
  if (is_link(path, attributes)) return kFileSymlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kFileDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return kFileOther;
  return kFileRegular;
}

bool list_directory(const std::string& name, std::vector<std::string>* names) {
  names->clear();
  // A link is not listed through, as O_NOFOLLOW refuses one on Linux.
  if (file_kind(name) != kFileDirectory) return false;
  return list_names(wide_path(name), names);
}

bool list_directory_entries(const std::string& name, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  if (file_kind(name) != kFileDirectory) return false;
  std::wstring directory = wide_path(name);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    std::wstring entry = data.cFileName;
    if (entry == L"." || entry == L"..") continue;
    DWORD attributes = data.dwFileAttributes;
    FileKind kind = kFileRegular;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        IsReparseTagNameSurrogate(data.dwReserved0)) {
      kind = kFileSymlink;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = kFileDirectory;
    } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
      kind = kFileOther;
    }
    uint64_t size = kind == kFileRegular
                        ? (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow
                        : 0;
    entries->push_back({from_wide(entry), kind, size});
  } while (FindNextFileW(find, &data));
  bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);
  if (!complete) entries->clear();
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return complete;
}

bool make_directory(const std::string& name) {
  // The folder takes the access list its parent passes on, so that entries
  // moved out of it keep the permissions the application's folder gives.
  std::wstring path = wide_path(name);
  if (!CreateDirectoryW(path.c_str(), nullptr)) return false;
  if (name == kStagingFolder) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
  }
  return true;
}

void remove_tree(const std::string& name) { remove_path(wide_path(name)); }

bool move_replacing(const std::string& old_name, const std::string& new_name) {
  std::wstring from = wide_path(old_name), to = wide_path(new_name);
  DWORD target = attributes_of(to);
  if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY)) {
    // A directory link is replaced as itself, as rename replaces a symlink;
    // a real directory never is.
    if (!is_link(to, target)) return false;
    if (!RemoveDirectoryW(to.c_str())) return false;
    if (MoveFileW(from.c_str(), to.c_str())) return true;
    return false;
  }
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  // rename replaces a read-only file; MoveFileEx needs it writable first.
  if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(to.c_str(), target & ~FILE_ATTRIBUTE_READONLY);
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    SetFileAttributesW(to.c_str(), target);
  }
  return false;
}

bool keep_aside(const std::string& name, const std::string& copy_name) {
  std::wstring path = wide_path(name), copy = wide_path(copy_name);
  if (attributes_of(copy) != INVALID_FILE_ATTRIBUTES) return false;
  if (attributes_of(path) == INVALID_FILE_ATTRIBUTES) return false;
  // Moved, not linked: the name of a running program (the updater's own)
  // can be moved away but never replaced, so a link would leave the new
  // program no way in.
  return MoveFileW(path.c_str(), copy.c_str()) != 0;
}

bool directory_is_inside(const std::string& name) {
  // The final path of each, every link on the way resolved by the system.
  auto final_path = [](const std::wstring& path) {
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::wstring result;
    if (handle == INVALID_HANDLE_VALUE) return result;
    wchar_t buffer[32768];
    DWORD length = GetFinalPathNameByHandleW(handle, buffer, 32768, FILE_NAME_NORMALIZED);
    if (length > 0 && length < 32768) result.assign(buffer, length);
    CloseHandle(handle);
    return result;
  };
  std::wstring here = final_path(L"."), there = final_path(wide_path(name));
  if (here.empty() || there.empty()) return false;
  while (here.size() > 1 && here.back() == L'\\') here.pop_back();
  if (CompareStringOrdinal(there.c_str(), static_cast<int>(std::min(here.size(), there.size())),
                           here.c_str(), static_cast<int>(here.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  return there.size() == here.size() || there[here.size()] == L'\\';
}

bool same_file_name(const std::string& a, const std::string& b) {
  // Win32 drops trailing dots and blanks from a name and compares the rest
  // without regard to case.
  auto trimmed = [](const std::string& name) {
    std::wstring wide = to_wide(name);
    while (!wide.empty() && (wide.back() == L'.' || wide.back() == L' ')) wide.pop_back();
    return wide;
  };
  std::wstring x = trimmed(a), y = trimmed(b);
  if (x.empty() || y.empty()) return x.empty() && y.empty() && a == b;
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}
