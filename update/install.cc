#include "update/install.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/updater.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/launch.h"
#include "platform/message_box.h"
#include "text/command_line.h"
#include "text/text.h"
#include "text/zip_directory.h"
#include "update/session.h"

namespace {

const char kUpdater[] = "updater.exe";
const char kOldUpdater[] = "updater2.exe";

// UnZip extracts into the staging folder's "files"; what the move phase
// replaces is kept in its "old" until the update has landed whole.
std::string staged(const std::string& path) {
  return std::string(kStagingFolder) + "/files" + (path.empty() ? "" : "/" + path);
}

struct Move {
  std::string from;    // in the staging folder
  std::string to;      // in the current folder
  std::string backup;  // what `to` named before, kept aside; "" when nothing
};

// Plans the moves that bring what the staging folder holds under `dir`
// ("" for the top) into place. False when the update cannot land whole: a
// directory would have to replace a file or the other way round, or a
// write would go through a symlink out of the folder.
bool plan_moves(const std::string& dir, std::vector<Move>* moves) {
  std::vector<std::string> names;
  if (!list_directory(staged(dir), &names)) return false;
  for (const std::string& name : names) {
    std::string path = dir.empty() ? name : dir + "/" + name;
    FileKind from = file_kind(staged(path));
    FileKind to = file_kind(path);
    if (dir.empty()) {
      // The second run deletes the old updater under this name anyway.
      if (same_file_name(name, kOldUpdater)) continue;
      // Only a real program takes the updater's name: an empty file or a
      // directory would leave the folder with no updater to start.
      if (same_file_name(name, kUpdater) &&
          (from != kFileRegular || file_size(staged(path)) <= 0)) {
        continue;
      }
    }
    if (from == kFileDirectory && to == kFileMissing) {
      moves->push_back({staged(path), path, ""});
    } else if (from == kFileDirectory) {
      bool into = to == kFileDirectory || (to == kFileSymlink && directory_is_inside(path));
      if (!into || !plan_moves(path, moves)) return false;
    } else {
      // A file, or a symlink that the archive itself brought. It replaces a
      // symlink as such, never what the symlink points to.
      if (to == kFileDirectory) return false;
      moves->push_back({staged(path), path, ""});
    }
  }
  return true;
}

// Puts back what the first `count` moves changed, the last first.
void undo_moves(std::vector<Move>& moves, size_t count) {
  while (count > 0) {
    Move& move = moves[--count];
    if (file_kind(move.from) == kFileMissing) move_replacing(move.to, move.from);
    if (!move.backup.empty()) move_replacing(move.backup, move.to);
  }
}

// Brings the extracted entries into place, each with one rename. Every name
// the update replaces is kept aside first, so that a failure halfway puts
// the folder back as it was.
bool move_into_place() {
  std::vector<Move> moves;
  if (!plan_moves("", &moves)) return false;
  // The updater first: the moment in which its name is taken is then as
  // short as it can be.
  std::stable_partition(moves.begin(), moves.end(),
                        [](const Move& move) { return same_file_name(move.to, kUpdater); });
  bool new_updater = !moves.empty() && same_file_name(moves.front().to, kUpdater);
  // An archive made elsewhere may store no modes at all: the programs must
  // be startable the moment they take their names, whatever ends the run.
  make_executable(staged(kUpdater));
  make_executable(staged(g_session.executable_name));
  // The old updater stays at hand under its second name while the new one
  // takes over; the second run deletes it.
  bool set_aside = new_updater && keep_aside(kUpdater, kOldUpdater);
  std::string old_folder = std::string(kStagingFolder) + "/old";
  if (!make_directory(old_folder)) return false;
  for (size_t i = 0; i < moves.size(); ++i) {
    Move& move = moves[i];
    bool landed = true;
    if (file_kind(move.to) != kFileMissing) {
      move.backup = old_folder + "/" + format_integer(static_cast<int64_t>(i));
      landed = keep_aside(move.to, move.backup);
      if (!landed) move.backup.clear();
    }
    landed = landed && move_replacing(move.from, move.to);
    if (!landed) {
      undo_moves(moves, i + 1);
      if (set_aside) {
        if (file_kind(kUpdater) == kFileMissing) {
          rename_file(kOldUpdater, kUpdater);
        } else {
          delete_file(kOldUpdater, true);
        }
      }
      return false;
    }
  }
  return true;
}

// A directory larger than this (some 200,000 entries) is not read here.
constexpr uint64_t kLargestDirectoryRead = 16 << 20;

// Whether the archive holds an encrypted entry. UnZip would ask for its
// password, and where nobody can answer (a hidden console on Windows) it
// waits for ever; so such an archive is refused before UnZip runs, alike on
// every system. An archive whose directory cannot be read here is left to
// UnZip to judge.
bool has_encrypted_entry(const std::string& name) {
  int64_t archive_size = file_size(name);
  if (archive_size <= 0) return false;
  uint64_t tail_size = std::min(static_cast<uint64_t>(archive_size), kZipTailBytes);
  std::string tail, directory;
  uint64_t offset = 0, size = 0;
  return read_file_part(name, archive_size - tail_size, static_cast<size_t>(tail_size), &tail) &&
         find_zip_directory(tail, archive_size, &offset, &size) && size <= kLargestDirectoryRead &&
         read_file_part(name, offset, static_cast<size_t>(size), &directory) &&
         zip_directory_has_encrypted_entry(directory);
}

// Extracts the archive into the staging folder and, when UnZip got all of
// it, moves it into place. False when the folder stays as it was.
bool extract_whole() {
  UpdateSession& s = g_session;
  if (has_encrypted_entry(s.archive_file_name)) return false;
  if (!make_directory(kStagingFolder) || !make_directory(staged(""))) return false;
  int status = -1;
  launch_program(
      "unzip.exe",
      "-o -qq " + quote_if_blank(s.archive_file_name) + " -d " + quote_if_blank(staged("")), "",
      kLaunchWait | kLaunchHidden, &status);
  // UnZip exits with 1 for warnings only; 2 and up mean the archive did not
  // arrive whole (damaged, encrypted, a full disk).
  return (status == 0 || status == 1) && move_into_place();
}

// Whether the archive is what the vendor signed; true without a key.
bool archive_is_signed() {
  UpdateSession& s = g_session;
  if (!s.has_public_key) return true;
  uint8_t digest[64];
  file_hash_end(&s.archive_hash, digest);
  return signature_matches(s.public_key, s.signature, digest, s.archive_file_name);
}

// Hands over to the second run, which starts the application again.
[[noreturn]] void relaunch() {
  make_executable(kUpdater);
  launch_program(kUpdater, "cln " + quote_if_blank(g_session.executable_name), "",
                 kLaunchNoOptions);
  end_program();
}

}  // namespace

void install_update() {
  UpdateSession& s = g_session;
  s.downloading = 0;
  http_download_finish(s.transfer);
  if (!archive_is_signed()) {
    // Not a byte of it reaches the folder; the application comes back as it
    // was.
    delete_file(s.archive_file_name, true);
    message_box("Error", "The update could not be verified. Press OK to launch the application.",
                kMessageBoxOk);
    relaunch();
  }
  bool installed = extract_whole();
  remove_tree(kStagingFolder);
  // However the update went, the folder keeps an updater to start.
  if (file_size(kUpdater) <= 0) rename_file(kOldUpdater, kUpdater);

  if (installed) {
    message_box("Done", "Update complete! Press OK to launch the updated application!",
                kMessageBoxInformation);
  } else {
    message_box("Error", "The update could not be installed. Press OK to launch the application.",
                kMessageBoxOk);
  }
  relaunch();
}
