/*
 * Implements the test server's socket calls over POSIX sockets: a listener on a kernel-chosen
 * loopback port, accepting connections, send and recv retried on EINTR, and waking a blocked
 * accept by shutting the listener down. Sockets are opened close-on-exec, so programs the tests
 * start do not inherit them. Setup failures abort through die, which prints errno's text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/test_socket.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test server: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

int socket_listen_loopback(int* port) {
  int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) die("socket");
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // any free port
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (listen(listen_fd, 64) != 0) die("listen");
  socklen_t length = sizeof address;
  // After binding to port 0, getsockname reads back the port the kernel picked.
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    die("getsockname");
  }
  *port = ntohs(address.sin_port);
  return listen_fd;
}

int socket_accept(int listen_socket) {
  for (;;) {
    int fd = accept4(listen_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // A signal, or a connection dropped before it was accepted, just retries; any other error,
    // such as the one a shut-down listener gives, returns -1.
    if (errno != EINTR && errno != ECONNABORTED) return -1;
  }
}

void socket_wake_accept(int listen_socket, int) { shutdown(listen_socket, SHUT_RDWR); }

long socket_send(int socket, const char* data, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = send(socket, data, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

long socket_recv(int socket, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = recv(socket, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void socket_shutdown(int socket) { shutdown(socket, SHUT_RDWR); }

void socket_close(int socket) { close(socket); }

std::string socket_error_text() { return std::strerror(errno); }
