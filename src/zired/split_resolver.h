#pragma once
// The split-tunnel probes' resolver: the physical network's own name servers, asked over the
// physical interface only (c-ares, its queries bound to the device), so that no lookup of a
// split-tunnel turn reaches the resolver the VPN set for the system.
#include <cstdint>
#include <string>
#include <vector>

#include "src/zired/classify.h"
#include "src/zired/resolver.h"

namespace zz::zired::engine {

class SplitResolver final : public Resolver {
 public:
  // `servers`: IP addresses (others are left out), asked on `port`; `interface`: the physical
  // interface.
  SplitResolver(std::vector<std::string> servers, std::string interface, std::uint16_t port = 53);
  // Blocking. The hosts file first, as the system resolver does, then these servers only.
  LookupOutcome lookup(const std::string& host, std::uint16_t port) override;

 private:
  std::string servers_csv_;  // "198.18.0.53:53,[fd00::53]:53"
  std::string interface_;
};

// The outcome of a c-ares failure status, mapped as the system resolver's are: a name that does
// not exist (or has no address) is a failed lookup; a server that timed out, failed or refused
// is a time-out (decision of the probe: a slow or failing resolver is no evidence of blocking).
LookupOutcome cares_failure(int status);

}  // namespace zz::zired::engine
