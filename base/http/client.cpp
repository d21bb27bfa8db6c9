/*
 * Turns a Request into a job for the shared Engine and the outcome into a Response. URL, method
 * and headers are checked first and fail with a Builder error, so a malformed request does not
 * reach the transport thread. After that the coroutine suspends until the engine completes its
 * handler.
 */
#include "base/http/client.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "base/http/engine.h"
#include "base/http/url.h"

namespace base::http {

namespace {

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  // Unsigned, so bytes from 0x80 up pass instead of comparing as negative. CR and LF are refused,
  // which keeps a value from starting a header line of its own.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

Result<Client> Client::build(ClientOptions options) {
  auto engine = Engine::create(std::move(options));
  if (!engine) return std::move(engine).take_error();
  return Client(std::move(*engine));
}

const ClientOptions& Client::options() const {
  return engine_->options();
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  // The coroutine holds its own reference, so the engine outlives a Client destroyed while the
  // request is pending.
  std::shared_ptr<Engine> engine = engine_;
  auto url = normalize_url(request.url);
  if (!url) co_return Error(ErrorKind::Builder, {}, Cause::Other, "not an http or https URL");
  if (!is_token(request.method))
    co_return Error(ErrorKind::Builder, *url, Cause::Other, "bad method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value))
      co_return Error(ErrorKind::Builder, *url, Cause::Other, "bad header " + name);
  }
  // Named rather than a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto initiate = [engine, request = std::move(request),
                   url = std::move(*url)](auto handler) mutable {
    uint64_t id = engine->new_id();
    // Must come before the start call, which moves the handler into the Completion.
    engine->bind_cancellation(handler, engine, id);
    engine->start(id, std::move(request), std::move(url),
                  Completion<Result<Started>>(std::move(handler)));
  };
  auto started =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Started>)>(
          std::move(initiate), asio::use_awaitable);
  if (!started) co_return std::move(started).take_error();
  co_return Response(std::move(engine), started->id, std::move(started->head));
}

}  // namespace base::http
