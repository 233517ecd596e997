// The test program's own entry: started with a first token that names a
// settings file, it is the child that runs the program once; otherwise it
// runs the tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/updater.h"
#include "platform/process.h"
#include "platform/wide_text.h"
#include "tests/fake_platform.h"
#include "tests/flow_runner.h"
#include "text/command_line.h"

namespace {

// Token 0 of the child's command line, where a program's own name goes:
// the updater skips it, so the parameters after it are exactly the test's.
const char kChildMarker[] = "flow-child:";

// A flow that has not ended by then hangs.
const DWORD kChildTimeoutMs = 180000;

[[noreturn]] void run_child(const std::string& settings) {
  std::string folder;
  if (!fake_platform_load(settings, &folder)) {
    std::fprintf(stderr, "flow child: cannot read %s\n", settings.c_str());
    std::exit(3);
  }
  if (!SetCurrentDirectoryW(to_wide(folder).c_str())) {
    std::fprintf(stderr, "flow child: cannot enter %s: error %lu\n", folder.c_str(),
                 GetLastError());
    std::exit(3);
  }
  updater_main();
}

}  // namespace

void run_updater_process(const std::vector<std::string>& arguments, const std::string& journal,
                         int exit_code) {
  std::string settings = journal + ".child";
  std::error_code error;
  std::string folder = std::filesystem::current_path(error).u8string();
  ASSERT_FALSE(error) << "current directory: " << error.message();
  ASSERT_TRUE(fake_platform_save(settings, folder)) << "cannot write " << settings;

  std::wstring module(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, &module[0], static_cast<DWORD>(module.size()));
  ASSERT_GT(length, 0u) << "GetModuleFileNameW: error " << GetLastError();
  module.resize(length);
  std::vector<std::string> tokens = arguments;
  tokens[0] = kChildMarker + settings;
  std::wstring command_line = to_wide(join_command_line(tokens));

  // The child writes to our output, so that what it says shows with the test.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(CreateProcessW(module.c_str(), &command_line[0], nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &child))
      << "cannot start " << from_wide(module) << ": error " << GetLastError();
  CloseHandle(child.hThread);
  DWORD waited = WaitForSingleObject(child.hProcess, kChildTimeoutMs);
  if (waited != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the run did not end within " << kChildTimeoutMs / 1000 << " s";
    TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, INFINITE);
  }
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code)) << "error " << GetLastError();
  EXPECT_EQ(code, static_cast<DWORD>(exit_code)) << "the run's exit code";
  CloseHandle(child.hProcess);
  DeleteFileW(to_wide(settings).c_str());
}

int main(int argc, char** argv) {
  std::vector<std::string> tokens = split_command_line(command_line_text());
  if (!tokens.empty() && tokens[0].rfind(kChildMarker, 0) == 0) {
    run_child(tokens[0].substr(sizeof kChildMarker - 1));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
