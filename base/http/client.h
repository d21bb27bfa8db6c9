#pragma once
// The HTTP client: requests go out concurrently over one connection pool per client, driven by a
// transport thread of its own, so no run-time thread ever waits on the network or on name
// resolution. Copies share the pool. Results are delivered on the awaiting coroutine's executor.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/result.h"

namespace base::http {

class Engine;

struct ClientOptions {
  std::string user_agent{};
  // Overall time-out of each request, from the start of the connection to the end of the body.
  std::optional<std::chrono::milliseconds> timeout{};
  // Every connection is bound to this network interface, which must exist and be up.
  std::optional<std::string> interface {};
  // PEM certificates trusted in addition to the system's authorities.
  std::optional<std::string> extra_ca_file{};
  // What requests do with a 3xx unless they say otherwise (Request::redirects).
  Redirects redirects{};
};

class Client {
 public:
  // Fails with a Builder error when the CA file cannot be read or the interface is unusable.
  static Result<Client> build(ClientOptions options);

  // Resolves at the end of the final response's headers.
  asio::awaitable<Result<Response>> send(Request request) const;

  const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

// The transport library runs its name lookups off the calling thread.
bool has_async_resolver();

}  // namespace base::http
