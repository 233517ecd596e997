#include <windows.h>

#include <algorithm>

#include "platform/archive_file.h"
#include "platform/file_faults.h"
#include "platform/handle_identity.h"
#include "platform/held_files.h"
#include "platform/wide_text.h"

ArchiveFile archive_file_create(const std::string& name) {
  std::wstring path = to_wide(name);
  // An old file goes first, read-only or not, as unlink removes any. Both
  // steps wait out another program's brief hold on the name (files.h); a
  // deletion that still fails shows in the creation, which then fails.
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  retry_while_held(
      [&] {
        if (TEST_FILE_FAULT("DeleteFileW", path.c_str(), nullptr)) return false;
        return DeleteFileW(path.c_str()) != 0;
      },
      {path}, kDenialCheckedFile);
  // CREATE_NEW refuses any name still there, a link (even a dangling one)
  // included, so nothing is written through one. FILE_SHARE_DELETE lets
  // Cancel delete the file while the worker still writes it.
  HANDLE file = INVALID_HANDLE_VALUE;
  retry_while_held(
      [&] {
        if (TEST_FILE_FAULT("CreateFileW", path.c_str(), nullptr)) return false;
        file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file != INVALID_HANDLE_VALUE;
      },
      {path}, kDenialCheckedFile);
  return file == INVALID_HANDLE_VALUE ? kNoArchiveFile : reinterpret_cast<ArchiveFile>(file);
}

bool archive_file_identity(ArchiveFile file, FileIdentity* identity) {
  return file != kNoArchiveFile && handle_identity(reinterpret_cast<HANDLE>(file), identity);
}

size_t archive_file_write(ArchiveFile file, const char* data, size_t size) {
  HANDLE handle = reinterpret_cast<HANDLE>(file);
  size_t written = 0;
  while (written < size) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(size - written, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(handle, data + written, piece, &done, nullptr) || done == 0) break;
    written += done;
  }
  return written;
}

ArchiveFile archive_file_open_reader(ArchiveFile file) {
  if (file == kNoArchiveFile) return kNoArchiveFile;
  // A file object of its own: a read at an offset through a duplicated
  // handle would move the writer's file pointer. It shares writing (the
  // writer's own access) and deletion (Cancel's).
  HANDLE reader = ReOpenFile(reinterpret_cast<HANDLE>(file), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  return reader == INVALID_HANDLE_VALUE ? kNoArchiveFile : reinterpret_cast<ArchiveFile>(reader);
}

size_t archive_file_read_at(ArchiveFile reader, int64_t offset, char* data, size_t size) {
  HANDLE handle = reinterpret_cast<HANDLE>(reader);
  size_t done = 0;
  while (done < size) {
    uint64_t at = static_cast<uint64_t>(offset) + done;
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD piece = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle, data + done, piece, &got, &where) || got == 0) break;
    done += got;
  }
  return done;
}

namespace {

// The note is a named stream of the file itself (NTFS): it goes with the
// file, and deleting the file deletes it.
const wchar_t kNoteStream[] = L":updater.continue";
const DWORD kNoteLimit = 1024;

bool same_file(HANDLE a, HANDLE b) {
  FileIdentity first, second;
  return handle_identity(a, &first) && handle_identity(b, &second) && first == second;
}

// Opens the note stream of `path`, which must be the open `file`. A stream
// belongs to its file and has the file's identity; where the file system
// keeps no streams, the name is refused (FAT) or, under Wine, names a new
// file of its own, which this removes again when it made it.
HANDLE open_note(const std::wstring& path, HANDLE file, DWORD access, DWORD disposition) {
  bool may_make = disposition != OPEN_EXISTING;
  HANDLE note = CreateFileW((path + kNoteStream).c_str(),
                            access | FILE_READ_ATTRIBUTES | (may_make ? DELETE : 0),
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (note == INVALID_HANDLE_VALUE) return note;
  bool made = may_make && GetLastError() != ERROR_ALREADY_EXISTS;
  if (same_file(note, file)) return note;
  if (made) {
    FILE_DISPOSITION_INFO gone = {TRUE};
    SetFileInformationByHandle(note, FileDispositionInfo, &gone, sizeof gone);
  }
  CloseHandle(note);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

ArchiveFile archive_file_open_to_continue(const std::string& name, std::string* note,
                                          int64_t* size) {
  std::wstring path = to_wide(name);
  // The shares of archive_file_create, so that Cancel can delete it; never
  // through a link (a reparse point is opened as itself, then refused).
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoArchiveFile;
  BY_HANDLE_FILE_INFORMATION info;
  char buffer[kNoteLimit + 1];
  DWORD got = 0;
  // Only a regular file of ours, one link: a hard link planted under the
  // name would lead the writes into another file.
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
      info.nNumberOfLinks == 1) {
    HANDLE stream = open_note(path, file, GENERIC_READ, OPEN_EXISTING);
    if (stream != INVALID_HANDLE_VALUE) {
      if (!ReadFile(stream, buffer, sizeof buffer, &got, nullptr)) got = 0;
      CloseHandle(stream);
    }
  }
  LARGE_INTEGER end = {};
  if (got == 0 || got > kNoteLimit || !SetFilePointerEx(file, end, &end, FILE_END)) {
    CloseHandle(file);
    return kNoArchiveFile;
  }
  note->assign(buffer, got);
  *size = end.QuadPart;
  return reinterpret_cast<ArchiveFile>(file);
}

bool archive_file_set_note(ArchiveFile file, const std::string& name, const std::string& note) {
  if (file == kNoArchiveFile || note.empty() || note.size() > kNoteLimit) return false;
  HANDLE stream =
      open_note(to_wide(name), reinterpret_cast<HANDLE>(file), GENERIC_WRITE, OPEN_ALWAYS);
  if (stream == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(stream, note.data(), static_cast<DWORD>(note.size()), &written, nullptr) &&
            written == note.size() && SetEndOfFile(stream);
  CloseHandle(stream);
  return ok;
}

bool archive_file_truncate(ArchiveFile file, int64_t size) {
  HANDLE handle = reinterpret_cast<HANDLE>(file);
  LARGE_INTEGER at;
  at.QuadPart = size;
  return file != kNoArchiveFile && size >= 0 && SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) &&
         SetEndOfFile(handle);
}

void archive_file_close(ArchiveFile file) {
  if (file != kNoArchiveFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

void archive_file_delete(const std::string& name) { DeleteFileW(to_wide(name).c_str()); }
