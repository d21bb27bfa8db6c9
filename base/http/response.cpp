/*
 * Gives access to a response's head and has the engine read or drop the body. engine_ doubles as
 * the ownership mark: while it is set, this object answers for transfer id_, and reading, dropping
 * or moving away clears it. That keeps the destructor from dropping a transfer that was already
 * read or moved, and makes a second read fail. read_all builds on read_body and adds the size
 * rule.
 */
#include "base/http/response.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "base/http/engine.h"

namespace base::http {

Response::Response(std::shared_ptr<Engine> engine, uint64_t id, ResponseHead head)
    : engine_(std::move(engine)), id_(id), head_(std::move(head)) {}

Response::Response(Response&& o) noexcept
    : engine_(std::move(o.engine_)), id_(o.id_), head_(std::move(o.head_)) {}

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    // Lets go of the transfer held so far; once engine_ and id_ are overwritten, nothing here
    // could drop it.
    drop();
    engine_ = std::move(o.engine_);
    id_ = o.id_;
    head_ = std::move(o.head_);
  }
  return *this;
}

Response::~Response() {
  drop();
}

void Response::drop() {
  if (engine_) {
    engine_->drop(id_);
    engine_.reset();
  }
}

// The view points into head_, so it is valid only until this response is moved, assigned or
// destroyed.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : head_.headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) {
      char a = n[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return std::string_view(v);
  }
  return std::nullopt;
}

asio::awaitable<Result<Body>> Response::read_body(size_t limit) {
  // Reading consumes the transfer; the engine lets it go once the read is answered.
  std::shared_ptr<Engine> engine = std::move(engine_);
  if (!engine)
    co_return Error(ErrorKind::Body, head_.url, Cause::Other,
                    "the body was already read or dropped");
  uint64_t id = id_;
  auto initiate = [engine, id, limit](auto handler) {
    // Must precede the next line, which moves the handler away.
    engine->bind_cancellation(handler, engine, id);
    engine->read(id, limit, Completion<Result<Body>>(std::move(handler)));
  };
  auto body = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Body>)>(
      std::move(initiate), asio::use_awaitable);
  if (!body) {
    // The connect flag is not carried over and stays false, so a TimedOut cause makes is_timeout()
    // true.
    const Error& e = body.error();
    co_return Error(ErrorKind::Body, head_.url, e.cause(), e.detail()).with_os_error(e.os_error());
  }
  co_return body;
}

asio::awaitable<Result<std::string>> Response::read_all(size_t limit) {
  auto body = co_await read_body(limit);
  if (!body) {
    // Only the kind changes: Body with cause Reset becomes Decode with cause Reset.
    const Error& e = body.error();
    co_return Error(ErrorKind::Decode, head_.url, e.cause(), e.detail())
        .with_os_error(e.os_error());
  }
  if (body->truncated)
    co_return Error(ErrorKind::Decode, head_.url, Cause::TooLarge,
                    "the body is larger than " + std::to_string(limit) + " bytes");
  co_return std::move(body->bytes);
}

Error Response::decode_error() const {
  return Error(ErrorKind::Decode, head_.url, Cause::Other);
}

}  // namespace base::http
