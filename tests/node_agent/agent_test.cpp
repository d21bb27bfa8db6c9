#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "src/agent/agent.h"
#include "tests/node_config/home_fixture.h"

namespace {

using zz::agent::delete_agent_creds;
using zz::agent::load_agent_creds;
using zz::agent::save_agent_creds;

class AgentStore : public testhome::HomeTest {};

TEST_F(AgentStore, LoadTable) {
  struct C {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  };
  const C cases[] = {
      {"object", "{}", "{}"},
      {"spaces and line breaks", "  \n\r\n\t ", std::nullopt},
      {"empty", "", std::nullopt},
      {"unicode white space", "\xe3\x80\x80\xc2\xa0\xe2\x80\xa8", std::nullopt},
      {"kept untrimmed", "\n {\"agentId\":\"a\"} \n", "\n {\"agentId\":\"a\"} \n"},
      {"not utf-8", "{\"k\":\"\xff\"}", std::nullopt},
      {"not json at all", "opaque", "opaque"},
  };
  for (const auto& c : cases) {
    put(dir() / "agent.json", c.bytes, 0600);
    EXPECT_EQ(load_agent_creds(), c.want) << c.name;
  }
  std::filesystem::remove(dir() / "agent.json");
  EXPECT_EQ(load_agent_creds(), std::nullopt);
  std::filesystem::create_directories(dir() / "agent.json");
  EXPECT_EQ(load_agent_creds(), std::nullopt);
  EXPECT_TRUE(texts().empty()) << "loading logs nothing";
}

TEST_F(AgentStore, SomethingOtherThanAFileIsRefusedAtOnceWithItsName) {
  const auto path = dir() / "agent.json";
  struct C {
    const char* name;
    std::function<void()> make;
    std::string kind;
  };
  const C cases[] = {
      // Opened for reading, a FIFO without a writer would block the main thread for good.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "FIFO"},
      {"directory", [&] { std::filesystem::create_directories(path); }, "directory"},
      {"device", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "character device"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    c.make();
    auto r = zz::agent::read_agent_creds();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "Failed to read agent creds: \"" + path.string() + "\" is a " + c.kind +
                             ", not a regular file")
        << c.name;
    EXPECT_EQ(load_agent_creds(), std::nullopt) << c.name;
  }
  std::filesystem::remove_all(dir());
  auto none = zz::agent::read_agent_creds();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  put(path, "{}", 0600);
  EXPECT_EQ(*zz::agent::read_agent_creds(), std::optional<std::string>("{}"));
}

TEST_F(AgentStore, SaveRoundTripPrivateNoTemp) {
  const std::string secret = "  {\"apiKey\":\"sk-SECRET\",\"keys\":[1,2]}\n";
  put(dir() / "agent.tmp", "stale", 0644);
  ASSERT_TRUE(save_agent_creds(secret).ok());
  EXPECT_EQ(slurp(dir() / "agent.json"), secret);
  EXPECT_EQ(mode_of(dir() / "agent.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir() / "agent.tmp"));
  EXPECT_EQ(load_agent_creds(), secret);
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].text,
            "Agent credentials saved to \"" + (dir() / "agent.json").string() + "\"");
  EXPECT_EQ(sink_->lines[0].level, spdlog::level::info);
  EXPECT_EQ(sink_->lines[0].target, "vavezu_zorov_edo_zoz::agent");
  for (const auto& l : sink_->lines) EXPECT_EQ(l.text.find("SECRET"), std::string::npos);
}

TEST_F(AgentStore, SaveCreatesDirectoryAndEmptyLoadsAsNone) {
  EXPECT_FALSE(std::filesystem::exists(dir()));
  ASSERT_TRUE(save_agent_creds("").ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir() / "agent.json"));
  EXPECT_EQ(slurp(dir() / "agent.json"), "");
  EXPECT_EQ(load_agent_creds(), std::nullopt);
}

TEST_F(AgentStore, Delete) {
  EXPECT_TRUE(delete_agent_creds().ok()) << "no file is success";
  ASSERT_TRUE(save_agent_creds("{}").ok());
  EXPECT_TRUE(delete_agent_creds().ok());
  EXPECT_FALSE(std::filesystem::exists(dir() / "agent.json"));
  EXPECT_EQ(load_agent_creds(), std::nullopt);
  std::filesystem::create_directories(dir() / "agent.json");
  auto r = delete_agent_creds();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to delete agent creds: Is a directory (os error 21)");
}

TEST_F(AgentStore, SaveFailures) {
  put(home_ / ".ziveve", "x");
  auto r = save_agent_creds("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to create config dir: ", 0), 0u) << r.error();
  std::filesystem::remove(home_ / ".ziveve");

  std::filesystem::create_directories(dir() / "agent.json");
  r = save_agent_creds("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to rename agent creds: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::exists(dir() / "agent.tmp")) << "left behind after a failed rename";
  std::filesystem::remove(dir() / "agent.json");
  std::filesystem::remove(dir() / "agent.tmp");

  put(dir() / "agent.json", "previous", 0600);
  std::filesystem::create_directories(dir() / "agent.tmp" / "x");
  r = save_agent_creds("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to write agent creds: ", 0), 0u) << r.error();
  EXPECT_EQ(slurp(dir() / "agent.json"), "previous");
}

TEST_F(AgentStore, TempLinkIsNotFollowed) {
  put(root_ / "victim", "keep", 0644);
  std::filesystem::create_directories(dir());
  std::filesystem::create_symlink(root_ / "victim", dir() / "agent.tmp");
  ASSERT_TRUE(save_agent_creds("{\"k\":1}").ok());
  EXPECT_EQ(slurp(root_ / "victim"), "keep");
  EXPECT_EQ(slurp(dir() / "agent.json"), "{\"k\":1}");
}

}  // namespace
