/*
 * Starts a program from the current directory with fork and execve, with its standard input on
 * /dev/null and, when `output` is given, its standard output on a pipe. The parent reads that pipe
 * to end of file before it waits. The argument and environment arrays are built before the fork,
 * so the child only moves descriptors and execs. If execve fails, the child exits with 127, which
 * the parent reports as -1.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/run_program.h"
#include "text/command_line.h"

extern char** environ;

bool run_program(const std::string& program, const std::string& arguments, bool wait,
                 int* exit_status, std::string* output, bool utf8_names) {
  if (exit_status != nullptr) *exit_status = -1;
  // The program name is quoted so that a name with blanks stays a single argv entry after
  // split_command_line.
  std::vector<std::string> argv = split_command_line('"' + program + "\" " + arguments);
  // execve does no PATH search, so the path names the file in the current directory explicitly.
  std::string path = "./" + program;
  int out[2] = {-1, -1};
  // With O_CLOEXEC both pipe ends close at exec in the child, and only the dup2 copy on standard
  // output, which does not carry the flag, survives into the program.
  if (output != nullptr && pipe2(out, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "run_program: pipe: %s\n", std::strerror(errno));
    return false;
  }
  // Everything the child needs is made before the fork: the caller has
  // threads, and one of them may hold the allocator's lock at that moment,
  // which the child would then wait for forever.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // With `utf8_names`, every existing LC_ALL entry is dropped so that the one added below is the
    // only one.
    if (!utf8_names || std::strncmp(*entry, "LC_ALL=", 7) != 0) environment.push_back(*entry);
  }
  if (utf8_names) environment.push_back("LC_ALL=C.UTF-8");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (out[1] >= 0) dup2(out[1], STDOUT_FILENO);
    execve(path.c_str(), args.data(), envp.data());
    // _exit leaves the parent's copied atexit handlers and stdio buffers alone; the 127 becomes -1
    // in `exit_status` below.
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end of file while this process
  // still holds a writer.
  if (out[1] >= 0) close(out[1]);
  if (pid < 0) {
    std::fprintf(stderr, "run_program: fork: %s\n", std::strerror(errno));
    if (out[0] >= 0) close(out[0]);
    return false;
  }
  if (out[0] >= 0) {
    char buffer[4096];
    ssize_t n;
    // An interrupted read is retried; the loop ends at 0, once every writer has closed, or at any
    // other error.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) output->append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
  }
  int status = 0;
  // When output was captured, the child is reaped even without `wait`; a signal death also gives
  // -1.
  if ((wait || output != nullptr) && waitpid(pid, &status, 0) == pid && exit_status != nullptr) {
    *exit_status = WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status) : -1;
  }
  return true;
}
