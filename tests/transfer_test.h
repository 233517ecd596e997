// The archive transfer's fixture: a server on 127.0.0.1 with a megabyte of
// random bytes to send, whole, slowly or not at all.
#ifndef UPDATER_TESTS_TRANSFER_TEST_H_
#define UPDATER_TESTS_TRANSFER_TEST_H_

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "platform/http.h"
#include "tests/http_server.h"
#include "tests/temp_dir.h"

const size_t kSlowPiece = 1024;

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
  TestHttpServer server_;
};

#endif  // UPDATER_TESTS_TRANSFER_TEST_H_
