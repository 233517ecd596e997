#include "app/updater.h"

#include <cstdint>
#include <vector>

#include "payload/extraction_tool.h"
#include "platform/fault_hook.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/launch.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/test_faults.h"
#include "report/report.h"
#include "text/command_line.h"
#include "text/text.h"
#include "update/check.h"
#include "update/install.h"

const char kExtractionTool[] = "unzip.exe";
const char kElevatedMode[] = "elevated";

namespace {

int32_t low_32_bits(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

size_t program_parameter_count() {
  std::vector<std::string> tokens = split_command_line(command_line_text());
  return tokens.empty() ? 0 : tokens.size() - 1;
}

}  // namespace

std::string program_parameter(int index) {
  std::vector<std::string> tokens = split_command_line(command_line_text());
  // Token 0 is the program's own name.
  size_t token = static_cast<size_t>(index) + 1;
  return index >= 0 && token < tokens.size() ? tokens[token] : std::string();
}

void write_extraction_tool() {
  UpdateSession& s = g_session;
  s.extraction_tool_written =
      write_program_file(kExtractionTool, extraction_tool_data(), extraction_tool_size()) &&
      file_identity(kExtractionTool, &s.extraction_tool_identity);
}

VersionNumbers parse_installed_version(std::string_view text) {
  VersionNumbers version;
  version.major = low_32_bits(parse_integer(split_field(text, 1, ".")));
  version.minor = low_32_bits(parse_integer(split_field(text, 2, ".")));
  if (count_occurrences(text, ".") == 2) {
    version.patch = low_32_bits(parse_integer(split_field(text, 3, ".")));
  }
  return version;
}

void validate_parameters() {
  const UpdateSession& s = g_session;
  if (!text_equals(s.check_url, "") && !text_equals(s.archive_url, "") &&
      !text_equals(s.product_name, "") && !text_equals(s.executable_name, "")) {
    return;
  }
  message_box("Error",
              "Invalid perametors. Name: " + s.product_name +
                  ". Version: " + s.installed_version_text + ". Check URL: " + s.check_url +
                  ". ZIP URL: " + s.archive_url + ". EXE: " + s.executable_name,
              kMessageBoxOk);
  remove_extraction_tool();
  end_program();
}

void run_cleanup_mode(const std::string& target) {
  TEST_FAULT_POINT("cleanup");
  // Without the folder's lock another run is at work here, and without a
  // whole recovery the old updater may still be needed: then the leftovers
  // stay for a later run.
  if (g_session.folder_locked && g_session.folder_recovered) {
    delete_file("updater2.exe", true);
  }
  if (g_session.folder_locked) delete_file(kExtractionTool, true);
  // An archive made on another system may bring the application without
  // execute permission; it must start all the same.
  if (target.find('/') == std::string::npos) make_executable(target);
  launch_program(target, "", "", kLaunchNoOptions);
  end_program();
}

void remove_extraction_tool() { delete_file(kExtractionTool, true); }

void end_program() {
  remove_fault_hook();
  TEST_FAULT_POINT("end");
  release_platform_services();
  exit_process(g_session.exit_code);
}

namespace {

// The update works in the folder of the application, which is the folder
// of "updater.exe". An application started from elsewhere (by opening a
// document, from a menu) may hand on a current directory of its own.
void anchor_in_own_folder() {
  if (is_own_program("updater.exe")) return;
  std::string folder = own_program_folder();
  if (!folder.empty()) change_directory(folder);
}

}  // namespace

void updater_main() {
  g_session = UpdateSession();
  start_platform_services();
  install_fault_hook(report_runtime_error);
  anchor_in_own_folder();
  g_session.updater_version = "1.8";
  g_session.downloading = 0;

  g_session.product_name = program_parameter(0);
  bool cleanup = text_equals(g_session.product_name, "cln");
  // The mode word and always all six parameters after it: a product that
  // happens to be called so, with its usual five or six, is no such run.
  g_session.elevated =
      text_equals(g_session.product_name, kElevatedMode) && program_parameter_count() == 7;
  // One run at a time in a folder. A second update run leaves everything to
  // the first; the second run of an update waits for the first to end, and
  // the elevated part for the user's run to let go of the lock.
  g_session.folder_locked = lock_current_folder(cleanup || g_session.elevated ? 10 * 1000 : 0);
  if (!g_session.folder_locked && !cleanup) end_program();
  if (g_session.folder_locked) {
    write_extraction_tool();
    // What a run killed while installing left behind.
    g_session.folder_recovered = recover_interrupted_update();
  }
  if (cleanup) {
    g_session.cleanup_target = program_parameter(1);
    run_cleanup_mode(g_session.cleanup_target);
  }
  // A folder that could not be put back whole is left alone until a run
  // can. Where only an elevated run can (an update killed while it ran
  // elevated), the update is offered as usual: its elevated part puts the
  // folder back first.
  if (!g_session.folder_recovered &&
      (cleanup || g_session.elevated || !can_run_elevated() || directory_is_writable("."))) {
    remove_extraction_tool();
    end_program();
  }
  // The elevated part's own parameters follow its mode word.
  int first = g_session.elevated ? 1 : 0;
  if (g_session.elevated) g_session.product_name = program_parameter(first);
  g_session.installed_version_text = program_parameter(first + 1);
  g_session.installed_version = parse_installed_version(g_session.installed_version_text);
  g_session.check_url = program_parameter(first + 2);
  g_session.archive_url = program_parameter(first + 3);
  g_session.executable_name = program_parameter(first + 4);
  g_session.public_key_text = program_parameter(first + 5);

  TEST_FAULT_POINT("update");
  check_for_update();
  // Back here only once the user has closed the download window.
  remove_extraction_tool();
  end_program();
}
