/*
 * Listens in the server's namespace, then sends from the client's while a server thread returns
 * each chunk it receives. The listener must be ready before the client connects, or the connection
 * would be refused. Setup failure aborts the process, but a failed connect or a stalled transfer
 * yields an empty or short result for the caller's comparison to catch.
 */
#pragma once
// A TCP echo through a tunnel between two namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_tunnel/netns.h"

namespace zz::testing {

// The payload from a client in one namespace to an echo server on TCP port 5555 of `server_addr`
// in another and back; what came back, to be compared byte for byte.
inline std::vector<uint8_t> echo_through(const std::string& ns_server, const std::string& ns_client,
                                         const std::vector<uint8_t>& payload,
                                         const char* server_addr = "198.19.0.1") {
  // A socket keeps the namespace it was opened in, so the server thread can accept on it without
  // entering that namespace.
  int listener = -1;
  in_netns(ns_server, [&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    inet_pton(AF_INET, server_addr, &a.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0)
      std::abort();
  });
  std::thread server([&] {
    const int c = accept(listener, nullptr, nullptr);
    timeval tv{20, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;)
      if (send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    close(c);
  });
  std::vector<uint8_t> back;
  in_netns(ns_client, [&] {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    inet_pton(AF_INET, server_addr, &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return;
    }
    // Reading runs alongside sending: with a payload larger than the socket buffers, unread echoes
    // would block the server's send, then ours.
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; back.size() < payload.size() && (n = recv(s, buf, sizeof buf, 0)) > 0;)
        back.insert(back.end(), buf, buf + n);
    });
    size_t off = 0;
    while (off < payload.size()) {
      const ssize_t n = send(s, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Ends the server's recv loop with 0 while leaving our receiving side open for the remaining
    // echo.
    shutdown(s, SHUT_WR);
    reader.join();
    close(s);
  });
  // Wakes an accept still waiting because the client never connected; otherwise the join would
  // hang.
  shutdown(listener, SHUT_RDWR);
  server.join();
  close(listener);
  return back;
}

}  // namespace zz::testing
