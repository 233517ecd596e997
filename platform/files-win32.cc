#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/handle_identity.h"
#include "platform/held_files.h"
#include "platform/wide_text.h"

// Every failure below is ignored on purpose: the caller goes on as if the
// operation had not been asked for, and nothing is reported or logged.
// Each rename, deletion and creation goes through retry_while_held, which
// waits out another program's brief hold on the file (see files.h).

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

// The calls that another program's hold can make fail, each a point where
// the test build fails them on purpose (platform/file_faults.h).
bool delete_call(const std::wstring& path) {
  if (TEST_FILE_FAULT("DeleteFileW", path.c_str(), nullptr)) return false;
  return DeleteFileW(path.c_str()) != 0;
}

// MoveFileW with `flags` 0, else MoveFileExW.
bool move_call(const std::wstring& from, const std::wstring& to, DWORD flags) {
  if (TEST_FILE_FAULT(flags == 0 ? "MoveFileW" : "MoveFileExW", from.c_str(), to.c_str())) {
    return false;
  }
  bool moved = (flags == 0 ? MoveFileW(from.c_str(), to.c_str())
                           : MoveFileExW(from.c_str(), to.c_str(), flags)) != 0;
  if (moved) TEST_FILE_LANDED(to.c_str());
  return moved;
}

HANDLE create_call(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) {
  if (TEST_FILE_FAULT("CreateFileW", path.c_str(), nullptr)) return INVALID_HANDLE_VALUE;
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

bool create_directory_call(const std::wstring& path) {
  if (TEST_FILE_FAULT("CreateDirectoryW", path.c_str(), nullptr)) return false;
  return CreateDirectoryW(path.c_str(), nullptr) != 0;
}

bool remove_directory_call(const std::wstring& path) {
  if (TEST_FILE_FAULT("RemoveDirectoryW", path.c_str(), nullptr)) return false;
  return RemoveDirectoryW(path.c_str()) != 0;
}

// Runs `attempt` through the retry, an access denial checked against `names`.
bool retried(const std::function<bool()>& attempt, const std::vector<std::wstring>& names) {
  return retry_while_held(attempt, names, kDenialChecked);
}

// The same for a call that creates or deletes the file `path`.
bool retried_on_file(const std::function<bool()>& attempt, const std::wstring& path) {
  return retry_while_held(attempt, {path}, kDenialCheckedFile);
}

// The folder that holds `path`; "." for a bare name.
std::wstring folder_of(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return L".";
  // "C:\name" lies in "C:\", not in "C:".
  if (slash == 2 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, slash);
}

// See directory_is_writable. The probe goes through the test build's fault
// point, so that a test can stand for a folder the user cannot write.
bool folder_is_writable(const std::wstring& folder) {
  std::wstring prefix = folder;
  if (prefix.empty() || !is_separator(prefix.back())) prefix += L"\\";
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    std::wstring probe = prefix + L".updater-probe-" + std::to_wstring(GetCurrentProcessId()) +
                         L"-" + std::to_wstring(attempt);
    HANDLE file = create_call(probe, GENERIC_WRITE, 0, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

// Whether `file` is this program's own file, which the system keeps from
// being deleted or replaced for as long as the program runs.
bool is_own_program_file(HANDLE file) {
  std::wstring own(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, &own[0], static_cast<DWORD>(own.size()));
  if (length == 0 || length >= own.size()) return false;
  own.resize(length);
  HANDLE self = CreateFileW(own.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (self == INVALID_HANDLE_VALUE) return false;
  FileIdentity a, b;
  bool same = handle_identity(self, &a) && handle_identity(file, &b) && a == b;
  CloseHandle(self);
  return same;
}

// Whether an access denial of a call on `names` may pass: a program that is
// ending still holds its file, a rename cannot replace a file someone has
// open, a deleted name that someone holds stays until they let go (the
// systems that delete that way). It lasts where the folder cannot be
// written (Program Files for a user), for a read-only file, for a file that
// the user may not delete, for this program's own file, and for a directory
// where a file call (`file_call`) expects a file: then the call fails at
// once.
bool denial_may_pass(const std::vector<std::wstring>& names, bool file_call) {
  if (names.empty()) return false;
  for (const std::wstring& name : names) {
    if (!folder_is_writable(folder_of(name))) return false;
    DWORD attributes = attributes_of(name);
    // Missing (a name to be made, or one pending deletion): the folder's
    // permission is what counts.
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (file_call) return false;
    } else if (attributes & FILE_ATTRIBUTE_READONLY) {
      return false;
    }
    // Only our own permission keeps an open for deletion out, bar another
    // program's sharing.
    HANDLE file = CreateFileW(
        name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_SHARING_VIOLATION) return false;
      continue;
    }
    bool own = is_own_program_file(file);
    CloseHandle(file);
    if (own) return false;
  }
  return true;
}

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
// with DeleteFile; neither touches what it points to. Whether it went.
bool remove_link(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return retried([&] { return remove_directory_call(path); }, {path});
  }
  clear_read_only(path);
  return retried_on_file([&] { return delete_call(path); }, path);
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

// Whether `path` is gone.
bool remove_path(const std::wstring& path) {
  DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (is_link(path, attributes)) return remove_link(path, attributes);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    std::vector<std::string> names;
    bool emptied = list_names(path, &names);
    for (const std::string& name : names) {
      emptied = remove_path(path + L"\\" + to_wide(name)) && emptied;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    return retried(
        [&] {
          if (remove_directory_call(path)) return true;
          // A file deleted while another program holds it open (sharing
          // deletion) keeps its name, and the folder, until that program
          // lets go: as good as a held file.
          if (emptied && GetLastError() == ERROR_DIR_NOT_EMPTY) {
            SetLastError(ERROR_SHARING_VIOLATION);
          }
          return false;
        },
        {path});
  }
  // Unlike unlink, DeleteFile refuses a read-only file.
  clear_read_only(path);
  return retried_on_file([&] { return delete_call(path); }, path);
}

}  // namespace

bool retry_while_held(const std::function<bool()>& attempt, const std::vector<std::wstring>& names,
                      HeldDenial denial) {
  ULONGLONG start = GetTickCount64();
  DWORD pause = 20;
  int denial_passes = -1;  // asked at the first denial only: it takes a probe
  for (;;) {
    if (attempt()) return true;
    DWORD error = GetLastError();
    bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                error == ERROR_USER_MAPPED_FILE;
    if (error == ERROR_ACCESS_DENIED && denial != kDenialLasts) {
      if (denial_passes < 0) {
        denial_passes = denial_may_pass(names, denial == kDenialCheckedFile) ? 1 : 0;
      }
      held = denial_passes == 1;
    }
    ULONGLONG spent = GetTickCount64() - start;
    if (!held || spent >= kHeldFileWaitMs) {
      SetLastError(error);
      return false;
    }
    TEST_FILE_RETRIED(names, error);
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pause, kHeldFileWaitMs - spent)));
    pause = std::min<DWORD>(pause * 2, 500);
  }
}

void delete_file(const std::string& name, bool forced) {
  std::wstring path = wide_path(name);
  if (forced) clear_read_only(path);
  retried_on_file([&] { return delete_call(path); }, path);
}

void rename_file(const std::string& old_name, const std::string& new_name) {
  // Without MOVEFILE_REPLACE_EXISTING an existing new name fails the move.
  std::wstring from = wide_path(old_name), to = wide_path(new_name);
  retried([&] { return move_call(from, to, 0); }, {from, to});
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
  HANDLE file = INVALID_HANDLE_VALUE;
  auto open = [&](DWORD disposition) {
    return retried_on_file(
        [&] {
          file = create_call(path, GENERIC_READ | GENERIC_WRITE, 0, disposition,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
          return file != INVALID_HANDLE_VALUE;
        },
        path);
  };
  if (!open(OPEN_ALWAYS)) return false;
  // Written in place it would change a file outside the folder: a link, or
  // a file with another name elsewhere. A new file takes the name instead.
  BY_HANDLE_FILE_INFORMATION info;
  bool elsewhere =
      GetFileInformationByHandle(file, &info) &&
      ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks > 1);
  if (elsewhere) {
    CloseHandle(file);
    // A deletion that fails shows in the creation, which then fails.
    retried_on_file([&] { return delete_call(path); }, path);
    if (!open(CREATE_NEW)) return false;
  }
  // One write at offset 0.
  DWORD written = 0;
  bool whole =
      WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  return CloseHandle(file) && whole;
}

bool write_file_durably(const std::string& name, const std::string& content) {
  std::wstring path = wide_path(name);
  HANDLE file = INVALID_HANDLE_VALUE;
  bool opened = retried_on_file(
      [&] {
        file = create_call(path, GENERIC_WRITE, 0, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        return file != INVALID_HANDLE_VALUE;
      },
      path);
  if (!opened) return false;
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
  return folder_is_writable(wide_path(directory.empty() ? "." : directory));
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
  if (!retried([&] { return create_directory_call(path); }, {path})) return false;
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
    if (!retried([&] { return remove_directory_call(to); }, {to})) return false;
    return retried([&] { return move_call(from, to, 0); }, {from, to});
  }
  auto replace = [&] { return move_call(from, to, MOVEFILE_REPLACE_EXISTING); };
  // A read-only target's denial lasts (denial_may_pass), so this comes back
  // at once for the step below.
  if (retried(replace, {from, to})) return true;
  // rename replaces a read-only file; MoveFileEx needs it writable first.
  if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(to.c_str(), target & ~FILE_ATTRIBUTE_READONLY);
    if (retried(replace, {from, to})) return true;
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
  return retried([&] { return move_call(path, copy, 0); }, {path, copy});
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

namespace {

// Win32 takes these for a device wherever they stand and whatever follows
// a dot: "NUL.zip" is the null device, "COM1.zip" a serial port.
bool is_device_name(const std::wstring& name) {
  std::wstring base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (base == device) return true;
  }
  // COM0 to COM9 and LPT0 to LPT9, and with a superscript 1, 2 or 3.
  return base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
         ((base[3] >= L'0' && base[3] <= L'9') || base[3] == 0xB9 || base[3] == 0xB2 ||
          base[3] == 0xB3);
}

// `name` as Win32 resolves it against the current directory; "" when it
// will not say.
std::wstring full_path(const std::wstring& name) {
  DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return std::wstring();
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(name.c_str(), size, &full[0], nullptr);
  if (length == 0 || length >= size) return std::wstring();
  full.resize(length);
  return full;
}

}  // namespace

bool is_plain_name_apart_from(const std::string& name, const std::vector<std::string>& kept) {
  std::wstring wide = to_wide(name);
  if (wide.empty() || name.find('\0') != std::string::npos) return false;
  // A folder part, a stream ("unzip.exe::$DATA"), a wildcard, a character
  // that no name may hold.
  for (wchar_t c : wide) {
    if (c < 0x20 || wcschr(L"\\/:*?\"<>|", c) != nullptr) return false;
  }
  // Win32 drops a trailing dot or blank ("unzip.exe."); a leading one has
  // no place in an archive's name and "." and ".." are folders.
  for (wchar_t end : {wide.front(), wide.back()}) {
    if (end == L'.' || end == L' ') return false;
  }
  if (is_device_name(wide)) return false;
  // Whatever else Win32 would read into the name shows in how it resolves.
  std::wstring folder = full_path(L".");
  if (folder.empty()) return false;
  if (folder.back() != L'\\') folder += L'\\';
  if (full_path(wide) != folder + wide) return false;
  // An existing file is named as its folder lists it, not by its 8.3 short
  // name, which may stand for any long name.
  DWORD attributes = attributes_of(wide);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(wide, attributes)) return false;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(wide.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    if (CompareStringOrdinal(data.cFileName, -1, wide.c_str(), static_cast<int>(wide.size()),
                             TRUE) != CSTR_EQUAL) {
      return false;
    }
  }
  FileIdentity identity, other;
  bool exists = file_identity(name, &identity);
  for (const std::string& file : kept) {
    if (same_file_name(name, file)) return false;
    if (exists && file_identity(file, &other) && identity == other) return false;
  }
  return true;
}
