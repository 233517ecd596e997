// HTTP and HTTPS on libcurl: two synchronous fetches for the update check,
// and the archive transfer, which runs on a worker thread of its own.
//
// Every request: one easy handle, HTTP/1.1, redirects followed without a
// limit of our own (but a request that starts on https follows only https),
// the program's user agent and libcurl's default TLS checks, with
// revocation checked where the TLS library checks it but an unreachable
// revocation server no error. Each hop goes through the proxy that the
// system's settings choose for its URL (platform/proxy.h); an explicit
// proxy environment variable is left to libcurl. A proxy that asks for a
// login gets the one in its URL, else the user's own account (Negotiate,
// NTLM) where the system provides one.
#ifndef UPDATER_PLATFORM_HTTP_H_
#define UPDATER_PLATFORM_HTTP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"

// Starts the socket layer. Main thread, once, before any request.
void http_start();

// Releases the socket layer, unless a transfer worker may still be using it
// (then the end of the process releases it). Main thread, once, last.
void http_release();

// GET `url` on the calling thread. The body's exact bytes, or nothing when
// the request failed, the final response has a status of 400 or more, the
// body is empty, or the body or the headers of the redirect chain exceed
// 64 KiB. Ends within 30 s of its start, whatever the servers do (asking
// the system for a proxy included): then it failed.
std::optional<std::string> http_fetch_memory(const std::string& url);

// The same with a smaller limit than 64 KiB on the body: at most `limit`
// bytes are read, and a longer body fails the fetch.
std::optional<std::string> http_fetch_memory(const std::string& url, size_t limit);

// HEAD `url` on the calling thread: the header lines of every response in
// the redirect chain, in order, as received (cut at a NUL, made valid UTF-8).
// "" on failure, and when they exceed 64 KiB. Same time limits as
// `http_fetch_memory`.
std::string http_fetch_headers(const std::string& url);

// Shortens the time limits of the two fetches (the connection, a stall,
// the whole), so that tests need not wait half a minute. Not for use by
// the program.
void http_set_fetch_limits_for_testing(long connect_seconds, long stall_seconds,
                                       long total_seconds);

// Shortens the archive transfer's first wait before going on after a cut
// (it doubles for each further attempt), for tests. Not for the program.
void http_set_first_retry_wait_for_testing(long milliseconds);

// The archive transfer. Progress values: the byte count while running
// (never negative; it only grows, except that it goes back to 0 when the
// server sends the whole archive again), else one of these.
enum : int64_t {
  kTransferRunning = -1,
  kTransferSucceeded = -2,  // the file is complete, closed and observed whole
  kTransferFailed = -3,     // the partial file, if any, is deleted
  kTransferAborted = -4,
};

struct HttpTransfer;
using HttpTransferHandle = std::shared_ptr<HttpTransfer>;

// What a transfer does besides writing its file. Every member may be left
// empty; `context` is the caller's, handed to both procedures, and must
// stay valid until the end notice has been called (or, when it never is,
// to the end of the process).
struct HttpDownloadHooks {
  // Called with every byte of the file, in order, in pieces of any size,
  // on a reading thread of the transfer's own that reads the file back
  // behind the worker: the receipt never waits for it, and memory stays
  // flat however far it lags (it holds one piece of 256 KiB). The file is
  // complete only once every byte has been observed: success is published
  // only after the last call, and what the observer did is visible to
  // whoever reads the success. When the file cannot be read back (the
  // system gives no second handle, a read fails, the file was cut short
  // underneath) the transfer fails. After an abort or a failure the calls
  // stop early. Without an observer nothing reads the file back.
  void (*observer)(void* context, const char* data, size_t size) = nullptr;
  // Called when the file starts over from its first byte (the server sent
  // the whole archive again): what the observer gathered is void, and its
  // next call brings the first byte. On the worker, never while the
  // observer runs.
  void (*restart)(void* context) = nullptr;
  // Called once the transfer's end has been published (success, failure,
  // or, after an abort, once the worker has seen it and deleted the file),
  // on the worker; when the file cannot be created, on the calling thread
  // before `http_download_start` returns. The last call of either
  // procedure: `context` may go once it has returned. It must return
  // promptly and may not call the http_download_* procedures.
  void (*on_end)(void* context) = nullptr;
  void* context = nullptr;
};

// Creates `file_name` anew (unlinking any file of that name first, never
// writing through a link) on the calling thread, then GETs `url` into it on
// a detached worker and returns at once. When the file cannot be created
// the transfer has failed already. A final response of 400 or more fails
// the transfer. No time limit: the caller aborts.
//
// Cuts are survived: once some of the archive has arrived, an attempt that
// fails (a reset, a cut, a server error while going on) is followed by up
// to 5 more, 1, 2, 4, 8 and 16 s apart, each asking for the rest (a range
// from the file's end, If-Range with the first response's strong ETag or
// else its Last-Modified); a server that sends the whole archive instead
// starts the file over, as does one that gave no validator. Only when the
// attempts are used up has the transfer failed. The file carries a note of
// the URL and the validator (archive_file_set_note), so that when a run
// ends with the file partial (a close request), the next transfer of the
// same URL into the same name goes on from its end, its byte count
// starting there; without a note, or for another URL, it starts anew.
//
// Returns null only when no worker could be started; then no hook is ever
// called. Main thread.
HttpTransferHandle http_download_start(const std::string& url, const std::string& file_name,
                                       const HttpDownloadHooks& hooks);
// The same without hooks.
HttpTransferHandle http_download_start(const std::string& url, const std::string& file_name);

// The identity of the archive file the transfer created, read from the file
// when it was created: whatever later takes its name is not it. False when
// no file was created. Main thread.
bool http_download_file_identity(const HttpTransferHandle& transfer, FileIdentity* identity);

// The progress value; never blocks. Main thread.
int64_t http_download_progress(const HttpTransferHandle& transfer);

// Marks the transfer aborted and returns at once, waiting neither for the
// worker nor for the reading thread; the worker stops at the next piece of
// data, then deletes the file. Aborted is never overwritten.
void http_download_abort(const HttpTransferHandle& transfer);

// Releases the caller's handle at once, without waiting for the worker or
// the reading thread, which keep what they need until they end; neither
// keeps the process from ending. The byte count after success,
// else 0. Main thread.
int64_t http_download_finish(HttpTransferHandle& transfer);

#endif  // UPDATER_PLATFORM_HTTP_H_
