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
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// What makes a file the same file whatever its name.
struct Identity {
  dev_t device;
  ino_t inode;
};

Identity identity_of(const struct stat& file) { return {file.st_dev, file.st_ino}; }

bool operator==(const Identity& a, const Identity& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool operator<(const Identity& a, const Identity& b) {
  return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

// How a file runs as a script, read only once a process's argument names it:
// most files of an update are never looked at this way.
struct Script {
  // The "#!" line as the kernel reads it: the interpreter as written and the
  // one optional argument; both empty without such a line.
  std::string interpreter;
  std::string interpreter_argument;
  // Programs that, running the file as a script, are the file's process.
  std::vector<Identity> interpreters;
};

// A file the processes must have been started from.
struct Target {
  std::string relative;  // from the current directory, "." parts left out
  bool is_link = false;
  Identity entry;  // `relative` itself
  Identity file;   // what `relative` leads to
  bool script_known = false;
  Script script;
};

// A target's identity, sorted, to find the targets a file is at once.
struct Key {
  Identity file;
  size_t target;
};

bool operator<(const Key& a, const Key& b) { return a.file < b.file; }

// The files of one call.
struct Targets {
  std::vector<Target> list;
  std::vector<Key> by_file;  // sorted
  // Absolute paths, the folders resolved, the link itself for a link: what
  // the kernel shows for an executable deleted since it started.
  std::unordered_set<std::string> paths;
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

void read_interpreter_line(const std::string& name, Script* script) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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
  script->interpreter = line.substr(start, end - start);
  if (end == std::string::npos) return;
  size_t argument = line.find_first_not_of(kBlanks, end);
  if (argument == std::string::npos) return;
  script->interpreter_argument =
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

const Script& script_of(Target* target) {
  Script* script = &target->script;
  if (target->script_known) return *script;
  target->script_known = true;
  read_interpreter_line(target->relative, script);
  struct stat interpreter;
  if (last_component(script->interpreter) == "env") {
    std::string command = env_command(script->interpreter_argument);
    if (!command.empty() && find_on_path(command, &interpreter)) {
      script->interpreters.push_back(identity_of(interpreter));
    }
  } else if (!script->interpreter.empty() && stat(script->interpreter.c_str(), &interpreter) == 0) {
    script->interpreters.push_back(identity_of(interpreter));
  }
  // It runs whatever it is given, with or without a "#!" line.
  if (stat("/bin/sh", &interpreter) == 0) script->interpreters.push_back(identity_of(interpreter));
  return *script;
}

// `path` as a folder and a name, "." parts and repeated slashes left out;
// false when it is absolute, climbs out with "..", or ends without a name.
bool split_path(const std::string& path, std::string* folder, std::string* name) {
  if (path.empty() || path[0] == '/') return false;
  folder->clear();
  name->clear();
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end - start);
    if (part == "..") return false;
    if (end == std::string::npos) {
      *name = part;
      return !part.empty() && part != ".";
    }
    if (!part.empty() && part != ".") *folder += (folder->empty() ? "" : "/") + part;
    start = end + 1;
  }
}

// The absolute path of `folder` (relative to `here`, the current directory
// resolved), every link in it resolved; "" when it leads out of `here`,
// where a same-named program of another folder may live.
std::string resolve_folder(const std::string& here, const std::string& folder) {
  if (folder.empty()) return here;
  char* resolved = realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string path = resolved;
  free(resolved);
  bool inside = path.compare(0, here.size(), here) == 0 &&
                (here == "/" || (path.size() > here.size() && path[here.size()] == '/'));
  return inside ? path : "";
}

// Adds the file `path` names to `targets` unless it names no regular file
// inside the current directory. `folders` keeps each folder's resolution.
void add_target(const std::string& path, const std::string& here,
                std::unordered_map<std::string, std::string>* folders, Targets* targets) {
  std::string folder, name;
  if (!split_path(path, &folder, &name)) return;
  auto known = folders->find(folder);
  if (known == folders->end()) {
    known = folders->emplace(folder, resolve_folder(here, folder)).first;
  }
  const std::string& resolved = known->second;
  if (resolved.empty()) return;

  Target target;
  target.relative = folder.empty() ? name : folder + "/" + name;
  struct stat entry, file;
  if (lstat(target.relative.c_str(), &entry) != 0) return;
  target.is_link = S_ISLNK(entry.st_mode);
  if (target.is_link && stat(target.relative.c_str(), &file) != 0) return;
  if (!target.is_link) file = entry;
  if (!S_ISREG(file.st_mode)) return;
  target.entry = identity_of(entry);
  target.file = identity_of(file);
  targets->paths.insert((resolved == "/" ? "" : resolved) + "/" + name);
  targets->by_file.push_back({target.file, targets->list.size()});
  targets->list.push_back(std::move(target));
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

// `path` from a process's /proc directory, as that process would open it.
std::string as_seen_by(const std::string& path) {
  return (path[0] == '/' ? "root" : "cwd/") + path;
}

// Whether `path`, as the process of /proc directory `dir` would open it,
// is the target: the link itself when the target is a link.
bool names_target(int dir, const std::string& path, const Target& target) {
  if (path.empty()) return false;
  struct stat file;
  if (fstatat(dir, as_seen_by(path).c_str(), &file, target.is_link ? AT_SYMLINK_NOFOLLOW : 0) !=
      0) {
    return false;
  }
  return identity_of(file) == (target.is_link ? target.entry : target.file);
}

// The targets whose file (what a link leads to) is `file`.
std::pair<std::vector<Key>::const_iterator, std::vector<Key>::const_iterator> targets_of(
    const Targets& targets, const Identity& file) {
  return std::equal_range(targets.by_file.begin(), targets.by_file.end(), Key{file, 0});
}

// A process, read only as far as needed.
struct Process {
  int dir;  // its /proc directory
  struct stat exe;
  bool arguments_read = false;
  std::vector<std::string> arguments;
};

const std::vector<std::string>& arguments_of(Process* process) {
  if (!process->arguments_read) {
    process->arguments_read = true;
    process->arguments = read_arguments(process->dir);
  }
  return process->arguments;
}

bool runs_executable(Process* process, const Targets& targets) {
  auto [first, last] = targets_of(targets, identity_of(process->exe));
  for (auto key = first; key != last; ++key) {
    const Target& target = targets.list[key->target];
    if (!target.is_link) return true;
    const std::vector<std::string>& arguments = arguments_of(process);
    if (!arguments.empty() && names_target(process->dir, arguments[0], target)) return true;
  }
  if (first != last) return false;
  // The kernel marks an executable deleted or replaced since it was started,
  // which is how an earlier update may have left it.
  char link[PATH_MAX + 16];
  ssize_t size = readlinkat(process->dir, "exe", link, sizeof link - 1);
  if (size <= 0 || static_cast<size_t>(size) >= sizeof link - 1) return false;
  std::string path(link, static_cast<size_t>(size));
  static const std::string kDeleted = " (deleted)";
  if (!has_suffix(path, kDeleted)) return false;
  path.resize(path.size() - kDeleted.size());
  if (targets.paths.count(path) == 0) return false;
  // Unless that is the real name of a file that still exists.
  struct stat named;
  return !(stat((path + kDeleted).c_str(), &named) == 0 && same_file(named, process->exe));
}

bool runs_script(Process* process, const std::string& comm, Target* target) {
  const Script& script = script_of(target);
  const std::string name = last_component(target->relative);
  bool through_line = !script.interpreter.empty() && comm == name.substr(0, kCommBytes);
  bool interpreter = std::find(script.interpreters.begin(), script.interpreters.end(),
                               identity_of(process->exe)) != script.interpreters.end();
  if (!through_line && !interpreter) return false;

  const std::vector<std::string>& arguments = arguments_of(process);
  if (arguments.empty()) return false;
  // The kernel passes the "#!" line's interpreter and argument as written,
  // then the script's path as it was executed.
  if (through_line && arguments[0] == script.interpreter) {
    size_t at = 1;
    if (!script.interpreter_argument.empty()) {
      at = arguments.size() > 1 && arguments[1] == script.interpreter_argument ? 2 : 0;
    }
    if (at != 0 && at < arguments.size() && names_target(process->dir, arguments[at], *target)) {
      return true;
    }
  }
  if (!interpreter) return false;
  // Interpreter options come before the script: "sh -e app".
  auto argument = std::find_if(arguments.begin() + 1, arguments.end(),
                               [](const std::string& text) { return text[0] != '-'; });
  return argument != arguments.end() && names_target(process->dir, *argument, *target);
}

// Only an argument that is one of the targets can make the process run it as
// a script, so the targets' "#!" lines are read only for those.
bool runs_a_script(Process* process, Targets* targets) {
  const std::vector<std::string>& arguments = arguments_of(process);
  // Where a script's path can be: after the "#!" line's interpreter, after
  // its argument too, or the first argument that is no option.
  size_t operand = 1;
  while (operand < arguments.size() && arguments[operand][0] == '-') ++operand;
  const size_t places[] = {1, 2, operand > 2 ? operand : 0};
  std::string comm;
  bool comm_read = false;
  for (size_t place : places) {
    if (place == 0 || place >= arguments.size() || arguments[place].empty()) continue;
    struct stat file;
    if (fstatat(process->dir, as_seen_by(arguments[place]).c_str(), &file, 0) != 0) continue;
    auto [first, last] = targets_of(*targets, identity_of(file));
    for (auto key = first; key != last; ++key) {
      if (!comm_read) {
        comm_read = true;
        comm = read_at(process->dir, "comm", 64);
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      }
      if (runs_script(process, comm, &targets->list[key->target])) return true;
    }
  }
  return false;
}

bool started_from(int dir, Targets* targets) {
  Process process;
  process.dir = dir;
  if (fstatat(dir, "exe", &process.exe, 0) != 0) return false;
  return runs_executable(&process, *targets) || runs_a_script(&process, targets);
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
  // Only a file of the current folder itself, unlike a path of an update.
  std::string bare = name.compare(0, 2, "./") == 0 ? name.substr(2) : name;
  if (bare.empty() || bare.find('/') != std::string::npos) return;
  stop_processes_running({bare});
}

void stop_processes_running(const std::vector<std::string>& paths) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char* resolved = realpath(".", nullptr);
  if (resolved == nullptr) return;
  const std::string here = resolved;
  free(resolved);
  Targets targets;
  std::unordered_map<std::string, std::string> folders;
  for (const std::string& path : paths) add_target(path, here, &folders, &targets);
  if (targets.list.empty()) return;
  std::sort(targets.by_file.begin(), targets.by_file.end());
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
    bool match = has_real_uid(dir, uid) && started_from(dir, &targets);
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
