#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/archive_file.h"
#include "platform/fault_hook.h"
#include "platform/http.h"
#include "platform/test_faults.h"
#include "text/text.h"

// The observer runs on a reading thread that reads the file back behind
// the worker, rather than on the worker: hashing on the receive path made a
// signed download take twice as long as an unsigned one. Reading back holds
// one piece however far the reader lags, where a queue of received pieces
// would grow or make the worker wait, and it costs the worker nothing but a
// comparison per piece.
const size_t kReadPiece = 256 * 1024;
// The reader sleeps until this much more has been written (or all of it):
// a wake-up a megabyte, not one for every piece.
const int64_t kReadStep = 1 << 20;
const int64_t kNoWake = INT64_MAX;

// Where the worker and its reader meet. It lives on the worker's stack, and
// the worker joins the reader before it goes; the reader reaches the
// transfer through it, which the worker keeps too.
struct HttpReadBack {
  HttpTransfer* transfer = nullptr;
  ArchiveFile reader = kNoArchiveFile;  // the reading thread's
  // The byte count at which the sleeping reader wants to be woken; kNoWake
  // while it reads. Written by the reader, read by the worker each piece.
  std::atomic<int64_t> wake_at{kNoWake};
  std::mutex lock;
  std::condition_variable woken;
  bool received_all = false;  // under `lock`: the byte count is final
  bool stop = false;          // under `lock`: the receipt failed
  bool observed_all = false;  // the reader's until the worker has joined it
};

struct HttpTransfer {
  std::atomic<int32_t> status{static_cast<int32_t>(kTransferRunning)};
  std::atomic<int64_t> bytes{0};      // written only by the worker
  ArchiveFile file = kNoArchiveFile;  // the worker's from its start on
  bool file_known = false;            // set before the worker starts
  FileIdentity file_identity;
  CURL* curl = nullptr;
  std::string url;
  std::string file_name;
  HttpDownloadHooks hooks;
  HttpReadBack* read_back = nullptr;  // the worker's, while its reader runs
};

namespace {

const char kUserAgent[] = "Mozilla/5.0 Gecko/41.0 Firefox/41.0";

std::atomic<long> g_connect_limit{30};
std::atomic<long> g_stall_limit{60};
// Workers still inside libcurl; the socket layer stays up while any is.
std::atomic<int> g_workers{0};

// At most this much of a body, and of the headers of a redirect chain, is
// read by the two fetches: a version text or a header block is small, and a
// server that sends more (a portal's page, an endless stream, a redirect
// loop) must not fill the memory before any window is on screen.
constexpr size_t kFetchLimit = 64 * 1024;

bool starts_with_https(const std::string& url) {
  return url.size() >= 8 &&
         text_equals_ignoring_case(std::string_view(url).substr(0, 8), "https://");
}

CURL* make_request(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // A request that starts encrypted stays so: whoever sits on a plain hop
  // must not supply the version or the code.
  if (starts_with_https(url)) curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Header names must arrive as the server spells them, and one request is
  // one connection's worth of work: no HTTP/2.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Several threads use libcurl; its signal-based resolver time-outs are not
  // safe then.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  return curl;
}

// The fetches run before any window exists, so a dead server must not leave
// the user with nothing on screen for ever.
void limit_fetch(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, g_connect_limit.load());
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, g_stall_limit.load());
}

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// What a fetch collects: the text, and how long it may grow.
struct Collected {
  std::string text;
  size_t limit;
};

// Appends to a Collected, up to its limit; taking none of a piece fails the
// request. Running out of memory fails it too, rather than unwinding
// through libcurl.
size_t append_to_string(char* data, size_t size, size_t count, void* user) {
  Collected* collected = static_cast<Collected*>(user);
  size_t n = size * count;
  if (n > collected->limit - collected->text.size()) return 0;
  try {
    collected->text.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

// Counts the header bytes of a fetch's whole redirect chain, which libcurl
// would otherwise follow for ever.
size_t count_header_bytes(char*, size_t size, size_t count, void* user) {
  size_t* total = static_cast<size_t*>(user);
  size_t n = size * count;
  if (n > kFetchLimit - *total) return 0;
  *total += n;
  return n;
}

bool aborted(const HttpTransfer& transfer) { return transfer.status.load() == kTransferAborted; }

// On the reader: waits until a step's worth is there to read from `at`, or
// the byte count is final. How far it may read (`*last`: to the end), or -1
// when it is to stop.
int64_t wait_to_read(HttpReadBack* read_back, int64_t at, bool* last) {
  const std::atomic<int64_t>& bytes = read_back->transfer->bytes;
  std::unique_lock<std::mutex> hold(read_back->lock);
  for (;;) {
    if (read_back->stop || aborted(*read_back->transfer)) return -1;
    *last = read_back->received_all;
    if (*last || bytes.load() >= at + kReadStep) break;
    read_back->wake_at.store(at + kReadStep);
    // The worker reads the mark after it publishes its count: either it
    // sees the mark and wakes us, or this second look sees its count.
    if (bytes.load() >= at + kReadStep) break;
    read_back->woken.wait(hold);
  }
  read_back->wake_at.store(kNoWake);
  return bytes.load();
}

// The reading thread: hands the observer every byte written, in order.
void read_back_file(HttpReadBack* read_back) {
  fault_hook_enter_thread();
  HttpTransfer& transfer = *read_back->transfer;
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kReadPiece]);
  int64_t at = 0;
  bool last = false;
  bool readable = piece != nullptr;
  while (readable && !last) {
    int64_t until = wait_to_read(read_back, at, &last);
    if (until < 0) break;
    while (at < until && !aborted(transfer)) {
      size_t size = static_cast<size_t>(std::min<int64_t>(until - at, kReadPiece));
      // Less than the worker wrote: the file was cut short underneath.
      if (archive_file_read_at(read_back->reader, at, piece.get(), size) != size) {
        readable = false;
        break;
      }
      transfer.hooks.observer(transfer.hooks.context, piece.get(), size);
      at += static_cast<int64_t>(size);
    }
    if (at < until) break;
  }
  read_back->observed_all = readable && last && at == transfer.bytes.load();
  archive_file_close(read_back->reader);
  read_back->reader = kNoArchiveFile;
  fault_hook_leave_thread();
}

// On the worker: tells the reader that the byte count is final (or that the
// receipt failed) and waits for it; whether it observed every byte.
bool end_reading(HttpReadBack* read_back, std::thread* reader, bool received_all) {
  {
    std::lock_guard<std::mutex> hold(read_back->lock);
    read_back->received_all = received_all;
    read_back->stop = !received_all;
  }
  read_back->woken.notify_one();
  reader->join();
  return read_back->observed_all;
}

size_t write_to_file(char* data, size_t size, size_t count, void* user) {
  HttpTransfer* transfer = static_cast<HttpTransfer*>(user);
  size_t n = size * count;
  // Taking none of the piece makes libcurl end the transfer with an error.
  if (aborted(*transfer)) return 0;
  if (response_code(transfer->curl) >= 400) return 0;  // an error page is no archive
  TEST_FAULT_POINT("worker");
  size_t written = archive_file_write(transfer->file, data, n);
  int64_t total = transfer->bytes.load(std::memory_order_relaxed) + static_cast<int64_t>(written);
  transfer->bytes.store(total);
  HttpReadBack* read_back = transfer->read_back;
  if (read_back != nullptr && total >= read_back->wake_at.load()) {
    // Taking the lock once means the reader is inside its wait, not
    // between its look at the count and the wait.
    { std::lock_guard<std::mutex> hold(read_back->lock); }
    read_back->woken.notify_one();
  }
  return written;  // short when the disk is full: the transfer then fails
}

void run_transfer(std::shared_ptr<HttpTransfer> transfer) {
  fault_hook_enter_thread();
  CURLcode result = CURLE_FAILED_INIT;
  HttpReadBack read_back;
  std::thread reader;
  bool can_start = transfer->curl != nullptr;
  if (can_start && transfer->hooks.observer != nullptr) {
    read_back.transfer = transfer.get();
    read_back.reader = archive_file_open_reader(transfer->file);
    can_start = read_back.reader != kNoArchiveFile;
    if (can_start) {
      try {
        reader = std::thread(read_back_file, &read_back);
      } catch (const std::system_error&) {
        archive_file_close(read_back.reader);
        can_start = false;
      }
    }
    // Without a reader nothing could observe the file: it fails.
    if (can_start) transfer->read_back = &read_back;
  }
  if (can_start) {
    curl_easy_setopt(transfer->curl, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(transfer->curl, CURLOPT_WRITEDATA, transfer.get());
    // Larger pieces than libcurl's 16 KiB default: a sixth of the reads and
    // file writes for a large archive, the size the curl tool uses too.
    curl_easy_setopt(transfer->curl, CURLOPT_BUFFERSIZE, 100L * 1024);
    result = curl_easy_perform(transfer->curl);
  }
  bool complete = result == CURLE_OK && response_code(transfer->curl) < 400;
  if (reader.joinable()) complete = end_reading(&read_back, &reader, complete) && complete;
  transfer->read_back = nullptr;
  archive_file_close(transfer->file);
  transfer->file = kNoArchiveFile;
  if (!complete) archive_file_delete(transfer->file_name);
  if (transfer->curl != nullptr) curl_easy_cleanup(transfer->curl);
  transfer->curl = nullptr;
  // Success is published only now that the file is closed and observed
  // whole (the reader has been joined); an abort that came first stays.
  int32_t running = kTransferRunning;
  transfer->status.compare_exchange_strong(
      running, static_cast<int32_t>(complete ? kTransferSucceeded : kTransferFailed));
  if (transfer->hooks.on_end != nullptr) transfer->hooks.on_end(transfer->hooks.context);
  fault_hook_leave_thread();
  g_workers.fetch_sub(1);
}

}  // namespace

void http_start() { curl_global_init(CURL_GLOBAL_DEFAULT); }

void http_release() {
  // A worker left running after a close request may be inside libcurl until
  // the process ends; cleaning up under it could crash that end.
  if (g_workers.load() == 0) curl_global_cleanup();
}

void http_set_fetch_limits_for_testing(long connect_seconds, long stall_seconds) {
  g_connect_limit.store(connect_seconds);
  g_stall_limit.store(stall_seconds);
}

std::optional<std::string> http_fetch_memory(const std::string& url) {
  return http_fetch_memory(url, kFetchLimit);
}

std::optional<std::string> http_fetch_memory(const std::string& url, size_t limit) {
  CURL* curl = make_request(url);
  if (curl == nullptr) return std::nullopt;
  limit_fetch(curl);
  Collected collected{std::string(), std::min(limit, kFetchLimit)};
  std::string& body = collected.text;
  size_t header_bytes = 0;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, count_header_bytes);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header_bytes);
  CURLcode result = curl_easy_perform(curl);
  long code = response_code(curl);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK || code >= 400 || body.empty()) return std::nullopt;
  return body;
}

std::string http_fetch_headers(const std::string& url) {
  CURL* curl = make_request(url);
  if (curl == nullptr) return std::string();
  limit_fetch(curl);
  Collected headers{std::string(), kFetchLimit};
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return result == CURLE_OK ? text_from_bytes(headers.text) : std::string();
}

HttpTransferHandle http_download_start(const std::string& url, const std::string& file_name) {
  return http_download_start(url, file_name, HttpDownloadHooks());
}

HttpTransferHandle http_download_start(const std::string& url, const std::string& file_name,
                                       const HttpDownloadHooks& hooks) {
  auto transfer = std::make_shared<HttpTransfer>();
  transfer->url = url;
  transfer->file_name = file_name;
  transfer->hooks = hooks;
  // The file exists before the worker does, so whoever deletes it after an
  // abort cannot be overtaken by the worker creating it.
  transfer->file = archive_file_create(file_name);
  if (transfer->file == kNoArchiveFile) {
    transfer->status.store(kTransferFailed);
    if (hooks.on_end != nullptr) hooks.on_end(hooks.context);
    return transfer;
  }
  transfer->file_known = archive_file_identity(transfer->file, &transfer->file_identity);
  transfer->curl = make_request(url);
  g_workers.fetch_add(1);
  // The worker holds its own reference, so the caller may finish at once.
  std::thread worker;
  try {
    worker = std::thread(run_transfer, transfer);
  } catch (const std::system_error&) {
    g_workers.fetch_sub(1);
    if (transfer->curl != nullptr) curl_easy_cleanup(transfer->curl);
    archive_file_close(transfer->file);
    archive_file_delete(file_name);
    return nullptr;
  }
  worker.detach();
  return transfer;
}

bool http_download_file_identity(const HttpTransferHandle& transfer, FileIdentity* identity) {
  if (transfer == nullptr || !transfer->file_known) return false;
  *identity = transfer->file_identity;
  return true;
}

int64_t http_download_progress(const HttpTransferHandle& transfer) {
  if (transfer == nullptr) return kTransferFailed;
  int32_t status = transfer->status.load();
  return status == kTransferRunning ? transfer->bytes.load() : status;
}

void http_download_abort(const HttpTransferHandle& transfer) {
  if (transfer != nullptr) transfer->status.store(kTransferAborted);
}

int64_t http_download_finish(HttpTransferHandle& transfer) {
  int64_t result = 0;
  if (transfer != nullptr && transfer->status.load() == kTransferSucceeded) {
    result = transfer->bytes.load();
  }
  transfer.reset();
  return result;
}
