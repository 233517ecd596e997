// Holds a file open as an antivirus scanner, the search indexer or a sync
// client does for a moment, for the tests of the waits for held files.
//
//   hold_file.exe PATH SECONDS [SHARING]
//
// Opens PATH for reading and keeps it open SECONDS seconds (1.5 too), or
// with 0 until it is ended. SHARING says what others may do meanwhile:
// "read" (the default: no writing, no renaming or deleting), "read-write"
// (no renaming or deleting), "read-delete" (no writing; a deleted name then
// stays until the holder lets go) or "none". Prints "holding PATH" once it
// holds the file and "released PATH" when it lets go; exits with 2 when it
// cannot open it, 1 on a bad command line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring wide(const char* text) {
  int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring result(length > 0 ? length : 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, &result[0], length);
  result.resize(result.size() - 1);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: hold_file PATH SECONDS [read|read-write|read-delete|none]\n");
    return 1;
  }
  std::string sharing = argc == 4 ? argv[3] : "read";
  DWORD share;
  if (sharing == "read") {
    share = FILE_SHARE_READ;
  } else if (sharing == "read-write") {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  } else if (sharing == "read-delete") {
    share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  } else if (sharing == "none") {
    share = 0;
  } else {
    std::fprintf(stderr, "hold_file: unknown sharing %s\n", sharing.c_str());
    return 1;
  }
  // Directories too, as a scanner walks a folder.
  HANDLE file = CreateFileW(wide(argv[1]).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %s: error %lu\n", argv[1], GetLastError());
    return 2;
  }
  std::printf("holding %s\n", argv[1]);
  std::fflush(stdout);
  double seconds = std::strtod(argv[2], nullptr);
  Sleep(seconds > 0 ? static_cast<DWORD>(seconds * 1000) : INFINITE);
  CloseHandle(file);
  std::printf("released %s\n", argv[1]);
  std::fflush(stdout);
  return 0;
}
