// The few socket calls the test server makes, over POSIX sockets or
// Winsock. A socket is an int here; Winsock's handles fit in one.
#ifndef UPDATER_TESTS_TEST_SOCKET_H_
#define UPDATER_TESTS_TEST_SOCKET_H_

#include <cstddef>
#include <string>

// A socket listening on a free port of 127.0.0.1, not inherited by
// programs started later; aborts the test program, saying why, on failure.
int socket_listen_loopback(int* port);

// The next connection; -1 once the listening socket fails or was woken by
// socket_wake_accept.
int socket_accept(int listen_socket);

// Makes a socket_accept blocked on `listen_socket` (listening on `port`)
// return.
void socket_wake_accept(int listen_socket, int port);

// Bytes sent or received, retried when interrupted; 0 or less once the
// peer is gone.
long socket_send(int socket, const char* data, size_t size);
long socket_recv(int socket, char* buffer, size_t size);

// Ends both directions, waking whoever waits on the socket.
void socket_shutdown(int socket);
void socket_close(int socket);

// Why the last call on this thread failed.
std::string socket_error_text();

#endif  // UPDATER_TESTS_TEST_SOCKET_H_
