// The start-up clean-up, in order:
//
//   1. what an earlier run left is read from the system (device, routes, rules) and from its
//      session file (server address, session id);
//   2. nothing left: done; a connect already under way: left to it;
//   3. otherwise the state Disconnecting, the elevated teardown of the slot (teardown.cpp);
//   4. the earlier session revoked and its files deleted once everything went; else Error with
//      what stayed, the session file kept for the next try.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/vpn/manager.h"
#include "src/vpn/manager_steps.h"

namespace zz::vpn {
namespace {

// What an earlier run's session file says: the server address (when its endpoint is a literal)
// and the session id.
struct OrphanFile {
  bool present = false;
  std::optional<IpAddr> server;
  std::optional<std::string> session_id;
};

OrphanFile read_orphan_file(const std::filesystem::path& session_file) {
  OrphanFile o;
  std::error_code ec;
  if (!std::filesystem::exists(session_file, ec)) return o;
  o.present = true;
  if (!std::filesystem::is_regular_file(session_file, ec)) return o;
  std::ifstream in(session_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > kMaxReply) return o;
  auto s = read_session_response(text);
  if (!s) return o;
  o.session_id = s->id;
  auto a = parse_socket_addr(s->wg.endpoint);
  if (a && a->ip.is_v4()) o.server = a->ip;
  return o;
}

}  // namespace

using detail::lg;

asio::awaitable<void> VpnManager::cleanup_orphan_tunnel(const base::http::Client& client) {
  const std::string name = platform::kTunName;
  struct Found {
    OrphanFile file;
    platform::Footprint footprint;
  };
  auto find_fn = [name] {
    return Found{read_orphan_file(vpn_session_path()), platform::find_footprint(name)};
  };
  auto found = co_await env_.runtime->spawn_blocking(std::move(find_fn));
  if (!found.ok()) co_return;
  const OrphanFile file = found->file;
  const platform::Footprint footprint = found->footprint;
  if (!file.present && !footprint.any()) co_return;
  lg()->warn("Found orphan VPN session from previous run, cleaning up...");
  {
    auto w = co_await state_->write();
    if (w->state != VpnConnectionState::Disconnected) {
      // A connect started first: its own pre-delete and stale clean-up take the device over.
      lg()->info("A connect is under way; the orphan clean-up is left to it");
      co_return;
    }
    w->state = VpnConnectionState::Disconnecting;
    // Until the clean-up says otherwise, an earlier run's rules may still drop traffic.
    w->kill_switch = file.present || footprint.rules.value_or(false);
    w->ipv6_block = file.present || footprint.rules6.value_or(false);
  }
  lg()->info("Removing the kill switch, routes and TUN device of the previous run");
  Teardown t;
  {
    auto slot = co_await tunnel_->write();
    if (!slot->active && !slot->leftover) slot->leftover = Leftover{name, file.server};
    t = co_await teardown_slot(*slot);
  }
  if (t.result) {
    if (file.session_id) co_await revoke_session(client, *file.session_id);
    cleanup_session();
    lg()->info("Orphan session cleaned up");
  } else {
    lg()->warn("Orphan clean-up: {}", t.result.error());
  }
  const std::optional<std::string> phys = co_await physical_interface();
  auto w = co_await state_->write();
  w->state = t.result ? VpnConnectionState::Disconnected : VpnConnectionState::Error;
  if (!t.result) {
    w->error = t.result.error();
    // A disconnect then revokes it once the network is back.
    w->session_id = file.session_id;
  }
  w->kill_switch = t.kill_switch;
  w->ipv6_block = t.ipv6_block;
  w->physical_interface = phys;
}

}  // namespace zz::vpn
