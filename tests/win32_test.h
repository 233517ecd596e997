// What the Windows platform tests share: small file helpers, where the test
// program lives, and a fresh folder to work in.
#ifndef UPDATER_TESTS_WIN32_TEST_H_
#define UPDATER_TESTS_WIN32_TEST_H_

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/files.h"

// ASCII texts only, as the tests' own names are.
inline std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }
inline std::string narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

inline std::string read(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write(const std::string& name, const std::string& content) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << content;
}

inline bool exists(const std::string& name) {
  return GetFileAttributesW(wide(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The test program's own file, and its folder, where the helper programs
// (the child program, hold_file.exe) are built too.
inline std::string own_program() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, length);
}
inline std::string program_directory() {
  std::string path = own_program();
  return path.substr(0, path.find_last_of("\\/"));
}

inline bool running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// A fresh folder in the temporary directory, the current one while the test
// runs, removed afterwards.
class Win32FolderTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, base), 0u);
    wchar_t old[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, old);
    old_ = old;
    for (unsigned n = 0; dir_.empty(); ++n) {
      std::wstring candidate = std::wstring(base) + L"updater-test-" +
                               std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n);
      if (CreateDirectoryW(candidate.c_str(), nullptr)) dir_ = candidate;
      ASSERT_LT(n, 100u);
    }
    ASSERT_TRUE(SetCurrentDirectoryW(dir_.c_str()));
  }
  void TearDown() override {
    SetCurrentDirectoryW(old_.c_str());
    remove_folder(dir_);
  }

  // A hidden child's console host may still be ending, with the folder as
  // its current directory, which no one can remove meanwhile.
  static void remove_folder(const std::wstring& folder) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      remove_tree(narrow(folder));
      if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) break;
      Sleep(100);
    }
    EXPECT_EQ(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES)
        << narrow(folder) << " left behind";
  }

  std::wstring dir_, old_;
};

#endif  // UPDATER_TESTS_WIN32_TEST_H_
