// How the popup reaches the screen: the acceleration setting and when WebKit's DMA-BUF renderer
// is turned off for it.
#include <gtest/gtest.h>

#include "shell/rendering.h"

namespace shell {
namespace {

TEST(Rendering, AccelerationSetting) {
  struct Case {
    const char* value;
    Acceleration policy;
    bool known;
  };
  const Case cases[] = {
      {nullptr, Acceleration::never, true},      {"", Acceleration::never, true},
      {"never", Acceleration::never, true},      {"on-demand", Acceleration::on_demand, true},
      {"always", Acceleration::always, true},    {"ALWAYS", Acceleration::never, false},
      {"on_demand", Acceleration::never, false}, {"1", Acceleration::never, false},
  };
  for (const Case& c : cases) {
    bool known = !c.known;
    EXPECT_EQ(acceleration_from(c.value, &known), c.policy) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(known, c.known) << (c.value ? c.value : "(unset)");
  }
}

TEST(Rendering, DmabufRendererOffOnlyForSoftwarePaintingWhereItExists) {
  struct Case {
    Acceleration policy;
    unsigned major, minor;
    const char* user;
    bool off;
  };
  const Case cases[] = {
      {Acceleration::never, 2, 50, nullptr, true},
      {Acceleration::never, 2, 42, nullptr, true},
      {Acceleration::never, 3, 0, nullptr, true},
      // Older WebKit has no such renderer: nothing to turn off.
      {Acceleration::never, 2, 40, nullptr, false},
      {Acceleration::never, 1, 60, nullptr, false},
      // The compositor asked for: WebKit chooses its renderer.
      {Acceleration::on_demand, 2, 50, nullptr, false},
      {Acceleration::always, 2, 50, nullptr, false},
      // The user's value stands, "0" (renderer kept) included.
      {Acceleration::never, 2, 50, "0", false},
      {Acceleration::never, 2, 50, "1", false},
      {Acceleration::never, 2, 50, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dmabuf_renderer_off(c.policy, c.major, c.minor, c.user), c.off)
        << "policy " << static_cast<int>(c.policy) << " WebKit " << c.major << "." << c.minor
        << " user " << (c.user ? c.user : "(unset)");
  }
}

}  // namespace
}  // namespace shell
