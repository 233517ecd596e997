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

void archive_file_close(ArchiveFile file) {
  if (file != kNoArchiveFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

void archive_file_delete(const std::string& name) { DeleteFileW(to_wide(name).c_str()); }
