#pragma once
// Whether a probed batch measured the targets or only the local network. A turn may submit (or
// cache) its batch only with evidence, from the batch itself, that the path beyond the first hop
// works: a dead uplink and a captive portal make every target fail, and such failures are not
// censorship.
#include <optional>
#include <string>
#include <vector>

#include "src/zired/result.h"

namespace zz::zired::engine {

// None when the batch is a measurement: some target gave an HTTP answer over a connection whose
// certificate verified for its name, or the targets failed in different ways at different
// places (the network's own answers). Otherwise why it is none:
//   - every probe's lookup or connection went unanswered (timed out, no route): a dead uplink;
//   - every name that resolved resolved to one address and none of them answered: a portal;
//   - every probe that got an answer failed the same way (one error and block type): a
//     resolver or gateway answering every name alike.
// An empty batch is no evidence either way and counts as a measurement (nothing to send).
std::optional<std::string> unmeasured_reason(const std::vector<ZiredResult>& results);

}  // namespace zz::zired::engine
