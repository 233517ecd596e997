// The Linux implementations of files, launching and the fault hook, used for
// real in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/launch.h"
#include "platform/program_file.h"
#include "tests/file_checks.h"
#include "tests/temp_dir.h"

namespace {

class FilesTest : public TempDirTest {};

TEST_F(FilesTest, FileSize) {
  write("five", "12345");
  write("empty", "");
  ASSERT_EQ(mkdir("dir", 0755), 0);
  // A sparse file beyond 4 GiB: sizes are not cut to 32 bits.
  int fd = open("big", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(ftruncate(fd, 5LL << 30), 0) << std::strerror(errno);
  close(fd);
  expect_sizes_and_parts();
  expect_listing_and_identities();
}

TEST(SameFileName, ByteForByteOnLinux) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"updater.exe", "updater.exe", true},
      {"updater.exe", "UPDATER.EXE", false},
      {"updater.exe", "updater.exe.", false},
      {"app", "app ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_file_name(c.a, c.b), c.same) << c.a << " " << c.b;
}

// An archive name from a URL: "\\" and ":" are ordinary characters on
// Linux, and only "/", "." and ".." reach beyond a plain file of the
// folder; a hard link is one of the kept files by another name.
TEST_F(FilesTest, APlainNameApartFromTheKeptFiles) {
  write("updater.exe", "updater");
  write("unzip.exe", "unzip");
  write("app", "application");
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(link("app", "linked.zip"), 0) << std::strerror(errno);
  ASSERT_EQ(symlink("unzip.exe", "alias.zip"), 0) << std::strerror(errno);
  write("earlier.zip", "an earlier download");
  const std::vector<std::string> kept = {"updater.exe", "updater2.exe", "unzip.exe", "app"};
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"release.zip", true},
      {"earlier.zip", true},
      {"release.zip?token=1", true},
      {"x\\..\\unzip.exe", true},
      {".\\unzip.exe", true},
      {"unzip.exe::$DATA", true},
      {"unzip.exe.", true},
      {"...", true},
      // A symlink's own name: the download replaces the link itself.
      {"alias.zip", true},
      {"", false},
      {".", false},
      {"..", false},
      {"sub", false},
      {"sub/a.zip", false},
      {"../outside.zip", false},
      {"unzip.exe", false},
      {"updater.exe", false},
      {"updater2.exe", false},
      {"app", false},
      {"linked.zip", false},
      {std::string("unzip.exe\0.zip", 14), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_name_apart_from(c.name, kept), c.plain) << c.name;
  }
  // Kept names below the folder are files of their own.
  ASSERT_EQ(mkdir("bin", 0755), 0);
  write("bin/real-app", "the real application");
  ASSERT_EQ(link("bin/real-app", "real-link.zip"), 0) << std::strerror(errno);
  EXPECT_TRUE(is_plain_name_apart_from("real-app", {"bin/real-app"}));
  EXPECT_FALSE(is_plain_name_apart_from("real-link.zip", {"bin/real-app"}));
}

TEST_F(FilesTest, RenameNeverReplaces) {
  write("a", "A");
  rename_file("a", "b");
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(read("b"), "A");

  write("c", "C");
  rename_file("c", "b");  // b exists: nothing changes
  EXPECT_EQ(read("b"), "A");
  EXPECT_EQ(read("c"), "C");

  rename_file("missing", "d");
  EXPECT_FALSE(exists("d"));
}

TEST_F(FilesTest, DeleteRemovesReadOnlyFilesAndIgnoresMissingOnes) {
  write("ro", "x", 0444);
  delete_file("ro", true);
  EXPECT_FALSE(exists("ro"));
  write("rw", "x");
  delete_file("rw", false);
  EXPECT_FALSE(exists("rw"));
  delete_file("missing", true);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  delete_file("dir", true);  // not a file: left alone
  EXPECT_TRUE(exists("dir"));
}

TEST_F(FilesTest, MakeExecutableFollowsTheReadBits) {
  struct Case {
    mode_t before, after;
  } cases[] = {
      {0644, 0755}, {0600, 0700}, {0640, 0750},
      {0444, 0555}, {0744, 0744},  // any execute bit: left as it is
      {0200, 0200},                // nobody may read it, so nobody runs it
  };
  for (const Case& c : cases) {
    write("program", "#!/bin/sh\n", c.before);
    make_executable("program");
    struct stat info;
    ASSERT_EQ(stat("program", &info), 0) << std::strerror(errno);
    EXPECT_EQ(info.st_mode & 07777, c.after) << std::oct << c.before;
  }
  // A symlink is never followed to a file elsewhere.
  write("elsewhere", "", 0644);
  ASSERT_EQ(symlink("elsewhere", "link"), 0) << std::strerror(errno);
  make_executable("link");
  struct stat info;
  ASSERT_EQ(stat("elsewhere", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

class LaunchTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    TempDirTest::TearDown();
  }

  // A script that writes what it saw (arguments, directory, standard output,
  // session, signal state, descriptor 42) to `report`, an absolute path.
  void write_probe(const std::string& name, const std::string& report) {
    write(name,
          "#!/bin/sh\n"
          "{\n"
          "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
          "  echo \"cwd=$(pwd)\"\n"
          "  echo \"stderr=$(readlink /proc/$$/fd/2)\"\n"
          "  echo \"session=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
          "  echo \"pid=$$\"\n"
          "  grep -E '^Sig(Blk|Ign)' /proc/$$/status | tr -d '\\t' | sed 's/:/=/'\n"
          "  [ -e /proc/$$/fd/42 ] && echo fd42=open || echo fd42=closed\n"
          "  (exec 3</dev/tty) 2>/dev/null && echo tty=yes || echo tty=no\n"
          "  echo \"lc_all=${LC_ALL-unset}\"\n"
          "} > '" +
              report +
              ".tmp'\n"
              "mv '" +
              report + ".tmp' '" + report + "'\n",
          0755);
  }

  // The report's lines, waiting up to 10 s for a child not waited for.
  std::vector<std::string> report_lines(const std::string& report) {
    for (int i = 0; i < 200 && !exists(report); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> lines;
    std::istringstream in(read(report));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::string value(const std::vector<std::string>& lines, const std::string& key) {
    for (const std::string& line : lines) {
      if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "<none>";
  }

  static std::vector<std::string> args(const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.compare(0, 4, "arg=") == 0) found.push_back(line.substr(4));
    }
    return found;
  }

  std::string old_path_;
};

TEST_F(LaunchTest, WaitsAndPassesArgumentsLikeACommandLine) {
  write_probe("probe.sh", path("report"));
  EXPECT_TRUE(launch_program("probe.sh", "-o \"two words\"  x\"y z\"", "", kLaunchWait));
  ASSERT_TRUE(exists("report")) << "not waited for";
  std::vector<std::string> lines = report_lines(path("report"));
  EXPECT_EQ(args(lines), (std::vector<std::string>{"-o", "two words", "xy z"}));
  EXPECT_EQ(value(lines, "cwd"), dir_);
}

TEST_F(LaunchTest, RunsInTheGivenDirectoryAndFindsTheProgramThere) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  write_probe("sub/tool.sh", path("report"));
  EXPECT_TRUE(launch_program("tool.sh", "", path("sub"), kLaunchWait));
  EXPECT_EQ(value(report_lines(path("report")), "cwd"), path("sub"));
}

TEST_F(LaunchTest, ProgramNamesWithBlanksAndQuotes) {
  write_probe("My App.sh", path("report1"));
  EXPECT_TRUE(launch_program("My App.sh", "", "", kLaunchWait));
  EXPECT_TRUE(exists("report1"));
  write_probe("quoted.sh", path("report2"));
  EXPECT_TRUE(launch_program("\"quoted.sh\" a", "b", "", kLaunchWait));
  EXPECT_EQ(args(report_lines(path("report2"))), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LaunchTest, SearchesPathForNamesNotInTheDirectory) {
  ASSERT_EQ(mkdir("bin", 0755), 0);
  write_probe("bin/on-path-probe", path("report"));
  setenv("PATH", (path("bin") + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_TRUE(launch_program("on-path-probe", "", "", kLaunchWait));
  EXPECT_TRUE(exists("report"));
}

TEST_F(LaunchTest, ChildStartsCleanAndDetached) {
  write_probe("probe.sh", path("report"));
  // Things the child must not inherit: a descriptor without close-on-exec,
  // a blocked signal, an ignored signal.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(fd, 42), 42);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore = {}, old_action;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_action);

  EXPECT_TRUE(launch_program("probe.sh", "", "", kLaunchHidden));

  sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(42);
  close(fd);

  std::vector<std::string> lines = report_lines(path("report"));
  ASSERT_FALSE(lines.empty()) << "the child did not run";
  EXPECT_EQ(value(lines, "fd42"), "closed");
  EXPECT_EQ(value(lines, "stderr"), "/dev/null");
  EXPECT_EQ(value(lines, "session"), value(lines, "pid"))
      << "a child not waited for leads its session";
  unsigned long long blocked = std::stoull(value(lines, "SigBlk"), nullptr, 16);
  unsigned long long ignored = std::stoull(value(lines, "SigIgn"), nullptr, 16);
  EXPECT_EQ(blocked & (1ULL << (SIGUSR1 - 1)), 0u);
  EXPECT_EQ(ignored & (1ULL << (SIGUSR2 - 1)), 0u);
}

TEST_F(LaunchTest, WaitedVisibleChildSharesOurSessionAndOutput) {
  write_probe("probe.sh", path("report"));
  EXPECT_TRUE(launch_program("probe.sh", "", "", kLaunchWait));
  std::vector<std::string> lines = report_lines(path("report"));
  EXPECT_EQ(value(lines, "session"), std::to_string(getsid(0)));
  char ours[4096] = {};
  ASSERT_GT(readlink("/proc/self/fd/2", ours, sizeof ours - 1), 0);
  EXPECT_EQ(value(lines, "stderr"), ours) << "not hidden: our own stderr";
}

// UnZip asks for a password on the terminal; a hidden child must not have
// one to ask on, even when we were started from one.
TEST_F(LaunchTest, HiddenChildHasNoTerminal) {
  write_probe("probe.sh", path("report"));
  pid_t pid = fork();
  if (pid == 0) {
    // A session of our own whose controlling terminal is a new pty.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (setsid() < 0 || master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
    int terminal = open(ptsname(master), O_RDWR);
    if (terminal < 0 || open("/dev/tty", O_RDWR) < 0) _exit(3);
    launch_program("probe.sh", "", "", kLaunchWait | kLaunchHidden);
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no pty: status " << status;
  EXPECT_EQ(value(report_lines(path("report")), "tty"), "no");
}

TEST_F(LaunchTest, HandsWhatCannotRunToTheOpener) {
  ASSERT_EQ(mkdir("bin", 0755), 0);
  write("bin/xdg-open",
        "#!/bin/sh\necho \"$@\" > '" + path("opened") + "'\npwd >> '" + path("opened") + "'\n",
        0755);
  setenv("PATH", (path("bin") + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_EQ(mkdir("docs", 0755), 0);
  write("docs/notes.txt", "not a program");

  EXPECT_TRUE(launch_program("docs/notes.txt", "", "", kLaunchWait));
  EXPECT_EQ(read("opened"), path("docs/notes.txt") + "\n" + path("docs") + "\n");

  EXPECT_TRUE(launch_program("docs/notes.txt", "", dir_, kLaunchWait));
  EXPECT_EQ(read("opened"), path("docs/notes.txt") + "\n" + dir_ + "\n");
}

// UnZip writes names as UTF-8 only under a UTF-8 locale, which a service or
// a cron job does not have.
TEST_F(LaunchTest, AChildForNamesGetsAUtf8LocaleAndOnlyThatChild) {
  const char* old = getenv("LC_ALL");
  std::string saved = old ? old : "";
  setenv("LC_ALL", "C", 1);
  write_probe("probe.sh", path("report"));
  EXPECT_TRUE(launch_program("probe.sh", "", "", kLaunchWait | kLaunchUtf8Names));
  EXPECT_EQ(value(report_lines(path("report")), "lc_all"), "C.UTF-8");
  std::remove(path("report").c_str());
  EXPECT_TRUE(launch_program("probe.sh", "", "", kLaunchWait));
  EXPECT_EQ(value(report_lines(path("report")), "lc_all"), "C");
  if (old) {
    setenv("LC_ALL", saved.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST_F(LaunchTest, NothingToStart) {
  setenv("PATH", path("nowhere").c_str(), 1);  // no opener either
  write("notes.txt", "not a program");
  EXPECT_FALSE(launch_program("notes.txt", "", "", kLaunchWait));
  EXPECT_FALSE(launch_program("no-such-program", "", "", kLaunchNoOptions));
  EXPECT_FALSE(launch_program("", "", "", kLaunchNoOptions));
  EXPECT_FALSE(launch_program("\"\"", "", "", kLaunchNoOptions));
}

class FolderLockTest : public TempDirTest {
 protected:
  // Whether a new process could lock the current folder within `wait_ms`.
  static bool another_process_locks(int wait_ms) {
    pid_t pid = fork();
    if (pid == 0) _exit(lock_current_folder(wait_ms) ? 0 : 1);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A process that takes the lock (with `let_go`, lets go of it again),
  // says so on a pipe, then runs `program` (exec) or sleeps for `seconds`.
  static pid_t holder(const char* program, int seconds, bool let_go = false) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (!lock_current_folder(0)) _exit(3);
      if (let_go) unlock_current_folder();
      if (::write(ready[1], "x", 1) != 1) _exit(4);
      if (program != nullptr) {
        std::string time = std::to_string(seconds);
        execl(program, program, time.c_str(), static_cast<char*>(nullptr));
        _exit(5);
      }
      sleep(static_cast<unsigned>(seconds));
      _exit(0);
    }
    close(ready[1]);
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the holder did not take the lock";
    close(ready[0]);
    return pid;
  }

  static void end(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

TEST_F(FolderLockTest, OneProcessAtATimeUntilTheHolderEndsHoweverItEnds) {
  pid_t pid = holder(nullptr, 30);
  EXPECT_FALSE(another_process_locks(0));
  EXPECT_FALSE(another_process_locks(300)) << "waits, then gives up";
  end(pid);  // killed: the lock goes with it
  EXPECT_TRUE(another_process_locks(0));
  // A holder that ends during the wait hands the lock on.
  pid = holder(nullptr, 1);
  EXPECT_TRUE(another_process_locks(10 * 1000));
  waitpid(pid, nullptr, 0);
}

// A run that lets go of the lock, to wait for its elevated self, lets
// another process take it while it runs on.
TEST_F(FolderLockTest, LettingGoHandsTheLockOn) {
  pid_t pid = holder(nullptr, 30, /*let_go=*/true);
  EXPECT_TRUE(another_process_locks(0));
  end(pid);
}

// This system has no elevation: a folder the user cannot write stays out of
// reach, and nothing is started.
TEST(ElevationTest, LinuxHasNone) {
  EXPECT_FALSE(can_run_elevated());
  int exit_code = 0;
  EXPECT_EQ(run_self_elevated("x", "", &exit_code), kElevatedUnavailable);
  EXPECT_EQ(exit_code, -1);
}

// The programs a run starts (UnZip, the application) must not keep the
// folder locked after the run has ended.
TEST_F(FolderLockTest, NoStartedProgramKeepsTheLock) {
  pid_t pid = holder("/bin/sleep", 30);
  EXPECT_TRUE(another_process_locks(2000));
  end(pid);
}

// Each folder has a lock of its own.
TEST_F(FolderLockTest, OtherFoldersAreFree) {
  pid_t pid = holder(nullptr, 30);
  ASSERT_EQ(mkdir("inner", 0755), 0);
  ASSERT_EQ(chdir("inner"), 0);
  EXPECT_TRUE(another_process_locks(0));
  ASSERT_EQ(chdir(".."), 0);
  end(pid);
}

TEST_F(FilesTest, TheProgramKnowsItsOwnFile) {
  char own[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", own, sizeof own - 1), 0) << std::strerror(errno);
  std::string own_path = own;
  ASSERT_EQ(symlink(own, "updater.exe"), 0) << std::strerror(errno);
  write("copy.exe", read(own_path), 0755);
  EXPECT_TRUE(is_own_program("updater.exe"));
  EXPECT_FALSE(is_own_program("copy.exe")) << "the same bytes are not the same file";
  EXPECT_FALSE(is_own_program("missing.exe"));
  EXPECT_EQ(own_program_folder(), own_path.substr(0, own_path.rfind('/')));
}

}  // namespace
