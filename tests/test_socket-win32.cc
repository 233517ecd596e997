#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tests/test_socket.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test server: %s: Winsock error %d\n", what, WSAGetLastError());
  std::abort();
}

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    int error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) {
      std::fprintf(stderr, "test server: WSAStartup: error %d\n", error);
      std::abort();
    }
  });
}

SOCKET as_socket(int socket) { return static_cast<SOCKET>(socket); }

}  // namespace

int socket_listen_loopback(int* port) {
  start_winsock();
  // Not inherited: a program the tests start must not keep it open.
  SOCKET listener =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) die("socket");
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // any free port
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (listen(listener, 64) != 0) die("listen");
  int length = sizeof address;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    die("getsockname");
  }
  *port = ntohs(address.sin_port);
  return static_cast<int>(listener);
}

int socket_accept(int listen_socket) {
  for (;;) {
    SOCKET connection = accept(as_socket(listen_socket), nullptr, nullptr);
    if (connection != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
      return static_cast<int>(connection);
    }
    int error = WSAGetLastError();
    if (error != WSAEINTR && error != WSAECONNRESET) return -1;
  }
}

// Shutting a listening socket down does not end a blocked accept on
// Windows; a connection does, and the acceptor then sees it is stopping.
void socket_wake_accept(int, int port) {
  SOCKET waker = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (waker == INVALID_SOCKET) die("socket");
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  if (connect(waker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die("connect to wake the acceptor");
  }
  closesocket(waker);
}

long socket_send(int socket, const char* data, size_t size) {
  int chunk = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
  return send(as_socket(socket), data, chunk, 0);
}

long socket_recv(int socket, char* buffer, size_t size) {
  int chunk = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
  return recv(as_socket(socket), buffer, chunk, 0);
}

// Under Wine a shutdown alone leaves a recv blocked on another thread
// waiting, for a peer that never sends; cancelling its I/O ends it.
void socket_shutdown(int socket) {
  shutdown(as_socket(socket), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(as_socket(socket)), nullptr);
}

void socket_close(int socket) { closesocket(as_socket(socket)); }

std::string socket_error_text() { return "Winsock error " + std::to_string(WSAGetLastError()); }
