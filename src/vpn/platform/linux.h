#pragma once
// The host's network configuration for the tunnel, changed through the system's own programs:
// the TUN device, its address and routes, the link's DNS servers, the IPv4 kill switch and the
// IPv6 block. Steps that need root are bash scripts run through the desktop's privilege
// prompt, one prompt per script. Every value a script uses reaches it as a positional argument
// ("$1", "$2"...) printed from a typed, checked value; the script texts are constants.
//
// Everything here blocks (prompts, child processes): callers on the run time use its blocking
// pool. Log target vavezu_zorov_edo_zoz::vpn::platform::linux.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/vpn/net.h"
#include "src/vpn/platform/process.h"

namespace zz::vpn::platform {

inline constexpr const char* kTunName = "ziveve0";
inline constexpr uint32_t kTunMtu = 1420;
inline constexpr const char* kKillSwitchTag = "ziveve-killswitch";
inline constexpr const char* kAuthCancelled = "Authentication cancelled";

// One word handed to a script. Built only from checked or typed values, and holding only
// letters, digits, '.' and ':' whatever it was built from.
class ScriptArg {
 public:
  static base::Result<ScriptArg> name(std::string_view checked_name);
  static ScriptArg ip(const IpAddr& ip);
  static ScriptArg number(uint64_t n);
  const std::string& text() const { return text_; }

 private:
  explicit ScriptArg(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

struct ElevatedScript {
  std::string_view text;  // one of the constant scripts below
  std::vector<ScriptArg> args;
  // The argv after "pkexec": bash -c TEXT ziveve-vpn ARGS...
  std::vector<std::string> argv() const;
};

// Runs a script as root; the production form asks through pkexec.
class ElevationRunner {
 public:
  virtual ~ElevationRunner() = default;
  // Fails with the system's error text when the prompt program cannot be started.
  virtual base::Result<ProcessOutput> run(const ElevatedScript& script) = 0;
};

class PkexecRunner final : public ElevationRunner {
 public:
  base::Result<ProcessOutput> run(const ElevatedScript& script) override;
};

// The resolver's per-link settings, run as the user; the production form is resolvectl.
class DnsTool {
 public:
  virtual ~DnsTool() = default;
  virtual base::Result<ProcessOutput> run(const std::vector<std::string>& args) = 0;
};

class ResolvectlTool final : public DnsTool {
 public:
  base::Result<ProcessOutput> run(const std::vector<std::string>& args) override;
};

// The scripts, byte for byte.
namespace scripts {
extern const std::string_view kTunPreDelete;          // $1 name
extern const std::string_view kTunCreate;             // $1 name, $2 uid
extern const std::string_view kRoutes;                // $1 name, $2 server, $3 gateway
extern const std::string_view kAddressAndRoutes;      // $1 name, $2 address, $3 prefix, $4 mtu,
                                                      // $5 server, $6 gateway
extern const std::string_view kRoutesDelete;          // $1 name, $2 server
extern const std::string_view kRoutesDeleteNoServer;  // $1 name
extern const std::string_view kTunDelete;             // $1 name
extern const std::string_view kKillSwitch;            // $1 tun, $2 phys, $3 server, $4 port
extern const std::string_view kKillSwitchOff;
extern const std::string_view kHostRoute;  // $1 server, $2 gateway, $3 phys
extern const std::string_view kIpv6Block;  // $1 tun
extern const std::string_view kIpv6Unblock;
}  // namespace scripts

// Default route queries (`ip route show default`), parsed from the query's output.
std::optional<std::string> physical_interface_from(std::string_view route_output);
std::optional<std::string> default_gateway_from(std::string_view route_output);
std::optional<std::string> physical_interface();
std::optional<std::string> get_default_gateway();

// The way to the server outside the tunnel, read from the system: whether the physical
// interface is up with its carrier, the gateway of its default route, and the gateway of the
// host route to the server (none when that route is missing).
struct EndpointPath {
  bool link_up = false;
  std::optional<IpAddr> gateway;
  std::optional<IpAddr> host_route_via;
  // The network is there: the link is up and has a default route.
  bool usable() const { return link_up && gateway.has_value(); }
};
EndpointPath read_endpoint_path(std::string_view phys, const IpAddr& server);
// Parsers of the queries' one-line output (`ip -o link show`, `ip -o -4 route show ...`).
bool link_up_from(std::string_view link_output);
std::optional<IpAddr> route_via_from(std::string_view route_output);

// The text of a step whose privilege prompt was dismissed or denied: it changed nothing.
bool is_refusal(std::string_view error);

// What the VPN client may have left in the system, read from the system itself. The rules can
// be listed only as root: none when they could not be read.
struct Footprint {
  bool device = false;
  bool routes = false;  // routes through the device
  std::optional<bool> rules;
  std::optional<bool> rules6;
  bool old_ipv6_routes = false;  // the unreachable ::/1 and 8000::/1 of an older version
  bool any() const {
    return device || routes || rules.value_or(false) || rules6.value_or(false) || old_ipv6_routes;
  }
};
Footprint find_footprint(std::string_view tun);

// "Invalid TUN device name: \"x\"" unless the name is non-empty ASCII letters and digits.
base::Result<void> validate_tun_name(std::string_view name);
// `id -u`.
base::Result<uint32_t> get_current_uid();
base::Result<uint32_t> parse_uid(std::string_view id_output);

struct ClientAddress {
  IpAddr address;  // IPv4
  uint8_t prefix_len = 32;
};

class LinuxPlatform {
 public:
  LinuxPlatform(std::shared_ptr<ElevationRunner> runner, std::shared_ptr<DnsTool> dns)
      : runner_(std::move(runner)), dns_(std::move(dns)) {}

  // The pre-delete (result ignored), then the creation owned by the current user.
  base::Result<void> create_tun_device(std::string_view name);
  // Address, link up with its MTU, the two half routes and the host route to the server via
  // the default gateway, in one script; then the link's DNS servers.
  base::Result<void> setup_routes(std::string_view name, std::optional<ClientAddress> address,
                                  uint32_t mtu, const IpAddr& server,
                                  const std::vector<IpAddr>& dns);
  // Removes the routes (the host route only when the server is known) and reverts the DNS.
  // Fails for an invalid name, and with "Authentication cancelled" when the prompt was
  // refused.
  base::Result<void> teardown_routes(std::string_view name, std::optional<IpAddr> server);
  // Deletes the device; "Authentication cancelled" when refused, a warning for a bad name.
  base::Result<void> destroy_tun_device(std::string_view name);
  // The host route to the server through the physical interface's current gateway, put back
  // after the link's loss removed it or the gateway changed.
  base::Result<void> restore_host_route(const IpAddr& server, const IpAddr& gateway,
                                        std::string_view phys);
  base::Result<void> enable_kill_switch(std::string_view tun, std::string_view phys,
                                        const IpAddr& server, uint16_t port);
  // Removes every tagged rule; "Authentication cancelled" when refused.
  base::Result<void> disable_kill_switch();
  // While connected no IPv6 packet leaves or enters but through the tunnel (neighbour and
  // router discovery and the DHCPv6 client excepted): it would otherwise leave in the clear.
  base::Result<void> block_ipv6(std::string_view tun);
  // Removes every tagged IPv6 rule; "Authentication cancelled" when refused.
  base::Result<void> unblock_ipv6();

  void set_dns_linux(std::string_view name, const std::vector<IpAddr>& dns);
  void restore_dns_linux(std::string_view name);

 private:
  std::shared_ptr<ElevationRunner> runner_;
  std::shared_ptr<DnsTool> dns_;
};

}  // namespace zz::vpn::platform
