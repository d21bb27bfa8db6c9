#pragma once
// Name lookups of the probe, behind an interface so tests can stand in for the system resolver.
#include <cstdint>
#include <memory>
#include <string>

#include "src/zired/classify.h"

namespace zz::zired::engine {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Blocking; the probe runs it on the blocking pool.
  virtual LookupOutcome lookup(const std::string& host, std::uint16_t port) = 0;
};

// getaddrinfo (AF_UNSPEC, SOCK_STREAM). Errors read "failed to lookup address information: "
// followed by the resolver's text; a temporary failure (EAI_AGAIN, or a system time-out) is
// reported as a time-out, since a slow resolver is no evidence of blocking; and as unreachable
// when no name server of the system's configuration can be reached at all (offline).
class SystemResolver final : public Resolver {
 public:
  LookupOutcome lookup(const std::string& host, std::uint16_t port) override;
};

// The outcome of a getaddrinfo failure (exposed for tests of the mapping).
LookupOutcome lookup_failure(int gai_error, int sys_errno);

}  // namespace zz::zired::engine
