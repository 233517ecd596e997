// Runs a program of the test folder for real, as the fake desktop does for
// the programs a test names, and as tests do to look at what a run wrote.
#ifndef UPDATER_TESTS_RUN_PROGRAM_H_
#define UPDATER_TESTS_RUN_PROGRAM_H_

#include <string>

// Runs the file `program` in the current directory with `arguments`, one
// text split like a command line, its input empty. With `wait` it waits and
// gives the exit code in `exit_status` (-1 when the program did not run or
// died of a signal) and, when `output` is not null, what it wrote to its
// standard output. With `utf8_names` it reads and writes file names as
// UTF-8, as the program's own launcher makes it. Returns whether it
// started; says why not on stderr.
bool run_program(const std::string& program, const std::string& arguments, bool wait,
                 int* exit_status = nullptr, std::string* output = nullptr,
                 bool utf8_names = false);

#endif  // UPDATER_TESTS_RUN_PROGRAM_H_
