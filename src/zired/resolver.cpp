/*
 * Turns a host name into address texts through getaddrinfo and sorts failures into failed, timed
 * out or unreachable. lookup hands a failing code and errno to lookup_failure, which judges by the
 * error alone; only when that verdict is a time-out does lookup go on to ask whether a name server
 * can be reached.
 */
#include "src/zired/resolver.h"

#include "src/zired/network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zz::zired::engine {

LookupOutcome lookup_failure(int gai_error, int sys_errno) {
  LookupOutcome out;
  // errno holds the reason only with EAI_SYSTEM; for the other codes it may be left over from
  // something else.
  const char* text = gai_error == EAI_SYSTEM ? std::strerror(sys_errno) : gai_strerror(gai_error);
  out.error_text = std::string("failed to lookup address information: ") + text;
  const bool temporary =
      gai_error == EAI_AGAIN || (gai_error == EAI_SYSTEM && sys_errno == ETIMEDOUT);
  const bool says_timed_out = out.error_text.find("timed out") != std::string::npos ||
                              out.error_text.find("Timed out") != std::string::npos;
  out.kind =
      temporary || says_timed_out ? LookupOutcome::Kind::TimedOut : LookupOutcome::Kind::Failed;
  return out;
}

LookupOutcome SystemResolver::lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Cleared so that an earlier call's errno cannot pass for this failure's cause.
  errno = 0;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    LookupOutcome failed = lookup_failure(rc, errno);
    // The resolver answers "try again" alike for a server that timed out and for one that
    // could never be reached; only the second means the machine has no network.
    if (failed.kind == LookupOutcome::Kind::TimedOut && !any_nameserver_reachable())
      failed.kind = LookupOutcome::Kind::Unreachable;
    return failed;
  }
  LookupOutcome out;
  out.kind = LookupOutcome::Kind::Resolved;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET)
      addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6)
      addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    // Other families leave addr null and are skipped, so a Resolved outcome can hold no addresses.
    if (addr && inet_ntop(ai->ai_family, addr, buf, sizeof buf)) out.addresses.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace zz::zired::engine
