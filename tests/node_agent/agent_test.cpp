/*
 * Checks how agent credentials are loaded, saved and deleted as agent.json in a directory
 * belonging to the test's own home. The tests put bytes, or something that is no regular file, at
 * that path, call the store, and compare what it returns with what is then on disk and in sink_,
 * the captured log lines. A save is expected to go through agent.tmp, and to move an earlier
 * unusable agent.json to a name starting with agent.json.old- before the new one takes its place.
 * Table tests reset the directory between cases where leftovers would disturb the next one.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/agent/agent.h"
#include "tests/node_config/home_fixture.h"

namespace {

using zz::agent::delete_agent_creds;
using zz::agent::load_agent_creds;
using zz::agent::save_agent_creds;

// Declared ahead because the fixture's aside() calls it before its definition further down.
std::vector<std::filesystem::path> aside_in(const std::filesystem::path& d);

class AgentStore : public testhome::HomeTest {
 protected:
  std::vector<std::filesystem::path> aside() const { return aside_in(dir()); }
};

TEST_F(AgentStore, LoadTable) {
  struct C {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  };
  // Only blank or non-UTF-8 content counts as no credentials. JSON is not checked on loading, so
  // "opaque" comes back as it is, and blanks around real text are returned with it.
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
  // The file has to go before create_directories below can put a directory at the same path.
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
  // The device is reached through a symlink and the expected kind is the target's, so the check
  // must look past the link. Reading /dev/zero would never come to an end.
  const C cases[] = {
      // Opened for reading, a FIFO without a writer would block the main thread for good.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "FIFO"},
      {"directory", [&] { std::filesystem::create_directories(path); }, "directory"},
      {"device", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "character device"},
  };
  for (const auto& c : cases) {
    // Frees the path for the next make(): mkfifo fails if the name exists. For the device case
    // this removes the link, not its target.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    c.make();
    auto r = zz::agent::read_agent_creds();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "Failed to read agent creds: \"" + path.string() + "\" is a " + c.kind +
                             ", not a regular file")
        << c.name;
    // The same refusal seen through the simpler call: load_agent_creds has no error to return and
    // gives nullopt.
    EXPECT_EQ(load_agent_creds(), std::nullopt) << c.name;
  }
  // A missing directory is a success holding no value, which keeps "nothing stored" apart from
  // "could not be read".
  std::filesystem::remove_all(dir());
  auto none = zz::agent::read_agent_creds();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  put(path, "{}", 0600);
  EXPECT_EQ(*zz::agent::read_agent_creds(), std::optional<std::string>("{}"));
}

TEST_F(AgentStore, SaveRoundTripPrivateNoTemp) {
  // The blanks at both ends would expose any trimming or reformatting in the byte comparison
  // below.
  const std::string secret = "  {\"apiKey\":\"sk-SECRET\",\"keys\":[1,2]}\n";
  // A leftover with wider permissions: opening an existing file keeps its mode, so a save that
  // merely reused it would end with 0644 instead of 0600.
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
  // A directory cannot be unlinked as a file; the expected text carries Linux's EISDIR, number 21.
  std::filesystem::create_directories(dir() / "agent.json");
  auto r = delete_agent_creds();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to delete agent creds: Is a directory (os error 21)");
}

TEST_F(AgentStore, SaveFailures) {
  // A regular file where a parent directory is needed makes creating the config directory fail. It
  // is removed again so that the second half can get past that step.
  put(home_ / ".ziveve", "x");
  auto r = save_agent_creds("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to create config dir: ", 0), 0u) << r.error();
  std::filesystem::remove(home_ / ".ziveve");

  // "previous" is not JSON, so a successful save would move it aside. Finding it untouched shows
  // that the move waits until the new content has been written.
  put(dir() / "agent.json", "previous", 0600);
  // The entry inside keeps agent.tmp from being removed as a file or as an empty directory, so the
  // temporary file cannot be created.
  std::filesystem::create_directories(dir() / "agent.tmp" / "x");
  r = save_agent_creds("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to write agent creds: ", 0), 0u) << r.error();
  EXPECT_EQ(slurp(dir() / "agent.json"), "previous");
  EXPECT_TRUE(aside().empty()) << "a failed save keeps nothing aside";
}

// What stands beside agent.json under a kept-aside name.
std::vector<std::filesystem::path> aside_in(const std::filesystem::path& d) {
  std::vector<std::filesystem::path> out;
  // With an error code the iterator does not throw on a missing directory but starts at its end,
  // giving an empty list.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(d, ec))
    if (e.path().filename().string().rfind("agent.json.old-", 0) == 0) out.push_back(e.path());
  return out;
}

TEST_F(AgentStore, AnUnusableIdentityIsKeptAsideBeforeANewOneIsSaved) {
  const auto path = dir() / "agent.json";
  struct C {
    const char* name;
    std::function<void()> make;
    std::string bytes;  // of a regular file; empty for the others
    std::filesystem::file_type type;
  };
  // Cut off inside a key: valid UTF-8, so it still loads, but not parsable, so a save must keep it
  // aside.
  const std::string truncated =
      "{\"did\":\"did:ziveve:a\",\"apiKey\":\"sk-SECRET-OLD\",\"signingSe";
  const C cases[] = {
      {"truncated", [&] { put(path, truncated, 0644); }, truncated,
       std::filesystem::file_type::regular},
      {"not JSON", [&] { put(path, "opaque SECRET-OLD", 0644); }, "opaque SECRET-OLD",
       std::filesystem::file_type::regular},
      {"not UTF-8", [&] { put(path, "{\"k\":\"\xff SECRET-OLD\"}", 0600); },
       "{\"k\":\"\xff SECRET-OLD\"}", std::filesystem::file_type::regular},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "",
       std::filesystem::file_type::fifo},
      {"directory", [&] { std::filesystem::create_directories(path / "inside"); }, "",
       std::filesystem::file_type::directory},
  };
  const std::string fresh = "{\"did\":\"did:ziveve:b\",\"apiKey\":\"sk-SECRET-NEW\"}";
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    // The count of two lines below is per case.
    sink_->lines.clear();
    c.make();
    // The page finds nothing usable (and is never blocked by a FIFO), registers, and saves.
    EXPECT_EQ(load_agent_creds(),
              c.type == std::filesystem::file_type::regular && std::string(c.name) != "not UTF-8"
                  ? std::optional<std::string>(c.bytes)
                  : std::nullopt)
        << c.name;
    ASSERT_TRUE(save_agent_creds(fresh).ok()) << c.name;
    EXPECT_EQ(slurp(path), fresh) << c.name;
    EXPECT_EQ(mode_of(path), 0600u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir() / "agent.tmp")) << c.name;
    const auto kept = aside_in(dir());
    ASSERT_EQ(kept.size(), 1u) << c.name;
    // Looks at the entry itself without opening it, and shows that a FIFO or directory was kept as
    // what it was.
    EXPECT_EQ(std::filesystem::symlink_status(kept[0]).type(), c.type) << c.name;
    if (c.type == std::filesystem::file_type::regular) {
      EXPECT_EQ(slurp(kept[0]), c.bytes) << c.name;
      // Two cases start at 0644, so keeping a file aside must also narrow its mode.
      EXPECT_EQ(mode_of(kept[0]), 0600u) << c.name;
    }
    // The warning about the kept file comes first, then the line for the save.
    ASSERT_EQ(sink_->lines.size(), 2u) << c.name;
    EXPECT_EQ(sink_->lines[0].level, spdlog::level::warn) << c.name;
    EXPECT_EQ(sink_->lines[0].text, "Kept the earlier agent credentials as \"" + kept[0].string() +
                                        "\"; saving a new chat identity")
        << c.name;
    for (const auto& l : sink_->lines)
      EXPECT_EQ(l.text.find("SECRET"), std::string::npos) << c.name;
  }

  // A blank file held no identity: nothing to keep.
  std::filesystem::remove_all(dir());
  put(path, " \n", 0600);
  ASSERT_TRUE(save_agent_creds(fresh).ok());
  EXPECT_TRUE(aside_in(dir()).empty());
}

TEST_F(AgentStore, NoTemporaryFileOutlivesAFailedWrite) {
  // A write cut short (the file-size limit stands in for a full disk) leaves no half-written
  // secrets behind, and agent.json as it was.
  put(dir() / "agent.json", "previous", 0600);
  // 65536 bytes against the limit of 4096 set below, so the write cannot complete.
  const std::string big(64 * 1024, 'S');
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  // Passing the limit raises SIGXFSZ, which ends the process by default; when ignored, the write
  // fails with an error instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked only after the limit and handler are restored: a failing ASSERT returns
  // at once and would leave both changed for later tests.
  auto r = save_agent_creds(big);
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to write agent creds: ", 0), 0u) << r.error();
  EXPECT_FALSE(std::filesystem::exists(dir() / "agent.tmp"));
  EXPECT_EQ(slurp(dir() / "agent.json"), "previous");
  EXPECT_TRUE(aside_in(dir()).empty());
}

TEST_F(AgentStore, TempLinkIsNotFollowed) {
  put(root_ / "victim", "keep", 0644);
  std::filesystem::create_directories(dir());
  // Writing through this link would overwrite the victim outside the directory; the save has to
  // replace the link itself.
  std::filesystem::create_symlink(root_ / "victim", dir() / "agent.tmp");
  ASSERT_TRUE(save_agent_creds("{\"k\":1}").ok());
  EXPECT_EQ(slurp(root_ / "victim"), "keep");
  EXPECT_EQ(slurp(dir() / "agent.json"), "{\"k\":1}");
}

}  // namespace
