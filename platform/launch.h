// Starting other programs.
//
// Called from the main thread only (a waited-for launch blocks it).
#ifndef UPDATER_PLATFORM_LAUNCH_H_
#define UPDATER_PLATFORM_LAUNCH_H_

#include <string>

enum LaunchOptions : unsigned {
  kLaunchNoOptions = 0,
  kLaunchWait = 1,  // block, with no time limit, until the child has exited
  // Linux: stdin, stdout and stderr on /dev/null, no controlling terminal.
  // Windows: shown hidden (SW_HIDE); a console program gets a console of
  // its own that has no window (CREATE_NO_WINDOW), never the user's.
  kLaunchHidden = 2,
  // The child reads and writes file names as UTF-8, whatever the user's
  // locale: Linux runs it with LC_ALL=C.UTF-8 (a service or a cron job has
  // the C locale, where UnZip would escape every other character); Windows
  // names are UTF-16 anyway.
  kLaunchUtf8Names = 4,
};

// Starts `program` with `arguments` (one text, split like a command line)
// in `working_directory` (empty: ours). The command line is the program in
// double quotes, unless it already begins with one, then a blank and the
// arguments when there are any.
//
// A program name without "/" that names a file in the working directory runs
// that file; otherwise PATH is searched. When nothing can be executed, the
// program text is handed to xdg-open (when it exists; on Windows to
// ShellExecuteEx, without an error box), in the working directory given or
// else the program's own directory. On Windows the child gets exactly this
// command line, which it splits itself.
//
// The child inherits none of our descriptors, starts with default signal
// dispositions and an empty signal mask, and, when not waited for or
// hidden, leads a session of its own: it outlives us, and a hidden child
// has no terminal to ask anything on. Returns whether something
// started; callers may ignore it. Windows: a program file that another
// program holds open without sharing reading (a scanner checking a fresh
// program) fails the start with a sharing violation; the start is tried
// again with a short back-off for at most 10 s, blocking the caller. An
// access denial is a lasting permission and is not waited for. With
// `kLaunchWait` and a non-null `exit_status`, that receives the program's
// exit code, or -1 when the program itself did not run (or xdg-open ran
// instead) or died of a signal.
// Children started from now on get our environment as it is at this call,
// whatever the program later changes in its own (the toolkit's settings
// are ours, not theirs), less the one-use startup tokens that the toolkit
// takes for our own window. Main thread, before any other thread exists.
void launch_capture_environment();

bool launch_program(const std::string& program, const std::string& arguments,
                    const std::string& working_directory, unsigned options,
                    int* exit_status = nullptr);

// Whether this system can start this program with the rights of an
// administrator (Windows: through User Account Control). Linux: never; a
// folder the user cannot write stays out of reach there.
bool can_run_elevated();

// How a start of this program with elevation ended.
enum ElevatedRun {
  kElevatedEnded,        // it ran and has ended; `exit_code` holds its code
  kElevatedDeclined,     // the user declined the system's prompt
  kElevatedFailed,       // it could not be started at all
  kElevatedUnavailable,  // this system has no elevation (Linux)
};

// Starts this very program file again with administrator rights (Windows:
// ShellExecuteExW with the verb "runas", which asks the user through User
// Account Control) with `arguments` (one text, split like a command line)
// in `working_directory`, and blocks, with no time limit, until it has
// ended. The elevated program inherits neither our environment nor our
// handles, and may run as another user (an administrator's account typed
// into the prompt): everything it needs goes on its command line, and
// what it reports comes back as its exit code. Main thread.
ElevatedRun run_self_elevated(const std::string& arguments, const std::string& working_directory,
                              int* exit_code);

#endif  // UPDATER_PLATFORM_LAUNCH_H_
