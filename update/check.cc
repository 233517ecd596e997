#include "update/check.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updater.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/http.h"
#include "platform/launch.h"
#include "platform/message_box.h"
#include "text/command_line.h"
#include "text/text.h"
#include "update/download.h"
#include "update/session.h"

std::string fetch_text(const std::string& url) {
  std::optional<std::string> body = http_fetch_memory(url);
  return body ? text_from_bytes(*body) : std::string();
}

void probe_archive_size() {
  std::string headers = http_fetch_headers(g_session.archive_url);
  // The chain holds one block per response, each opening with its status
  // line. Only the last block describes the archive: a redirect before it
  // has a length of its own, often 0.
  std::string_view rest = headers;
  std::string_view final_block = rest;
  for (int32_t lines = count_occurrences(headers, "\n"); lines > 0; --lines) {
    std::string line = split_field(rest, 1, "\n");
    if (line.compare(0, 5, "HTTP/") == 0) final_block = rest;
    rest.remove_prefix(line.size() + 1);
  }
  rest = final_block;
  for (int32_t lines = count_occurrences(final_block, "\n"); lines > 0; --lines) {
    std::string line = split_field(rest, 1, "\n");
    rest.remove_prefix(line.size() + 1);
    // Header names are case-insensitive; blanks after the colon are skipped
    // by the number parser.
    if (text_equals_ignoring_case(split_field(line, 1, ":"), "Content-Length")) {
      // A length no file can have says nothing about the archive.
      g_session.archive_size_bytes =
          static_cast<double>(parse_file_length(split_field(line, 2, ":")));
      g_session.archive_size_mb = round_to_nearest(g_session.archive_size_bytes / 1024.0 / 1024.0);
      return;
    }
  }
}

namespace {

// Says `text` in the "Error" box and ends the run, nothing stopped.
[[noreturn]] void end_with_error(const std::string& text) {
  message_box("Error", text, kMessageBoxOk);
  remove_extraction_tool();
  end_program();
}

// Ends the run when a key was given that is not one: no update can ever be
// verified with it, and a vendor's mistake must not pass as "unsigned".
void read_public_key() {
  UpdateSession& s = g_session;
  if (text_equals(s.public_key_text, "")) return;
  s.has_public_key = parse_public_key(s.public_key_text, &s.public_key);
  if (!s.has_public_key) end_with_error("The public key given to the updater is not valid.");
}

bool same_version(const VersionNumbers& a, const VersionNumbers& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

bool lower_version(const VersionNumbers& a, const VersionNumbers& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

// Whether the vendor signed this very version: the trusted comment names
// it in "version:" fields, read as the version text is. Without that, an
// old release signed long ago could be served again as the latest.
bool signed_for_version(const VersionNumbers& latest) {
  const UpdateSession& s = g_session;
  if (!trusted_comment_is_signed(s.public_key, s.signature)) return false;
  std::vector<std::string> versions =
      trusted_comment_fields(s.signature.trusted_comment, "version:");
  for (const std::string& version : versions) {
    if (!same_version(parse_installed_version(version), latest)) return false;
  }
  return !versions.empty();
}

// With a key, the release's signature is fetched before anything is asked
// or stopped: a release that the key did not sign for the latest version
// ends the run here.
void fetch_signature(const VersionNumbers& latest) {
  UpdateSession& s = g_session;
  if (!s.has_public_key) return;
  // A minisign signature file is a few hundred bytes.
  std::optional<std::string> text = http_fetch_memory(s.archive_url + ".minisig", 4096);
  bool usable = text && parse_signature_file(*text, &s.signature) &&
                signed_with(s.public_key, s.signature) && signed_for_version(latest);
  if (!usable) {
    end_with_error("The update for " + s.product_name + " is not signed with the expected key.");
  }
}

std::string folder_not_writable() {
  return "The update cannot be installed: the folder " + current_directory() + " is not writable.";
}

// The user's part of an update in a folder that only an administrator can
// write (Program Files): this program, started again elevated, does all
// that needs the folder, and this run then starts the application as the
// user, so that the application never runs elevated. Never returns.
[[noreturn]] void update_elevated() {
  const UpdateSession& s = g_session;
  // The elevated part takes the folder's lock while this run waits for it.
  unlock_current_folder();
  std::string arguments =
      join_command_line({kElevatedMode, s.product_name, s.installed_version_text, s.check_url,
                         s.archive_url, s.executable_name, s.public_key_text});
  int exit_code = -1;
  // Declined, or not started at all: nothing has changed.
  if (run_self_elevated(arguments, current_directory(), &exit_code) != kElevatedEnded) {
    end_with_error(folder_not_writable());
  }
  // The elevated part has said what there was to say. It asks for the
  // application once the install has ended, whole or not; after Cancel or
  // a close request the application stays stopped, as in a run of one
  // part, and before the download it was never stopped.
  if (exit_code == kExitStartApplication) {
    launch_program(s.executable_name, "", "", kLaunchNoOptions);
  }
  end_program();
}

}  // namespace

void check_for_update() {
  validate_parameters();
  read_public_key();
  std::string latest_text = fetch_text(g_session.check_url);
  if (text_equals(latest_text, "")) end_with_error("Network error");
  // The latest version follows the installed version's parsing rule.
  VersionNumbers latest = parse_installed_version(latest_text);
  const VersionNumbers& installed = g_session.installed_version;
  // With a key a release never goes back: a vendor who withdraws one
  // publishes the old code under a new number.
  if (same_version(latest, installed) ||
      (g_session.has_public_key && lower_version(latest, installed))) {
    remove_extraction_tool();
    end_program();
  }
  // Any difference offers the update, a lower latest version too; but not
  // one that would stop the application and then fail to write a byte. A
  // folder that the user cannot write is offered where this program can
  // run elevated, but never by the elevated part itself.
  bool writable = directory_is_writable(".");
  if (!writable && (g_session.elevated || !can_run_elevated())) {
    end_with_error(folder_not_writable());
  }
  fetch_signature(latest);
  probe_archive_size();
  // The user's run asked, and the user said Yes.
  if (g_session.elevated) {
    start_download();
    return;
  }
  std::string question = "There is an update available for " + g_session.product_name +
                         ". Your version: " + format_integer(installed.major) + "." +
                         format_integer(installed.minor) + "." + format_integer(installed.patch) +
                         ". Latest version: " + latest_text +
                         ". Size: " + format_decimal(g_session.archive_size_mb) +
                         " MB. Would you like To download this update?";
  if (message_box("Update available", question, kMessageBoxYesNo)) {
    if (!writable) update_elevated();
    start_download();
    return;  // the window was closed; the caller ends the run
  }
  remove_extraction_tool();
  end_program();
}
