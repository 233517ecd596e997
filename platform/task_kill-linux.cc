#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/task_kill.h"

// Every failure below is ignored on purpose: a process we cannot inspect or
// signal is simply not one we stop.

namespace {

// The kernel keeps a process name in 16 bytes, the last one a NUL.
constexpr size_t kCommBytes = 15;
// What the kernel reads of a script for its "#!" line.
constexpr size_t kInterpreterLineBytes = 256;
// Enough for an interpreter, its options and the script's path.
constexpr size_t kArgumentBytes = 64 * 1024;
constexpr long kPollNanoseconds = 20 * 1000 * 1000;
constexpr long kLimitMilliseconds = 10 * 1000;

// At most `limit` bytes of `file` in the /proc/PID directory `dir`; "" on
// failure. Going through the directory descriptor means that a pid reused
// meanwhile yields an error rather than another process's data.
std::string read_at(int dir, const char* file, size_t limit) {
  std::string text;
  int fd = openat(dir, file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  while (text.size() < limit) {
    ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool has_suffix(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_real_uid(int dir, uid_t uid) {
  std::string status = read_at(dir, "status", 16 * 1024);
  size_t line = status.find("\nUid:");
  if (line == std::string::npos) return false;
  // "Uid:" is followed by the real, effective, saved and file system uids.
  const char* start = status.c_str() + line + 5;
  char* end = nullptr;
  errno = 0;
  unsigned long real = std::strtoul(start, &end, 10);
  return end != start && errno == 0 && real == uid;
}

// The file the processes must have been started from.
struct Target {
  std::string name;
  std::string path;  // absolute, the link itself when `name` is one
  bool is_link = false;
  struct stat entry;  // `name` itself
  struct stat file;   // what `name` leads to
  // The "#!" line as the kernel reads it: the interpreter as written and the
  // one optional argument; both empty without such a line.
  std::string interpreter;
  std::string interpreter_argument;
  // Programs that, running the file as a script, are the file's process.
  std::vector<struct stat> interpreters;
};

// Where `command` is found on our PATH, as a shell or env would find it.
bool find_on_path(const std::string& command, struct stat* file) {
  if (command.find('/') != std::string::npos) return stat(command.c_str(), file) == 0;
  const char* path = getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = directories.find(':', start);
    std::string directory = directories.substr(start, end - start);
    std::string candidate = (directory.empty() ? "." : directory) + "/" + command;
    if (access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), file) == 0 &&
        S_ISREG(file->st_mode)) {
      return true;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

void read_interpreter_line(Target* target) {
  int fd = open(target->name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  std::string line;
  char buffer[kInterpreterLineBytes];
  while (line.size() < sizeof buffer) {
    ssize_t got = read(fd, buffer, sizeof buffer - line.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  if (line.compare(0, 2, "#!") != 0) return;
  line = line.substr(2, line.find_first_of(std::string("\n\0", 2)) - 2);
  static const char kBlanks[] = " \t";
  size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string::npos) return;
  size_t end = line.find_first_of(kBlanks, start);
  target->interpreter = line.substr(start, end - start);
  if (end == std::string::npos) return;
  size_t argument = line.find_first_not_of(kBlanks, end);
  if (argument == std::string::npos) return;
  target->interpreter_argument =
      line.substr(argument, line.find_last_not_of(kBlanks) + 1 - argument);
}

// The interpreter "#!/usr/bin/env [-S] [VAR=value] NAME" runs.
std::string env_command(const std::string& argument) {
  size_t start = 0;
  while ((start = argument.find_first_not_of(" \t", start)) != std::string::npos) {
    size_t end = argument.find_first_of(" \t", start);
    std::string word = argument.substr(start, end - start);
    if (word[0] != '-' && word.find('=') == std::string::npos) return word;
    start = end;
  }
  return "";
}

bool find_target(const std::string& given, Target* target) {
  target->name = given.compare(0, 2, "./") == 0 ? given.substr(2) : given;
  const std::string& name = target->name;
  if (name.empty() || name.find('/') != std::string::npos) return false;
  if (lstat(name.c_str(), &target->entry) != 0 || stat(name.c_str(), &target->file) != 0 ||
      !S_ISREG(target->file.st_mode)) {
    return false;
  }
  target->is_link = S_ISLNK(target->entry.st_mode);
  char* here = realpath(".", nullptr);
  if (here == nullptr) return false;
  target->path = here;
  free(here);
  if (target->path != "/") target->path += '/';
  target->path += name;

  read_interpreter_line(target);
  struct stat interpreter;
  if (last_component(target->interpreter) == "env") {
    std::string command = env_command(target->interpreter_argument);
    if (!command.empty() && find_on_path(command, &interpreter)) {
      target->interpreters.push_back(interpreter);
    }
  } else if (!target->interpreter.empty() && stat(target->interpreter.c_str(), &interpreter) == 0) {
    target->interpreters.push_back(interpreter);
  }
  // It runs whatever it is given, with or without a "#!" line.
  if (stat("/bin/sh", &interpreter) == 0) target->interpreters.push_back(interpreter);
  return true;
}

// Whether `path`, as the process of /proc directory `dir` would open it,
// is the target: the link itself when the target is a link.
bool names_target(int dir, const std::string& path, const Target& target) {
  if (path.empty()) return false;
  std::string seen = (path[0] == '/' ? "root" : "cwd/") + path;
  struct stat file;
  if (fstatat(dir, seen.c_str(), &file, target.is_link ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    return false;
  }
  return same_file(file, target.is_link ? target.entry : target.file);
}

// The arguments of the process, argv[0] first; one cut off by the limit is
// left out.
std::vector<std::string> read_arguments(int dir) {
  std::string text = read_at(dir, "cmdline", kArgumentBytes);
  std::vector<std::string> arguments;
  size_t start = 0;
  size_t end;
  while ((end = text.find('\0', start)) != std::string::npos) {
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

bool runs_executable(int dir, const struct stat& exe, const Target& target) {
  if (same_file(exe, target.file)) {
    if (!target.is_link) return true;
    std::vector<std::string> arguments = read_arguments(dir);
    return !arguments.empty() && names_target(dir, arguments[0], target);
  }
  // The kernel marks an executable deleted or replaced since it was started,
  // which is how an earlier update may have left it.
  char link[PATH_MAX + 16];
  ssize_t size = readlinkat(dir, "exe", link, sizeof link - 1);
  if (size <= 0 || static_cast<size_t>(size) >= sizeof link - 1) return false;
  std::string path(link, static_cast<size_t>(size));
  static const std::string kDeleted = " (deleted)";
  if (!has_suffix(path, kDeleted) ||
      path.compare(0, path.size() - kDeleted.size(), target.path) != 0) {
    return false;
  }
  // Unless that is the real name of a file that still exists.
  struct stat named;
  return !(stat(path.c_str(), &named) == 0 && same_file(named, exe));
}

bool runs_script(int dir, const struct stat& exe, const Target& target) {
  std::string comm = read_at(dir, "comm", 64);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  bool through_line = !target.interpreter.empty() && comm == target.name.substr(0, kCommBytes);
  bool interpreter = std::any_of(target.interpreters.begin(), target.interpreters.end(),
                                 [&](const struct stat& file) { return same_file(file, exe); });
  if (!through_line && !interpreter) return false;

  std::vector<std::string> arguments = read_arguments(dir);
  if (arguments.empty()) return false;
  // The kernel passes the "#!" line's interpreter and argument as written,
  // then the script's path as it was executed.
  if (through_line && arguments[0] == target.interpreter) {
    size_t script = 1;
    if (!target.interpreter_argument.empty()) {
      script = arguments.size() > 1 && arguments[1] == target.interpreter_argument ? 2 : 0;
    }
    if (script != 0 && script < arguments.size() && names_target(dir, arguments[script], target)) {
      return true;
    }
  }
  if (!interpreter) return false;
  // Interpreter options come before the script: "sh -e app".
  auto script = std::find_if(arguments.begin() + 1, arguments.end(),
                             [](const std::string& argument) { return argument[0] != '-'; });
  return script != arguments.end() && names_target(dir, *script, target);
}

bool started_from(int dir, const Target& target) {
  struct stat exe;
  if (fstatat(dir, "exe", &exe, 0) != 0) return false;
  return runs_executable(dir, exe, target) || runs_script(dir, exe, target);
}

// True once `pid` no longer runs. A dead process stays a zombie until its
// parent reaps it, which may never happen soon (or be up to us, who must not
// reap), so a zombie counts as gone, but only once its other threads are gone
// too: until then they may still hold its executable.
bool has_ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string path = "/proc/" + std::to_string(pid);
  int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  std::string stat = read_at(dir, "stat", 4096);
  close(dir);
  // The name in parentheses may hold anything, so fields count from its end.
  size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return true;
  const char* field = stat.c_str() + name_end + 1;
  while (*field == ' ') ++field;
  char state = *field;
  if (state != 'Z' && state != 'X') return false;
  // The thread count is the 17th field after the state.
  for (int skipped = 0; skipped < 17 && *field != '\0'; ++field) {
    if (*field == ' ') ++skipped;
  }
  return std::strtol(field, nullptr, 10) <= 1;
}

long milliseconds_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / (1000 * 1000);
}

}  // namespace

void stop_processes_started_from(const std::string& name) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  Target target;
  if (!find_target(name, &target)) return;
  const uid_t uid = getuid();
  const pid_t self = getpid();

  std::vector<pid_t> killed;
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  DIR* entries = fdopendir(proc);
  if (entries == nullptr) {
    close(proc);
    return;
  }
  while (const dirent* entry = readdir(entries)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    int dir = openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    bool match = has_real_uid(dir, uid) && started_from(dir, target);
    close(dir);
    if (match && kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
      killed.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(entries);

  for (;;) {
    killed.erase(std::remove_if(killed.begin(), killed.end(), has_ended), killed.end());
    if (killed.empty() || milliseconds_since(start) >= kLimitMilliseconds) return;
    const timespec pause = {0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

void stop_processes_running(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) stop_processes_started_from(path);
}
