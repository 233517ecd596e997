#include <gtest/gtest.h>

#include "app/updater.h"
#include "platform/process.h"
#include "tests/flow_runner.h"

void run_updater_process(const std::vector<std::string>& arguments, const std::string&) {
  std::vector<std::string> texts = arguments;
  std::vector<char*> argv;
  for (std::string& argument : texts) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  set_process_arguments(static_cast<int>(texts.size()), argv.data());
  EXPECT_EXIT(updater_main(), testing::ExitedWithCode(0), "");
}
