#pragma once
// Registration that does not give up: a node started before its network is up (at login, before
// the Wi-Fi connects) registers once the service can be reached, without a restart. Between
// attempts the pause grows from 15 s, doubling, to 15 minutes, less a random part of up to a
// fifth, so nodes that lost the service together do not all come back at the same second.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/fs/fs.h"
#include "base/time/time.h"
#include "src/config/config.h"
#include "src/node/node.h"

namespace zz::lib {

inline constexpr std::chrono::seconds kFirstRegistrationPause{15};
inline constexpr std::chrono::seconds kLongestRegistrationPause{900};

// The pause after `failures` failed attempts in a row (1 for the first): 15 s doubled per
// earlier failure, at most 15 minutes, less jitter (in [0, 1)) times a fifth of it.
base::time::Duration registration_pause(std::uint32_t failures, double jitter);

// A number in [0, 1) for the jitter.
using JitterFn = std::function<double()>;
JitterFn random_jitter();

// The identity's registration, retried until it succeeds: the earlier identity (and its batches)
// set aside first, then register_node. Each failure is logged at warn with the time of the next
// attempt and recorded in the state's registration status, which the page reads. `before_first`
// is awaited once, before the first attempt (the start-up clean-up of an earlier VPN session,
// whose rules would otherwise make the attempt fail while its prompt waits for the user).
asio::awaitable<config::NodeConfig> register_until_registered(
    const node::Node& node, const base::fs::Path& pending,
    std::function<asio::awaitable<void>()> before_first, JitterFn jitter);

}  // namespace zz::lib
