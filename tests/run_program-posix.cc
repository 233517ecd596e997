#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/run_program.h"
#include "text/command_line.h"

bool run_program(const std::string& program, const std::string& arguments, bool wait,
                 int* exit_status, std::string* output, bool utf8_names) {
  if (exit_status != nullptr) *exit_status = -1;
  std::vector<std::string> argv = split_command_line('"' + program + "\" " + arguments);
  std::string path = "./" + program;
  int out[2] = {-1, -1};
  if (output != nullptr && pipe2(out, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "run_program: pipe: %s\n", std::strerror(errno));
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (out[1] >= 0) dup2(out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    if (utf8_names) setenv("LC_ALL", "C.UTF-8", 1);
    execv(path.c_str(), args.data());
    _exit(127);
  }
  if (out[1] >= 0) close(out[1]);
  if (pid < 0) {
    std::fprintf(stderr, "run_program: fork: %s\n", std::strerror(errno));
    if (out[0] >= 0) close(out[0]);
    return false;
  }
  if (out[0] >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) output->append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
  }
  int status = 0;
  if ((wait || output != nullptr) && waitpid(pid, &status, 0) == pid && exit_status != nullptr) {
    *exit_status = WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status) : -1;
  }
  return true;
}
