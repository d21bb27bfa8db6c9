// A run of cycles through the state update: counters, totals and the recently blocked list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/zired/engine.h"

namespace zz::zired::engine {
namespace {

// How many results of each kind one cycle has, in this order in the batch.
struct Mix {
  int ok = 0;              // reached, not blocked
  int blocked = 0;         // blocked with a block type (tcp-reset)
  int untyped_block = 0;   // blocked without a block type
  int redirect_block = 0;  // reached but sent to another site: ok and blocked
  int errors = 0;          // neither
};

struct Step {
  Mix mix;
  bool reported;
  // Expected after the step.
  std::uint32_t last_probed, last_blocked, last_errors;
  std::uint64_t total_probed, total_blocked, total_errors, cycles;
  std::vector<std::string> recent;  // "domain=type", in order
};

std::vector<ZiredResult> batch_of(const Mix& m, int cycle) {
  std::vector<ZiredResult> out;
  int n = 0;
  auto add = [&](bool success, bool blocked, std::optional<std::string> type) {
    ZiredResult r;
    r.domain = "c" + std::to_string(cycle) + "-" + std::to_string(n++) + ".com";
    r.success = success;
    r.is_blocked = blocked;
    r.block_type = std::move(type);
    out.push_back(std::move(r));
  };
  for (int i = 0; i < m.ok; ++i) add(true, false, std::nullopt);
  for (int i = 0; i < m.blocked; ++i) add(false, true, "tcp-reset");
  for (int i = 0; i < m.untyped_block; ++i) add(false, true, std::nullopt);
  for (int i = 0; i < m.redirect_block; ++i) add(true, true, "http-redirect");
  for (int i = 0; i < m.errors; ++i) add(false, false, std::nullopt);
  return out;
}

std::vector<std::string> listed(const state::ZiredState& s) {
  std::vector<std::string> out;
  for (const auto& b : s.recent_blocked) out.push_back(b.domain + "=" + b.block_type);
  return out;
}

std::vector<std::string> names(int cycle, int from, int to, const char* type) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i)
    out.push_back("c" + std::to_string(cycle) + "-" + std::to_string(i) + ".com=" + type);
  return out;
}

template <class... V>
std::vector<std::string> join(V... parts) {
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

TEST(CycleState, CountsTotalsAndTheRecentlyBlockedListOverARunOfCycles) {
  const std::vector<Step> steps = {
      // 15 ok, 3 blocked, 2 errors: the errors are what is neither (not probed − ok).
      {{.ok = 15, .blocked = 3, .errors = 2},
       true,
       20,
       3,
       2,
       20,
       3,
       2,
       1,
       names(0, 15, 18, "tcp-reset")},
      // Nothing blocked: the list stays; totals add up.
      {{.ok = 18, .errors = 2}, false, 20, 0, 2, 40, 3, 4, 2, names(0, 15, 18, "tcp-reset")},
      // 12 blocked: the first 10 in batch order, a missing type read "unknown".
      {{.ok = 8, .blocked = 9, .untyped_block = 3},
       true,
       20,
       12,
       0,
       60,
       15,
       4,
       3,
       join(names(2, 8, 17, "tcp-reset"), names(2, 17, 18, "unknown"))},
      // Redirect blocks are ok and blocked: no negative errors.
      {{.ok = 18, .redirect_block = 2},
       true,
       20,
       2,
       0,
       80,
       17,
       4,
       4,
       names(3, 18, 20, "http-redirect")},
      // An empty cycle (every task lost): counted, nothing else moves.
      {{}, true, 0, 0, 0, 80, 17, 4, 5, names(3, 18, 20, "http-redirect")},
  };
  state::ZiredState s;
  s.last_cycle_offline = true;  // an earlier offline turn
  s.paused_by_vpn = true;
  const auto now = base::time::SystemTime(std::chrono::seconds(1767225600));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    const Step& st = steps[i];
    const auto results = batch_of(st.mix, static_cast<int>(i));
    const auto at = now + std::chrono::seconds(900 * i);
    const CycleCounts c = apply_cycle(s, results, st.reported, at);
    EXPECT_EQ(c.probed, st.last_probed);
    EXPECT_EQ(c.blocked, st.last_blocked);
    EXPECT_EQ(c.errors, st.last_errors);
    EXPECT_EQ(c.ok, static_cast<std::uint32_t>(st.mix.ok + st.mix.redirect_block));
    EXPECT_EQ(s.last_cycle_probed, st.last_probed);
    EXPECT_EQ(s.last_cycle_blocked, st.last_blocked);
    EXPECT_EQ(s.last_cycle_errors, st.last_errors);
    EXPECT_EQ(s.total_probed, st.total_probed);
    EXPECT_EQ(s.total_blocked, st.total_blocked);
    EXPECT_EQ(s.total_errors, st.total_errors);
    EXPECT_EQ(s.cycles_completed, st.cycles);
    EXPECT_EQ(s.last_reported, st.reported);
    EXPECT_EQ(s.last_cycle_at, at);
    EXPECT_FALSE(s.last_cycle_offline);
    EXPECT_FALSE(s.paused_by_vpn);
    EXPECT_EQ(listed(s), st.recent);
  }
}

}  // namespace
}  // namespace zz::zired::engine
