#include "tests/base_http/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace test_http {

namespace {

// Runs during static initialization and applies to the whole process. SSL_write reaches the socket
// without MSG_NOSIGNAL, so a write to a vanished peer would otherwise kill the test binary instead
// of returning an error.
[[maybe_unused]] const bool g_no_sigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

SSL_CTX* server_ctx(const Pem& pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* kb = BIO_new_mem_buf(pem.key.data(), static_cast<int>(pem.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO* cb = BIO_new_mem_buf(pem.cert.data(), static_cast<int>(pem.cert.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (key == nullptr || cert == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1)
    throw std::runtime_error("server certificate");
  // The context holds its own references to the certificate and the key, so dropping these leaves
  // both alive until SSL_CTX_free.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(kb);
  BIO_free(cb);
  return ctx;
}

}  // namespace

const std::string* Received::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

// End of stream and every kind of error come back as -1, so callers need only one test for r <= 0.
long Conn::raw_read(char* buf, size_t n) {
  if (ssl_ != nullptr) {
    int r = SSL_read(ssl_, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  ssize_t r = ::recv(fd_, buf, n, 0);
  return r > 0 ? r : -1;
}

// Bytes read beyond the current request stay in pending_, and the next call starts from them
// before it touches the socket. The body length comes from Content-Length alone; without that
// header the body is empty.
std::optional<Received> Conn::read_request() {
  char buf[16384];
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    long r = raw_read(buf, sizeof buf);
    if (r <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(r));
  }
  Received req;
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // The target lies between the first and the last space: "GET /a HTTP/1.1" gives sp1 = 3, sp2 = 6
  // and the target "/a". With a single space both positions are equal and the request is rejected.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The terminating blank line was cut off, so the last header has no CRLF after it and a request
  // without headers has none at all. Both cases fall back to head.size().
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(h.substr(0, colon), value);
    }
    pos = e + 2;
  }
  size_t length = 0;
  if (const std::string* cl = req.header("Content-Length")) length = std::stoul(*cl);
  while (pending_.size() < length) {
    long r = raw_read(buf, sizeof buf);
    if (r <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(r));
  }
  req.body = pending_.substr(0, length);
  pending_.erase(0, length);
  {
    // Recorded only after the whole body has arrived, so a request cut short never shows up in
    // requests().
    std::lock_guard lock(server_.mu_);
    server_.requests_.push_back(req);
  }
  return req;
}

bool Conn::write(std::string_view bytes) {
  // One send may take only part of the data, so the rest is retried until nothing is left.
  while (!bytes.empty()) {
    long w;
    if (ssl_ != nullptr)
      w = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    else
      w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

void Conn::reset() {
  // With zero linger the close at the end of the handler sends a reset, not a FIN.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // Freed without SSL_shutdown, so no TLS close alert precedes the reset. The null pointer tells
  // serve that the session is already gone.
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
}

void Conn::wait(std::chrono::milliseconds d) {
  // The destructor sets stopping_ under this same mutex, so its notification cannot fall between
  // the predicate check and the sleep.
  std::unique_lock lock(server_.mu_);
  server_.cv_.wait_for(lock, d, [&] { return server_.stopping_.load(); });
}

// Reads the socket directly, even under TLS, and discards the bytes, so call it once no more
// requests are wanted. A reset counts as a close, and the 20 ms polls let a stopping server end
// the wait early.
bool Conn::wait_peer_close(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until && !server_.stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<Pem> tls)
    : handler_(std::move(handler)) {
  if (tls) ctx_ = server_ctx(*tls);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which makes the kernel pick a free one; getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("loopback listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last because the thread uses the listener and the TLS context set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Unblocks handlers waiting in a read. The descriptors themselves are still closed by serve.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Only the acceptor adds to threads_, so once it is joined the vector can be walked without the
  // lock. The lock must be free here, because serve takes it before it finishes.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string LoopbackServer::url(const std::string& path, const std::string& host) const {
  return std::string(ctx_ != nullptr ? "https://" : "http://") + host + ":" +
         std::to_string(port_) + path;
}

std::vector<Received> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checked again under the lock: after the destructor has walked fds_, a socket added now would
    // never be shut down, and its thread could hold up the join.
    if (stopping_) {
      ::close(fd);
      break;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  ++connections_;
  int now = ++active_;
  // Raises the maximum unless another thread got there first. A failed exchange reloads seen: with
  // now = 3 and seen = 2, a concurrent store of 4 ends the loop, since 3 > 4 is false.
  int seen = max_concurrent_;
  while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
  }
  SSL* ssl = nullptr;
  bool ready = true;
  if (ctx_ != nullptr) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    ready = SSL_accept(ssl) == 1;
  }
  if (ready) {
    Conn conn(*this, fd, ssl);
    handler_(conn);
    // The handler may have called reset(), which frees the session, so the pointer is taken back
    // from conn rather than trusted from before the call.
    ssl = conn.ssl_;
    if (ssl != nullptr) SSL_shutdown(ssl);
  }
  if (ssl != nullptr) SSL_free(ssl);
  ERR_clear_error();
  --active_;
  std::lock_guard lock(mu_);
  // Closed under the lock so that shutdown() in the destructor never hits a reused number.
  std::erase(fds_, fd);
  ::close(fd);
}

uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening, then released: connects are refused
  return ntohs(addr.sin_port);
}

std::string response_text(int status, const std::string& reason, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  // Added after the caller's headers in every case, so a caller that passes its own Content-Length
  // sends two.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace test_http
