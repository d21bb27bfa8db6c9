#pragma once
// The probe engine: one target's probe, the normal cycle and the split-tunnel cycle.
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/result.h"
#include "base/runtime/runtime.h"
#include "base/time/time.h"
#include "src/api/service.h"
#include "src/api/submit.h"
#include "src/config/config.h"
#include "src/state/state.h"
#include "src/zired/batch.h"
#include "src/zired/classify.h"
#include "src/zired/network.h"
#include "src/zired/resolver.h"
#include "src/zired/result.h"

namespace zz::zired::engine {

// What the engine needs of the world besides an HTTP client.
struct EngineEnv {
  base::runtime::Runtime* runtime = nullptr;
  std::shared_ptr<base::time::Clock> clock;
  std::shared_ptr<Resolver> resolver;
  // Asked before and after each batch: a cycle on an offline machine submits nothing.
  std::shared_ptr<Network> network;
  api::Service service;
  // Sends each cycle's batch through the main client, and keeps what it could not deliver.
  std::shared_ptr<const api::Submitter> submitter;
  // Trusted in addition to the system's authorities by the split-tunnel client (tests only).
  std::optional<std::string> extra_ca_file;
  // Where cycles take their batches; empty: the built-in table's rotation (get_next_batch).
  // The targets must outlive the cycles.
  std::function<std::vector<const ZiredTarget*>()> batch_source;
  // The split-tunnel cycle's resolver: these name servers (IP addresses), queried over this
  // interface only. Empty: split-tunnel cycles cannot resolve and fail before any batch.
  std::function<std::shared_ptr<Resolver>(std::vector<std::string> servers, std::string interface)>
      split_resolver;
  // The probes' resolver answers for the HTTP client too (the split-tunnel cycle): the client
  // connects to the addresses it found and never asks the system's resolver.
  bool pin_lookups = false;
  std::chrono::milliseconds probe_timeout{10000};
  std::chrono::milliseconds split_client_timeout{15000};
};

using ZiredStateHandle = std::shared_ptr<base::runtime::Locked<state::ZiredState>>;

inline constexpr std::size_t kProbeBodyLimit = 10004;  // enough for the 10,000-byte cut

// Never fails: every failure ends up in the result.
asio::awaitable<ZiredResult> zired_target(ZiredTarget target, std::string node_id,
                                          std::string node_country, base::http::Client client,
                                          std::shared_ptr<const EngineEnv> env);

// The first 10 blocked results, "unknown" for a missing block type.
std::vector<state::BlockedDomain> blocked_domains(const std::vector<ZiredResult>& results);

struct CycleCounts {
  std::uint32_t probed = 0, ok = 0, blocked = 0, errors = 0;
};
CycleCounts count_results(const std::vector<ZiredResult>& results);

// A measured cycle's update of ZiredState: totals added, the last cycle's figures set, the cycle
// counted, and the recently blocked list replaced only by a list that is not empty.
CycleCounts apply_cycle(state::ZiredState& s, const std::vector<ZiredResult>& results,
                        bool reported, base::time::SystemTime now);

// Asked once a batch is probed, before anything of it is sent: why it must be discarded (the
// VPN moved during the turn), none to go on.
using DiscardCheck = std::function<asio::awaitable<std::optional<std::string>>()>;

// Probes one batch, submits it through the main client, records it in ZiredState. On a machine
// without a network (no default route before or after the batch, or a probe that reached no
// name server), or when every lookup timed out, nothing is submitted or cached: the turn is
// recorded as offline. A batch in which no target gave an HTTP answer counts only when the
// service itself accepts it at once through the probes' client (batch_evidence); otherwise it
// is discarded, not cached, and the turn is offline too.
asio::awaitable<base::Result<void>> run_zired_cycle(std::shared_ptr<const EngineEnv> env,
                                                    config::NodeConfig config,
                                                    base::http::Client client,
                                                    ZiredStateHandle zired_state,
                                                    DiscardCheck discard = {});

// A turn that measured nothing because of the VPN: no figure moves; the page says so.
asio::awaitable<void> record_paused_by_vpn(const ZiredStateHandle& zired_state);

// The user agent of the split-tunnel client: the main one with "; SplitTunnel" added.
std::string split_user_agent();

// As run_zired_cycle, but the probes go through a client bound to `interface`, and their
// lookups (the client's included) go to `dns_servers` over that interface, never to the
// system's resolver, which the VPN points into the tunnel. A measured batch is still submitted
// through the main client; one that needs the service's answer as proof is sent through the
// bound client, so that the proof comes over the probes' path. Only a failure to build that
// client or resolver is an error (before any batch is taken).
asio::awaitable<base::Result<void>> run_zired_cycle_direct(
    std::shared_ptr<const EngineEnv> env, config::NodeConfig config, ZiredStateHandle zired_state,
    std::string interface, std::optional<std::string> vpn_region, api::ZiredMode mode,
    std::vector<std::string> dns_servers = {}, DiscardCheck discard = {});

}  // namespace zz::zired::engine
