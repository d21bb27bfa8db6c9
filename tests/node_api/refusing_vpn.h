// A VPN client for node tests that never connect: every elevated step is refused, as a
// dismissed prompt would be, so nothing here can change the host's network.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/runtime.h"
#include "base/time/time.h"
#include "src/vpn/manager.h"
#include "src/vpn/platform/linux.h"

namespace zz::testing {

struct RefusingRunner final : vpn::platform::ElevationRunner {
  base::Result<vpn::platform::ProcessOutput> run(const vpn::platform::ElevatedScript&) override {
    return vpn::platform::ProcessOutput{126, "", "Error executing command: Request dismissed"};
  }
};

struct SilentDns final : vpn::platform::DnsTool {
  base::Result<vpn::platform::ProcessOutput> run(const std::vector<std::string>&) override {
    return vpn::platform::ProcessOutput{0, "", ""};
  }
};

inline std::shared_ptr<vpn::VpnManager> refusing_vpn_manager(
    base::runtime::Runtime& rt, std::string base_url, std::shared_ptr<base::time::Clock> clock) {
  vpn::VpnEnv e;
  e.runtime = &rt;
  e.api_base_url = std::move(base_url);
  e.clock = std::move(clock);
  e.platform = std::make_shared<vpn::platform::LinuxPlatform>(std::make_shared<RefusingRunner>(),
                                                              std::make_shared<SilentDns>());
  e.resolver = std::make_shared<vpn::SystemResolver>();
  return std::make_shared<vpn::VpnManager>(std::move(e));
}

}  // namespace zz::testing
