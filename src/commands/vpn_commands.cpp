#include "src/commands/vpn_commands.h"

namespace zz::commands {

asio::awaitable<base::Result<base::json::Value>> get_vpn_status(const lib::Node&) {
  co_return base::err(kNoVpn);
}

asio::awaitable<base::Result<base::json::Value>> get_vpn_regions(const lib::Node&) {
  co_return base::err(kNoVpn);
}

asio::awaitable<base::Result<base::json::Value>> start_vpn(const lib::Node&, std::string) {
  co_return base::err(kNoVpn);
}

asio::awaitable<base::Result<base::json::Value>> stop_vpn(const lib::Node&) {
  co_return base::err(kNoVpn);
}

}  // namespace zz::commands
