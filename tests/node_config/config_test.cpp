/*
 * Checks how a node's identity is validated, loaded, moved out of the way and written, down to
 * exact bytes, file modes and warning texts. The tests call the real functions on a temporary
 * home, while the shared fixture captures the log. For an unusable file, load_config returns no
 * value, logs a warning and leaves the file alone; set_aside_config then moves the entry to a
 * tagged name, and save_config goes through node.tmp and a rename to node.json. sample() and
 * pretty() are the struct and text forms of one identity, so they must change together.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/config/config.h"
#include "tests/node_config/home_fixture.h"

namespace {

using zz::config::check_identity;
using zz::config::IdentityRule;
using zz::config::NodeConfig;

// The id has 12 bytes and the token 24, inside the accepted 8 to 64 and 16 to 256. Only the token
// has a dot, because a dot in an id is refused.
const std::string kId = "node-abc_123";
const std::string kToken = "tok.en-0123456789_ABCDEF";

NodeConfig sample() {
  return {kId, kToken, "DE", "Berlin", "2026-12-16T08:00:00+00:00", "1.14.1"};
}

// Gives the text save_config must produce for sample(): two-space indent, the same field order and
// no newline after the closing brace. The id and token go in unescaped, so pass only values that
// need no JSON escapes.
std::string pretty(const std::string& id, const std::string& token) {
  return "{\n  \"nodeId\": \"" + id + "\",\n  \"nodeToken\": \"" + token +
         "\",\n  \"country\": \"DE\",\n  \"city\": \"Berlin\",\n  \"registeredAt\": "
         "\"2026-12-16T08:00:00+00:00\",\n  \"version\": \"1.14.1\"\n}";
}

// Both sides of each length limit are tried: ids of 7 and 65 bytes fail while 8 and 64 pass, and
// tokens of 15 and 257 fail while 16 and 256 pass.
TEST(IdentityRules, Table) {
  const std::string t16(16, 't');
  const std::string i8(8, 'i');
  struct C {
    std::string id;
    std::string token;
    IdentityRule want;
  };
  // Rows with two faults pin the order of the rules: "abcd efgh" with a 17-byte token full of
  // spaces reports the id's characters, not the token's. The literal ending in \xbd is split
  // before "ab" because a and b are hex digits and would be read as part of that escape.
  const C cases[] = {
      {i8, t16, IdentityRule::ok},
      {std::string(7, 'i'), t16, IdentityRule::node_id_length},
      {std::string(64, 'i'), t16, IdentityRule::ok},
      {std::string(65, 'i'), t16, IdentityRule::node_id_length},
      {i8, std::string(15, 't'), IdentityRule::node_token_length},
      {i8, std::string(256, 't'), IdentityRule::ok},
      {i8, std::string(257, 't'), IdentityRule::node_token_length},
      {"абвг", t16, IdentityRule::ok},  // four Cyrillic letters are eight bytes
      {"abcdefg", t16, IdentityRule::node_id_length},
      {"abcd.efgh", t16, IdentityRule::node_id_chars},
      {i8, "tttttttt.tttttttt", IdentityRule::ok},
      {"ab-cd_ef", "-_.-_.-_.-_.-_.-", IdentityRule::ok},
      {"short", "has a space in it", IdentityRule::node_id_length},  // first rule only
      {i8, "has a space in it", IdentityRule::node_token_chars},
      {"abcd efgh", "has a space in it", IdentityRule::node_id_chars},
      {"\xe2\x92\xb6\xe2\x85\xab\xc2\xbd"
       "ab",
       t16, IdentityRule::ok},  // Ⓐ (Alphabetic), Ⅻ (Nl), ½ (No)
      {"\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", t16, IdentityRule::ok},    // Arabic-Indic digits (Nd)
      {"abcdefg\xf0\x9f\x98\x80", t16, IdentityRule::node_id_chars},  // emoji
      {"abcdefgh/", t16, IdentityRule::node_id_chars},
      {i8, std::string(15, 't') + "+", IdentityRule::node_token_chars},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_identity(c.id, c.token), c.want) << c.id << " / " << c.token;
}

class LoadConfig : public testhome::HomeTest {};

// A missing file gives no value, just as a damaged one does; the empty log is what tells the two
// apart.
TEST_F(LoadConfig, MissingFileIsSilent) {
  EXPECT_FALSE(zz::config::load_config().has_value());
  EXPECT_TRUE(texts().empty());
  EXPECT_FALSE(std::filesystem::exists(dir())) << "loading creates nothing";
}

TEST_F(LoadConfig, FilesAndWarnings) {
  struct C {
    const char* name;
    std::string bytes;
    bool accepted;
    std::string warning;  // empty: none
  };
  const std::string corrupt = "Corrupt config (";
  const std::string rereg = "), will re-register";
  const C cases[] = {
      {"pretty", pretty(kId, kToken), true, ""},
      {"compact with extra key",
       R"({"extra":{"x":[1,2]},"nodeId":")" + kId + R"(","nodeToken":")" + kToken +
           R"(","country":"DE","city":"Berlin","registeredAt":"2026-12-16T08:00:00+00:00","version":"1.14.1"})",
       true, ""},
      {"array form",
       R"([")" + kId + R"(",")" + kToken +
           R"(","DE","Berlin","2026-12-16T08:00:00+00:00","1.14.1"])",
       true, ""},
      {"empty", "", false, corrupt + "EOF while parsing a value at line 1 column 0" + rereg},
      {"blank", "\n", false, corrupt + "EOF while parsing a value at line 2 column 0" + rereg},
      {"no city",
       "{\n  \"nodeId\": \"" + kId + "\",\n  \"nodeToken\": \"" + kToken +
           "\",\n  \"country\": \"DE\",\n  \"registeredAt\": \"x\",\n  \"version\": \"1\"\n}",
       false, corrupt + "missing field `city` at line 7 column 1" + rereg},
      {"duplicate", R"({"nodeId":"abcdefgh","nodeId":"abcdefgh"})", false,
       corrupt + "duplicate field `nodeId` at line 1 column 29" + rereg},
      {"short array", R"(["a","b","c","d","e"])", false,
       corrupt +
           "invalid length 5, expected struct NodeConfig with 6 elements at line 1 column 21" +
           rereg},
      {"long array", R"(["a","b","c","d","e","f","g"])", false,
       corrupt + "trailing characters at line 1 column 26" + rereg},
      {"number id", R"({"nodeId":12345678})", false,
       corrupt + "invalid type: integer `12345678`, expected a string at line 1 column 18" + rereg},
      {"string doc", R"("node")", false,
       corrupt + "invalid type: string \"node\", expected struct NodeConfig at line 1 column 6" +
           rereg},
      {"truncated", pretty(kId, kToken).substr(0, 40), false,
       corrupt + "EOF while parsing a string at line 3 column 10" + rereg},
      {"trailing", pretty(kId, kToken) + "\n}", false,
       corrupt + "trailing characters at line 9 column 1" + rereg},
      {"not utf-8", "{\"nodeId\":\"\xff\xfe\"}", false,
       "Failed to read config: stream did not contain valid UTF-8"},
      {"short id", pretty("abc", "token with spaces!"), false,
       "Invalid nodeId length, re-registering"},
      {"short token", pretty(kId, "short"), false, "Invalid nodeToken length, re-registering"},
      {"dot in id", pretty("node.abcd", kToken), false,
       "Invalid nodeId characters, re-registering"},
      {"space in token", pretty(kId, "token with spaces!"), false,
       "Invalid nodeToken characters, re-registering"},
  };
  for (const auto& c : cases) {
    // The rows share one sink, so lines left by the previous row would upset the count and the
    // index below.
    sink_->lines.clear();
    put(dir() / "node.json", c.bytes);
    // Taken after put, so that a loader rewriting the file with identical bytes would still be
    // noticed by the time check at the end of the row.
    auto before = std::filesystem::last_write_time(dir() / "node.json");
    auto cfg = zz::config::load_config();
    EXPECT_EQ(cfg.has_value(), c.accepted) << c.name;
    // A failed EXPECT_EQ does not stop the row, so cfg is tested again before it is dereferenced.
    if (c.accepted && cfg) {
      // All accepted rows must give the same struct: an unknown key is ignored, and the array form
      // is matched by position.
      EXPECT_EQ(*cfg, sample()) << c.name;
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(texts().empty()) << c.name;
    } else {
      // Must be an ASSERT, since lines[0] is read next. It ends the whole test, so the rows after
      // a failing one do not run.
      ASSERT_EQ(sink_->lines.size(), 1u) << c.name;
      EXPECT_EQ(sink_->lines[0].text, c.warning) << c.name;
      EXPECT_EQ(sink_->lines[0].level, spdlog::level::warn) << c.name;
      EXPECT_EQ(sink_->lines[0].target, "vavezu_zorov_edo_zoz::config") << c.name;
    }
    EXPECT_EQ(slurp(dir() / "node.json"), c.bytes) << c.name << ": the file is left as it was";
    EXPECT_EQ(std::filesystem::last_write_time(dir() / "node.json"), before) << c.name;
  }
}

TEST_F(LoadConfig, DirectoryOrLinkInPlace) {
  std::filesystem::create_directories(dir() / "node.json");
  EXPECT_FALSE(zz::config::load_config().has_value());
  EXPECT_EQ(texts(),
            std::vector<std::string>{"Failed to read config: Is a directory (os error 21)"});

  // The name must be free before create_symlink can use it; remove is enough because the directory
  // is empty.
  std::filesystem::remove(dir() / "node.json");
  std::filesystem::create_symlink(root_ / "nowhere", dir() / "node.json");
  sink_->lines.clear();
  EXPECT_FALSE(zz::config::load_config().has_value());
  EXPECT_TRUE(texts().empty()) << "a dangling link counts as no file";
}

TEST(AsideTag, UtcSecondsInTheName) {
  // 1797429901 is 20803 whole days of 86400 seconds plus 50701 seconds, and 50701 is 14 hours, 5
  // minutes and 1 second, which gives 140501.
  EXPECT_EQ(zz::config::aside_tag(1797429901), "old-20261216T140501Z");
  EXPECT_EQ(zz::config::aside_tag(0), "old-19700101T000000Z");
}

class SetAside : public testhome::HomeTest {};

// Every unusable identity is refused at once by the loader and then kept, not overwritten.
TEST_F(SetAside, EveryUnusableKindIsRefusedAtOnceThenKept) {
  struct C {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string kind;           // what the kept entry is
    std::string warning_start;  // of the loader's warning
  };
  const std::string good = pretty(kId, kToken);
  // Each maker receives the path of node.json in an empty directory. The ASSERT_EQ in the FIFO
  // maker returns from the lambda only, so the loop body carries on after it fails.
  const C cases[] = {
      {"truncated", [&](auto& p) { put(p, good.substr(0, 30), 0644); }, "regular file",
       "Corrupt config (EOF while parsing"},
      {"not JSON", [&](auto& p) { put(p, "node-abc_123 tok.en", 0644); }, "regular file",
       "Corrupt config (expected ident"},
      {"not UTF-8", [&](auto& p) { put(p, "{\"nodeId\":\"\xff\"}", 0644); }, "regular file",
       "Failed to read config: stream did not contain valid UTF-8"},
      // Too large to be read: unreadable even for root, who passes every permission check.
      {"too large",
       [&](auto& p) {
         put(p, "", 0644);
         // Grows the empty file to 17 * 1048576 = 17825792 bytes without writing any data.
         std::filesystem::resize_file(p, 17u << 20);
       },
       "regular file", "Failed to read config: file is larger than"},
      {"invalid identity", [&](auto& p) { put(p, pretty("abc", kToken), 0644); }, "regular file",
       "Invalid nodeId length"},
      {"FIFO", [&](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "FIFO",
       "Failed to read config: " + (dir() / "node.json").string() +
           " is a FIFO, not a regular file"},
      {"directory", [&](auto& p) { std::filesystem::create_directories(p / "inner"); }, "directory",
       "Failed to read config: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the copy kept by the previous row. The tag is the same in each row, so a leftover
    // would push the next copy to a name with a number added.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    const auto path = dir() / "node.json";
    c.make(path);
    sink_->lines.clear();
    EXPECT_FALSE(zz::config::load_config().has_value());  // a FIFO would hang here if opened
    ASSERT_FALSE(sink_->lines.empty());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(sink_->lines[0].text.rfind(c.warning_start, 0), 0u) << sink_->lines[0].text;

    // Drops the loader's warning, so that the single line counted below comes from
    // set_aside_config.
    sink_->lines.clear();
    auto kept = zz::config::set_aside_config("old-20261216T140501Z");
    ASSERT_TRUE(kept.ok()) << kept.error();
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ(**kept, dir() / "node.json.old-20261216T140501Z");
    EXPECT_EQ(base::fs::kind_of(**kept), c.kind);
    // symlink_status does not follow links, so even a dangling link left at the old name would
    // count as present.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    if (c.kind == "regular file") {
      // The makers create files with 0644, so 0600 shows that setting one aside also narrows its
      // mode. The copy may still hold a token.
      EXPECT_EQ(mode_of(**kept), 0600u);
    }
    ASSERT_EQ(sink_->lines.size(), 1u);
    EXPECT_EQ(sink_->lines[0].level, spdlog::level::warn);
    EXPECT_EQ(sink_->lines[0].text,
              "Kept the unusable config as \"" + (**kept).string() + "\"; registering a new node");
  }
}

TEST_F(SetAside, NothingThereAndEarlierCopiesStay) {
  // With nothing to move the call succeeds with an empty optional, so callers must check ok() and
  // has_value() separately.
  auto none = zz::config::set_aside_config("old-1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(texts().empty());

  put(dir() / "node.json", "first");
  ASSERT_TRUE(zz::config::set_aside_config("old-1").ok());
  put(dir() / "node.json", "second");
  // The tag is reused on purpose: "old-1" is taken, so the second copy gets "-2" and the first
  // keeps its bytes.
  auto again = zz::config::set_aside_config("old-1");
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(**again, dir() / "node.json.old-1-2");
  EXPECT_EQ(slurp(dir() / "node.json.old-1"), "first");
  EXPECT_EQ(slurp(dir() / "node.json.old-1-2"), "second");

  // A dangling link is in the way of the new file too, and moves like anything else.
  std::filesystem::create_symlink(root_ / "nowhere", dir() / "node.json");
  auto link = zz::config::set_aside_config("old-2");
  ASSERT_TRUE(link.ok() && link->has_value());
  // True only if the link itself was moved; its target does not exist, so there was nothing to
  // copy.
  EXPECT_TRUE(std::filesystem::is_symlink(**link));
}

class SaveConfig : public testhome::HomeTest {};

TEST_F(SaveConfig, ByteExactPrivateAndNoTempLeft) {
  auto cfg = sample();
  // Holds a quote, a backslash and a newline, which must come out escaped, and a two-byte UTF-8
  // letter, which must be written as it is.
  cfg.city = "S\xc3\xa3o \"Paulo\"\\\n";
  ASSERT_TRUE(zz::config::save_config(cfg).ok());
  EXPECT_EQ(slurp(dir() / "node.json"),
            "{\n  \"nodeId\": \"node-abc_123\",\n  \"nodeToken\": \"tok.en-0123456789_ABCDEF\",\n"
            "  \"country\": \"DE\",\n  \"city\": \"S\xc3\xa3o \\\"Paulo\\\"\\\\\\n\",\n"
            "  \"registeredAt\": \"2026-12-16T08:00:00+00:00\",\n  \"version\": \"1.14.1\"\n}");
  EXPECT_EQ(mode_of(dir() / "node.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir() / "node.tmp"));
  // Reading the file back proves that the escapes are undone, and the empty log afterwards covers
  // both the save and the load.
  auto back = zz::config::load_config();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cfg);
  EXPECT_TRUE(texts().empty());
}

TEST_F(SaveConfig, StaleWideTempAndOldFileReplaced) {
  // Both old files are 0644. Writing into either in place would keep that mode, so the 0600 below
  // shows that they are replaced.
  put(dir() / "node.tmp", "old secret, readable by all", 0644);
  put(dir() / "node.json", "{}", 0644);
  ASSERT_TRUE(zz::config::save_config(sample()).ok());
  EXPECT_EQ(mode_of(dir() / "node.json"), 0600u);
  EXPECT_EQ(slurp(dir() / "node.json"), pretty(kId, kToken));
  EXPECT_FALSE(std::filesystem::exists(dir() / "node.tmp"));
}

TEST_F(SaveConfig, CreatesMissingDirectories) {
  ::setenv("HOME", (root_ / "a" / "b").c_str(), 1);
  ASSERT_TRUE(zz::config::save_config(sample()).ok());
  // HOME was changed after SetUp, so dir() still names the old home and the expected paths are
  // built from root_.
  EXPECT_EQ(zz::config::config_dir(), root_ / "a" / "b" / ".ziveve");
  EXPECT_EQ(slurp(root_ / "a" / "b" / ".ziveve" / "node.json"), pretty(kId, kToken));
}

TEST_F(SaveConfig, LinksInPlaceAreReplacedNotFollowed) {
  put(root_ / "victim", "keep", 0644);
  std::filesystem::create_directories(dir());
  // If the save opened node.tmp through this link, it would overwrite victim.
  std::filesystem::create_symlink(root_ / "victim", dir() / "node.tmp");
  ASSERT_TRUE(zz::config::save_config(sample()).ok());
  EXPECT_EQ(slurp(root_ / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir() / "node.json"));

  std::filesystem::remove(dir() / "node.json");
  std::filesystem::create_symlink(root_ / "victim", dir() / "node.json");
  ASSERT_TRUE(zz::config::save_config(sample()).ok());
  EXPECT_EQ(slurp(root_ / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir() / "node.json"));
  EXPECT_EQ(mode_of(dir() / "node.json"), 0600u);
}

// Three failures run in one home, each at a later or different step of the save, so the obstacles
// of one are removed before the next is set up.
TEST_F(SaveConfig, Failures) {
  // The configuration directory's place is taken by a file.
  put(home_ / ".ziveve", "x");
  auto r = zz::config::save_config(sample());
  ASSERT_FALSE(r.ok());
  // The reason is the file layer's own text for the failed directory creation.
  EXPECT_EQ(r.error().rfind("Failed to create config dir: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_FALSE(std::filesystem::exists(home_ / "node.tmp"));
  std::filesystem::remove(home_ / ".ziveve");

  // node.json is a directory: the rename fails and leaves the temporary file.
  std::filesystem::create_directories(dir() / "node.json");
  r = zz::config::save_config(sample());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to rename config: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "node.json"));
  // The temporary file that stays behind holds the token, so it must be private already before the
  // rename.
  EXPECT_EQ(mode_of(dir() / "node.tmp"), 0600u);
  std::filesystem::remove(dir() / "node.json");
  std::filesystem::remove(dir() / "node.tmp");

  // node.tmp is a directory that cannot be replaced: the old node.json stays.
  put(dir() / "node.json", "previous");
  // The inner directory keeps node.tmp from being empty, so a plain remove cannot clear it.
  std::filesystem::create_directories(dir() / "node.tmp" / "inner");
  r = zz::config::save_config(sample());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to write temp config: ", 0), 0u) << r.error();
  // The write fails before any rename, so the previous identity survives.
  EXPECT_EQ(slurp(dir() / "node.json"), "previous");
}

}  // namespace
