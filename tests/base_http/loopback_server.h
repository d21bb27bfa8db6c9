#pragma once
// A loopback HTTP or HTTPS server for tests: each connection runs the test's handler on a thread
// of its own, which can answer, stall, cut or reset the connection at any byte.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/base_http/test_ca.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace test_http {

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(std::string_view name) const;
};

class LoopbackServer;

class Conn {
 public:
  // The next request on the connection; empty when the peer closed it or sent garbage.
  std::optional<Received> read_request();
  // False once the peer is gone.
  bool write(std::string_view bytes);
  // Closes with a reset (RST) instead of an orderly close.
  void reset();
  // Waits for the time given, or less when the server stops.
  void wait(std::chrono::milliseconds d);
  // Reads whatever the peer sends until it closes; true when it closed within the time given.
  bool wait_peer_close(std::chrono::milliseconds d);

 private:
  friend class LoopbackServer;
  Conn(LoopbackServer& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
  long raw_read(char* buf, size_t n);
  LoopbackServer& server_;
  int fd_;
  SSL* ssl_;
  std::string pending_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Conn&)>;
  // With a certificate the server speaks TLS.
  explicit LoopbackServer(Handler handler, std::optional<Pem> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  int connections() const { return connections_; }
  int max_concurrent() const { return max_concurrent_; }
  // Every request the handlers read, in arrival order.
  std::vector<Received> requests() const;

 private:
  friend class Conn;
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> active_{0};
  std::atomic<int> max_concurrent_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<Received> requests_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on.
uint16_t closed_port();

// A canned answer: status line, headers and body with its Content-Length.
std::string response_text(int status, const std::string& reason, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace test_http
