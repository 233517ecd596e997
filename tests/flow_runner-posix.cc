#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/updater.h"
#include "platform/process.h"
#include "tests/flow_runner.h"

void run_updater_process(const std::vector<std::string>& arguments, const std::string&,
                         int exit_code) {
  std::vector<std::string> texts = arguments;
  std::vector<char*> argv;
  for (std::string& argument : texts) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  set_process_arguments(static_cast<int>(texts.size()), argv.data());
  // The runs reach only 127.0.0.1, and a proxy variable keeps the system's
  // resolver out of them: a run forked after this process has asked it
  // would find the resolver's thread gone and wait out each lookup's limit.
  EXPECT_EXIT((setenv("no_proxy", "127.0.0.1", 1), updater_main()),
              testing::ExitedWithCode(exit_code), "");
}
