#pragma once
// A response as it stands at the end of its headers; the body is read on demand or dropped.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/result.h"

namespace base::http {

class Engine;

struct Body {
  std::string bytes;
  bool truncated = false;  // the body went on beyond the limit; the rest was not read
};

struct ResponseHead {
  uint16_t status = 0;
  std::string reason;   // as the server sent it; the standard phrase when it sent none
  std::string version;  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0"
  std::string url;      // of the final response, after redirects
  Headers headers;      // in the order received
};

class Response {
 public:
  Response(std::shared_ptr<Engine> engine, uint64_t id, ResponseHead head);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  uint16_t status() const { return head_.status; }
  const std::string& reason() const { return head_.reason; }
  const std::string& version() const { return head_.version; }
  const std::string& url() const { return head_.url; }
  const Headers& headers() const { return head_.headers; }
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;

  // Reads the body up to `limit` bytes; what lies beyond is never read, the connection is
  // closed instead. The body can be read once; the time-out of the request still runs.
  asio::awaitable<Result<Body>> read_body(size_t limit);
  // The whole body, which must not exceed `limit` bytes; any failure is a Decode error.
  asio::awaitable<Result<std::string>> read_all(size_t limit);
  // The Decode error of this response, for callers whose parsing of the body failed.
  Error decode_error() const;
  // Stops the transfer; the body is not read.
  void drop();

 private:
  std::shared_ptr<Engine> engine_;
  uint64_t id_ = 0;
  ResponseHead head_;
};

}  // namespace base::http
