// A fake desktop for tests of the program's flows: message boxes, launches
// and the platform services are recorded instead of performed.
//
// Each event is appended at once to a journal file, so that a test can read
// what a run did even when the run ended its own (child) process.
#ifndef UPDATER_TESTS_FAKE_PLATFORM_H_
#define UPDATER_TESTS_FAKE_PLATFORM_H_

#include <string>
#include <vector>

struct FakeEvent {
  // "box": title, text, kind. "launch": program, arguments, directory,
  // options. "kill": executable name. "stop": the paths of the files whose
  // processes are stopped. "window": title. "control": id, kind,
  // x, y, width, height, text. "text": id, text. "bar": id, value. "pulse":
  // id. "focus": id. "timer": id, interval. "woken": nothing (a wake the
  // window's wait reported). "start", "release": nothing. "elevate":
  // arguments, directory, and "lock free" or "lock held" (whether another
  // thread could take the folder's lock at the start).
  std::string kind;
  std::vector<std::string> fields;
};

// Starts a new journal at `path` and forgets scripted answers; the window
// script and the programs run for real stay as set.
void fake_platform_reset(const std::string& path);

// Answers for the Yes/No boxes to come, in order; past the end, No.
void fake_platform_answer(const std::vector<bool>& answers);

// What the fake window's event wait gives, in order. Once they are used up
// it gives a timer tick every 10 ms, and a close request after 2000 ticks.
// A `window_wake` is reported (and journaled as "woken") before the next
// tick, scripted or not, and at kWaitForWake, which waits for one and gives
// a close request when none comes within 60 s; scripted close requests and
// clicks keep their place.
struct FakeWindowAction {
  enum Kind { kTick, kClose, kClick, kWaitForWake } kind;
  int id;  // the button, for kClick
};
void fake_platform_window_script(const std::vector<FakeWindowAction>& actions);

// Launches of these programs really run them, from the current directory,
// waiting when asked and giving the exit status; others are only recorded.
void fake_platform_run_for_real(const std::vector<std::string>& programs);

// Whether this program can run elevated (false by default, as on Linux),
// and how the elevated runs to come end: `outcome`, with `exit_code` when
// it is kElevatedEnded. Nothing is started.
void fake_platform_elevation(bool available, int outcome, int exit_code);

// Where the program's own file is: by default "updater.exe" in the current
// directory. With `in_folder` false the current directory does not hold
// it, and `folder` does.
void fake_platform_program_file(bool in_folder, const std::string& folder);

// Keep every setting above (the journal's path, the answers, the window
// script, the programs run for real, elevation) and `folder` in the file
// `path`, for a run in another process, which takes them up again; false
// when the file cannot be written or read.
bool fake_platform_save(const std::string& path, const std::string& folder);
bool fake_platform_load(const std::string& path, std::string* folder);

// What the journal at `path` holds; fails the calling test when unreadable.
std::vector<FakeEvent> fake_platform_events(const std::string& path);

#endif  // UPDATER_TESTS_FAKE_PLATFORM_H_
