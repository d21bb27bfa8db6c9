/*
 * Sorts a failed curl transfer into a kind, a cause and a connect flag, and puts kinds and causes
 * into words. classify goes mostly by the curl code; for failed connects, TLS and stream errors
 * that code is too coarse, so it also consults the errno through cause_of_errno. Error::text then
 * words only the kind and the URL. Nothing here keeps state, so the functions can be called in any
 * order.
 */
#include "base/http/error.h"

#include <curl/curl.h>

#include <cerrno>

namespace base::http {

std::string_view kind_message(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Builder:
      return "builder error";
    case ErrorKind::Request:
      return "error sending request";
    case ErrorKind::Redirect:
      return "error following redirect";
    case ErrorKind::Body:
      return "error reading response body";
    case ErrorKind::Decode:
      return "error decoding response body";
  }
  // Reached only by a value outside the enumerators; with no default label, the compiler can still
  // warn when a new kind lacks a case.
  return "error sending request";
}

std::string_view cause_name(Cause cause) {
  switch (cause) {
    case Cause::None:
      return "none";
    case Cause::Refused:
      return "refused";
    case Cause::Reset:
      return "reset";
    case Cause::Certificate:
      return "certificate";
    case Cause::Tls:
      return "tls";
    case Cause::NameResolution:
      return "name resolution";
    case Cause::Unreachable:
      return "unreachable";
    case Cause::Bind:
      return "bind";
    case Cause::TimedOut:
      return "timed out";
    case Cause::TooLarge:
      return "too large";
    case Cause::Cancelled:
      return "cancelled";
    case Cause::Other:
      return "other";
  }
  return "other";
}

std::string Error::text() const {
  std::string out(kind_message(kind_));
  if (!url_.empty()) {
    out += " for url (";
    out += url_;
    out += ')';
  }
  return out;
}

namespace {

// Zero, which stands for an unknown errno, matches no case and so becomes Other.
Cause cause_of_errno(int e) {
  switch (e) {
    case ECONNREFUSED:
      return Cause::Refused;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return Cause::Reset;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
    case EPERM:  // a local firewall rule dropped the packet
    case EACCES:
      return Cause::Unreachable;
    case ENODEV:
      return Cause::Bind;
    case ETIMEDOUT:
      return Cause::TimedOut;
    default:
      return Cause::Other;
  }
}

}  // namespace

Classified classify(int curl_code, int os_error, bool connected) {
  switch (static_cast<CURLcode>(curl_code)) {
    // The connect flag stays false even when time ran out while connecting, because
    // Error::is_timeout() needs it false.
    case CURLE_OPERATION_TIMEDOUT:
      return {ErrorKind::Request, Cause::TimedOut, false};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return {ErrorKind::Builder, Cause::Other, false};
    case CURLE_TOO_MANY_REDIRECTS:
      return {ErrorKind::Redirect, Cause::Other, false};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {ErrorKind::Request, Cause::NameResolution, true};
    case CURLE_INTERFACE_FAILED:
      return {ErrorKind::Request, Cause::Bind, true};
    case CURLE_COULDNT_CONNECT: {
      // ETIMEDOUT here gives TimedOut with connect true, so is_connect() holds and is_timeout()
      // does not: the kernel gave up, not the request's limit.
      Cause c = cause_of_errno(os_error);
      return {ErrorKind::Request, c, true};
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return {ErrorKind::Request, Cause::Certificate, true};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: {
      Cause c = cause_of_errno(os_error);
      // A peer that hangs up during the handshake, say with ECONNRESET, counts as Reset; other
      // errno values fall back to Tls.
      return {ErrorKind::Request, c == Cause::Reset ? Cause::Reset : Cause::Tls, !connected};
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY: {
      Cause c = cause_of_errno(os_error);
      // Once connected, the flag below is false, so a TimedOut kept here would make is_timeout()
      // true.
      if (c == Cause::TimedOut) c = Cause::Other;  // a kernel time-out is not our time limit
      return {ErrorKind::Request, c, !connected};
    }
    default:
      return {ErrorKind::Request, Cause::Other, false};
  }
}

}  // namespace base::http
