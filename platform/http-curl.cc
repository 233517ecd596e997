#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "platform/http_setup.h"
#include "platform/proxy.h"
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

// What the worker has seen of the response in hand; every status line
// starts it afresh, so that it describes the last response of a chain.
struct HttpResponseHead {
  std::string etag;
  std::string last_modified;
  std::string content_range;
  bool location = false;
};

// Why the worker refused a piece of body data.
enum HttpRefusal {
  kNotRefused,
  kRefusedForGood,      // an error page, a full disk, a file that cannot start over
  kRefusedToRetry,      // a server error while going on: worth another attempt
  kRefusedToStartOver,  // the server will not go on from where the file ends
};

struct HttpTransfer {
  std::atomic<int32_t> status{static_cast<int32_t>(kTransferRunning)};
  // Written only by the worker. Grows, except that it goes back to 0 when
  // the server sends the whole archive again.
  std::atomic<int64_t> bytes{0};
  ArchiveFile file = kNoArchiveFile;  // the worker's from its start on
  bool file_known = false;            // set before the worker starts
  FileIdentity file_identity;
  CURL* curl = nullptr;
  std::string url;
  std::string file_name;
  HttpDownloadHooks hooks;
  HttpReadBack* read_back = nullptr;  // the worker's, while its reader runs
  std::thread* reader = nullptr;      // the worker's, likewise
  // The rest is the worker's (set before it starts, for a continued file).
  std::string validator;   // sent as If-Range when going on
  int64_t asked_from = 0;  // the attempt's Range start; 0 for the whole
  bool settled = false;    // the attempt's final response has been judged
  bool body_seen = false;  // some of the body has arrived in this run
  HttpRefusal refusal = kNotRefused;
  HttpResponseHead head;
};

namespace {

const char kUserAgent[] = "Mozilla/5.0 Gecko/41.0 Firefox/41.0";

std::atomic<long> g_connect_limit{30};
std::atomic<long> g_stall_limit{60};
std::atomic<long> g_total_limit{30};
std::atomic<long> g_first_retry_ms{1000};

using Clock = std::chrono::steady_clock;
const Clock::time_point kNoDeadline = Clock::time_point::max();

// A transfer that has received some of the archive goes on after a cut
// connection this many times, waiting first 1 s, then 2, 4, 8 and 16.
const int kRetries = 5;
// The most that asking the system for a proxy may add to one hop.
const int kProxyLimitMs = 10000;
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

CURL* make_request() {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // Redirects are followed here, hop by hop, so that each new URL gets the
  // proxy the system chooses for it.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Header names must arrive as the server spells them, and one request is
  // one connection's worth of work: no HTTP/2.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Several threads use libcurl; its signal-based resolver time-outs are not
  // safe then.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is no header of the server's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return curl;
}

void apply_setup(CURL* curl, const std::string& url, const HttpRequestSetup& setup) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, setup.protocols.c_str());
  switch (setup.proxy.kind) {
    case kProxyFromEnvironment:
      curl_easy_setopt(curl, CURLOPT_PROXY, nullptr);  // libcurl reads the variables
      break;
    case kProxyDirect:
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      break;
    case kProxyServer:
      curl_easy_setopt(curl, CURLOPT_PROXY, setup.proxy.server.c_str());
      break;
  }
  curl_easy_setopt(curl, CURLOPT_PROXYAUTH, setup.proxy_auth);
  curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, setup.proxy_login.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, setup.tls_options);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_OPTIONS, setup.tls_options);
}

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Whether the response in hand sends the request on, and where.
bool redirect_target(CURL* curl, std::string* target) {
  long code = response_code(curl);
  char* location = nullptr;
  if (code < 300 || code > 399) return false;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK) return false;
  if (location == nullptr) return false;
  *target = location;
  return true;
}

long milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<long>(std::max<int64_t>(left.count(), 0));
}

// Performs the request from `url` through every redirect, each hop with the
// setup of its own URL, the whole chain ending by `deadline` (kNoDeadline:
// never). There is no limit on the number of hops: the deadline, the
// fetches' header limit or the user's Cancel ends a loop.
CURLcode perform_chain(CURL* curl, const std::string& url, Clock::time_point deadline) {
  const bool https_only = starts_with_https(url);
  std::string at = url;
  for (;;) {
    long proxy_limit = kProxyLimitMs;
    if (deadline != kNoDeadline) {
      proxy_limit = std::min(proxy_limit, milliseconds_until(deadline));
      if (proxy_limit == 0) return CURLE_OPERATION_TIMEDOUT;
    }
    apply_setup(curl, at, http_request_setup(at, https_only, static_cast<int>(proxy_limit)));
    if (deadline != kNoDeadline) {
      long left = milliseconds_until(deadline);
      if (left == 0) return CURLE_OPERATION_TIMEDOUT;
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left);
    }
    CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK || !redirect_target(curl, &at)) return result;
  }
}

// The fetches run before any window exists, so a dead server must not leave
// the user with nothing on screen for ever.
// The deadline bounds what the stall rule alone does not: a server that
// trickles a byte a second, or a chain of redirects.
Clock::time_point limit_fetch(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, g_connect_limit.load());
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, g_stall_limit.load());
  return Clock::now() + std::chrono::seconds(g_total_limit.load());
}

// What a fetch collects: the text, and how long it may grow.
struct Collected {
  std::string text;
  size_t limit;
  CURL* curl;
  const bool* location;  // the response in hand names a Location; or null
};

bool is_status_line(std::string_view line) { return line.substr(0, 5) == "HTTP/"; }

bool is_header(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         text_equals_ignoring_case(line.substr(0, name.size()), name);
}

// Whether the body in hand is a redirect's page. libcurl says where a
// redirect leads only once its response is over, so the status and the
// Location header tell.
bool redirecting(CURL* curl, bool location) {
  long code = response_code(curl);
  return location && code >= 300 && code <= 399;
}

// Appends to a Collected, up to its limit; taking none of a piece fails the
// request. Running out of memory fails it too, rather than unwinding
// through libcurl.
size_t append_to_string(char* data, size_t size, size_t count, void* user) {
  Collected* collected = static_cast<Collected*>(user);
  size_t n = size * count;
  if (collected->location != nullptr && redirecting(collected->curl, *collected->location)) {
    return n;
  }
  if (n > collected->limit - collected->text.size()) return 0;
  try {
    collected->text.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

// What a fetch keeps of the headers of its redirect chain.
struct FetchHeaders {
  size_t total = 0;
  bool location = false;  // of the response in hand
};

// Counts the header bytes of a fetch's whole redirect chain, which would
// otherwise be followed for ever.
size_t count_header_bytes(char* data, size_t size, size_t count, void* user) {
  FetchHeaders* headers = static_cast<FetchHeaders*>(user);
  size_t n = size * count;
  if (n > kFetchLimit - headers->total) return 0;
  headers->total += n;
  std::string_view line(data, n);
  if (is_status_line(line)) headers->location = false;
  if (is_header(line, "Location")) headers->location = true;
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

// On the worker: starts the reading thread over the file from its first
// byte. False when it cannot, and then nothing could observe the file.
bool start_reading(HttpTransfer* transfer, HttpReadBack* read_back, std::thread* reader) {
  read_back->transfer = transfer;
  read_back->wake_at.store(kNoWake);
  read_back->received_all = false;
  read_back->stop = false;
  read_back->observed_all = false;
  read_back->reader = archive_file_open_reader(transfer->file);
  if (read_back->reader == kNoArchiveFile) return false;
  try {
    *reader = std::thread(read_back_file, read_back);
  } catch (const std::system_error&) {
    archive_file_close(read_back->reader);
    return false;
  }
  transfer->read_back = read_back;
  transfer->reader = reader;
  return true;
}

// On the worker: tells the reader that the byte count is final (or that the
// receipt failed) and waits for it; whether it observed every byte.
bool end_reading(HttpTransfer* transfer, bool received_all) {
  HttpReadBack* read_back = transfer->read_back;
  {
    std::lock_guard<std::mutex> hold(read_back->lock);
    read_back->received_all = received_all;
    read_back->stop = !received_all;
  }
  read_back->woken.notify_one();
  transfer->reader->join();
  transfer->read_back = nullptr;
  return read_back->observed_all;
}

// On the worker: empties the file for the whole archive again; what the
// observer gathered is void. False when the file cannot start over.
bool start_over(HttpTransfer* transfer) {
  HttpReadBack* read_back = transfer->read_back;
  std::thread* reader = transfer->reader;
  if (read_back != nullptr) end_reading(transfer, false);
  if (!archive_file_truncate(transfer->file, 0)) return false;
  transfer->bytes.store(0);
  if (transfer->hooks.observer == nullptr) return true;
  if (transfer->hooks.restart != nullptr) transfer->hooks.restart(transfer->hooks.context);
  return start_reading(transfer, read_back, reader);
}

// "bytes 100-199/200" -> 100; -1 when it is not that form.
int64_t content_range_start(const std::string& value) {
  std::string_view rest(value);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 6 || !text_equals_ignoring_case(rest.substr(0, 6), "bytes ")) return -1;
  rest.remove_prefix(6);
  int64_t start = 0;
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 18) {
    start = start * 10 + (rest[digits] - '0');
    ++digits;
  }
  return digits > 0 && digits < rest.size() && rest[digits] == '-' ? start : -1;
}

// What lets a later request ask for the rest of this very archive: a strong
// ETag (a weak one may not be used for ranges), else the modification date.
std::string validator_of(const HttpResponseHead& head) {
  if (!head.etag.empty() && head.etag.rfind("W/", 0) != 0) return head.etag;
  return head.last_modified;
}

// On the worker, once per attempt at the final response's first body data
// (or at its end when it has none): whether its body is the archive's next
// bytes. A whole archive where the rest was asked for starts the file over.
bool settle_response(HttpTransfer* transfer) {
  transfer->settled = true;
  long code = response_code(transfer->curl);
  if (code >= 400) {
    // An error page is no archive. Going on, a server error may pass, and a
    // range the server cannot give means starting over.
    transfer->refusal = transfer->asked_from == 0 ? kRefusedForGood
                        : code == 416             ? kRefusedToStartOver
                        : code >= 500             ? kRefusedToRetry
                                                  : kRefusedForGood;
    return false;
  }
  if (transfer->asked_from > 0 && code == 206) {
    if (content_range_start(transfer->head.content_range) == transfer->asked_from) return true;
    transfer->refusal = kRefusedToStartOver;
    return false;
  }
  if (code == 206 || (transfer->asked_from > 0 && !start_over(transfer))) {
    transfer->refusal = kRefusedForGood;
    return false;
  }
  // The archive from its first byte: note what a later run needs to go on
  // with it. Without a validator the note says so, and a later run starts
  // over. A file system that keeps no notes only costs that.
  transfer->validator = validator_of(transfer->head);
  archive_file_set_note(transfer->file, transfer->file_name,
                        transfer->url + "\n" + transfer->validator);
  return true;
}

size_t write_to_file(char* data, size_t size, size_t count, void* user) {
  HttpTransfer* transfer = static_cast<HttpTransfer*>(user);
  size_t n = size * count;
  // Taking none of the piece makes libcurl end the transfer with an error.
  if (aborted(*transfer)) return 0;
  if (redirecting(transfer->curl, transfer->head.location)) return n;  // a redirect's page
  if (!transfer->settled && !settle_response(transfer)) return 0;
  if (transfer->refusal != kNotRefused) return 0;
  TEST_FAULT_POINT("worker");
  transfer->body_seen = true;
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
  // Short when the disk is full: the transfer then fails.
  if (written < n) transfer->refusal = kRefusedForGood;
  return written;
}

// Keeps the headers that say what the body is; a status line begins a new
// response.
size_t read_transfer_header(char* data, size_t size, size_t count, void* user) {
  HttpTransfer* transfer = static_cast<HttpTransfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (is_status_line(line)) {
    transfer->head = HttpResponseHead();
    transfer->settled = false;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (text_equals_ignoring_case(name, "ETag")) transfer->head.etag = value;
  if (text_equals_ignoring_case(name, "Last-Modified")) transfer->head.last_modified = value;
  if (text_equals_ignoring_case(name, "Content-Range")) transfer->head.content_range = value;
  if (text_equals_ignoring_case(name, "Location")) transfer->head.location = true;
  return n;
}

// Waits out the back-off before another attempt; false when the transfer
// was aborted meanwhile.
bool wait_to_retry(const HttpTransfer& transfer, long ms) {
  Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    if (aborted(transfer)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50L, ms)));
  }
  return !aborted(transfer);
}

// One GET of the archive, or of its rest when the file holds some of it
// and the server can be asked for exactly what follows. Whether it
// delivered the whole (rest of the) archive.
bool attempt_transfer(HttpTransfer* transfer) {
  CURL* curl = transfer->curl;
  int64_t have = transfer->bytes.load();
  // Without a validator, asking for the rest could join two different
  // archives: the whole is asked for again.
  if (have > 0 && transfer->validator.empty() && !start_over(transfer)) return false;
  transfer->asked_from = transfer->validator.empty() ? 0 : transfer->bytes.load();
  transfer->settled = false;
  transfer->refusal = kNotRefused;
  std::string range = std::to_string(transfer->asked_from) + "-";
  std::string if_range = "If-Range: " + transfer->validator;
  curl_slist* headers = nullptr;
  if (transfer->asked_from > 0) {
    headers = curl_slist_append(nullptr, if_range.c_str());
    if (headers == nullptr) return false;
  }
  curl_easy_setopt(curl, CURLOPT_RANGE, transfer->asked_from > 0 ? range.c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode result = perform_chain(curl, transfer->url, kNoDeadline);
  // A response without a body has not been judged yet.
  if (result == CURLE_OK && !transfer->settled) settle_response(transfer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return result == CURLE_OK && transfer->refusal == kNotRefused;
}

// Whether a failed attempt is worth another: the connection was cut or the
// server faltered after some of the archive had arrived in this run.
bool worth_retrying(HttpTransfer* transfer) {
  if (aborted(*transfer) || !transfer->body_seen) return false;
  switch (transfer->refusal) {
    case kNotRefused:  // the connection failed
    case kRefusedToRetry:
      return true;
    case kRefusedToStartOver:
      return start_over(transfer);
    case kRefusedForGood:
      return false;
  }
  return false;
}

void run_transfer(std::shared_ptr<HttpTransfer> transfer) {
  fault_hook_enter_thread();
  bool complete = false;
  HttpReadBack read_back;
  std::thread reader;
  bool can_start = transfer->curl != nullptr;
  // Without a reader nothing could observe the file: it fails.
  if (can_start && transfer->hooks.observer != nullptr) {
    can_start = start_reading(transfer.get(), &read_back, &reader);
  }
  if (can_start) {
    CURL* curl = transfer->curl;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_transfer_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer.get());
    // Larger pieces than libcurl's 16 KiB default: a sixth of the reads and
    // file writes for a large archive, the size the curl tool uses too.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 100L * 1024);
    long wait_ms = g_first_retry_ms.load();
    for (int retry = 0;; ++retry) {
      complete = attempt_transfer(transfer.get());
      if (complete || retry == kRetries || !worth_retrying(transfer.get())) break;
      if (!wait_to_retry(*transfer, wait_ms)) break;
      wait_ms *= 2;
    }
  }
  if (transfer->read_back != nullptr) complete = end_reading(transfer.get(), complete) && complete;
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

void http_set_fetch_limits_for_testing(long connect_seconds, long stall_seconds,
                                       long total_seconds) {
  g_connect_limit.store(connect_seconds);
  g_stall_limit.store(stall_seconds);
  g_total_limit.store(total_seconds);
}

void http_set_first_retry_wait_for_testing(long milliseconds) {
  g_first_retry_ms.store(milliseconds);
}

HttpRequestSetup http_request_setup(const std::string& url, bool https_only, int proxy_limit_ms) {
  HttpRequestSetup setup;
  setup.proxy = proxy_for_url(url, proxy_limit_ms);
  // A request that starts encrypted stays so: whoever sits on a plain hop
  // must not supply the version or the code.
  setup.protocols = https_only ? "https" : "http,https";
  // libcurl picks what the proxy offers; with no login in the proxy's URL,
  // Negotiate and NTLM use the account of the user who runs the program.
  setup.proxy_auth = static_cast<long>(CURLAUTH_ANY);
  setup.proxy_login = ":";
  // Only Schannel checks revocation, and it fails closed when the list or
  // the responder cannot be reached (behind a proxy that blocks them): a
  // certificate known to be revoked is still refused. The other backends
  // ignore the option.
  setup.tls_options = static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT);
  return setup;
}

std::optional<std::string> http_fetch_memory(const std::string& url) {
  return http_fetch_memory(url, kFetchLimit);
}

std::optional<std::string> http_fetch_memory(const std::string& url, size_t limit) {
  CURL* curl = make_request();
  if (curl == nullptr) return std::nullopt;
  Clock::time_point deadline = limit_fetch(curl);
  FetchHeaders header_bytes;
  Collected collected{std::string(), std::min(limit, kFetchLimit), curl, &header_bytes.location};
  std::string& body = collected.text;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, count_header_bytes);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header_bytes);
  CURLcode result = perform_chain(curl, url, deadline);
  long code = response_code(curl);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK || code >= 400 || body.empty()) return std::nullopt;
  return body;
}

std::string http_fetch_headers(const std::string& url) {
  CURL* curl = make_request();
  if (curl == nullptr) return std::string();
  Clock::time_point deadline = limit_fetch(curl);
  Collected headers{std::string(), kFetchLimit, curl, nullptr};
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  CURLcode result = perform_chain(curl, url, deadline);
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
  // abort cannot be overtaken by the worker creating it. A file that an
  // earlier run left for this very URL is gone on with, when the server
  // still validates it.
  std::string note;
  int64_t size = 0;
  transfer->file = archive_file_open_to_continue(file_name, &note, &size);
  if (transfer->file != kNoArchiveFile) {
    size_t end = note.find('\n');
    if (end != std::string::npos && note.compare(0, end, url) == 0 && end + 1 < note.size() &&
        size > 0) {
      transfer->validator = note.substr(end + 1);
      transfer->bytes.store(size);
    } else {
      archive_file_close(transfer->file);
      transfer->file = kNoArchiveFile;
    }
  }
  if (transfer->file == kNoArchiveFile) transfer->file = archive_file_create(file_name);
  if (transfer->file == kNoArchiveFile) {
    transfer->status.store(kTransferFailed);
    if (hooks.on_end != nullptr) hooks.on_end(hooks.context);
    return transfer;
  }
  transfer->file_known = archive_file_identity(transfer->file, &transfer->file_identity);
  transfer->curl = make_request();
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
