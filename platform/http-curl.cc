#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "platform/archive_file.h"
#include "platform/fault_hook.h"
#include "platform/http.h"
#include "platform/test_faults.h"
#include "text/text.h"

struct HttpTransfer {
  std::atomic<int32_t> status{static_cast<int32_t>(kTransferRunning)};
  std::atomic<int64_t> bytes{0};      // written only by the worker
  ArchiveFile file = kNoArchiveFile;  // the worker's from its start on
  bool file_known = false;            // set before the worker starts
  FileIdentity file_identity;
  CURL* curl = nullptr;
  std::string url;
  std::string file_name;
  HttpPieceObserver observer = nullptr;
  void* observer_context = nullptr;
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

size_t write_to_file(char* data, size_t size, size_t count, void* user) {
  HttpTransfer* transfer = static_cast<HttpTransfer*>(user);
  size_t n = size * count;
  // Taking none of the piece makes libcurl end the transfer with an error.
  if (transfer->status.load() == kTransferAborted) return 0;
  if (response_code(transfer->curl) >= 400) return 0;  // an error page is no archive
  TEST_FAULT_POINT("worker");
  size_t written = archive_file_write(transfer->file, data, n);
  if (transfer->observer != nullptr) transfer->observer(transfer->observer_context, data, written);
  transfer->bytes.store(transfer->bytes.load() + static_cast<int64_t>(written));
  return written;  // short when the disk is full: the transfer then fails
}

void run_transfer(std::shared_ptr<HttpTransfer> transfer) {
  fault_hook_enter_thread();
  CURLcode result = CURLE_FAILED_INIT;
  if (transfer->curl != nullptr) {
    curl_easy_setopt(transfer->curl, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(transfer->curl, CURLOPT_WRITEDATA, transfer.get());
    // Larger pieces than libcurl's 16 KiB default: a sixth of the reads and
    // file writes for a large archive, the size the curl tool uses too.
    curl_easy_setopt(transfer->curl, CURLOPT_BUFFERSIZE, 100L * 1024);
    result = curl_easy_perform(transfer->curl);
  }
  bool complete = result == CURLE_OK && response_code(transfer->curl) < 400;
  archive_file_close(transfer->file);
  transfer->file = kNoArchiveFile;
  if (!complete) archive_file_delete(transfer->file_name);
  if (transfer->curl != nullptr) curl_easy_cleanup(transfer->curl);
  transfer->curl = nullptr;
  // Success is published only now that the file is closed; an abort that
  // came first stays.
  int32_t running = kTransferRunning;
  transfer->status.compare_exchange_strong(
      running, static_cast<int32_t>(complete ? kTransferSucceeded : kTransferFailed));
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
  return http_download_start(url, file_name, nullptr, nullptr);
}

HttpTransferHandle http_download_start(const std::string& url, const std::string& file_name,
                                       HttpPieceObserver observer, void* context) {
  auto transfer = std::make_shared<HttpTransfer>();
  transfer->url = url;
  transfer->file_name = file_name;
  transfer->observer = observer;
  transfer->observer_context = context;
  // The file exists before the worker does, so whoever deletes it after an
  // abort cannot be overtaken by the worker creating it.
  transfer->file = archive_file_create(file_name);
  if (transfer->file == kNoArchiveFile) {
    transfer->status.store(kTransferFailed);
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
