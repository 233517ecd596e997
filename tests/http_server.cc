/*
 * A loopback HTTP server for tests. The constructor opens a listening socket and starts an
 * acceptor thread, and that thread starts one thread per connection to run serve. serve reads the
 * request head, records it and hands the raw socket to the handler. One mutex guards the stop
 * flag, the open sockets, the recorded requests and the fixed answers. The destructor sets
 * stopping_, shuts down every open socket, wakes the blocked accept, and joins the acceptor before
 * the connection threads, so connections_ no longer grows while it is joined.
 */
#include "tests/http_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/test_socket.h"

namespace {

// Codes not listed here still get the phrase "Status", so the status line always has three parts.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
  }
  return "Status";
}

}  // namespace

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket_listen_loopback(&port_);
  acceptor_ = std::thread(&TestHttpServer::accept_loop, this);
  // A flow test forks right after: a thread still starting then may hold
  // the allocator's lock, which the child would wait for for ever.
  std::unique_lock<std::mutex> lock(mutex_);
  accepting_signal_.wait(lock, [this] { return accepting_; });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Shutting the sockets down makes handlers blocked in recv or send fail, so their threads can
    // end and be joined.
    for (int fd : open_fds_) socket_shutdown(fd);
  }
  stop_signal_.notify_all();
  // Without this wake, accept_loop would stay blocked in accept and never see stopping_.
  socket_wake_accept(listen_fd_, port_);
  acceptor_.join();
  socket_close(listen_fd_);
  for (std::thread& connection : connections_) connection.join();
}

std::string TestHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> TestHttpServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void TestHttpServer::set_answer(const std::string& route, const std::string& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[route] = answer;
}

bool TestHttpServer::find_answer(const HttpRequest& request, std::string* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key has the same form as set_answer's route, for example "GET /v.txt".
  auto found = answers_.find(request.method + " " + request.path);
  if (found == answers_.end()) return false;
  *answer = found->second;
  return true;
}

bool TestHttpServer::send(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    long n = socket_send(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool TestHttpServer::stopping_within(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return stop_signal_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

std::string TestHttpServer::response(int status, const std::string& body,
                                     const std::string& extra_headers) {
  // For example, response(404, "no") gives "HTTP/1.1 404 Not Found\r\nContent-Length:
  // 2\r\nConnection: close\r\n\r\nno".
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

void TestHttpServer::accept_loop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = true;
  }
  accepting_signal_.notify_all();
  for (;;) {
    int fd = socket_accept(listen_fd_);
    // stopping_ is checked and the socket registered under one lock, so the destructor's shutdown
    // pass can never miss a connection accepted before it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      if (fd >= 0) socket_close(fd);
      return;
    }
    if (fd < 0) {
      std::fprintf(stderr, "test server: accept: %s\n", socket_error_text().c_str());
      std::abort();
    }
    open_fds_.insert(fd);
    connections_.emplace_back(&TestHttpServer::serve, this, fd);
  }
}

void TestHttpServer::serve(int fd) {
  std::string head;
  char buffer[4096];
  // A peer that closes before sending the blank line is neither recorded nor handled.
  while (head.find("\r\n\r\n") == std::string::npos) {
    long n = socket_recv(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    HttpRequest request;
    // The "+ 2" keeps the last header's CRLF but drops the blank line.
    request.head = head.substr(0, head.find("\r\n\r\n") + 2);
    size_t space = head.find(' ');
    request.method = head.substr(0, space);
    // For example, "GET /v.txt HTTP/1.1" gives method "GET" and path "/v.txt".
    request.path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    handler_(*this, request, fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  open_fds_.erase(fd);
  socket_close(fd);
}
