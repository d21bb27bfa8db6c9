// An unusable node.json at start-up: it is kept aside with the earlier node's cached batches
// before a new registration, nothing blocks on it, and no batch of the earlier node is ever
// sent under the new node's token.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "base/fs/fs.h"
#include "src/api/submit.h"
#include "src/lib/identity.h"
#include "src/vpn/manager.h"
#include "src/vpn/platform/linux.h"
#include "tests/node_api/refusing_vpn.h"
#include "tests/node_api/service_fixture.h"

namespace zz::lib {
namespace {

using namespace std::chrono_literals;
using zz::testing::LogCapture;

class IdentityTest : public zz::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
    node_ = std::make_shared<node::Node>(state::AppState::with_client(*client_, vpn_manager()),
                                         runtime_handle(), engine_env());
  }
  std::shared_ptr<vpn::VpnManager> vpn_manager() {
    return testing::refusing_vpn_manager(rt_, base_url_, clock_);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    rt_.shutdown();
    ServiceFixture::TearDown();
  }
  std::string old_home_;
  std::shared_ptr<node::Node> node_;
};

const std::string kOldBatch = R"([{"_cachedAt":1,"nodeId":"node-old12345","results":[]}])";

TEST_F(IdentityTest, AnUnusableIdentityIsKeptAsideWithItsBatchesBeforeANewRegistration) {
  struct Case {
    const char* name;
    std::function<void(const base::fs::Path&)> make;  // what stands at node.json
    const char* warning;                              // how the load reported it
    std::string kind;                                 // of what is kept aside
  };
  auto file = [](std::string text, unsigned mode = 0644) {
    return [text, mode](const base::fs::Path& p) {
      ASSERT_TRUE(base::fs::write_file(p, text));
      ASSERT_TRUE(base::fs::set_permissions(p, mode));
    };
  };
  const std::vector<Case> cases = {
      {"truncated", file(R"({"nodeId": "node-old12345", "nodeTo)"), "Corrupt config (",
       "regular file"},
      {"not JSON", file("node-old12345 tok_0123456789abcdef"), "Corrupt config (", "regular file"},
      // Unreadable for a user; read by root, its bytes are no UTF-8: refused either way.
      {"unreadable", file("\xff\xfe{\"nodeId\"", 0), "Failed to read config: ", "regular file"},
      {"a FIFO", [](const base::fs::Path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "Failed to read config: ", "FIFO"},
      {"a directory", [](const base::fs::Path& p) { std::filesystem::create_directory(p); },
       "Failed to read config: ", "directory"},
      {"missing, batches left", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("POST", "reset", "");
    const auto dir = dir_ / ".ziveve";
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(base::fs::create_dirs(dir));
    const auto node_json = dir / "node.json";
    const auto pending = pending_->path();
    if (c.make) c.make(node_json);
    ASSERT_TRUE(base::fs::write_file(pending, kOldBatch));
    const std::string tag = config::aside_tag(base::time::unix_seconds(clock_->now_utc()));

    LogCapture log;
    // Nothing may block: a FIFO opened for reading would hang here until the deadline.
    auto run = std::async(std::launch::async,
                          [&] { return rt_.block_on(load_or_register(*node_, pending_->path())); });
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the setup blocked";
    const auto cfg = run.get();
    ASSERT_TRUE(cfg) << "no new registration";
    EXPECT_NE(cfg->node_id, "node-old12345");
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 1u);
      const auto aside = dir / ("node.json." + tag);
      EXPECT_EQ(base::fs::kind_of(aside), c.kind);
      EXPECT_EQ(log.count("Kept the unusable config as " + base::log::debug(aside)), 1u);
      if (c.kind == "regular file") {
        struct stat st;
        ASSERT_EQ(::stat(aside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
    // The new identity is in place, private.
    auto stored = config::load_config_in(dir);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *cfg);
    struct stat st;
    ASSERT_EQ(::stat(node_json.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The earlier node's batches went aside with it, unchanged.
    const auto kept = pending.string() + "." + tag;
    EXPECT_FALSE(base::fs::exists(pending));
    auto kept_text = base::fs::read_text(kept);
    EXPECT_EQ(kept_text ? *kept_text : "<missing>", kOldBatch);
    EXPECT_EQ(log.count("Kept the pending results of the earlier node as " +
                        base::log::debug(base::fs::Path(kept))),
              1u);
    // The first turn of the new node sends nothing of the old one.
    rt_.block_on(submitter_->flush_pending_results(*cfg));
    for (const auto& r : requests()) EXPECT_NE(r.url, "/v1/zired/results") << r.body;
    std::filesystem::remove(kept);
  }
}

TEST_F(IdentityTest, AStoredIdentityIsUsedAndNothingMoves) {
  const auto dir = dir_ / ".ziveve";
  ASSERT_TRUE(config::save_config_in(dir, zz::testing::kTestNode));
  ASSERT_TRUE(base::fs::write_file(pending_->path(), kOldBatch));
  const auto cfg = rt_.block_on(load_or_register(*node_, pending_->path()));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, zz::testing::kTestNode);
  auto pending = base::fs::read_text(pending_->path());
  EXPECT_EQ(pending ? *pending : "", kOldBatch);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace zz::lib
