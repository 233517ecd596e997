// The waits for a file that another program holds (platform/files.h,
// platform/launch.h), under Wine: real holds by a second process
// (hold_file.exe) where Wine refuses what Windows refuses, and the test
// build's fault points (platform/file_faults.h) where it cannot show it: an
// access denial that lasts (Wine run as root writes every folder), a name
// pending deletion, a folder that holds an open file.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/archive_file.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/launch.h"
#include "tests/win32_test.h"

namespace {

// A fresh folder to work in; the fault points are off unless a test turns
// them on.
class RetryTest : public Win32FolderTest {
 protected:
  void SetUp() override {
    SetEnvironmentVariableW(L"UPDATER_TEST_FILE_FAULT", nullptr);
    Win32FolderTest::SetUp();
    retries_ = test_file_retries();
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"UPDATER_TEST_FILE_FAULT", nullptr);
    for (HANDLE holder : holders_) {
      TerminateProcess(holder, 0);
      WaitForSingleObject(holder, 10 * 1000);
      CloseHandle(holder);
    }
    Win32FolderTest::TearDown();
  }

  // Starts hold_file.exe on `name` for `seconds` ("0": until the test
  // ends) with `sharing`; back once it holds the file.
  HANDLE hold(const std::string& name, const char* seconds, const char* sharing = "read") {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out_read, out_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return nullptr;
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out_write;
    startup.hStdError = out_write;
    std::wstring program = wide(program_directory() + "\\hold_file.exe");
    std::wstring line =
        L"hold_file.exe \"" + wide(name) + L"\" " + wide(seconds) + L" " + wide(sharing);
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process);
    CloseHandle(out_write);
    if (!started) {
      CloseHandle(out_read);
      ADD_FAILURE() << "hold_file.exe did not start: error " << GetLastError();
      return nullptr;
    }
    CloseHandle(process.hThread);
    holders_.push_back(process.hProcess);
    std::string said;
    char buffer[256];
    DWORD got = 0;
    while (said.find('\n') == std::string::npos &&
           ReadFile(out_read, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      said.append(buffer, got);
    }
    CloseHandle(out_read);
    EXPECT_EQ(said.substr(0, 8), "holding ") << said;
    return process.hProcess;
  }

  // Turns the fault points on (see platform/file_faults.h).
  void fault(const wchar_t* items) { SetEnvironmentVariableW(L"UPDATER_TEST_FILE_FAULT", items); }

  // How many calls were tried again since the test began.
  unsigned retries() const { return test_file_retries() - retries_; }

  std::vector<HANDLE> holders_;
  unsigned retries_ = 0;
};

// --- A hold of about 1.5 s: each operation succeeds once it ends. Wine
// refuses a rename or a deletion of a file held without delete sharing, a
// rename onto a file anyone holds, and a start of a program held without
// read sharing, as Windows does.

TEST_F(RetryTest, KeepAsideWaitsForAHeldFile) {
  write("app.exe", "A");
  hold("app.exe", "1.5");
  EXPECT_TRUE(keep_aside("app.exe", "kept"));
  EXPECT_EQ(read("kept"), "A");
  EXPECT_FALSE(exists("app.exe"));
  EXPECT_GT(retries(), 0u) << "the hold was met";
}

TEST_F(RetryTest, MoveReplacingWaitsForAHeldSource) {
  write("new", "N");
  write("old", "O");
  hold("new", "1.5");
  EXPECT_TRUE(move_replacing("new", "old"));
  EXPECT_EQ(read("old"), "N");
  EXPECT_FALSE(exists("new"));
  EXPECT_GT(retries(), 0u);
}

// Windows refuses to replace a file that anyone has open, whatever it
// shares; the refusal is an access denial.
TEST_F(RetryTest, MoveReplacingWaitsForAHeldTarget) {
  for (const char* sharing : {"read", "read-delete"}) {
    SCOPED_TRACE(sharing);
    write("new", "N");
    write("old", "O");
    unsigned before = retries();
    hold("old", "1.5", sharing);
    EXPECT_TRUE(move_replacing("new", "old"));
    EXPECT_EQ(read("old"), "N");
    EXPECT_FALSE(exists("new"));
    EXPECT_GT(retries(), before);
  }
}

TEST_F(RetryTest, DeleteFileWaitsForAHeldFile) {
  write("updater2.exe", "old");
  hold("updater2.exe", "1.5");
  delete_file("updater2.exe", true);
  EXPECT_FALSE(exists("updater2.exe"));
  EXPECT_GT(retries(), 0u);
}

TEST_F(RetryTest, RemoveTreeWaitsForAHeldFile) {
  ASSERT_TRUE(make_directory("tree"));
  ASSERT_TRUE(make_directory("tree/sub"));
  write("tree\\sub\\held.txt", "H");
  write("tree\\other.txt", "O");
  hold("tree\\sub\\held.txt", "1.5");
  remove_tree("tree");
  EXPECT_EQ(file_kind("tree"), kFileMissing);
  EXPECT_GT(retries(), 0u);
}

// Deleted while held with delete sharing, a file keeps its name, and its
// folder, until the holder lets go (Wine, and Windows before POSIX
// deletion).
TEST_F(RetryTest, RemoveTreeWaitsForAFilePendingDeletion) {
  ASSERT_TRUE(make_directory("tree"));
  write("tree\\pending.txt", "P");
  hold("tree\\pending.txt", "1.5", "read-delete");
  remove_tree("tree");
  EXPECT_EQ(file_kind("tree"), kFileMissing);
  EXPECT_GT(retries(), 0u);
}

TEST_F(RetryTest, RenameFileWaitsForAHeldFile) {
  write("updater2.exe", "U");
  hold("updater2.exe", "1.5");
  rename_file("updater2.exe", "updater.exe");
  EXPECT_EQ(read("updater.exe"), "U");
  EXPECT_FALSE(exists("updater2.exe"));
  EXPECT_GT(retries(), 0u);
}

TEST_F(RetryTest, ProgramFileWaitsForAHeldFile) {
  write("unzip.exe", "old");
  hold("unzip.exe", "1.5", "read-write");
  const unsigned char data[] = {'N', 'E', 'W'};
  EXPECT_TRUE(write_program_file("unzip.exe", data, 3));
  EXPECT_EQ(read("unzip.exe"), "NEW");
  EXPECT_GT(retries(), 0u);
}

TEST_F(RetryTest, ArchiveFileWaitsForAHeldOldArchive) {
  write("a.zip", "an old archive");
  hold("a.zip", "1.5");
  ArchiveFile file = archive_file_create("a.zip");
  ASSERT_NE(file, kNoArchiveFile);
  EXPECT_EQ(archive_file_write(file, "new", 3), 3u);
  archive_file_close(file);
  EXPECT_EQ(read("a.zip"), "new");
  EXPECT_GT(retries(), 0u);
}

TEST_F(RetryTest, LaunchWaitsForAHeldProgram) {
  ASSERT_TRUE(CopyFileA((program_directory() + "\\win32_child.exe").c_str(), "child.exe", TRUE));
  SetEnvironmentVariableW(L"UPDATER_CHILD", L"exit");
  hold("child.exe", "1.5", "none");
  int status = -1;
  EXPECT_TRUE(launch_program("child.exe", "", "", kLaunchWait, &status));
  SetEnvironmentVariableW(L"UPDATER_CHILD", nullptr);
  EXPECT_EQ(status, 7) << "the child itself ran";
  EXPECT_GT(retries(), 0u);
}

// A program that is ending still holds its file: deleting it is refused
// (an access denial) until it has ended. The second run deletes the old
// updater while the first may still be ending.
TEST_F(RetryTest, DeleteFileWaitsForAProgramToEnd) {
  ASSERT_TRUE(CopyFileA((program_directory() + "\\win32_child.exe").c_str(), "run.exe", TRUE));
  SetEnvironmentVariableW(L"UPDATER_CHILD", L"exit");
  SetEnvironmentVariableW(L"UPDATER_CHILD_MS", L"1500");
  ASSERT_TRUE(launch_program("run.exe", "", "", kLaunchNoOptions));
  SetEnvironmentVariableW(L"UPDATER_CHILD", nullptr);
  SetEnvironmentVariableW(L"UPDATER_CHILD_MS", nullptr);
  delete_file("run.exe", true);
  EXPECT_FALSE(exists("run.exe"));
  EXPECT_GT(retries(), 0u);
}

// --- Held for ever: each operation gives up (it is back while the holder
// still holds) and changes nothing.

TEST_F(RetryTest, KeepAsideGivesUpOnAFileHeldForEver) {
  write("app.exe", "A");
  HANDLE holder = hold("app.exe", "0");
  EXPECT_FALSE(keep_aside("app.exe", "kept"));
  EXPECT_TRUE(running(holder)) << "it gave up";
  EXPECT_EQ(read("app.exe"), "A");
  EXPECT_FALSE(exists("kept"));
  EXPECT_GT(retries(), 0u);
}

TEST_F(RetryTest, MoveReplacingGivesUpOnATargetHeldForEver) {
  write("new", "N");
  write("old", "O");
  HANDLE holder = hold("old", "0");
  EXPECT_FALSE(move_replacing("new", "old"));
  EXPECT_TRUE(running(holder));
  EXPECT_EQ(read("old"), "O");
  EXPECT_EQ(read("new"), "N");
  EXPECT_GT(retries(), 0u);
}

TEST_F(RetryTest, DeleteFileGivesUpOnAFileHeldForEver) {
  write("unzip.exe", "U");
  HANDLE holder = hold("unzip.exe", "0");
  delete_file("unzip.exe", true);
  EXPECT_TRUE(running(holder));
  EXPECT_EQ(read("unzip.exe"), "U");
  EXPECT_GT(retries(), 0u);
}

TEST_F(RetryTest, RemoveTreeGivesUpOnAFileHeldForEver) {
  ASSERT_TRUE(make_directory("tree"));
  write("tree\\held.txt", "H");
  HANDLE holder = hold("tree\\held.txt", "0");
  remove_tree("tree");
  EXPECT_TRUE(running(holder));
  EXPECT_EQ(read("tree\\held.txt"), "H");
  EXPECT_EQ(file_kind("tree"), kFileDirectory);
  EXPECT_GT(retries(), 0u);
}

// --- Access denials that last are not waited for.

// Under Wine, run as root, every folder can be written: the fault points
// refuse the probe that tells a writable folder and the calls themselves,
// as Windows does in a folder the user cannot write (Program Files).
TEST_F(RetryTest, AFolderTheUserCannotWriteIsNotWaitedFor) {
  write("unzip.exe", "left by an administrator");
  fault(
      L"CreateFileW:.updater-probe-*:always:5;DeleteFileW:unzip.exe:always:5;"
      L"CreateFileW:unzip.exe:always:5;CreateFileW:new.exe:always:5;"
      L"MoveFileW:app.exe:always:5");
  EXPECT_FALSE(directory_is_writable("."));
  // The end of the check, and the start of a run.
  delete_file("unzip.exe", true);
  EXPECT_EQ(read("unzip.exe"), "left by an administrator");
  const unsigned char data[] = {'N'};
  EXPECT_FALSE(write_program_file("unzip.exe", data, 1));
  EXPECT_FALSE(write_program_file("new.exe", data, 1));
  write("app.exe", "A");
  EXPECT_FALSE(keep_aside("app.exe", "kept"));
  EXPECT_EQ(retries(), 0u) << "nothing waited";
}

// The same denials in a folder that can be written may pass (a program
// ending, a name pending deletion): they are waited out.
TEST_F(RetryTest, AnAccessDenialInAWritableFolderIsWaitedOut) {
  write("unzip.exe", "U");
  fault(L"DeleteFileW:unzip.exe:3:5");
  delete_file("unzip.exe", true);
  EXPECT_FALSE(exists("unzip.exe"));
  EXPECT_EQ(retries(), 3u);
  // A staging folder removed a moment ago whose name is still pending
  // deletion (Windows says access denied; Wine cannot show it).
  fault(L"CreateDirectoryW:staging:2:5");
  EXPECT_TRUE(make_directory("staging"));
  EXPECT_EQ(retries(), 5u);
  // A folder that holds an open file: Windows refuses to rename it, Wine
  // does not.
  fault(L"MoveFileW:staging:2:5");
  EXPECT_TRUE(keep_aside("staging", "kept"));
  EXPECT_EQ(file_kind("kept"), kFileDirectory);
  EXPECT_EQ(retries(), 7u);
}

// A folder under unzip.exe's name: neither written nor deleted, at start-up
// or at the end of a run, however long one waited.
TEST_F(RetryTest, AFolderUnderAFilesNameIsNotWaitedFor) {
  ASSERT_TRUE(CreateDirectoryW(L"unzip.exe", nullptr));
  const unsigned char data[] = {'N'};
  EXPECT_FALSE(write_program_file("unzip.exe", data, 1));
  delete_file("unzip.exe", true);
  EXPECT_EQ(file_kind("unzip.exe"), kFileDirectory);
  EXPECT_EQ(retries(), 0u);
}

TEST_F(RetryTest, AReadOnlyFileIsNotWaitedFor) {
  write("f", "x");
  ASSERT_TRUE(SetFileAttributesW(L"f", FILE_ATTRIBUTE_READONLY));
  delete_file("f", false);
  EXPECT_TRUE(exists("f"));
  EXPECT_EQ(retries(), 0u);
  SetFileAttributesW(L"f", FILE_ATTRIBUTE_NORMAL);
}

// The program's own file cannot be deleted while it runs, which waiting
// would not change: a copy of this test program deletes its own file.
TEST_F(RetryTest, TheProgramsOwnFileIsNotWaitedFor) {
  ASSERT_TRUE(CopyFileA(own_program().c_str(), "self.exe", TRUE));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  std::wstring line = L"self.exe --delete-own-file";
  ASSERT_TRUE(CreateProcessW((dir_ + L"\\self.exe").c_str(), &line[0], nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &startup, &process));
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, 60 * 1000);
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  EXPECT_EQ(code, 0u) << "1: it waited; 2: it was deleted";
  EXPECT_TRUE(exists("self.exe"));
}

// Starting a program: a sharing violation is waited out, an access denial
// (a lasting permission) is not.
TEST_F(RetryTest, LaunchWaitsOutSharingViolationsOnly) {
  ASSERT_TRUE(CopyFileA((program_directory() + "\\win32_child.exe").c_str(), "child.exe", TRUE));
  SetEnvironmentVariableW(L"UPDATER_CHILD", L"exit");
  fault(L"CreateProcessW:child.exe:3:32");
  int status = -1;
  EXPECT_TRUE(launch_program("child.exe", "", "", kLaunchWait, &status));
  EXPECT_EQ(status, 7);
  EXPECT_EQ(retries(), 3u);
  fault(L"CreateProcessW:child.exe:1:5");
  launch_program("child.exe", "", "", kLaunchWait, &status);
  SetEnvironmentVariableW(L"UPDATER_CHILD", nullptr);
  EXPECT_EQ(retries(), 3u) << "an access denial is not waited out";
}

// --- The fault points themselves.

TEST_F(RetryTest, AFaultFailsTheChosenCallSoManyTimes) {
  write("a.dat", "A");
  write("b.dat", "B");
  fault(L"MoveFileExW:a.dat:3:32");
  EXPECT_TRUE(move_replacing("b.dat", "a.dat"));
  EXPECT_EQ(read("a.dat"), "B");
  EXPECT_EQ(retries(), 3u);
  // Only a path that ends in the name, component by component.
  write("data.dat", "D");
  fault(L"DeleteFileW:a.dat:always:32");
  delete_file("data.dat", true);
  EXPECT_FALSE(exists("data.dat"));
  EXPECT_EQ(retries(), 3u);
}

// As a scanner opens a file the moment it lands.
TEST_F(RetryTest, AFileIsHeldAsItLands) {
  write("new", "N");
  fault(L"hold:landed.txt:1500");
  EXPECT_TRUE(move_replacing("new", "landed.txt"));
  delete_file("landed.txt", true);
  EXPECT_FALSE(exists("landed.txt"));
  EXPECT_GT(retries(), 0u);
}

// --- This program started again elevated. Wine's "runas" starts it at
// once, as the same user, with our environment; the test build gives it
// UPDATER_TEST_ELEVATED_FILE_FAULT as its file faults, as User Account
// Control would give it an environment of its own, and a fault of
// ShellExecuteExW stands for a declined prompt.

TEST_F(RetryTest, TheProgramRunsElevatedInTheFolderAndSaysItsExitCode) {
  ASSERT_TRUE(CreateDirectoryW(L"folder", nullptr));
  std::string folder = narrow(dir_) + "\\folder";
  SetEnvironmentVariableW(L"UPDATER_TEST_ELEVATED_FILE_FAULT", L"CreateFileW:elevated:1:5");
  struct Case {
    const wchar_t* fault;
    ElevatedRun outcome;
    int exit_code;
  } cases[] = {
      {L"CreateFileW:ours:1:5", kElevatedEnded, 42},
      {L"ShellExecuteExW:retry_tests.exe:1:1223", kElevatedDeclined, -1},
      {L"ShellExecuteExW:retry_tests.exe:1:2", kElevatedFailed, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.fault));
    delete_file(folder + "\\elevated.txt", true);
    fault(c.fault);
    int exit_code = 0;
    EXPECT_EQ(run_self_elevated("--elevated \"two words\"", folder, &exit_code), c.outcome);
    EXPECT_EQ(exit_code, c.exit_code);
    // Ours as it was.
    wchar_t ours[64] = L"";
    GetEnvironmentVariableW(L"UPDATER_TEST_FILE_FAULT", ours, 64);
    EXPECT_EQ(std::wstring(ours), c.fault);
    std::string report = read(folder + "\\elevated.txt");
    if (c.outcome == kElevatedEnded) {
      EXPECT_EQ(report, "--elevated|two words|CreateFileW:elevated:1:5\n");
    } else {
      EXPECT_EQ(report, "") << "nothing ran";
    }
  }
  SetEnvironmentVariableW(L"UPDATER_TEST_ELEVATED_FILE_FAULT", nullptr);
  delete_file(folder + "\\elevated.txt", true);
  RemoveDirectoryW(L"folder");
}

}  // namespace

// The elevated program of TheProgramRunsElevatedInTheFolderAndSaysItsExitCode:
// writes its arguments and its file faults into elevated.txt of its current
// folder, and ends with 42.
int report_elevated(int argc, char** argv) {
  std::string report = argv[1];
  for (int i = 2; i < argc; ++i) report += std::string("|") + argv[i];
  wchar_t faults[256] = L"";
  GetEnvironmentVariableW(L"UPDATER_TEST_FILE_FAULT", faults, 256);
  write("elevated.txt", report + "|" + narrow(faults) + "\n");
  return 42;
}

// The second process of TheProgramsOwnFileIsNotWaitedFor: 0 when its own
// file is still there and nothing waited.
int delete_own_file() {
  delete_file(own_program(), true);
  if (!exists(own_program())) return 2;
  return test_file_retries() == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--delete-own-file") return delete_own_file();
  if (argc >= 2 && std::string(argv[1]) == "--elevated") return report_elevated(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
