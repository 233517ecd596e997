#include "update/install.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/updater.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/launch.h"
#include "platform/message_box.h"
#include "platform/task_kill.h"
#include "platform/test_faults.h"
#include "text/command_line.h"
#include "text/text.h"
#include "text/zip_directory.h"
#include "update/journal.h"
#include "update/session.h"

namespace {

const char kUpdater[] = "updater.exe";
const char kOldUpdater[] = "updater2.exe";

std::string in_staging(const std::string& path) { return std::string(kStagingFolder) + "/" + path; }

// UnZip extracts into the staging folder's "files"; what the move phase
// replaces is kept in its "old" until the update has landed whole, and the
// plan of the moves is its "journal".
std::string staged(const std::string& path) {
  return in_staging("files") + (path.empty() ? "" : "/" + path);
}
const std::string kJournal = in_staging("journal");

// ---------------------------------------------------------------------------
// What the archive holds, against what UnZip made of it.

// What a path in the staging folder must be.
struct Expected {
  FileKind kind;
  uint64_t size;
};

// A "/"-separated path as this system compares names, component by
// component; "" for a path no extraction can give it (an empty, "." or ".."
// component: UnZip drops or refuses those, so the entry cannot land under
// its own name).
std::string path_key(const std::string& path) {
  std::string key;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return std::string();
    key += file_name_key(part);
    if (end == std::string::npos) return key;
    key += '/';
    start = end + 1;
  }
}

// A Unix-made entry whose mode says it is a symlink. UnZip makes one where
// the system has them, and a file holding the target elsewhere; both have
// the entry's size.
bool is_symlink_entry(const ZipDirectoryEntry& entry) {
  return entry.made_by == 3 && ((entry.external_attributes >> 16) & 0170000) == 0120000;
}

// Every path the entries must give in the staging folder: their own and
// their folders'. False when they cannot all land as they are named.
bool expected_paths(const std::vector<ZipDirectoryEntry>& entries,
                    std::map<std::string, Expected>* expected) {
  for (const ZipDirectoryEntry& entry : entries) {
    std::string name = entry.name;
    if (entry.directory) name.pop_back();
    std::string key = path_key(name);
    if (key.empty()) return false;
    for (size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      auto folder = expected->emplace(key.substr(0, slash), Expected{kFileDirectory, 0});
      if (folder.first->second.kind != kFileDirectory) return false;
    }
    Expected wanted{entry.directory           ? kFileDirectory
                    : is_symlink_entry(entry) ? kFileSymlink
                                              : kFileRegular,
                    entry.directory ? 0 : entry.size};
    auto found = expected->emplace(key, wanted);
    if (found.second) continue;
    // A name given twice: UnZip writes the last over the first, but a file
    // never over a folder, nor the other way round.
    if ((found.first->second.kind == kFileDirectory) != entry.directory) return false;
    found.first->second = wanted;
  }
  return !expected->empty();
}

// What the staging folder holds below `dir`.
bool staged_paths(const std::string& dir, std::map<std::string, Expected>* found) {
  std::vector<DirectoryEntry> entries;
  if (!list_directory_entries(staged(dir), &entries)) return false;
  for (const DirectoryEntry& entry : entries) {
    std::string path = dir.empty() ? entry.name : dir + "/" + entry.name;
    (*found)[path_key(path)] = Expected{entry.kind, entry.size};
    if (entry.kind == kFileDirectory && !staged_paths(path, found)) return false;
  }
  return true;
}

// Whether UnZip brought exactly the archive's entries, under their own
// names and with their sizes: a name that came out otherwise (another
// character set, a character the system refuses), a missing or an extra
// entry, or a short file fails the update before anything moves.
bool staging_matches(const std::vector<ZipDirectoryEntry>& entries) {
  std::map<std::string, Expected> expected, found;
  if (!expected_paths(entries, &expected) || !staged_paths("", &found)) return false;
  if (expected.size() != found.size()) return false;
  for (const auto& [key, want] : expected) {
    auto have = found.find(key);
    if (have == found.end()) return false;
    FileKind kind = have->second.kind;
    bool same_kind = kind == want.kind || (want.kind == kFileSymlink && kind == kFileRegular);
    if (!same_kind || (kind != kFileDirectory && have->second.size != want.size)) return false;
  }
  return true;
}

// A directory larger than this (some 200,000 entries) is not read here.
constexpr uint64_t kLargestDirectoryRead = 16 << 20;

// The archive's entries, from its central directory. False when it cannot
// be read whole: UnZip would then be the only judge of what lands.
bool read_entries(const std::string& name, std::vector<ZipDirectoryEntry>* entries) {
  int64_t archive_size = file_size(name);
  if (archive_size <= 0) return false;
  uint64_t tail_size = std::min(static_cast<uint64_t>(archive_size), kZipTailBytes);
  std::string tail, directory;
  uint64_t offset = 0, size = 0, count = 0;
  return read_file_part(name, archive_size - tail_size, static_cast<size_t>(tail_size), &tail) &&
         find_zip_directory(tail, archive_size, &offset, &size, &count) &&
         size <= kLargestDirectoryRead &&
         read_file_part(name, offset, static_cast<size_t>(size), &directory) &&
         read_zip_directory(directory, count, entries);
}

// ---------------------------------------------------------------------------
// The move phase and its undo.

// Plans the moves that bring what the staging folder holds under `dir`
// ("" for the top) into place. False when the update cannot land whole: a
// directory would have to replace a file or the other way round, or a
// write would go through a symlink out of the folder.
bool plan_moves(const std::string& dir, std::vector<JournalMove>* moves) {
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

// Where each name that a move replaces is kept until the update has landed:
// the old updater under its second name, which the second run deletes,
// everything else in the staging folder.
void plan_backups(std::vector<JournalMove>* moves) {
  bool old_updater_free = file_kind(kOldUpdater) == kFileMissing;
  for (size_t i = 0; i < moves->size(); ++i) {
    JournalMove& move = (*moves)[i];
    if (file_kind(move.to) == kFileMissing) continue;
    if (old_updater_free && same_file_name(move.to, kUpdater)) {
      move.backup = kOldUpdater;
    } else {
      move.backup = in_staging("old/" + format_integer(static_cast<int64_t>(i)));
    }
  }
}

bool same_file(const std::string& a, const std::string& b) {
  FileIdentity x, y;
  return file_identity(a, &x) && file_identity(b, &y) && x == y;
}

// Puts back what one move changed, from whatever point it had reached, and
// says whether the name holds what it held before. Every step is safe to
// take again: a later run repeats an undo that could not finish.
bool undo_move(const JournalMove& move) {
  bool moved_in = file_kind(move.from) == kFileMissing;
  if (move.backup.empty()) {
    // Nothing was there: what the move brought goes back to the staging
    // folder, which is removed once the undo is whole.
    return !moved_in || file_kind(move.to) == kFileMissing || move_replacing(move.to, move.from);
  }
  // Not kept aside yet, or put back already.
  if (file_kind(move.backup) == kFileMissing) return true;
  // A hard link keeps a file aside where the system has them: before the
  // move, both names are the one file, and renaming one onto the other would
  // leave both.
  if (!same_file(move.backup, move.to) && !move_replacing(move.backup, move.to)) {
    // A running program's name can be moved away but not replaced
    // (Windows): the new one steps aside first.
    if (!moved_in || file_kind(move.to) == kFileMissing || !move_replacing(move.to, move.from) ||
        !move_replacing(move.backup, move.to)) {
      return false;
    }
  }
  if (file_kind(move.backup) != kFileMissing) delete_file(move.backup, true);
  return file_kind(move.backup) == kFileMissing;
}

// Undoes the first `count` moves, the last first. Goes on past a step that
// fails, so that as much as can be is put back; false when any failed.
bool undo_moves(const std::vector<JournalMove>& moves, size_t count) {
  bool whole = true;
  while (count > 0) whole = undo_move(moves[--count]) && whole;
  return whole;
}

// The files that the moves replace; a program running from one (a launcher
// may have started it) would go on running the old release.
std::vector<std::string> replaced_files(const std::vector<JournalMove>& moves) {
  std::vector<std::string> files;
  for (const JournalMove& move : moves) {
    if (move.backup.empty() || file_kind(move.to) != kFileRegular) continue;
    bool ours = false;
    for (const char* name : {kUpdater, kOldUpdater, kExtractionTool}) {
      ours = ours || same_file_name(move.to, name);
    }
    if (!ours) files.push_back(move.to);
  }
  return files;
}

enum Outcome {
  kInstalled,     // every entry landed
  kNotInstalled,  // the folder is as it was
  kUndoPending,   // the journal and the staging folder stay for the next run
};

// Brings the extracted entries into place, each with one rename. The plan
// is on the disk before the first rename, and every name the update
// replaces is kept aside first, so that a failure halfway, or a kill, puts
// the folder back as it was.
Outcome move_into_place() {
  std::vector<JournalMove> moves;
  if (!plan_moves("", &moves)) return kNotInstalled;
  // The updater first: the moment in which its name is taken is then as
  // short as it can be.
  std::stable_partition(moves.begin(), moves.end(),
                        [](const JournalMove& move) { return same_file_name(move.to, kUpdater); });
  plan_backups(&moves);
  // An archive made elsewhere may store no modes at all: the programs must
  // be startable the moment they take their names, whatever ends the run.
  make_executable(staged(kUpdater));
  make_executable(staged(g_session.executable_name));
  stop_processes_running(replaced_files(moves));
  if (!make_directory(in_staging("old")) || !write_file_durably(kJournal, journal_text(moves))) {
    return kNotInstalled;
  }
  for (size_t i = 0; i < moves.size(); ++i) {
    const JournalMove& move = moves[i];
    bool landed = (move.backup.empty() || keep_aside(move.to, move.backup)) &&
                  move_replacing(move.from, move.to);
    if (!landed) return undo_moves(moves, i + 1) ? kNotInstalled : kUndoPending;
  }
  return kInstalled;
}

// ---------------------------------------------------------------------------
// The install.

// Whether "unzip.exe" is the file this run wrote whole; a run that could not
// write it writes it now. Whatever else stands under the name (another
// user's file that we could not replace, say) is never started.
bool extraction_tool_is_ours() {
  UpdateSession& s = g_session;
  if (!s.extraction_tool_written) write_extraction_tool();
  FileIdentity now;
  return s.extraction_tool_written && file_identity(kExtractionTool, &now) &&
         now == s.extraction_tool_identity;
}

// Whether the archive file is still the one the download wrote, not one
// that took its name since.
bool archive_is_downloaded_file() {
  UpdateSession& s = g_session;
  FileIdentity now;
  return s.archive_identity_known && file_identity(s.archive_file_name, &now) &&
         now == s.archive_identity;
}

// Extracts the archive into the staging folder and, when UnZip brought all
// of it under its own names, moves it into place.
Outcome extract_and_move() {
  UpdateSession& s = g_session;
  std::vector<ZipDirectoryEntry> entries;
  // An encrypted entry would make UnZip ask for its password, where nobody
  // may answer (a hidden console on Windows waits for ever).
  if (!read_entries(s.archive_file_name, &entries) || entries.empty() ||
      std::any_of(entries.begin(), entries.end(),
                  [](const ZipDirectoryEntry& entry) { return entry.encrypted; })) {
    return kNotInstalled;
  }
  if (!make_directory(kStagingFolder) || !make_directory(staged(""))) return kNotInstalled;
  if (!extraction_tool_is_ours() || !archive_is_downloaded_file()) return kNotInstalled;
  int status = -1;
  launch_program(
      kExtractionTool,
      "-o -qq " + quote_if_blank(s.archive_file_name) + " -d " + quote_if_blank(staged("")), "",
      kLaunchWait | kLaunchHidden | kLaunchUtf8Names, &status);
  // UnZip exits with 1 for warnings only; 2 and up mean the archive did not
  // arrive whole (damaged, a full disk).
  if ((status != 0 && status != 1) || !staging_matches(entries)) return kNotInstalled;
  TEST_FAULT_POINT("install");
  return move_into_place();
}

// Whether the archive is what the vendor signed; true without a key.
bool archive_is_signed() {
  UpdateSession& s = g_session;
  if (!s.has_public_key) return true;
  uint8_t digest[64];
  file_hash_end(&s.archive_hash, digest);
  return signature_matches(s.public_key, s.signature, digest, s.archive_file_name);
}

// Hands over to the second run, which starts the application again. The
// elevated part's second run only cleans up (elevated, as only it can
// there): the user's run, which waits for this one, starts the
// application as the user. Every release takes "cln" without a program.
[[noreturn]] void relaunch() {
  make_executable(kUpdater);
  if (g_session.elevated) {
    launch_program(kUpdater, "cln", "", kLaunchNoOptions);
    g_session.exit_code = kExitStartApplication;
    end_program();
  }
  launch_program(kUpdater, "cln " + quote_if_blank(g_session.executable_name), "",
                 kLaunchNoOptions);
  end_program();
}

// Removes the journal and then the staging folder with what it keeps. A
// journal that cannot be removed keeps everything: the next run then puts
// back what it names, which needs what the folder keeps.
void remove_staging_folder() {
  delete_file(kJournal, true);
  if (file_kind(kJournal) == kFileMissing) remove_tree(kStagingFolder);
}

}  // namespace

bool recover_interrupted_update() {
  if (file_kind(kStagingFolder) == kFileMissing) return true;
  if (file_kind(kJournal) != kFileMissing) {
    int64_t size = file_size(kJournal);
    std::string text;
    // A journal that exists but cannot be read names kept files all the
    // same: the staging folder stays for a later run.
    if (size < 0 || !read_file_part(kJournal, 0, static_cast<size_t>(size), &text)) return false;
    std::vector<JournalMove> moves;
    // A journal cut short was being written when the run ended, before any
    // rename: there is nothing to put back.
    if (parse_journal(text, &moves) && !undo_moves(moves, moves.size())) return false;
  }
  remove_staging_folder();
  // However far the last update got, the folder keeps an updater to start.
  if (file_size(kUpdater) <= 0) rename_file(kOldUpdater, kUpdater);
  return file_kind(kJournal) == kFileMissing;
}

void install_update() {
  UpdateSession& s = g_session;
  s.downloading = 0;
  s.archive_identity_known = http_download_file_identity(s.transfer, &s.archive_identity);
  http_download_finish(s.transfer);
  if (!archive_is_signed()) {
    // Not a byte of it reaches the folder; the application comes back as it
    // was.
    delete_file(s.archive_file_name, true);
    message_box("Error", "The update could not be verified. Press OK to launch the application.",
                kMessageBoxOk);
    relaunch();
  }
  Outcome outcome = extract_and_move();
  if (outcome != kUndoPending) remove_staging_folder();
  // However the update went, the folder keeps an updater to start.
  if (file_size(kUpdater) <= 0) rename_file(kOldUpdater, kUpdater);

  if (outcome == kInstalled) {
    message_box("Done", "Update complete! Press OK to launch the updated application!",
                kMessageBoxInformation);
  } else {
    message_box("Error", "The update could not be installed. Press OK to launch the application.",
                kMessageBoxOk);
  }
  relaunch();
}
