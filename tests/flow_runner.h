// Runs the whole program in a process of its own, since every run ends its
// process: forked on Linux; on Windows the test program started again,
// with the fake desktop's settings handed over in a file.
#ifndef UPDATER_TESTS_FLOW_RUNNER_H_
#define UPDATER_TESTS_FLOW_RUNNER_H_

#include <string>
#include <vector>

// Runs updater_main with `arguments` (the program's own name first) in the
// current directory, on the fake desktop as set up here, writing to the
// journal `journal`. Fails the calling test unless the run ends with exit
// code `exit_code`.
void run_updater_process(const std::vector<std::string>& arguments, const std::string& journal,
                         int exit_code = 0);

#endif  // UPDATER_TESTS_FLOW_RUNNER_H_
