#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/launch.h"
#include "text/command_line.h"

extern char** environ;

namespace {

// The environment our children get: the one we were started with.
std::vector<std::string> g_child_environment;
bool g_environment_captured = false;

char** child_environment(unsigned options, std::vector<std::string>* utf8,
                         std::vector<char*>* pointers) {
  if (!(options & kLaunchUtf8Names)) {
    if (!g_environment_captured) return environ;
    pointers->clear();
    for (std::string& entry : g_child_environment) pointers->push_back(entry.data());
    pointers->push_back(nullptr);
    return pointers->data();
  }
  // LC_ALL overrides every other locale variable; C.UTF-8 is built into
  // the C library, so it exists whatever locales are installed.
  utf8->clear();
  if (g_environment_captured) {
    *utf8 = g_child_environment;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) utf8->push_back(*entry);
  }
  utf8->erase(
      std::remove_if(utf8->begin(), utf8->end(),
                     [](const std::string& entry) { return entry.rfind("LC_ALL=", 0) == 0; }),
      utf8->end());
  utf8->push_back("LC_ALL=C.UTF-8");
  pointers->clear();
  for (std::string& entry : *utf8) pointers->push_back(entry.data());
  pointers->push_back(nullptr);
  return pointers->data();
}

// Spawns argv in `directory` (empty: ours). Returns the child's pid, or -1
// when nothing could be executed.
pid_t spawn(const std::string& file, const std::vector<std::string>& arguments,
            const std::string& directory, unsigned options) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options & kLaunchHidden) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // Our own descriptors are close-on-exec, but a library's (the display
  // connection, a socket) may not be.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A child we do not wait for must outlive us, not die with our session;
  // a hidden one must not reach our terminal (UnZip would wait there for a
  // password nobody sees).
  if (!(options & kLaunchWait) || (options & kLaunchHidden)) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> utf8_environment;
  std::vector<char*> environment_pointers;
  char** envp = child_environment(options, &utf8_environment, &environment_pointers);
  pid_t pid = -1;
  bool search_path = file.find('/') == std::string::npos;
  int error = search_path
                  ? posix_spawnp(&pid, file.c_str(), &actions, &attributes, argv.data(), envp)
                  : posix_spawn(&pid, file.c_str(), &actions, &attributes, argv.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

bool is_regular_file(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

void launch_capture_environment() {
  g_child_environment.clear();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // Tokens for the startup notification of our own window; a program we
    // start would otherwise claim them a second time.
    if (text.rfind("DESKTOP_STARTUP_ID=", 0) == 0 || text.rfind("XDG_ACTIVATION_TOKEN=", 0) == 0) {
      continue;
    }
    g_child_environment.push_back(text);
  }
  g_environment_captured = true;
}

bool launch_program(const std::string& program, const std::string& arguments,
                    const std::string& working_directory, unsigned options, int* exit_status) {
  if (exit_status != nullptr) *exit_status = -1;
  std::string line = !program.empty() && program[0] == '"' ? program : '"' + program + '"';
  if (!arguments.empty()) line += ' ' + arguments;
  std::vector<std::string> argv = split_command_line(line);
  if (argv.empty() || argv[0].empty()) return false;

  // A bare name that is a file in the working directory means that file,
  // before anything on PATH.
  std::string file = argv[0];
  std::string directory = working_directory.empty() ? "." : working_directory;
  if (file.find('/') == std::string::npos && is_regular_file(directory + "/" + file)) {
    file = "./" + file;
  }
  pid_t pid = spawn(file, argv, working_directory, options);
  bool opener = pid < 0;

  if (opener) {
    // Not executable: let the desktop open it, in the directory given or
    // else the program's own.
    std::string open_directory = working_directory;
    size_t slash = argv[0].rfind('/');
    if (open_directory.empty() && slash != std::string::npos) {
      open_directory = slash == 0 ? "/" : argv[0].substr(0, slash);
    }
    // The opener runs elsewhere, so a relative name that exists here goes to
    // it as a full path; anything else (a URL, say) goes as it is.
    std::string target = argv[0];
    char cwd[4096];
    if (target[0] != '/' && access(target.c_str(), F_OK) == 0 && getcwd(cwd, sizeof cwd)) {
      target = std::string(cwd) + "/" + target;
    }
    pid = spawn("xdg-open", {"xdg-open", target}, open_directory, options);
  }
  if (pid < 0) return false;

  if (options & kLaunchWait) {
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (exit_status != nullptr && !opener && waited == pid && WIFEXITED(status)) {
      *exit_status = WEXITSTATUS(status);
    }
  }
  return true;
}

bool can_run_elevated() { return false; }

ElevatedRun run_self_elevated(const std::string&, const std::string&, int* exit_code) {
  if (exit_code != nullptr) *exit_code = -1;
  return kElevatedUnavailable;
}
