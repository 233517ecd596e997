// The download: stopping the application, the transfer, and the window that
// shows its progress. Main thread only.
#ifndef UPDATER_UPDATE_DOWNLOAD_H_
#define UPDATER_UPDATE_DOWNLOAD_H_

// Starts the archive transfer, stops the application and runs the download
// window. Returns only after a close request of the window; success goes on
// to the install, and Cancel ends the run.
void start_download();

// Starts the transfer of the session's archive into `archive_file_name`
// (already set) as `s.transfer`, or none when that name is refused: not a
// plain name of a file in the folder, or one of the program's own files or
// the application by any spelling (is_plain_name_apart_from). With a public
// key the archive is hashed into `archive_hash` as it is written; without
// one it is never read back. When the transfer ends, or when there is
// none, the window is woken (`window_wake`), so that the end is handled at
// once.
void start_archive_transfer();

// The window's loop; returns only after a close request. Ticks and wakes
// both look at the transfer; the figures change only on ticks.
void run_progress_window();

// Cancel: aborts the transfer, deletes the archive and the extraction tool,
// and ends the run. Never returns.
[[noreturn]] void on_cancel_clicked();

#endif  // UPDATER_UPDATE_DOWNLOAD_H_
