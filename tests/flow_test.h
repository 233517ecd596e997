// A fixture that runs the whole program, from start-up to its end, on the
// fake desktop in a temporary directory. Each run ends its process, so it
// runs in a process of its own and the test reads the journal it left.
#ifndef UPDATER_TESTS_FLOW_TEST_H_
#define UPDATER_TESTS_FLOW_TEST_H_

#include <string>
#include <vector>

#include "platform/launch.h"
#include "tests/fake_platform.h"
#include "tests/flow_runner.h"
#include "tests/temp_dir.h"

class FlowTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fake_platform_window_script({});
    fake_platform_run_for_real({});
    fake_platform_program_file(true, "");
    fake_platform_elevation(false, kElevatedUnavailable, 0);
  }

  // Runs the program with `arguments` after its own name, answering its
  // Yes/No boxes with `answers`; the run must end with exit code
  // `exit_code`.
  std::vector<FakeEvent> run(std::vector<std::string> arguments,
                             const std::vector<bool>& answers = {}, int exit_code = 0) {
    arguments.insert(arguments.begin(), "updater.exe");
    std::string journal = path("journal.txt");
    fake_platform_reset(journal);
    fake_platform_answer(answers);
    run_updater_process(arguments, journal, exit_code);
    return fake_platform_events(journal);
  }

  static std::vector<FakeEvent> only(const std::vector<FakeEvent>& events,
                                     const std::string& kind) {
    std::vector<FakeEvent> matching;
    for (const FakeEvent& event : events) {
      if (event.kind == kind) matching.push_back(event);
    }
    return matching;
  }
};

#endif  // UPDATER_TESTS_FLOW_TEST_H_
