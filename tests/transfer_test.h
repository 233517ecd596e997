// The archive transfer's fixture: a server on 127.0.0.1 with a megabyte of
// random bytes to send, whole, slowly or not at all, and bodies of any size
// up to 4 MiB, sent at once or in uneven pieces; and what the transfer's
// hooks saw.
#ifndef UPDATER_TESTS_TRANSFER_TEST_H_
#define UPDATER_TESTS_TRANSFER_TEST_H_

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "platform/http.h"
#include "tests/http_server.h"
#include "tests/temp_dir.h"
#include "update/signature.h"

const size_t kSlowPiece = 1024;
const size_t kLargeBody = 4 << 20;
// The sizes of the pieces "/uneven/N" sends, in turn, a millisecond apart.
const size_t kUnevenPieces[] = {1, 1000, 65537, 7, 300000, 4096, 131071};
const size_t kUnevenCount = sizeof kUnevenPieces / sizeof kUnevenPieces[0];

// Whether the transfer's end notice has come, and how often.
struct EndNotice {
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
};

// The end notice's procedure, with an EndNotice as its context.
inline void notice_end(void* context) {
  EndNotice* notice = static_cast<EndNotice*>(context);
  // Under the lock: the test frees the notice as soon as it sees the count.
  std::lock_guard<std::mutex> hold(notice->lock);
  ++notice->count;
  notice->changed.notify_all();
}

// Waits until the end notice has come; false when it has not within 20 s.
inline bool wait_for_notice(EndNotice* notice) {
  std::unique_lock<std::mutex> hold(notice->lock);
  return notice->changed.wait_for(hold, std::chrono::seconds(20),
                                  [notice] { return notice->count > 0; });
}

// The BLAKE2b-512 digest of `bytes`, as minisign signs it.
inline std::string digest_of(const std::string& bytes) {
  FileHash hash;
  file_hash_start(&hash);
  file_hash_add(&hash, bytes.data(), bytes.size());
  uint8_t digest[64];
  file_hash_end(&hash, digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

inline std::string end_of(FileHash* hash) {
  uint8_t digest[64];
  file_hash_end(hash, digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// What the observer saw. Written on the transfer's reading thread and read
// by the test once the success is published, with no lock of its own in
// between: under ThreadSanitizer a success published too early is a race.
// Each transfer's own, and never freed before its end notice, after which
// the transfer touches it no more.
struct Observed {
  FileHash hash;
  int64_t bytes = 0;
  EndNotice end;
};

inline void observe(void* context, const char* data, size_t size) {
  Observed* seen = static_cast<Observed*>(context);
  file_hash_add(&seen->hash, data, size);
  seen->bytes += static_cast<int64_t>(size);
}

inline void notice_observed_end(void* context) {
  notice_end(&static_cast<Observed*>(context)->end);
}

inline HttpDownloadHooks hooks_for(Observed* seen) {
  file_hash_start(&seen->hash);
  HttpDownloadHooks hooks;
  hooks.observer = observe;
  hooks.on_end = notice_observed_end;
  hooks.context = seen;
  return hooks;
}

inline int notices(EndNotice* notice) {
  std::lock_guard<std::mutex> hold(notice->lock);
  return notice->count;
}

// An observer that holds its first piece until the test lets it go, so
// that the test acts while the reading thread is busy. It hashes what it
// gets; the test reads that after the end notice.
struct HeldObserver {
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  int calls = 0;
  FileHash hash;
  EndNotice end;
};

inline void observe_held(void* context, const char* data, size_t size) {
  HeldObserver* held = static_cast<HeldObserver*>(context);
  std::unique_lock<std::mutex> hold(held->lock);
  ++held->calls;
  held->holding = true;
  held->changed.notify_all();
  // Bounded, so that a failed test leaves no thread waiting for ever.
  held->changed.wait_for(hold, std::chrono::seconds(60), [held] { return held->released; });
  file_hash_add(&held->hash, data, size);
}

inline void notice_held_end(void* context) {
  notice_end(&static_cast<HeldObserver*>(context)->end);
}

inline HttpDownloadHooks hooks_for(HeldObserver* held) {
  file_hash_start(&held->hash);
  HttpDownloadHooks hooks;
  hooks.observer = observe_held;
  hooks.on_end = notice_held_end;
  hooks.context = held;
  return hooks;
}

inline bool wait_until_holding(HeldObserver* held) {
  std::unique_lock<std::mutex> hold(held->lock);
  return held->changed.wait_for(hold, std::chrono::seconds(20), [held] { return held->holding; });
}

inline void release(HeldObserver* held) {
  {
    std::lock_guard<std::mutex> hold(held->lock);
    held->released = true;
  }
  held->changed.notify_all();
}

inline int calls(HeldObserver* held) {
  std::lock_guard<std::mutex> hold(held->lock);
  return held->calls;
}

class TransferTest : public TempDirTest {
 public:
  TransferTest()
      : server_([this](TestHttpServer& server, const HttpRequest& request, int fd) {
          if (request.path == "/data") {
            server.send(fd, TestHttpServer::response(200, body_));
          } else if (request.path == "/empty") {
            server.send(fd, TestHttpServer::response(200, ""));
          } else if (request.path == "/redirect") {
            server.send(fd, TestHttpServer::response(302, "moved", "Location: /data\r\n"));
          } else if (request.path == "/slow") {
            // The whole body announced, then sent a piece at a time.
            server.send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                "\r\nConnection: close\r\n\r\n");
            for (size_t at = 0; at < body_.size(); at += kSlowPiece) {
              if (!server.send(fd, body_.substr(at, kSlowPiece)) || server.stopping_within(5)) {
                return;
              }
            }
          } else if (request.path.rfind("/bytes/", 0) == 0) {
            server.send(fd, TestHttpServer::response(200, large_body(request.path)));
          } else if (request.path.rfind("/uneven/", 0) == 0) {
            std::string body = large_body(request.path);
            server.send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n");
            for (size_t at = 0, i = 0; at < body.size(); at += kUnevenPieces[i++ % kUnevenCount]) {
              if (!server.send(fd, body.substr(at, kUnevenPieces[i % kUnevenCount])) ||
                  server.stopping_within(1)) {
                return;
              }
            }
          } else if (request.path == "/stall") {
            server.send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
            server.stopping_within(60000);
          } else {
            server.send(fd, TestHttpServer::response(404, "<html>no such archive</html>"));
          }
        }) {
    std::mt19937 random(7);
    body_.resize(1 << 20);
    for (char& c : body_) c = static_cast<char>(random());
    large_.resize(kLargeBody);
    for (char& c : large_) c = static_cast<char>(random());
  }

  // The first N bytes of the large body for ".../N".
  std::string large_body(const std::string& path) const {
    size_t size = std::strtoul(path.substr(path.rfind('/') + 1).c_str(), nullptr, 10);
    return large_.substr(0, size);
  }

  // Polls until the transfer has ended; its final status.
  static int64_t wait_for_end(const HttpTransferHandle& transfer) {
    for (int i = 0; i < 2000; ++i) {
      int64_t progress = http_download_progress(transfer);
      if (progress < 0) return progress;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "transfer still running after 20 s";
    return 0;
  }

  // Polls until `name` is gone; false when it is still there after 10 s.
  static bool gone_soon(const std::string& name) {
    for (int i = 0; i < 1000 && exists(name); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !exists(name);
  }

  std::string body_;
  std::string large_;
  TestHttpServer server_;
};

#endif  // UPDATER_TESTS_TRANSFER_TEST_H_
