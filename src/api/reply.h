#pragma once
// Bounded reading of the service's JSON replies.
#include <asio/awaitable.hpp>

#include <utility>

#include "base/http/response.h"
#include "base/json/json.h"
#include "src/api/service.h"

namespace zz::api {

// Reads a JSON reply of at most kMaxJsonReply bytes as T; a failure is the client's decode
// error text (the reader's own message stays out of it).
template <class T>
asio::awaitable<base::http::Result<T>> read_json_reply(base::http::Response& response) {
  auto text = co_await response.read_all(kMaxJsonReply);
  if (!text) co_return std::move(text).take_error();
  auto value = base::json::read<T>(*text);
  if (!value) co_return response.decode_error();
  co_return std::move(*value);
}

}  // namespace zz::api
