// Stopping the processes started from a file of the current folder, or from
// any of the files an update replaces, on real processes started from files
// in a temporary folder, next to decoys: the same name in other folders,
// common programs, viewers of the file.
//
// Every file name gets our pid in front, so that parallel runs of these tests
// and whatever else the user runs are never stopped by mistake; only the case
// whose point is a common name uses it bare, for a file in our own folder.
#include "platform/task_kill.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
// Far below the 10 s the call may wait for a process that does not go away.
constexpr milliseconds kQuick(2000);
// The folder outside the test folder, in a file's path.
const std::string kElsewhere = "elsewhere";

std::string unique(const std::string& name) {
  return name.empty() ? name : std::to_string(getpid()) + "-" + name;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string proc_file(pid_t pid, const char* file) {
  return TempDirTest::read("/proc/" + std::to_string(pid) + "/" + file);
}

// Whether `pid` has exited, reaped or not.
bool has_ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = proc_file(pid, "stat");
  size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0;
}

// The kernel names a process after the file it runs before it sets up the
// new argument list, and the call needs both.
bool runs_as(pid_t pid, const std::string& comm) {
  return proc_file(pid, "comm") == comm.substr(0, 15) + "\n" && !proc_file(pid, "cmdline").empty();
}

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = steady_clock::now() + milliseconds(5000);
  while (!condition()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

enum Kind {
  kNoFile,          // the command runs a program of the system
  kBinary,          // a copy of /bin/sleep
  kScript,          // a shell script that sleeps in a loop, "#!/bin/sh"
  kBashScript,      // the same with "#!/usr/bin/env bash"
  kOwnShellScript,  // the same with "#!" and a copy of /bin/sh next to it
  kTailCopy,        // a copy of /usr/bin/tail: a viewer
  kSleepLink,       // a symbolic link to /bin/sleep
  kLinkElsewhere,   // a symbolic link to the file of the same name elsewhere
};

enum Start {
  kChild,       // our child, which we can reap
  kGrandchild,  // the child of a shell of ours, so never our zombie
  kOtherUser,   // our child, but running as nobody
  // The program of an application whose executable is a launcher script in
  // the test folder: "app" starts it in the background and waits, so it is
  // never our zombie; "app-exec" becomes it, so it is our child.
  kByLauncher,
  kByExecLauncher,
};

const char* launcher_of(Start start) {
  return start == kByLauncher ? "app" : start == kByExecLauncher ? "app-exec" : nullptr;
}

enum After {
  kKeep,
  kDelete,              // the file is removed
  kReplace,             // a new file is renamed over it
  kReplaceInterpreter,  // the same for the copy of /bin/sh a script names
};

struct Process {
  // From the test folder; "elsewhere/" is a folder outside it. The process
  // runs in the file's folder.
  const char* file;
  Kind kind;
  bool survives;
  // The program, then argv from argv[0]; "{}" stands for the file's name,
  // "{/}" for its absolute path and "{name}" for the name the case stops.
  // Empty: {"./{}", "./{}", "60"}.
  std::vector<const char*> command = {};
  Start start = kChild;
  After after = kKeep;
  const char* folder = nullptr;  // the process's working directory instead
  const char* comm = nullptr;    // its process name once it runs, when not the program's name
};

struct Case {
  const char* label;
  const char* name;
  std::vector<Process> processes;
  bool bare_names = false;  // no pid in front of file names
};

void PrintTo(const Case& test_case, std::ostream* out) { *out << test_case.label; }

// A call with a list of paths, as an update makes it.
struct ListCase {
  const char* label;
  // The paths the call gets, the pid in front of each file name. "{dir}" and
  // "{elsewhere}" stand for the absolute test folder and the folder outside
  // it; "{../dir}" and "{../elsewhere}" for paths to them from the test
  // folder that climb out of it first.
  std::vector<const char*> paths;
  std::vector<Process> processes;
};

void PrintTo(const ListCase& test_case, std::ostream* out) { *out << test_case.label; }

const Case kCases[] = {
    {"Binary",
     "my-app",
     {
         {"my-app", kBinary, false},
         {"my-app", kBinary, false, {}, kGrandchild},
         {"my-app", kBinary, false, {"./{}", "{}", "60"}},  // as launch_program starts it
         {"my-app", kBinary, false, {"{/}", "{/}", "60"}, kChild, kKeep, "sub"},
         {"my-app2", kBinary, true},
         {"my-ap", kBinary, true},
         {"other-app", kBinary, true, {"./{}", "./{name}", "60"}},
         {"sub/my-app", kBinary, true},
         {"elsewhere/my-app", kBinary, true},
         {"my-app", kBinary, true, {"/usr/bin/tail", "tail", "-f", "./{}"}},
     }},
    {"NameWithBlank",
     "My App",
     {
         {"My App", kBinary, false},
         {"My", kBinary, true},
     }},
    {"NameWithDotSlash",
     "./my-app",
     {
         {"my-app", kBinary, false},
         {"sub/my-app", kBinary, true},
     }},
    // Not a file of the current folder.
    {"NameWithFolder",
     "sub/my-app",
     {
         {"sub/my-app", kBinary, true},
         {"my-app", kBinary, true},
     }},
    // Only the folder's copy is the application, whatever else has its name.
    {"CommonName",
     "sleep",
     {
         {"sleep", kBinary, false},
         {nullptr, kNoFile, true, {"/bin/sleep", "sleep", "60"}},
         {nullptr, kNoFile, true, {"/bin/sleep", "./sleep", "60"}},
         {"sub/sleep", kBinary, true},
     },
     true},
    // The path tells once the file is gone; the process name and arguments
    // do not. The name has a new file by then.
    {"DeletedExecutable",
     "my-app",
     {
         {"my-app", kBinary, false, {"./{}", "renamed", "60"}, kChild, kDelete},
         {"sub/my-app", kBinary, true, {}, kChild, kDelete},
         {"my-app", kBinary, false},
     }},
    {"ReplacedExecutable",
     "my-app",
     {
         {"my-app", kBinary, false, {}, kChild, kReplace},
         {"sub/my-app", kBinary, true, {}, kChild, kReplace},
     }},
    // The link's target runs for many other reasons: only a process that
    // names the link is the application.
    {"SymlinkToCommonProgram",
     "my-app",
     {
         {"my-app", kSleepLink, false},
         {"my-app", kSleepLink, false, {}, kGrandchild},
         {"my-app", kSleepLink, false, {"./{}", "{}", "60"}},
         {"my-app", kSleepLink, false, {"{/}", "{/}", "60"}, kChild, kKeep, "sub"},
         {nullptr, kNoFile, true, {"/bin/sleep", "sleep", "60"}},
         {"elsewhere/my-app", kSleepLink, true},
         {"sub/my-app", kSleepLink, true, {"./{}", "{}", "60"}},
     }},
    {"SymlinkToScript",
     "app.sh",
     {
         {"elsewhere/app.sh", kScript, true},
         {"app.sh", kLinkElsewhere, false},
         {"app.sh", kLinkElsewhere, false, {"/bin/sh", "sh", "./{}", "60"}},
     }},
    {"Script",
     "app.sh",
     {
         {"app.sh", kScript, false},
         {"app.sh", kScript, false, {}, kGrandchild},
         {"app.sh", kScript, false, {"/bin/sh", "sh", "./{}"}},
         {"app.sh", kScript, false, {"/bin/sh", "sh", "-e", "{}"}},
         {"app.sh", kScript, false, {"{/}", "{/}"}, kChild, kKeep, "sub"},
         {"app.sh", kScript, false, {"/bin/sh", "sh", "{/}"}, kChild, kKeep, "sub"},
         {"other.sh", kScript, true},
         {"app.sh2", kScript, true},
         {"sub/app.sh", kScript, true, {"/bin/sh", "sh", "./{}"}},
         {"app.sh", kScript, true, {"/usr/bin/tail", "tail", "-f", "./{}"}},
         // Named like the script, as the kernel names it, but not its interpreter.
         {"viewer/app.sh", kTailCopy, true, {"./{}", "./{}", "../{}", "-f"}},
     }},
    {"ScriptThroughEnv",
     "app",
     {
         {"app", kBashScript, false, {}, kChild, kKeep, nullptr, "bash"},
         {"app", kBashScript, false, {"/bin/bash", "bash", "./{}"}},
         {"app", kBashScript, false, {"/bin/sh", "sh", "./{}"}},
         {"app", kBashScript, true, {"/usr/bin/tail", "tail", "-f", "./{}"}},
     }},
    // Its interpreter was updated meanwhile: only the way the kernel started
    // it tells.
    {"ScriptWithReplacedInterpreter",
     "app",
     {{"app", kOwnShellScript, false, {}, kChild, kReplaceInterpreter}}},
    // Both are cut to the same process name; only the arguments tell them apart.
    {"ScriptNameLongerThanProcessName",
     "long-application-name.sh",
     {
         {"long-application-name.sh", kScript, false},
         {"long-application-other.sh", kScript, true},
     }},
    {"OtherUser",
     "my-app",
     {
         {"my-app", kBinary, true, {}, kOtherUser},
         {"my-app", kBinary, false},
     }},
    {"NoFileOfThatName",
     "my-app",
     {
         {"sub/my-app", kBinary, true},
         {"elsewhere/my-app", kBinary, true},
     }},
    {"EmptyName", "", {{"my-app", kBinary, true}}},
};

const ListCase kListCases[] = {
    // The launchers and the program they start all take part in the update.
    {"LaunchersAndTheirProgram",
     {"app", "app-exec", "bin/real-app"},
     {
         {"bin/real-app", kBinary, false, {}, kByLauncher},
         {"bin/real-app", kBinary, false, {}, kByExecLauncher},
         {"bin/real-app", kBinary, false},
         {"bin/real-app", kBinary, false, {"{/}", "real", "60"}, kChild, kKeep, "."},
         {"elsewhere/bin/real-app", kBinary, true},
         {"elsewhere/bin/real-app", kBinary, true, {}, kByLauncher},
         {"bin/other-app", kBinary, true},
         {nullptr, kNoFile, true, {"/bin/sleep", "sleep", "60"}},
     }},
    // The launcher itself is not replaced: only the program stops.
    {"TheProgramAlone",
     {"bin/real-app"},
     {
         {"bin/real-app", kBinary, false, {}, kByLauncher},
         {"bin/real-app", kBinary, false, {}, kByExecLauncher},
     }},
    {"ScriptsInFolders",
     {"tools/run.sh", "tools/env-run"},
     {
         {"tools/run.sh", kScript, false, {"/bin/sh", "sh", "./{}"}},
         {"tools/run.sh", kScript, false, {"/bin/sh", "sh", "-e", "tools/{}"}, kChild, kKeep, "."},
         {"tools/run.sh", kScript, false},
         {"tools/env-run", kBashScript, false, {}, kChild, kKeep, nullptr, "bash"},
         {"tools/other.sh", kScript, true, {"/bin/sh", "sh", "./{}"}},
         {"elsewhere/tools/run.sh", kScript, true, {"/bin/sh", "sh", "./{}"}},
         {"tools/run.sh", kScript, true, {"/usr/bin/tail", "tail", "-f", "./{}"}},
     }},
    {"PathsWrittenOtherwise",
     {"./bin/real-app", "tools//./run.sh"},
     {
         {"bin/real-app", kBinary, false},
         {"tools/run.sh", kScript, false},
     }},
    // Even one that comes back in, or names the folder's own file.
    {"PathsThatClimbOutOrAreAbsolute",
     {"{../dir}/bin/real-app", "{dir}/bin/real-app", "{../elsewhere}/bin/real-app",
      "{elsewhere}/bin/real-app", "bin/../bin/real-app", "{../dir}/run.sh"},
     {
         {"bin/real-app", kBinary, true},
         {"elsewhere/bin/real-app", kBinary, true},
         {"run.sh", kScript, true},
     }},
    {"DeletedAndReplacedPrograms",
     {"bin/real-app", "bin/gone-app"},
     {
         {"bin/real-app", kBinary, false, {}, kChild, kReplace},
         {"bin/gone-app", kBinary, false, {"./{}", "renamed", "60"}, kChild, kDelete},
         {"bin/gone-app", kBinary, false},
         {"elsewhere/bin/real-app", kBinary, true, {}, kChild, kReplace},
     }},
    {"SymlinkInAFolder",
     {"bin/real-app"},
     {
         {"bin/real-app", kSleepLink, false},
         {"bin/real-app", kSleepLink, false, {"{/}", "{/}", "60"}, kChild, kKeep, "."},
         {nullptr, kNoFile, true, {"/bin/sleep", "sleep", "60"}},
     }},
    {"NothingToStop",
     {"", "missing", "bin/missing", "bin/real-app/", "bin/real-app/."},
     {{"bin/real-app", kBinary, true}}},
    {"EmptyList", {}, {{"bin/real-app", kBinary, true}}},
};

class TaskKillTest : public TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    char pattern[] = "/tmp/updater-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    elsewhere_ = pattern;
    // A killed script leaves its "sleep" behind, and we, not init, should
    // reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void TearDown() override {
    // Each child leads a process group, which takes along what it started.
    for (pid_t pid : groups_) kill(-pid, SIGKILL);
    for (pid_t pid : unreaped_) waitpid(pid, nullptr, 0);
    EXPECT_TRUE(eventually([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (!elsewhere_.empty()) {
      std::string command = "rm -rf '" + elsewhere_ + "'";
      if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << elsewhere_;
    }
    TempDirTest::TearDown();
  }

  // Starts `program` in `folder` (empty: ours) in a process group of its own;
  // -1 on failure.
  pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
              const std::string& folder = "", bool as_nobody = false, bool quiet = false) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (quiet) dup2(open("/dev/null", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
      if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
      if (as_nobody &&
          (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        _exit(127);
      }
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    if (pid > 0) {
      setpgid(pid, pid);
      groups_.push_back(pid);
      unreaped_.push_back(pid);
    }
    return pid;
  }

  // The exit status of our child `pid` if it has ended, else -1.
  int reap_now(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return -1;
    unreaped_.erase(std::find(unreaped_.begin(), unreaped_.end(), pid));
    return status;
  }

  // The absolute path of `file`, a path of the table; "" stays "".
  std::string where(const std::string& file) const {
    if (file.empty()) return file;
    std::string folder = folder_of(file);
    std::string name = last_component(file);
    if (!bare_names_) name = unique(name);
    if (folder.empty()) return dir_ + "/" + name;
    if (folder.compare(0, kElsewhere.size(), kElsewhere) == 0 &&
        (folder.size() == kElsewhere.size() || folder[kElsewhere.size()] == '/')) {
      return elsewhere_ + folder.substr(kElsewhere.size()) + "/" + name;
    }
    return dir_ + "/" + folder + "/" + name;
  }

  // The name the call gets: the table's, with the pid in front of the file.
  std::string stopped_name(const std::string& name) const {
    if (name.empty() || bare_names_) return name;
    std::string folder = folder_of(name);
    return (folder.empty() ? "" : folder + "/") + unique(last_component(name));
  }

  // A path of a ListCase as the call gets it.
  std::string listed_path(const std::string& path) const {
    std::string text = path;
    const std::string up_to_elsewhere =
        std::filesystem::relative(std::filesystem::u8path(elsewhere_),
                                  std::filesystem::u8path(dir_))
            .u8string();
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{dir}", dir_},
                                   {"{elsewhere}", elsewhere_},
                                   {"{../dir}", "../" + last_component(dir_)},
                                   {"{../elsewhere}", up_to_elsewhere}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    }
    size_t name = text.rfind('/') + 1;  // 0 without a "/"
    return text.substr(0, name) + unique(text.substr(name));
  }

  void create_folder(const std::string& folder) {
    ASSERT_NO_FATAL_FAILURE(make_directories(folder));
  }

  // A copy of /bin/sh, for a script to name in its "#!" line.
  std::string own_shell(const std::string& folder) const { return folder + "/" + unique("shell"); }

  // Writes the file `path` of `kind`, unless something is there already.
  void make_file(const std::string& path, Kind kind) {
    if (kind == kNoFile) return;
    // Two processes of the table may share a file, but only of one kind.
    auto made = made_.emplace(path, kind).first;
    ASSERT_EQ(made->second, kind) << path << " is another kind of file already";
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) return;
    ASSERT_NO_FATAL_FAILURE(create_folder(folder_of(path)));
    const std::string loop = "\nwhile :; do sleep 1; done\n";
    switch (kind) {
      case kNoFile:
        return;
      case kBinary:
        return write(path, read("/bin/sleep"), 0755);
      case kScript:
        return write(path, "#!/bin/sh" + loop, 0755);
      case kBashScript:
        return write(path, "#!/usr/bin/env bash" + loop, 0755);
      case kOwnShellScript:
        write(own_shell(folder_of(path)), read("/bin/sh"), 0755);
        return write(path, "#!" + own_shell(folder_of(path)) + loop, 0755);
      case kTailCopy:
        return write(path, read("/usr/bin/tail"), 0755);
      case kSleepLink:
        ASSERT_EQ(symlink("/bin/sleep", path.c_str()), 0) << path;
        return;
      case kLinkElsewhere: {
        std::string target = elsewhere_ + "/" + last_component(path);
        ASSERT_TRUE(exists(target)) << "the table makes " << target << " first";
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        return;
      }
    }
  }

  // A new file, not the one that runs, takes the name at once.
  void replace(const std::string& path, const std::string& content) {
    const std::string next = path + ".new";
    write(next, content, 0755);
    ASSERT_EQ(rename(next.c_str(), path.c_str()), 0) << path;
  }

  // A launcher script of the test folder for `start`: it gets the file for
  // its pid, then the program and its arguments.
  std::string make_launcher(Start start) {
    const std::string launcher = where(launcher_of(start));
    if (!exists(launcher)) {
      write(launcher,
            start == kByLauncher ? "#!/bin/sh\np=$1; shift\n\"$@\" &\necho $! >\"$p\"\nwait\n"
                                 : "#!/bin/sh\necho $$ >\"$1\"; shift\nexec \"$@\"\n",
            0755);
    }
    return launcher;
  }

  // Starts `process` and returns its pid once it runs, and that of the
  // launcher that started it.
  void start(const Process& process, const std::string& stopped, pid_t* pid,
             pid_t* launcher = nullptr) {
    const std::string file = process.file ? where(process.file) : "";
    ASSERT_NO_FATAL_FAILURE(make_file(file, process.kind));
    const std::string folder = process.folder ? dir_ + "/" + process.folder
                               : file.empty() ? dir_
                                              : folder_of(file);
    ASSERT_NO_FATAL_FAILURE(create_folder(folder));

    std::vector<const char*> command = process.command;
    if (command.empty()) command = {"./{}", "./{}", "60"};
    std::vector<std::string> argv;
    for (const char* word : command) {
      std::string text = word;
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"{name}", stopped},
                                     {"{/}", file},
                                     {"{}", last_component(file)}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;)
          text.replace(at, from.size(), to);
      }
      argv.push_back(text);
    }
    const std::string program = argv[0];
    argv.erase(argv.begin());
    const std::string comm = process.comm ? process.comm : last_component(program);

    if (process.start == kGrandchild || launcher_of(process.start) != nullptr) {
      const std::string pid_file = dir_ + "/grandchild-" + std::to_string(++grandchildren_);
      std::vector<std::string> shell = {
          "sh", "-c", "p=$1; shift; \"$0\" \"$@\" & echo $! >\"$p\"; wait", program, pid_file};
      std::string starter = "/bin/sh";
      if (launcher_of(process.start) != nullptr) {
        starter = make_launcher(process.start);
        shell = {starter, pid_file, program};
      }
      shell.insert(shell.end(), argv.begin() + 1, argv.end());
      pid_t started = spawn(starter, shell, folder, false, true);
      ASSERT_GT(started, 0);
      if (launcher != nullptr && launcher_of(process.start) != nullptr) *launcher = started;
      ASSERT_TRUE(eventually([&] {
        std::string text = read(pid_file);
        return !text.empty() && text.back() == '\n';
      }));
      *pid = std::stoi(read(pid_file));
    } else {
      if (process.start == kOtherUser) {
        // mkdtemp made the directory ours alone.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
      }
      *pid = spawn(program, argv, folder, process.start == kOtherUser, true);
      ASSERT_GT(*pid, 0);
    }
    ASSERT_TRUE(eventually([&] { return runs_as(*pid, comm); })) << program << " did not start";

    switch (process.after) {
      case kKeep:
        break;
      case kDelete:
        ASSERT_EQ(unlink(file.c_str()), 0) << file;
        break;
      case kReplace:
        ASSERT_NO_FATAL_FAILURE(replace(file, read("/bin/sleep")));
        break;
      case kReplaceInterpreter:
        ASSERT_NO_FATAL_FAILURE(replace(own_shell(folder_of(file)), read("/bin/sh")));
        break;
    }
  }

  // Whether each of `processes` was stopped as the table says, checked
  // without waiting: the call must return only once they are gone. A
  // launcher of `launchers` (0 or the process itself: none of its own)
  // stops when `listed` names it.
  void expect_stopped(const std::vector<Process>& processes, const std::vector<pid_t>& pids,
                      const std::vector<pid_t>& launchers = {},
                      const std::vector<const char*>& listed = {}) {
    for (size_t i = 0; i < pids.size(); ++i) {
      const Process& process = processes[i];
      SCOPED_TRACE(testing::Message() << "process " << i << ": "
                                      << (process.file ? process.file : process.command[0]));
      if (process.start == kGrandchild || process.start == kByLauncher) {
        EXPECT_EQ(has_ended(pids[i]), !process.survives);
      } else {
        int status = reap_now(pids[i]);
        if (process.survives) {
          EXPECT_EQ(status, -1);
        } else {
          ASSERT_NE(status, -1) << "still running";
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        }
      }
      if (i >= launchers.size() || launchers[i] == 0 || launchers[i] == pids[i]) continue;
      const bool launcher_listed = std::any_of(listed.begin(), listed.end(), [&](const char* path) {
        return path == std::string(launcher_of(process.start));
      });
      // One that is not listed may end all the same, once its program has.
      int status = reap_now(launchers[i]);
      EXPECT_EQ(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, launcher_listed)
          << "the launcher, status " << status;
    }
  }

  bool bare_names_ = false;
  std::string elsewhere_;

 private:
  std::vector<pid_t> groups_;
  std::vector<pid_t> unreaped_;
  int grandchildren_ = 0;
  std::map<std::string, Kind> made_;
};

class TaskKillCaseTest : public TaskKillTest, public testing::WithParamInterface<Case> {};

TEST_P(TaskKillCaseTest, StopsExactlyTheProcessesStartedFromTheFile) {
  const Case& test_case = GetParam();
  for (const Process& process : test_case.processes) {
    if (process.start == kOtherUser && getuid() != 0) GTEST_SKIP() << "needs root for setuid";
  }
  bare_names_ = test_case.bare_names;
  const std::string name = stopped_name(test_case.name);
  std::vector<pid_t> pids(test_case.processes.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "starting process " << i);
    ASSERT_NO_FATAL_FAILURE(start(test_case.processes[i], name, &pids[i]));
  }

  const auto before = steady_clock::now();
  stop_processes_started_from(name);
  EXPECT_LT(steady_clock::now() - before, kQuick);

  expect_stopped(test_case.processes, pids);
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskKillCaseTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.label; });

class TaskKillListTest : public TaskKillTest, public testing::WithParamInterface<ListCase> {};

TEST_P(TaskKillListTest, StopsExactlyTheProcessesRunningTheFiles) {
  const ListCase& test_case = GetParam();
  std::vector<pid_t> pids(test_case.processes.size());
  std::vector<pid_t> launchers(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "starting process " << i);
    ASSERT_NO_FATAL_FAILURE(start(test_case.processes[i], "", &pids[i], &launchers[i]));
  }
  std::vector<std::string> paths;
  for (const char* path : test_case.paths) paths.push_back(listed_path(path));

  stop_processes_running(paths);

  expect_stopped(test_case.processes, pids, launchers, test_case.paths);
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskKillListTest, testing::ValuesIn(kListCases),
                         [](const testing::TestParamInfo<ListCase>& info) {
                           return info.param.label;
                         });

// A folder that is a symbolic link counts where it leads: inside the folder
// like any other, outside it as another folder.
TEST_F(TaskKillTest, FolderLinksCountWhereTheyLead) {
  const std::vector<Process> processes = {
      {"bin/real-app", kBinary, false},
      {"elsewhere/bin/real-app", kBinary, true},
  };
  std::vector<pid_t> pids(processes.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(start(processes[i], "", &pids[i]));
  }
  ASSERT_EQ(symlink((dir_ + "/bin").c_str(), "alias"), 0);
  ASSERT_EQ(symlink((elsewhere_ + "/bin").c_str(), "out"), 0);
  ASSERT_EQ(symlink(elsewhere_.c_str(), "away"), 0);

  stop_processes_running({"alias/" + unique("real-app"), "out/" + unique("real-app"),
                          "away/bin/" + unique("real-app")});

  expect_stopped(processes, pids);
}

// An update replaces thousands of files, in many folders; those that run
// among them stop as if they were listed alone.
TEST_F(TaskKillTest, ManyFiles) {
  std::vector<std::string> paths;
  for (int top = 0; top < 20; ++top) {
    for (int sub = 0; sub < 20; ++sub) {
      const std::string folder = "data/" + std::to_string(top) + "/" + std::to_string(sub);
      ASSERT_NO_FATAL_FAILURE(make_directories(folder));
      for (int file = 0; file < 50; ++file) {
        paths.push_back(folder + "/file-" + std::to_string(file));
        int fd = open(paths.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << paths.back();
        close(fd);
      }
    }
  }
  const std::vector<Process> processes = {
      {"bin/real-app", kBinary, false},
      {"tools/run.sh", kScript, false, {"/bin/sh", "sh", "./{}"}},
      {"elsewhere/bin/real-app", kBinary, true},
      {nullptr, kNoFile, true, {"/bin/sleep", "sleep", "60"}},
  };
  std::vector<pid_t> pids(processes.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(start(processes[i], "", &pids[i]));
  }
  paths.insert(paths.begin() + 12345, "bin/" + unique("real-app"));
  paths.push_back("tools/" + unique("run.sh"));

  stop_processes_running(paths);

  expect_stopped(processes, pids);
}

// A copy of this test program stops its own name: it must kill another
// instance of itself, and live on.
TEST_F(TaskKillTest, NeverStopsTheCallingProcess) {
  const std::string copy = unique("self");
  char self[4096];
  ssize_t size = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(size, 0);
  write(copy, read(std::string(self, static_cast<size_t>(size))), 0755);

  const std::string filter = "--gtest_filter=TaskKillHelper.DISABLED_";
  pid_t sibling = spawn("./" + copy, {copy, "--gtest_also_run_disabled_tests", filter + "Sleep"},
                        "", false, true);
  ASSERT_GT(sibling, 0);
  ASSERT_TRUE(eventually([&] { return runs_as(sibling, copy); }));
  pid_t stopper =
      spawn("./" + copy, {copy, "--gtest_also_run_disabled_tests", filter + "StopOwnName"}, "",
            false, true);
  ASSERT_GT(stopper, 0);

  int status = -1;
  ASSERT_TRUE(eventually([&] { return (status = reap_now(stopper)) != -1; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  status = reap_now(sibling);
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "status " << status;
}

// Run only by the test above, in copies of this program.
TEST(TaskKillHelper, DISABLED_Sleep) { sleep(30); }

TEST(TaskKillHelper, DISABLED_StopOwnName) {
  char self[4096];
  ssize_t size = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(size, 0);
  std::string path(self, static_cast<size_t>(size));
  stop_processes_started_from(path.substr(path.rfind('/') + 1));
}

}  // namespace
