#include "update/download.h"

#include <algorithm>

#include "app/updater.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/task_kill.h"
#include "platform/test_faults.h"
#include "platform/window.h"
#include "text/text.h"
#include "update/install.h"
#include "update/progress.h"
#include "update/session.h"

namespace {

enum {
  kBar = 0,
  kCancel = 1,
  kPercent = 3,
  kReceived = 5,
  kSize = 7,
  kRemaining = 9,
  kRate = 11,
};
const int kTimer = 123;
const int kTickMs = 1000;

// The archive's name comes from the server. The program's own files and
// the application must never be written over by a download, nor deleted
// by its Cancel, and nothing outside the folder may be either.
bool archive_name_is_refused(const std::string& name) {
  return !is_plain_name_apart_from(name, {"updater.exe", "updater2.exe", "unzip.exe",
                                          g_session.executable_name, kStagingFolder});
}

// On the transfer's reading thread: every piece of the archive file.
void hash_piece(void* hash, const char* data, size_t size) {
  file_hash_add(static_cast<FileHash*>(hash), data, size);
}

// On the transfer's worker, when the server sent the whole archive again.
void restart_hash(void* hash) { file_hash_start(static_cast<FileHash*>(hash)); }

// On the transfer's worker, once its end is published: the window handles
// it at once instead of at its next tick.
void wake_window(void*) { window_wake(); }

}  // namespace

void start_archive_transfer() {
  UpdateSession& s = g_session;
  HttpDownloadHooks hooks;
  hooks.on_end = wake_window;
  // Only a signed release needs the hash; without a key nothing reads the
  // file back.
  if (s.has_public_key) {
    file_hash_start(&s.archive_hash);
    hooks.observer = hash_piece;
    hooks.restart = restart_hash;
    hooks.context = &s.archive_hash;
  }
  if (archive_name_is_refused(s.archive_file_name)) {
    // No transfer: the window reports a failed download, at once.
    s.transfer = nullptr;
    window_wake();
    return;
  }
  s.transfer = http_download_start(s.archive_url, s.archive_file_name, hooks);
}

void start_download() {
  UpdateSession& s = g_session;
  // The text after the last "/", query included; "" for a URL ending in "/".
  s.archive_file_name = split_field(s.archive_url, count_occurrences(s.archive_url, "/") + 1, "/");
  // The transfer first: it needs nothing of the application, and it runs
  // while the application is stopped (which polls until it is gone).
  start_archive_transfer();
  stop_processes_started_from(s.executable_name);
  s.downloading = 1;
  run_progress_window();
}

void run_progress_window() {
  UpdateSession& s = g_session;
  window_open("Downloading " + s.product_name + ". Tab for progress fields. - Brinwick " +
              s.updater_version);
  const std::string size_text = megabytes_text(s.archive_size_bytes);
  window_add_progress_bar(kBar, {0, 15, 200, 20}, 100);
  window_add_button(kCancel, {20, 35, 200, 20}, "Cancel");
  window_add_label(2, {40, 65, 200, 20}, "Percent");
  window_add_field(kPercent, {40, 65, 200, 20}, "");
  window_add_label(4, {60, 85, 200, 20}, "Total transfered");
  window_add_field(kReceived, {60, 85, 200, 20}, "");
  window_add_label(6, {80, 105, 200, 20}, "Size");
  window_add_field(kSize, {80, 105, 200, 20}, size_text);
  window_add_label(8, {110, 135, 200, 20}, "Remaining");
  window_add_field(kRemaining, {110, 135, 200, 20}, size_text);
  window_add_label(10, {130, 155, 200, 20}, "Transfer Rate");
  window_add_field(kRate, {130, 155, 200, 20}, "No data yet.");
  window_bind_click(kCancel, on_cancel_clicked);
  window_focus(kCancel);
  window_add_timer(kTimer, kTickMs);

  // A transfer that goes on with an earlier run's file starts at its end,
  // not at a first second's worth.
  int64_t last_received = std::max<int64_t>(http_download_progress(s.transfer), 0);
  for (;;) {
    WindowEvent event = window_wait_event();
    if (event.kind == kWindowEventClose) return;
    bool tick = event.kind == kWindowEventTimer && event.timer_id == kTimer;
    if (!(tick || event.kind == kWindowEventWake) || s.downloading != 1) continue;

    TEST_FAULT_POINT("tick");
    int64_t progress = http_download_progress(s.transfer);
    // A wake means the transfer has ended; one that finds it still running
    // leaves the figures to the ticks, whose rate assumes a second between
    // them.
    if (!tick && progress >= 0) continue;
    if (progress == kTransferSucceeded) {
      window_set_progress(kBar, 100);
      window_set_text(kPercent, "100%");
      install_update();
    }
    if (progress < 0) {
      // The figures keep their last values; the window waits for the user.
      window_set_text(kRate, "Download failed");
      continue;
    }
    ProgressFigures figures = progress_figures(progress, s.archive_size_bytes, &last_received);
    if (figures.known_size) {
      window_set_progress(kBar, figures.bar);
      window_set_text(kPercent, figures.percent);
    } else {
      window_pulse_progress(kBar);
    }
    window_set_text(kReceived, figures.received);
    window_set_text(kRemaining, figures.remaining);
    window_set_text(kRate, figures.rate);
  }
}

void on_cancel_clicked() {
  UpdateSession& s = g_session;
  // Abort first, so that the worker refuses further data; the file exists
  // since the start, so deleting it now leaves nothing behind. Only a name
  // the transfer was started on is deleted, as decided then: a second look
  // now could meet the file half gone, since the worker deletes it too once
  // it sees the abort.
  bool transfer_started = s.transfer != nullptr;
  http_download_abort(s.transfer);
  http_download_finish(s.transfer);
  if (transfer_started) delete_file(s.archive_file_name, true);
  remove_extraction_tool();
  end_program();
}
