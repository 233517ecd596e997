/*
 * Fakes the platform layer for the flow tests: each call appends a tab-separated line to a journal
 * file, which `fake_platform_events` later reads back as `FakeEvent`s. What the fake does is
 * scripted through globals: message box answers, window actions, which programs really run,
 * whether the updater counts as its own program, and the elevation outcome. `fake_platform_reset`
 * names and empties the journal. `fake_platform_save` and `fake_platform_load` write these
 * settings to a file and read them back, so a process that loads them writes to the same journal
 * and follows the same script. The transfer's worker thread signals wakes through a mutex and
 * condition variable; everything else runs on the main thread.
 */
#include "tests/fake_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clipboard.h"
#include "platform/folder_lock.h"
#include "platform/http.h"
#include "platform/launch.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/task_kill.h"
#include "platform/window.h"
#include "tests/run_program.h"

namespace {

// Path of the journal; `record` reopens it in append mode on every call.
std::string g_journal;
std::vector<bool> g_answers;
size_t g_next_answer = 0;
// Consumed in order by `window_wait_event`, with `g_next_action` as the cursor.
std::vector<FakeWindowAction> g_window_actions;
size_t g_next_action = 0;
// Timer events given once the script has run out; after 2000 of them the window gets a close.
int g_idle_ticks = 0;
std::vector<std::string> g_real_programs;
void (*g_click_handler)() = nullptr;
bool g_own_in_folder = true;
std::string g_own_folder;
// -1 until a handler is bound; only the last bound id and handler are kept.
int g_click_id = -1;
bool g_can_elevate = false;
int g_elevated_outcome = kElevatedUnavailable;
int g_elevated_exit_code = 0;

// Journal lines are tab-separated; tabs, line feeds and backslashes inside
// a field are escaped.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// Reverses `escape`: a backslash followed by 'n' or 't' gives a line feed or tab, and followed by
// any other character gives that character, so "\\\\" becomes one backslash. A lone trailing
// backslash is kept as it is.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Example: `record("text", {"11", "Download failed"})` appends "text\t11\tDownload failed\n".
void record(const std::string& kind, const std::vector<std::string>& fields) {
  std::ofstream journal(g_journal, std::ios::app);
  journal << kind;
  for (const std::string& field : fields) journal << '\t' << escape(field);
  journal << '\n';
}

const char* kind_name(MessageBoxKind kind) {
  switch (kind) {
    case kMessageBoxOk:
      return "ok";
    case kMessageBoxYesNo:
      return "yes_no";
    case kMessageBoxInformation:
      return "information";
  }
  // Reached only for a value outside the three named kinds.
  return "?";
}

// Wakes come from any thread (the transfer's worker); the rest of the fake
// window is the main thread's.
std::mutex g_wake_lock;
std::condition_variable g_wake_signal;
bool g_wake_pending = false;

// Whether a wake came, waiting for one up to `wait`; takes it.
bool take_wake(std::chrono::milliseconds wait) {
  // The predicate makes the wait return at once when a wake is already pending. Several wakes
  // before one take collapse into a single wake.
  std::unique_lock<std::mutex> hold(g_wake_lock);
  g_wake_signal.wait_for(hold, wait, [] { return g_wake_pending; });
  bool woken = g_wake_pending;
  g_wake_pending = false;
  return woken;
}

void forget_wakes() {
  std::lock_guard<std::mutex> hold(g_wake_lock);
  g_wake_pending = false;
}

WindowEvent woken() {
  record("woken", {});
  return {kWindowEventWake, 0};
}

}  // namespace

// Only the cursors, answers, click binding and pending wake are cleared. The scripted actions,
// real programs, own-folder and elevation settings stay as they were.
void fake_platform_reset(const std::string& path) {
  g_journal = path;
  std::ofstream truncate(path, std::ios::trunc);
  g_answers.clear();
  g_next_answer = 0;
  g_next_action = 0;
  g_idle_ticks = 0;
  g_click_handler = nullptr;
  forget_wakes();
}

void fake_platform_window_script(const std::vector<FakeWindowAction>& actions) {
  g_window_actions = actions;
  // Restarting the idle count gives each new script a fresh budget of 2000 idle ticks.
  g_next_action = 0;
  g_idle_ticks = 0;
}

void fake_platform_run_for_real(const std::vector<std::string>& programs) {
  g_real_programs = programs;
}

void fake_platform_program_file(bool in_folder, const std::string& folder) {
  g_own_in_folder = in_folder;
  g_own_folder = folder;
}

void fake_platform_elevation(bool available, int outcome, int exit_code) {
  g_can_elevate = available;
  g_elevated_outcome = outcome;
  g_elevated_exit_code = exit_code;
}

void fake_platform_answer(const std::vector<bool>& answers) {
  g_answers = answers;
  g_next_answer = 0;
}

std::vector<FakeEvent> fake_platform_events(const std::string& path) {
  std::vector<FakeEvent> events;
  std::ifstream journal(path);
  if (!journal) {
    ADD_FAILURE() << "cannot read journal " << path << ": " << std::strerror(errno);
    return events;
  }
  std::string line;
  while (std::getline(journal, line)) {
    FakeEvent event;
    size_t tab = line.find('\t');
    // With no tab the whole line is the kind and the event has no fields, as for "woken".
    event.kind = line.substr(0, tab);
    while (tab != std::string::npos) {
      size_t next = line.find('\t', tab + 1);
      // For the last field `next` is npos, and the length wraps round to a huge value, so `substr`
      // takes the rest of the line. For example, "text\t3\t100%" yields fields {"3", "100%"}.
      event.fields.push_back(unescape(line.substr(tab + 1, next - tab - 1)));
      tab = next;
    }
    events.push_back(event);
  }
  return events;
}

// One setting a line: "journal", "answer", "action", "real" or "folder",
// a tab, then its value, escaped as in the journal.
bool fake_platform_save(const std::string& path, const std::string& folder) {
  std::ofstream out(path, std::ios::trunc);
  out << "journal\t" << escape(g_journal) << '\n';
  out << "folder\t" << escape(folder) << '\n';
  for (bool answer : g_answers) out << "answer\t" << (answer ? 1 : 0) << '\n';
  for (const FakeWindowAction& action : g_window_actions) {
    out << "action\t" << static_cast<int>(action.kind) << ' ' << action.id << '\n';
  }
  for (const std::string& program : g_real_programs) out << "real\t" << escape(program) << '\n';
  // The 0/1 flag and the folder are written with no separator; `fake_platform_load` splits them
  // after the first character.
  out << "own\t" << (g_own_in_folder ? 1 : 0) << escape(g_own_folder) << '\n';
  out << "elevation\t" << (g_can_elevate ? 1 : 0) << ' ' << g_elevated_outcome << ' '
      << g_elevated_exit_code << '\n';
  out.close();
  return !out.fail();
}

// Journal, answers, actions and programs are applied only after every line has parsed. "own" and
// "elevation" lines, which the comment above `fake_platform_save` does not list, take effect as
// soon as they are read. A line with no tab or an unknown key makes the load return false.
bool fake_platform_load(const std::string& path, std::string* folder) {
  std::ifstream in(path);
  if (!in) return false;
  std::string journal;
  std::vector<bool> answers;
  std::vector<FakeWindowAction> actions;
  std::vector<std::string> programs;
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) return false;
    std::string key = line.substr(0, tab), value = unescape(line.substr(tab + 1));
    if (key == "journal") {
      journal = value;
    } else if (key == "folder") {
      *folder = value;
    } else if (key == "answer") {
      answers.push_back(value == "1");
    } else if (key == "action") {
      int kind = 0, id = 0;
      std::istringstream(value) >> kind >> id;
      actions.push_back({static_cast<FakeWindowAction::Kind>(kind), id});
    } else if (key == "real") {
      programs.push_back(value);
    } else if (key == "elevation") {
      int available = 0;
      std::istringstream(value) >> available >> g_elevated_outcome >> g_elevated_exit_code;
      g_can_elevate = available != 0;
    } else if (key == "own") {
      fake_platform_program_file(value.substr(0, 1) == "1", value.substr(1));
    } else {
      return false;
    }
  }
  g_journal = journal;
  g_answers = answers;
  g_next_answer = 0;
  fake_platform_window_script(actions);
  fake_platform_run_for_real(programs);
  return true;
}

bool message_box(const std::string& title, const std::string& text, MessageBoxKind kind) {
  record("box", {title, text, kind_name(kind)});
  // OK and information boxes always report false and use no answer.
  if (kind != kMessageBoxYesNo) return false;
  // Each yes/no box takes the next scripted answer. Once the answers run out, the result is No and
  // the cursor stays where it is.
  return g_next_answer < g_answers.size() && g_answers[g_next_answer++];
}

// Every launch is journaled. Only a program whose name exactly matches an entry of
// `g_real_programs` is really run; any other just reports success with exit status 0.
bool launch_program(const std::string& program, const std::string& arguments,
                    const std::string& working_directory, unsigned options, int* exit_status) {
  record("launch", {program, arguments, working_directory, std::to_string(options)});
  if (exit_status != nullptr) *exit_status = 0;
  bool real = false;
  for (const std::string& name : g_real_programs) real = real || name == program;
  if (!real) return true;
  return run_program(program, arguments, (options & kLaunchWait) != 0, exit_status, nullptr,
                     (options & kLaunchUtf8Names) != 0);
}

bool can_run_elevated() { return g_can_elevate; }

// Journals whether the folder lock could be taken at that moment, then reports the scripted
// outcome. The exit code is -1 unless that outcome is `kElevatedEnded`.
ElevatedRun run_self_elevated(const std::string& arguments, const std::string& working_directory,
                              int* exit_code) {
  // From another thread: a Windows mutex lets the thread that holds it in
  // again.
  bool free = false;
  std::thread([&free] {
    free = lock_current_folder(0);
    if (free) unlock_current_folder();
  }).join();
  record("elevate", {arguments, working_directory, free ? "lock free" : "lock held"});
  *exit_code = g_elevated_outcome == kElevatedEnded ? g_elevated_exit_code : -1;
  return static_cast<ElevatedRun>(g_elevated_outcome);
}

void stop_processes_started_from(const std::string& name) { record("kill", {name}); }

void stop_processes_running(const std::vector<std::string>& paths) { record("stop", paths); }

// Only "updater.exe" counts, and only while `g_own_in_folder` is set.
bool is_own_program(const std::string& name) { return g_own_in_folder && name == "updater.exe"; }

std::string own_program_folder() { return g_own_folder; }

void window_open(const std::string& title) { record("window", {title}); }

namespace {

void record_control(int id, const char* kind, WindowRect r, const std::string& text) {
  record("control", {std::to_string(id), kind, std::to_string(r.x), std::to_string(r.y),
                     std::to_string(r.width), std::to_string(r.height), text});
}

}  // namespace

void window_add_progress_bar(int id, WindowRect rect, int range_max) {
  record_control(id, "bar", rect, std::to_string(range_max));
}
void window_add_button(int id, WindowRect rect, const std::string& text) {
  record_control(id, "button", rect, text);
}
void window_add_label(int id, WindowRect rect, const std::string& text) {
  record_control(id, "label", rect, text);
}
void window_add_field(int id, WindowRect rect, const std::string& text) {
  record_control(id, "field", rect, text);
}
void window_bind_click(int id, void (*handler)()) {
  g_click_id = id;
  g_click_handler = handler;
}
void window_focus(int id) { record("focus", {std::to_string(id)}); }
void window_add_timer(int timer_id, int interval_ms) {
  record("timer", {std::to_string(timer_id), std::to_string(interval_ms)});
}

void window_wake() {
  {
    std::lock_guard<std::mutex> hold(g_wake_lock);
    g_wake_pending = true;
  }
  g_wake_signal.notify_all();
}

// Example: for {Tick, Tick, Click 1}, two timer events come first. The click then runs the Cancel
// handler inside the third call, and the loop goes on into the idle branch.
WindowEvent window_wait_event() {
  using std::chrono::milliseconds;
  for (;;) {
    if (g_next_action < g_window_actions.size()) {
      FakeWindowAction action = g_window_actions[g_next_action];
      // Consumes the action and waits up to a minute for the worker's wake. With no wake in that
      // time, the window gets a close instead.
      if (action.kind == FakeWindowAction::kWaitForWake) {
        ++g_next_action;
        return take_wake(milliseconds(60000)) ? woken() : WindowEvent{kWindowEventClose, 0};
      }
      // A pending wake comes before a tick without using it up, so the same tick is still given on
      // the next call.
      if (action.kind == FakeWindowAction::kTick && take_wake(milliseconds(0))) return woken();
      ++g_next_action;
      if (action.kind == FakeWindowAction::kClose) return {kWindowEventClose, 0};
      if (action.kind == FakeWindowAction::kTick) {
        std::this_thread::sleep_for(milliseconds(10));  // time passes between ticks
        return {kWindowEventTimer, 123};
      }
      // A click runs the bound handler inside the wait, as the toolkit does.
      if (action.id == g_click_id && g_click_handler != nullptr) g_click_handler();
      continue;
    }
    if (take_wake(milliseconds(0))) return woken();
    // With 10 ms between idle ticks, an unscripted window closes itself after about 20 seconds.
    if (++g_idle_ticks > 2000) return {kWindowEventClose, 0};
    std::this_thread::sleep_for(milliseconds(10));
    return {kWindowEventTimer, 123};
  }
}

void window_set_progress(int id, int value) {
  record("bar", {std::to_string(id), std::to_string(value)});
}
void window_pulse_progress(int id) { record("pulse", {std::to_string(id)}); }
void window_set_text(int id, const std::string& text) {
  record("text", {std::to_string(id), text});
}

// The socket layer is real: flows reach real servers on 127.0.0.1.
void start_platform_services() {
  http_start();
  record("start", {});
}

// Recorded before the HTTP layer is released, so "release" is the last journal line of a run,
// which `CancelDiscardsTheDownload` checks.
void release_platform_services() {
  record("release", {});
  http_release();
}

void set_clipboard_text(const std::string& text) { record("clipboard", {text}); }
