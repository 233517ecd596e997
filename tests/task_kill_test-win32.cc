// Stopping the processes running any of the files an update replaces, on
// Windows (under Wine in CI): a launcher of the folder starts the real
// program from a subfolder; the same program in another folder is a decoy.
// The launcher is a copy of this test program, the program a copy of the
// child program that waits until it is stopped.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/task_kill.h"
#include "tests/win32_test.h"

namespace {

const char kPidFile[] = "launched.pid";

std::wstring module_path() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

std::wstring folder_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/"));
}

// Starts `program` with `arguments` in `folder`, on our console but with
// its output going nowhere; its handle, or nullptr. (A console of its own
// would outlive it under Wine, and keep the test's output open.)
HANDLE start(const std::wstring& program, const std::wstring& arguments,
             const std::wstring& folder) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE nowhere = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherited, OPEN_EXISTING, 0, nullptr);
  if (nowhere == INVALID_HANDLE_VALUE) return nullptr;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = nowhere;
  startup.hStdError = nowhere;
  PROCESS_INFORMATION process = {};
  std::wstring line = L"\"" + program + L"\" " + arguments;
  BOOL started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                folder.c_str(), &startup, &process);
  CloseHandle(nowhere);
  if (!started) return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

void end(HANDLE process) {
  if (process == nullptr) return;
  TerminateProcess(process, 0);
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
}

// A fresh folder that the test works in, and another one beside it.
class TaskKillListTest : public Win32FolderTest {
 protected:
  void SetUp() override {
    Win32FolderTest::SetUp();
    elsewhere_ = dir_ + L"-elsewhere";
    ASSERT_TRUE(CreateDirectoryW(elsewhere_.c_str(), nullptr));
  }
  void TearDown() override {
    for (HANDLE process : processes_) end(process);
    Win32FolderTest::TearDown();
    remove_folder(elsewhere_);
  }

  // Keeps `process` to be ended at the end of the test.
  HANDLE keep(HANDLE process) {
    if (process != nullptr) processes_.push_back(process);
    return process;
  }

  // Starts the copy of this test program `launcher` in the test folder,
  // which starts `program` there; their handles.
  void launch(const std::wstring& launcher, const std::wstring& program, HANDLE* launched,
              HANDLE* started) {
    DeleteFileA(kPidFile);
    SetEnvironmentVariableW(L"UPDATER_CHILD", L"wait");
    SetEnvironmentVariableW(L"UPDATER_LAUNCH", program.c_str());
    *launched = keep(start(dir_ + L"\\" + launcher,
                           L"--gtest_also_run_disabled_tests "
                           L"--gtest_filter=TaskKillListHelper.DISABLED_Launch",
                           dir_));
    SetEnvironmentVariableW(L"UPDATER_LAUNCH", nullptr);
    SetEnvironmentVariableW(L"UPDATER_CHILD", nullptr);
    ASSERT_NE(*launched, nullptr);
    DWORD pid = 0;
    for (int attempt = 0; attempt < 300 && pid == 0; ++attempt) {
      std::ifstream in(kPidFile);
      if (!(in >> pid)) Sleep(50);
    }
    ASSERT_NE(pid, 0u) << "the launcher started nothing";
    // The launcher holds its child's handle: the pid is still its child's.
    *started = keep(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    ASSERT_NE(*started, nullptr);
  }

  // Starts the child program at `path`, waiting until it is stopped.
  HANDLE start_program(const std::wstring& path) {
    SetEnvironmentVariableW(L"UPDATER_CHILD", L"wait");
    HANDLE process = keep(start(path, L"", folder_of(path)));
    SetEnvironmentVariableW(L"UPDATER_CHILD", nullptr);
    return process;
  }

  std::wstring elsewhere_;
  std::vector<HANDLE> processes_;
};

// Copies the child program to `path`, making its folder.
void copy_child(const std::wstring& path) {
  CreateDirectoryW(folder_of(path).c_str(), nullptr);
  std::wstring child = folder_of(module_path()) + L"\\win32_child.exe";
  ASSERT_TRUE(CopyFileW(child.c_str(), path.c_str(), TRUE)) << narrow(path);
}

TEST_F(TaskKillListTest, TheLaunchersProgramStopsAndOtherFoldersStay) {
  ASSERT_TRUE(CopyFileW(module_path().c_str(), L"app.exe", TRUE));
  ASSERT_NO_FATAL_FAILURE(copy_child(dir_ + L"\\bin\\real-app.exe"));
  ASSERT_NO_FATAL_FAILURE(copy_child(elsewhere_ + L"\\bin\\real-app.exe"));
  ASSERT_NO_FATAL_FAILURE(copy_child(dir_ + L"\\other\\real-app.exe"));
  wchar_t drive[3] = {dir_[0], L':', 0};
  const std::wstring up_to_elsewhere = L"..\\" + elsewhere_.substr(elsewhere_.rfind(L'\\') + 1);

  struct Case {
    const char* label;
    std::vector<std::wstring> paths;
    bool launcher, program, other_folder, elsewhere;  // which stop
  } cases[] = {
      {"the program", {L"bin\\real-app.exe"}, false, true, false, false},
      {"both", {L"app.exe", L"bin/real-app.exe"}, true, true, false, false},
      {"case-blind", {L"BIN\\Real-App.EXE"}, false, true, false, false},
      {"among many",
       {L"bin\\missing.exe", L"bin\\real-app.exe", L"bin"},
       false,
       true,
       false,
       false},
      // Even one that names the folder's own file.
      {"climbing out",
       {up_to_elsewhere + L"\\bin\\real-app.exe", elsewhere_ + L"\\bin\\real-app.exe",
        dir_ + L"\\bin\\real-app.exe", std::wstring(drive) + L"bin\\real-app.exe",
        L"bin\\..\\bin\\real-app.exe", dir_.substr(2) + L"\\bin\\real-app.exe"},
       false,
       false,
       false,
       false},
      {"nothing there", {L"", L"missing.exe", L"bin", L"bin\\"}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HANDLE launcher = nullptr, program = nullptr;
    ASSERT_NO_FATAL_FAILURE(launch(L"app.exe", dir_ + L"\\bin\\real-app.exe", &launcher, &program));
    HANDLE other_folder = start_program(dir_ + L"\\other\\real-app.exe");
    HANDLE elsewhere = start_program(elsewhere_ + L"\\bin\\real-app.exe");
    ASSERT_TRUE(other_folder && elsewhere);
    std::vector<std::string> paths;
    for (const std::wstring& path : c.paths) paths.push_back(narrow(path));

    stop_processes_running(paths);

    // Stopped ones are gone when it returns.
    EXPECT_EQ(!running(launcher), c.launcher);
    EXPECT_EQ(!running(program), c.program);
    EXPECT_EQ(!running(other_folder), c.other_folder);
    EXPECT_EQ(!running(elsewhere), c.elsewhere);
    for (HANDLE process : processes_) end(process);
    processes_.clear();
  }
}

// Run only by the test above, in a copy of this program: a launcher that
// starts the program UPDATER_LAUNCH names, says its pid, and waits.
TEST(TaskKillListHelper, DISABLED_Launch) {
  wchar_t program[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"UPDATER_LAUNCH", program, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  std::wstring line = L"\"" + std::wstring(program) + L"\"";
  ASSERT_TRUE(CreateProcessW(program, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &started));
  // Whole or not at all, for the test that reads it.
  const std::string part = std::string(kPidFile) + ".part";
  std::ofstream(part) << started.dwProcessId << "\n";
  MoveFileExA(part.c_str(), kPidFile, MOVEFILE_REPLACE_EXISTING);
  for (;;) Sleep(1000);
}

}  // namespace
