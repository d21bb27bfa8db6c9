#pragma once
// Failures of the HTTP client: a kind with its short text, the phase flags a probe classifies on,
// and the underlying cause kept aside (never part of the text).
#include <string>
#include <utility>

#include "base/result.h"

namespace base::http {

enum class ErrorKind {
  Builder,   // the client or the request could not be built
  Request,   // sending the request or receiving the headers failed
  Redirect,  // a redirect could not be followed (limit, bad location)
  Body,      // reading the body failed
  Decode,    // the body could not be taken as the expected content
};

// What really went wrong underneath, for callers that classify failures.
enum class Cause {
  None,
  Refused,         // the peer refused the connection
  Reset,           // the peer reset the connection
  Certificate,     // the peer's certificate did not verify
  Tls,             // any other TLS failure
  NameResolution,  // the host name did not resolve
  Unreachable,     // network unreachable, no route, or traffic refused locally
  Bind,            // the socket could not be bound to the requested interface
  TimedOut,        // the time limit ran out
  TooLarge,        // the body is larger than the caller's limit
  Cancelled,       // the awaiting coroutine was cancelled
  Other,
};

std::string_view cause_name(Cause cause);

class Error {
 public:
  Error(ErrorKind kind, std::string url, Cause cause = Cause::None, std::string detail = {})
      : kind_(kind), url_(std::move(url)), cause_(cause), detail_(std::move(detail)) {}

  ErrorKind kind() const { return kind_; }
  Cause cause() const { return cause_; }
  // The failure happened while establishing the connection, TLS handshake included.
  bool is_connect() const { return connect_; }
  // The time limit ran out; such a failure is never also a connect failure.
  bool is_timeout() const { return cause_ == Cause::TimedOut && !connect_; }
  const std::string& url() const { return url_; }
  // The system error number behind the failure, 0 when none is known.
  int os_error() const { return os_error_; }
  // The transport's own description of the cause, for diagnostics only.
  const std::string& detail() const { return detail_; }

  // "<kind message> for url (<url>)", or the kind message alone when there is no URL.
  std::string text() const;
  base::Error to_error() const { return base::err(text()); }

  Error& with_connect(bool connect) {
    connect_ = connect;
    return *this;
  }
  Error& with_os_error(int e) {
    os_error_ = e;
    return *this;
  }

 private:
  ErrorKind kind_;
  std::string url_;
  Cause cause_;
  std::string detail_;
  bool connect_ = false;
  int os_error_ = 0;
};

std::string_view kind_message(ErrorKind kind);

// How a finished transfer's transport code maps onto an Error. `connected` tells whether the
// connection (with its TLS handshake) had been established when the failure happened.
struct Classified {
  ErrorKind kind;
  Cause cause;
  bool connect;
};
Classified classify(int curl_code, int os_error, bool connected);

}  // namespace base::http
