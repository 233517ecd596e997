// The plan of an install's move phase, written into the staging folder
// before its first rename, so that a run killed halfway can be undone by
// the next one.
//
// Pure functions over the text; any thread.
#ifndef UPDATER_UPDATE_JOURNAL_H_
#define UPDATER_UPDATE_JOURNAL_H_

#include <string>
#include <string_view>
#include <vector>

// One entry that the move phase brings into place, all paths relative to
// the application's folder.
struct JournalMove {
  std::string from;    // the extracted entry, in the staging folder
  std::string to;      // where it goes
  std::string backup;  // where what `to` named is kept meanwhile; "" when nothing was there
};

// The journal's text: a first line naming the format, one line per move in
// the order they are made, and a last line that tells a complete journal
// from one cut short by a kill. Any bytes may stand in a path: tabs, line
// feeds and backslashes are escaped.
std::string journal_text(const std::vector<JournalMove>& moves);

// Reads a journal's text. False, with `moves` unspecified, for anything but
// a complete journal in this format: a journal cut short was written before
// any rename, so it stands for a move phase that never began.
bool parse_journal(std::string_view text, std::vector<JournalMove>* moves);

#endif  // UPDATER_UPDATE_JOURNAL_H_
