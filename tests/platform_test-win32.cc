// The Windows implementations of files, the archive file, launching and
// stopping the application, used for real (under Wine in CI) in a
// temporary directory.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/archive_file.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/launch.h"
#include "platform/program_file.h"
#include "platform/task_kill.h"
#include "platform/wide_text.h"
#include "tests/file_checks.h"
#include "tests/win32_test.h"

namespace {

// A fresh folder with the child program copied in as "child.exe".
class Win32Test : public Win32FolderTest {
 protected:
  void SetUp() override {
    Win32FolderTest::SetUp();
    std::string child = program_directory() + "\\win32_child.exe";
    ASSERT_TRUE(CopyFileA(child.c_str(), "child.exe", TRUE)) << child;
  }
};

using FilesTest = Win32Test;

TEST_F(FilesTest, FileSize) {
  write("five", "12345");
  write("empty", "");
  ASSERT_TRUE(CreateDirectoryW(L"dir", nullptr));
  // Beyond 4 GiB: sizes are not cut to 32 bits.
  HANDLE big = CreateFileW(L"big", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(big, INVALID_HANDLE_VALUE);
  LARGE_INTEGER end;
  end.QuadPart = 5LL << 30;
  ASSERT_TRUE(SetFilePointerEx(big, end, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(big));
  CloseHandle(big);
  expect_sizes_and_parts();
  expect_listing_and_identities();
}

// An archive named "UPDATER.EXE" or "unzip.exe." would be the program's own
// file on Windows.
TEST(SameFileName, AsWindowsComparesNames) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"updater.exe", "updater.exe", true},
      {"updater.exe", "UPDATER.EXE", true},
      {"unzip.exe", "unzip.exe.", true},
      {"unzip.exe", "unzip.exe . .", true},
      {"My App", "MY APP", true},
      {"\xC3\xA4pp.exe", "\xC3\x84PP.EXE", true},  // beyond ASCII too
      {"updater.exe", "updater2.exe", false},
      {"updater.exe", " updater.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_file_name(c.a, c.b), c.same) << c.a << " " << c.b;
}

// The 8.3 short name that the system gives the existing file `name`; the
// name itself where it gives none.
std::string short_name(const std::string& name) {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetShortPathNameW(wide(name).c_str(), buffer, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? name : narrow(std::wstring(buffer, length));
}

// An archive name from a URL: whatever Win32 reads as more than a plain
// name in this folder, and every other spelling of a kept file, is
// refused, so that the download creates nothing outside the folder and
// never one of the program's files.
TEST_F(FilesTest, APlainNameApartFromTheKeptFiles) {
  write("updater.exe", "updater");
  write("unzip.exe", "unzip");
  write("My Application.exe", "application");
  write("release-archive.zip", "an earlier download");
  ASSERT_TRUE(CreateDirectoryW(L"sub", nullptr));
  ASSERT_TRUE(CreateHardLinkW(L"linked.zip", L"unzip.exe", nullptr)) << GetLastError();
  const std::vector<std::string> kept = {"updater.exe", "updater2.exe", "unzip.exe",
                                         "My Application.exe"};
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"release.zip", true},
      {"release-archive.zip", true},
      {"RELEASE-ARCHIVE.ZIP", true},
      {"r\xC3\xA9sum\xC3\xA9 1.0.zip", true},
      {"x~1.zip", true},
      // A folder part, above all one that climbs out.
      {"x\\..\\unzip.exe", false},
      {".\\unzip.exe", false},
      {"..\\outside.zip", false},
      {"sub\\a.zip", false},
      {"sub/a.zip", false},
      {"C:outside.zip", false},
      // Streams.
      {"unzip.exe::$DATA", false},
      {"release.zip:hidden", false},
      // What Win32 drops or expands.
      {"unzip.exe.", false},
      {"unzip.exe ", false},
      {" release.zip", false},
      {".release.zip", false},
      {"release.zip?token=1", false},
      {"release*.zip", false},
      {"a<b.zip", false},
      {"a\"b.zip", false},
      {"a|b.zip", false},
      {"tab\tname.zip", false},
      {"", false},
      {".", false},
      {"..", false},
      {"sub", false},
      // Devices, with or without an extension.
      {"NUL", false},
      {"nul.zip", false},
      {"Con .zip", false},
      {"COM1.zip", false},
      {"lpt9", false},
      {"COM\xC2\xB9.zip", false},
      {"CONOUT$", false},
      {"COM10.zip", true},
      {"nullable.zip", true},
      // The kept files by name, in another case, and as the same file.
      {"unzip.exe", false},
      {"UNZIP.EXE", false},
      {"Updater.Exe", false},
      {"updater2.exe", false},
      {"UPDATER2.EXE", false},
      {"my application.exe", false},
      {"linked.zip", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_name_apart_from(c.name, kept), c.plain) << c.name;
  }
  // Kept names below the folder are files of their own.
  ASSERT_TRUE(CreateDirectoryW(L"bin", nullptr));
  write("bin\\real-app.exe", "the real application");
  ASSERT_TRUE(CreateHardLinkW(L"real-link.zip", L"bin\\real-app.exe", nullptr));
  EXPECT_TRUE(is_plain_name_apart_from("real-app.exe", {"bin\\real-app.exe"}));
  EXPECT_FALSE(is_plain_name_apart_from("real-link.zip", {"bin\\real-app.exe"}));
}

// An 8.3 short name stands for a long one: for a kept file and for any
// other existing file, the download would write or delete that file.
TEST_F(FilesTest, AShortNameIsNeverTakenForAPlainName) {
  write("My Application.exe", "application");
  write("release-archive.zip", "an earlier download");
  std::string application = short_name("My Application.exe");
  std::string archive = short_name("release-archive.zip");
  if (application == "My Application.exe" || archive == "release-archive.zip") {
    GTEST_SKIP() << "this volume makes no 8.3 names";
  }
  const std::vector<std::string> kept = {"updater.exe", "My Application.exe"};
  EXPECT_FALSE(is_plain_name_apart_from(application, kept)) << application;
  EXPECT_FALSE(is_plain_name_apart_from(archive, kept)) << archive;
  EXPECT_TRUE(is_plain_name_apart_from("release-archive.zip", kept));
}

TEST_F(FilesTest, RenameNeverReplaces) {
  write("a", "A");
  rename_file("a", "b");
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(read("b"), "A");
  write("c", "C");
  rename_file("c", "b");
  EXPECT_EQ(read("b"), "A");
  EXPECT_EQ(read("c"), "C");
  rename_file("missing", "d");
  EXPECT_FALSE(exists("d"));
}

TEST_F(FilesTest, ForcedDeleteClearsReadOnly) {
  struct Case {
    bool read_only, forced, gone;
  } cases[] = {{false, false, true}, {true, false, false}, {true, true, true}, {false, true, true}};
  for (const Case& c : cases) {
    write("f", "x");
    if (c.read_only) SetFileAttributesW(L"f", FILE_ATTRIBUTE_READONLY);
    delete_file("f", c.forced);
    EXPECT_EQ(!exists("f"), c.gone) << c.read_only << c.forced;
    SetFileAttributesW(L"f", FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(L"f");
  }
  delete_file("missing", true);  // silent
}

TEST_F(FilesTest, ProgramFileIsWrittenInPlaceSharedWithNobody) {
  const unsigned char data[] = {'N', 'E', 'W'};
  write_program_file("p.exe", data, 3);
  EXPECT_EQ(read("p.exe"), "NEW");
  // Never truncated: a longer file keeps its tail.
  write("p.exe", "old program");
  write_program_file("p.exe", data, 3);
  EXPECT_EQ(read("p.exe"), "NEW program");
  // Held open by someone else: left as it is. (A read-only file is too,
  // but Wine run as root writes it all the same.)
  write("p.exe", "held");
  HANDLE held = CreateFileW(L"p.exe", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  write_program_file("p.exe", data, 3);
  CloseHandle(held);
  EXPECT_EQ(read("p.exe"), "held");
}

TEST_F(FilesTest, ProgramFileNeverWritesThroughAHardLink) {
  write("victim", "precious");
  ASSERT_TRUE(CreateHardLinkW(L"p.exe", L"victim", nullptr));
  const unsigned char data[] = {'N', 'E', 'W'};
  write_program_file("p.exe", data, 3);
  EXPECT_EQ(read("victim"), "precious");
  EXPECT_EQ(read("p.exe"), "NEW");
}

TEST_F(FilesTest, ArchiveFileIsCreatedAnewAndCanBeDeletedWhileOpen) {
  write("a.zip", "an old archive, longer than the new one");
  ASSERT_TRUE(CreateDirectoryW(L"elsewhere", nullptr));
  write("elsewhere\\victim", "precious");
  ASSERT_TRUE(CreateHardLinkW(L"linked.zip", L"elsewhere\\victim", nullptr));
  for (const char* name : {"a.zip", "linked.zip"}) {
    SCOPED_TRACE(name);
    ArchiveFile file = archive_file_create(name);
    ASSERT_NE(file, kNoArchiveFile);
    EXPECT_EQ(archive_file_write(file, "new", 3), 3u);
    EXPECT_EQ(read(name), "new");
    // Cancel deletes it while the worker still writes.
    delete_file(name, true);
    EXPECT_EQ(archive_file_write(file, "more", 4), 4u);
    archive_file_close(file);
    EXPECT_FALSE(exists(name));
  }
  EXPECT_EQ(read("elsewhere\\victim"), "precious");
  EXPECT_EQ(archive_file_create(""), kNoArchiveFile);
}

// The note is an NTFS stream; Wine 8 keeps no streams, so there set_note
// fails and the next run starts over. Either way no name is added.
TEST_F(FilesTest, ArchiveNoteGoesWithTheFileOrIsRefused) {
  ArchiveFile file = archive_file_create("a.zip");
  ASSERT_NE(file, kNoArchiveFile);
  ASSERT_EQ(archive_file_write(file, "0123456789", 10), 10u);
  EXPECT_FALSE(archive_file_set_note(file, "a.zip", ""));
  EXPECT_FALSE(archive_file_set_note(file, "a.zip", std::string(1025, 'n')));
  bool kept = archive_file_set_note(file, "a.zip", "a longer note, replaced next");
  EXPECT_EQ(archive_file_set_note(file, "a.zip", "etag \"x1\"\tsize 10"), kept);
  RecordProperty("note_kept", kept ? "yes" : "no");
  EXPECT_TRUE(archive_file_truncate(file, 4));
  EXPECT_EQ(archive_file_write(file, "xy", 2), 2u);
  archive_file_close(file);
  EXPECT_EQ(read("a.zip"), "0123xy");
  std::vector<std::string> names;
  ASSERT_TRUE(list_directory(".", &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.zip", "child.exe"}));

  std::string note = "untouched";
  int64_t size = -1;
  file = archive_file_open_to_continue("a.zip", &note, &size);
  if (kept) {
    ASSERT_NE(file, kNoArchiveFile);
    EXPECT_EQ(note, "etag \"x1\"\tsize 10");
    EXPECT_EQ(size, 6);
    EXPECT_EQ(archive_file_write(file, "z", 1), 1u);
    EXPECT_EQ(read("a.zip"), "0123xyz");
    EXPECT_TRUE(archive_file_truncate(file, 0));
    EXPECT_EQ(archive_file_write(file, "new", 3), 3u);
    EXPECT_EQ(read("a.zip"), "new");
    // Cancel deletes it while the worker still writes, note and all.
    delete_file("a.zip", true);
    EXPECT_EQ(archive_file_write(file, "more", 4), 4u);
    archive_file_close(file);
    EXPECT_FALSE(exists("a.zip"));
  } else {
    EXPECT_EQ(file, kNoArchiveFile);
    EXPECT_EQ(note, "untouched");
    EXPECT_EQ(read("a.zip"), "0123xy");
  }

  // Never a file without a note, a folder, a missing name or a second name
  // of another file.
  write("plain.zip", "data");
  ASSERT_TRUE(CreateDirectoryW(L"folder.zip", nullptr));
  file = archive_file_create("linked.zip");
  ASSERT_NE(file, kNoArchiveFile);
  bool linked_kept = archive_file_set_note(file, "linked.zip", "note");
  EXPECT_EQ(linked_kept, kept);
  archive_file_close(file);
  ASSERT_TRUE(CreateHardLinkW(L"second.zip", L"linked.zip", nullptr));
  for (const char* name : {"plain.zip", "folder.zip", "missing.zip", "linked.zip", "second.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(archive_file_open_to_continue(name, &note, &size), kNoArchiveFile);
  }
  EXPECT_EQ(read("plain.zip"), "data");
}

TEST_F(FilesTest, FailedTransferLeavesNoArchive) {
  http_start();
  HttpTransferHandle transfer = http_download_start("http://127.0.0.1:1/a.zip", "a.zip");
  ASSERT_NE(transfer, nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (http_download_progress(transfer) >= 0 && std::chrono::steady_clock::now() < deadline) {
    Sleep(20);
  }
  EXPECT_EQ(http_download_progress(transfer), kTransferFailed);
  http_download_finish(transfer);
  EXPECT_FALSE(exists("a.zip"));
}

TEST_F(FilesTest, StagingFolderIsANameWin32NormalisationCannotReach) {
  std::string staging = kStagingFolder;
  ASSERT_TRUE(staging.back() == ' ' || staging.back() == '.') << staging;
  ASSERT_TRUE(make_directory(staging));
  EXPECT_FALSE(make_directory(staging));
  EXPECT_EQ(file_kind(staging), kFileDirectory);
  EXPECT_EQ(file_size(staging), -2);
  // The plain Win32 name is another folder: the trailing character is gone.
  EXPECT_EQ(GetFileAttributesW(wide(staging).c_str()), INVALID_FILE_ATTRIBUTES);
  std::vector<std::string> names;
  ASSERT_TRUE(list_directory(".", &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{staging, "child.exe"}));
  // Everything below it works through the same names.
  ASSERT_TRUE(make_directory(staging + "/files"));
  std::string inside = staging + "/files/app.txt";
  const unsigned char data[] = {'1', '.', '1'};
  write_program_file(inside, data, 3);
  EXPECT_EQ(file_size(inside), 3);
  EXPECT_EQ(file_kind(inside), kFileRegular);
  ASSERT_TRUE(list_directory(staging + "/files", &names));
  EXPECT_EQ(names, (std::vector<std::string>{"app.txt"}));
  EXPECT_TRUE(move_replacing(inside, "app.txt"));
  EXPECT_EQ(read("app.txt"), "1.1");
  write_program_file(inside, data, 3);
  remove_tree(staging);
  EXPECT_EQ(file_kind(staging), kFileMissing);
}

TEST_F(FilesTest, MovesReplaceFilesButNeverDirectories) {
  write("new", "N");
  write("old", "O");
  EXPECT_TRUE(move_replacing("new", "old"));
  EXPECT_EQ(read("old"), "N");
  EXPECT_FALSE(exists("new"));
  write("new", "N2");
  SetFileAttributesW(L"old", FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(move_replacing("new", "old")) << "a read-only file is replaced, as rename does";
  EXPECT_EQ(read("old"), "N2");
  ASSERT_TRUE(CreateDirectoryW(L"dir", nullptr));
  write("file", "F");
  EXPECT_FALSE(move_replacing("file", "dir"));
  EXPECT_EQ(file_kind("dir"), kFileDirectory);
  EXPECT_EQ(read("file"), "F");
}

// A running program's name can be moved away but not replaced on Windows,
// so keeping it aside frees the name for the new program.
TEST_F(FilesTest, KeepAsideMovesTheNameAway) {
  write("app.exe", "A");
  EXPECT_TRUE(keep_aside("app.exe", "copy"));
  EXPECT_EQ(file_kind("app.exe"), kFileMissing);
  EXPECT_EQ(read("copy"), "A");
  write("app.exe", "B");
  EXPECT_FALSE(keep_aside("app.exe", "copy")) << "never replaces";
  EXPECT_EQ(read("copy"), "A");
  ASSERT_TRUE(CreateDirectoryW(L"dir", nullptr));
  EXPECT_TRUE(keep_aside("dir", "dir2"));  // a directory is moved
  EXPECT_EQ(file_kind("dir"), kFileMissing);
  EXPECT_EQ(file_kind("dir2"), kFileDirectory);
  EXPECT_FALSE(keep_aside("missing", "other"));
}

TEST_F(FilesTest, LinksAreNeverFollowedOutOfTheFolder) {
  ASSERT_TRUE(CreateDirectoryW(L"outside", nullptr));
  write("outside\\keep", "K");
  ASSERT_TRUE(CreateDirectoryW(L"tree", nullptr));
  // Wine 8 reports success and makes no link.
  if (!CreateSymbolicLinkW(L"tree\\link", (dir_ + L"\\outside").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      GetFileAttributesW(L"tree\\link") == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system makes no directory links";
  }
  EXPECT_EQ(file_kind("tree/link"), kFileSymlink);
  EXPECT_TRUE(directory_is_inside("tree"));
  EXPECT_TRUE(directory_is_inside("tree/link")) << "it points to a folder inside";
  std::vector<std::string> names;
  EXPECT_FALSE(list_directory("tree/link", &names));
  remove_tree("tree");
  EXPECT_EQ(file_kind("tree"), kFileMissing);
  EXPECT_EQ(read("outside\\keep"), "K");

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  ASSERT_TRUE(CreateSymbolicLinkW(L"away", temp, SYMBOLIC_LINK_FLAG_DIRECTORY));
  EXPECT_FALSE(directory_is_inside("away"));
  EXPECT_TRUE(directory_is_inside("."));
  EXPECT_FALSE(directory_is_inside(".."));
  remove_tree("away");
  EXPECT_NE(GetFileAttributesW(temp), INVALID_FILE_ATTRIBUTES) << "the target stays";
}

TEST_F(FilesTest, DirectoryIsWritable) {
  EXPECT_TRUE(directory_is_writable("."));
  EXPECT_FALSE(directory_is_writable("missing"));
  std::vector<std::string> names;
  ASSERT_TRUE(list_directory(".", &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"child.exe"})) << "the probe is gone";
  EXPECT_EQ(current_directory(), std::string(dir_.begin(), dir_.end()));
}

class LaunchTest : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    SetEnvironmentVariableW(L"UPDATER_CHILD", nullptr);
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"UPDATER_CHILD", nullptr);
    SetEnvironmentVariableW(L"UPDATER_CHILD_MS", nullptr);
    Win32Test::TearDown();
  }
};

// The command line that the child reads, split by the program's own rules
// from the one text Windows gives it.
TEST_F(LaunchTest, TheChildSplitsItsCommandLineByTheProgramsRules) {
  SetEnvironmentVariableW(L"UPDATER_CHILD", L"tokens");
  struct Case {
    const char* arguments;
    const char* tokens;
  } cases[] = {
      {"a b", "[a]\n[b]\n"},
      {"\"a b\" c", "[a b]\n[c]\n"},
      {"\"a b\"c", "[a b]\n[c]\n"},
      {"a\"b c\"d e", "[ab cd]\n[e]\n"},
      {"\"\" b", "[]\n[b]\n"},
      {"cln My App.exe", "[cln]\n[My]\n[App.exe]\n"},
      {"", ""},
      {"a\tb   c", "[a\tb]\n[c]\n"},
      {"back\\slash \\\"q\"", "[back\\slash]\n[\\q]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    DeleteFileW(L"tokens.txt");
    int status = -1;
    ASSERT_TRUE(launch_program("child.exe", c.arguments, "", kLaunchWait, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read("tokens.txt"), std::string(c.tokens) + "end\n");
  }
  // A program text that begins with a double quote is taken as it is.
  DeleteFileW(L"tokens.txt");
  ASSERT_TRUE(launch_program("\"child.exe\" x", "y", "", kLaunchWait));
  EXPECT_EQ(read("tokens.txt"), "[x]\n[y]\nend\n");
}

TEST_F(LaunchTest, WaitBlocksUntilTheChildHasExited) {
  SetEnvironmentVariableW(L"UPDATER_CHILD", L"exit");
  SetEnvironmentVariableW(L"UPDATER_CHILD_MS", L"700");
  for (bool wait : {true, false}) {
    SCOPED_TRACE(wait);
    int status = -1;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        launch_program("child.exe", "", "", wait ? kLaunchWait : kLaunchNoOptions, &status));
    auto spent = std::chrono::steady_clock::now() - start;
    if (wait) {
      EXPECT_GE(spent, std::chrono::milliseconds(700));
      EXPECT_EQ(status, 7);
    } else {
      EXPECT_LT(spent, std::chrono::milliseconds(700));
      EXPECT_EQ(status, -1);
    }
  }
  Sleep(1000);  // the last child ends before its folder goes
}

TEST_F(LaunchTest, HiddenChildrenGetAHiddenConsoleOfTheirOwn) {
  SetEnvironmentVariableW(L"UPDATER_CHILD", L"state");
  ASSERT_TRUE(CreateDirectoryW(L"sub", nullptr));
  ASSERT_TRUE(launch_program("child.exe", "", "", kLaunchWait | kLaunchHidden));
  EXPECT_EQ(read("state.txt"), "show 0\nconsole 1\nwindow 0\n");
  // In the working directory given; a bare name there is that file.
  ASSERT_TRUE(CopyFileW(L"child.exe", L"sub\\sub-child.exe", TRUE));
  ASSERT_TRUE(launch_program("sub-child.exe", "", "sub", kLaunchWait));
  EXPECT_EQ(read("sub\\state.txt").substr(0, 8), "show -1\n");
}

// What a console program started with `flags` (and shown hidden) says of
// its console: its state.txt.
std::string console_state(DWORD flags) {
  DeleteFileW(L"state.txt");
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process = {};
  std::wstring line = L"child.exe";
  if (!CreateProcessW(L"child.exe", &line[0], nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &startup, &process)) {
    return "not started";
  }
  WaitForSingleObject(process.hProcess, 30 * 1000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return read("state.txt");
}

// UnZip never shows a console window, not even for a moment. Only a system
// that gives a new console a window can show it: the same child started
// with a new console (SW_HIDE, as the launch did before) must get one. Wine
// without a display makes none; the tests run this case once more on a
// private desktop, with UPDATER_TEST_CONSOLE_WINDOWS set.
TEST_F(LaunchTest, HiddenChildrenNeverGetAConsoleWindow) {
  SetEnvironmentVariableW(L"UPDATER_CHILD", L"state");
  std::string shown = console_state(CREATE_NEW_CONSOLE);
  if (shown != "show 0\nconsole 1\nwindow 1\n") {
    ASSERT_EQ(GetEnvironmentVariableW(L"UPDATER_TEST_CONSOLE_WINDOWS", nullptr, 0), 0u)
        << "a new console got no window: " << shown;
    GTEST_SKIP() << "this desktop gives no console a window: " << shown;
  }
  DeleteFileW(L"state.txt");
  ASSERT_TRUE(launch_program("child.exe", "", "", kLaunchWait | kLaunchHidden));
  EXPECT_EQ(read("state.txt"), "show 0\nconsole 1\nwindow 0\n");
}

TEST_F(LaunchTest, NothingToStartFailsWithoutABox) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(launch_program("missing.exe", "", "", kLaunchWait));
  EXPECT_FALSE(launch_program("", "", "", kLaunchWait));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Starts `command_line` in `directory` with UPDATER_CHILD=wait; its handle.
HANDLE start_waiting(const std::wstring& command_line, const std::wstring& directory) {
  SetEnvironmentVariableW(L"UPDATER_CHILD", L"wait");
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  std::wstring line = command_line;
  std::wstring application = directory + L"\\" + command_line;
  BOOL started = CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                                directory.c_str(), &startup, &process);
  SetEnvironmentVariableW(L"UPDATER_CHILD", nullptr);
  if (!started) return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

using FolderLockTest = Win32Test;

// Whether a new process locks `directory` within `wait_ms`; with `hold` it
// keeps the lock (with `let_go`, lets go of it again) and runs on, and its
// handle is given back, else it is ended.
bool child_locks(const std::wstring& directory, int wait_ms, bool hold, HANDLE* held,
                 bool let_go = false) {
  SetEnvironmentVariableW(L"UPDATER_CHILD", L"lock");
  SetEnvironmentVariableW(L"UPDATER_CHILD_MS", std::to_wstring(wait_ms).c_str());
  SetEnvironmentVariableW(L"UPDATER_CHILD_HOLD", !hold ? nullptr : let_go ? L"let-go" : L"1");
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  std::wstring application = directory + L"\\child.exe";
  std::wstring line = L"child.exe";
  BOOL started = CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                                directory.c_str(), &startup, &process);
  for (const wchar_t* name : {L"UPDATER_CHILD", L"UPDATER_CHILD_MS", L"UPDATER_CHILD_HOLD"}) {
    SetEnvironmentVariableW(name, nullptr);
  }
  EXPECT_TRUE(started) << "error " << GetLastError();
  if (!started) return false;
  CloseHandle(process.hThread);
  std::wstring mark = directory + L"\\lock.txt";
  if (hold) {
    // Locked once it says so; it ends only when stopped.
    for (int i = 0; i < 200 && GetFileAttributesW(mark.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
      Sleep(50);
    }
    *held = process.hProcess;
    return GetFileAttributesW(mark.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  WaitForSingleObject(process.hProcess, 30 * 1000);
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return code == 0;
}

void stop(HANDLE process) {
  TerminateProcess(process, 0);
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
}

TEST_F(FolderLockTest, OneProcessAtATimeUntilTheHolderEnds) {
  HANDLE holder = nullptr;
  ASSERT_TRUE(child_locks(dir_, 0, true, &holder));
  DeleteFileW(L"lock.txt");
  EXPECT_FALSE(child_locks(dir_, 0, false, nullptr));
  EXPECT_FALSE(child_locks(dir_, 300, false, nullptr)) << "waits, then gives up";
  // Another spelling of the same folder is the same folder.
  wchar_t short_name[MAX_PATH];
  if (GetShortPathNameW(dir_.c_str(), short_name, MAX_PATH) > 0) {
    EXPECT_FALSE(child_locks(short_name, 0, false, nullptr)) << "by its short name";
  }
  ASSERT_TRUE(CreateDirectoryW(L"inner", nullptr));
  ASSERT_TRUE(CopyFileW(L"child.exe", L"inner\\child.exe", TRUE));
  EXPECT_TRUE(child_locks(dir_ + L"\\inner", 0, false, nullptr)) << "each folder its own";
  stop(holder);  // ended by force: the lock goes with it
  EXPECT_TRUE(child_locks(dir_, 0, false, nullptr));
}

// A run that lets go of the lock, to wait for its elevated self, lets
// another process take it while it runs on.
TEST_F(FolderLockTest, LettingGoHandsTheLockOn) {
  HANDLE holder = nullptr;
  ASSERT_TRUE(child_locks(dir_, 0, true, &holder, /*let_go=*/true));
  DeleteFileW(L"lock.txt");
  EXPECT_TRUE(running(holder));
  EXPECT_TRUE(child_locks(dir_, 0, false, nullptr));
  stop(holder);
}

TEST_F(FilesTest, TheProgramKnowsItsOwnFile) {
  wchar_t own[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::wstring own_path(own, length);
  EXPECT_TRUE(is_own_program(from_wide(own_path)));
  ASSERT_TRUE(CopyFileW(own_path.c_str(), L"updater.exe", TRUE));
  EXPECT_FALSE(is_own_program("updater.exe")) << "the same bytes are not the same file";
  EXPECT_FALSE(is_own_program("missing.exe"));
  EXPECT_EQ(own_program_folder(), program_directory());
}

using TaskKillTest = Win32Test;

TEST_F(TaskKillTest, OnlyThisFoldersApplicationIsStopped) {
  ASSERT_TRUE(CopyFileW(L"child.exe", L"app.exe", TRUE));
  ASSERT_TRUE(CreateHardLinkW(L"same.exe", L"app.exe", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"other", nullptr));
  ASSERT_TRUE(CopyFileW(L"child.exe", L"other\\app.exe", TRUE));
  ASSERT_TRUE(CopyFileW(L"child.exe", L"bystander.exe", TRUE));
  struct Case {
    const char* name;
    bool here, hard_link, other, bystander;  // which are stopped
  } cases[] = {
      {"app.exe", true, true, false, false},
      {"./app.exe", true, true, false, false},
      {"APP.EXE", true, true, false, false},  // names are case-blind here
      {"other\\app.exe", false, false, false, false},
      {"missing.exe", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE here = start_waiting(L"app.exe", dir_);
    HANDLE hard_link = start_waiting(L"same.exe", dir_);
    HANDLE other = start_waiting(L"app.exe", dir_ + L"\\other");
    HANDLE bystander = start_waiting(L"bystander.exe", dir_);
    ASSERT_TRUE(here && hard_link && other && bystander);
    Sleep(300);
    auto start = std::chrono::steady_clock::now();
    stop_processes_started_from(c.name);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Stopped ones are gone when it returns.
    EXPECT_EQ(!running(here), c.here);
    EXPECT_EQ(!running(hard_link), c.hard_link);
    EXPECT_EQ(!running(other), c.other);
    EXPECT_EQ(!running(bystander), c.bystander);
    for (HANDLE process : {here, hard_link, other, bystander}) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
  }
}

}  // namespace
