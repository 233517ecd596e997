// A child program for the Windows platform tests. What it does is chosen by
// the environment variable UPDATER_CHILD, so that its command line is
// entirely the test's:
//   tokens  writes the parameters it reads from its command line to
//           tokens.txt, one per line, then "end"
//   state   writes its show state, how many processes share its console
//           and whether that console has a window to state.txt
//   exit    sleeps UPDATER_CHILD_MS milliseconds and exits with code 7
//   wait    waits until it is stopped
//   lock    locks its current folder, waiting up to UPDATER_CHILD_MS
//           milliseconds; exits with 2 when it cannot, else writes
//           lock.txt and, with UPDATER_CHILD_HOLD set, waits until it is
//           stopped, or exits with 0
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/folder_lock.h"
#include "platform/process.h"
#include "text/command_line.h"

int main() {
  const char* mode = std::getenv("UPDATER_CHILD");
  std::string what = mode == nullptr ? "" : mode;
  if (what == "tokens") {
    std::vector<std::string> tokens = split_command_line(command_line_text());
    std::ofstream out("tokens.txt", std::ios::binary);
    for (size_t i = 1; i < tokens.size(); ++i) out << '[' << tokens[i] << "]\n";
    out << "end\n";
    return 0;
  }
  if (what == "state") {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    // The processes attached to its console: 1 when it is its own.
    DWORD processes[8];
    std::ofstream out("state.txt.tmp", std::ios::binary);
    out << "show " << ((startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1)
        << "\nconsole " << GetConsoleProcessList(processes, 8) << "\nwindow "
        << (GetConsoleWindow() != nullptr) << "\n";
    out.close();
    MoveFileExW(L"state.txt.tmp", L"state.txt", MOVEFILE_REPLACE_EXISTING);
    return 0;
  }
  if (what == "exit") {
    const char* ms = std::getenv("UPDATER_CHILD_MS");
    Sleep(ms == nullptr ? 0 : static_cast<DWORD>(std::atoi(ms)));
    return 7;
  }
  if (what == "lock") {
    const char* ms = std::getenv("UPDATER_CHILD_MS");
    if (!lock_current_folder(ms == nullptr ? 0 : std::atoi(ms))) return 2;
    const char* hold = std::getenv("UPDATER_CHILD_HOLD");
    // "let-go": lets go of it again and runs on, as a run that waits for
    // its elevated self.
    if (hold != nullptr && std::string(hold) == "let-go") unlock_current_folder();
    std::ofstream("lock.txt") << "locked\n";
    if (hold == nullptr) return 0;
    for (;;) Sleep(1000);
  }
  if (what == "wait") {
    for (;;) Sleep(1000);
  }
  return 3;
}
