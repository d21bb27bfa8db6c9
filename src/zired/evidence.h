#pragma once
// Whether a probed batch measured the targets or only the local network. A turn may submit (or
// cache) its batch only with evidence that the path beyond the first hop works: a dead uplink
// and a captive portal make every target fail, and such failures are not censorship; a censor
// that blocks every target of a batch makes them fail too, and that is exactly what the node is
// for. Only an answer from beyond the first hop tells the two apart.
#include <optional>
#include <string>
#include <vector>

#include "src/zired/result.h"

namespace zz::zired::engine {

struct Evidence {
  enum class Kind {
    // Some target gave an HTTP answer over a connection whose certificate verified for its
    // name: only the target's own server (or one holding its key) can give it, so the path
    // works. An empty batch is no evidence either way and counts too (nothing to send).
    Measured,
    // Every target failed, but something answered (a resolver's NXDOMAIN, a sinkhole, a reset,
    // a certificate that is not the target's) or nothing answered past a lookup: a censor
    // blocking the whole batch, or a portal or dead link standing in front of everything. The
    // batch counts only when the service itself answers in the same turn, over the probes' path
    // with its own verified certificate and no redirect followed.
    NeedsProof,
    // Every lookup timed out: a DNS outage or a dead uplink. Never a measurement.
    None,
  };
  Kind kind = Kind::Measured;
  // What the batch looked like ("no target answered: …"); empty for a measurement.
  std::string reason;
};

Evidence batch_evidence(const std::vector<ZiredResult>& results);

}  // namespace zz::zired::engine
