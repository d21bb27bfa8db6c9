// The session reply through the strict record reader, the session file and its clean-up, and
// the region table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "src/vpn/config.h"
#include "src/vpn/regions.h"
#include "src/vpn/session.h"

namespace zz::vpn {
namespace {

constexpr const char* kWg =
    R"({"config":"[Interface]\nAddress = 10.0.0.2/32\n","endpoint":"198.18.0.1:51820",)"
    R"("serverPublicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";

// The extra text goes in after the wg object and before the closing brace, so it has to begin with
// its own comma.
std::string reply(const std::string& extra = "") {
  return std::string(
             R"({"id":"sess_1","expiresAt":"2026-01-01T01:00:00Z","regionId":"eu-west-1",)") +
         R"("tier":"free","wg":)" + kWg + extra + "}";
}

TEST(SessionReader, TheStrictRulesAndTheirTexts) {
  struct Case {
    std::string body;
    const char* error;  // null: accepted
  };
  // Columns count from 1: null ends at column 61 of its row, and the closing brace is character 41
  // of the next. Key names are case-sensitive, so "ID" is skipped as unknown and id is then
  // missing. A repeated key fails even when the first value was null. The array form needs nine
  // elements, so optional ones cannot just be left off the end.
  const std::vector<Case> cases = {
      {reply(), nullptr},
      {reply(R"(,"extra":[1,{"x":null}],"ai":{"status":"ok","recommendation":null,"load":3})"),
       nullptr},
      {R"({"id":"a","expiresAt":"b","regionId":"c","tier":"d","wg":null})",
       "invalid type: null, expected struct WgConfig at line 1 column 61"},
      {R"({"id":"a","expiresAt":"b","regionId":"c"})", "missing field `tier` at line 1 column 41"},
      {R"({"ID":"a","expiresAt":"b","regionId":"c","tier":"d","wg":)" + std::string(kWg) + "}",
       "missing field `id`"},
      {reply(R"(,"clientPrivateKey":null,"clientPrivateKey":"x")"),
       "duplicate field `clientPrivateKey`"},
      {reply(R"(,"shadowsocks":{"server":"s","port":70000,"password":"p","method":"m"})"),
       "invalid value: integer `70000`, expected u16"},
      {reply(R"(,"shadowsocks":{"server":"s","port":"1","password":"p","method":"m"})"),
       "invalid type: string \"1\", expected u16"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {reply() + " x", "trailing characters"},
      {"[1,2]", "invalid type: integer `1`, expected a string"},
      {R"(["a","b","c","d",["cfg","ep","key"]])",
       "invalid length 5, expected struct SessionResponse with 9 elements"},
      {"not json", "expected ident at line 1 column 2"},
      {"{", "EOF while parsing an object"},
      {"\"text\"", "invalid type: string \"text\", expected struct SessionResponse"},
  };
  for (const Case& c : cases) {
    auto r = read_session_response(c.body);
    if (!c.error) {
      EXPECT_TRUE(r) << c.body << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    // Compares the beginning of the message, so rows that leave out the position accept whichever
    // is reported.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.body << "\n  got: " << r.error();
  }
  // The array form: optional values may be null, the fourth of `wg` may be left out.
  auto arr = read_session_response(R"(["a","b","c","d",["cfg","ep","key"],null,null,null,null])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_FALSE(arr->wg.client_address);
  // An integer 1 is accepted where a floating-point number is wanted, and the ai object may leave
  // out its other keys.
  auto ai = read_session_response(reply(
      R"(,"ai":{"recommendation":{"node":"n","reason":"r","successRate":1,"confidence":0.5}})"));
  ASSERT_TRUE(ai) << ai.error();
  EXPECT_EQ(ai->ai->recommendation->success_rate, 1.0);
}

// Points HOME at a directory of its own for the length of a test, because the session path is
// derived from it; the user's real files stay untouched. The process id in the name keeps parallel
// runs apart, and a leftover directory is cleared first.
class SessionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("zz-session-" + std::to_string(getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
  std::string old_home_;
};

TEST_F(SessionFiles, PrettyFileWithEveryKeyPrivateAndReplacedWhole) {
  auto s = read_session_response(reply(R"(,"unknown":1,"ai":{"confidence":0.25})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(vpn_session_path(), home_ / ".ziveve/vpn_session.json");
  // A file left with wider bits by anyone is replaced by a private one.
  std::ofstream(home_ / ".ziveve/vpn_session.json") << "old";
  chmod((home_ / ".ziveve/vpn_session.json").c_str(), 0644);
  ASSERT_TRUE(save_session(*s));
  std::ifstream in(home_ / ".ziveve/vpn_session.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The exact text fixes the format: two-space indentation, a set key order, null for absent
  // optional values at both levels, and no newline at the end. The unknown key from the reply is
  // not written back.
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"sess_1\",\n"
            "  \"expiresAt\": \"2026-01-01T01:00:00Z\",\n"
            "  \"regionId\": \"eu-west-1\",\n"
            "  \"tier\": \"free\",\n"
            "  \"wg\": {\n"
            "    \"config\": \"[Interface]\\nAddress = 10.0.0.2/32\\n\",\n"
            "    \"endpoint\": \"198.18.0.1:51820\",\n"
            "    \"serverPublicKey\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\n"
            "    \"clientAddress\": null\n"
            "  },\n"
            "  \"clientPrivateKey\": null,\n"
            "  \"obfuscation\": null,\n"
            "  \"shadowsocks\": null,\n"
            "  \"ai\": {\n"
            "    \"status\": null,\n"
            "    \"recommendation\": null,\n"
            "    \"confidence\": 0.25\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat((home_ / ".ziveve/vpn_session.json").c_str(), &st), 0);
  // The old file had 0644; ending at 0600 shows that its bits were not inherited. The mask drops
  // the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(home_ / ".ziveve/vpn_session.tmp"));

  // Clean-up also removes the WireGuard configuration next to the session file, but leaves the
  // directory itself.
  std::ofstream(home_ / ".ziveve/wg0.conf") << "x";
  cleanup_session();
  EXPECT_FALSE(std::filesystem::exists(home_ / ".ziveve/vpn_session.json"));
  EXPECT_FALSE(std::filesystem::exists(home_ / ".ziveve/wg0.conf"));
  cleanup_session();  // nothing there: nothing happens
  EXPECT_TRUE(std::filesystem::is_directory(home_ / ".ziveve"));
}

TEST(SessionLogForm, AShortPrefixWithNothingButPlainCharacters) {
  struct Case {
    std::string id;
    const char* shown;
  };
  // The form keeps eight characters, turns those other than letters, digits, - and _ into _, and
  // adds dots if the id was longer. The fourth id has ten characters: the first eight become
  // a_b__X__ and dots follow, while sess_012 has exactly eight and stays whole. The last id needs
  // an explicit length because it starts with a NUL byte.
  for (const Case& c : {
           Case{"sess_0123456789abcdef01234567", "sess_012..."},
           Case{"sess_012", "sess_012"},
           Case{"", ""},
           Case{"a/b\r\nX: $(", "a_b__X__..."},
           Case{std::string("\0\xff-x", 4), "__-x"},
       }) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(session_log_form(c.id), c.shown);
  }
}

TEST(Regions, BuiltInTableLookupAndTheServicesList) {
  const auto all = fallback_regions();
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(all[0].id, "auto");
  EXPECT_EQ(all[0].country, "ML Routing");
  EXPECT_FALSE(all[0].country_code);
  EXPECT_EQ(all[13].name, "S\u00e3o Paulo");
  EXPECT_EQ(all[16].id, "af-south-1");
  EXPECT_EQ(region_name("eu-west-2"), "London");
  EXPECT_EQ(region_name("auto"), "Auto");
  // Lookup is case-sensitive, and an unknown id gives no value instead of a default name.
  EXPECT_EQ(region_name("EU-WEST-2"), std::nullopt);
  EXPECT_EQ(region_name("eu-north-1"), std::nullopt);

  auto two = parse_regions(
      R"([{"id":"x","name":"X","country":"C","countryCode":null,"load":3},{"id":"y","name":"Y","country":"D","countryCode":"DD"}])");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_FALSE((*two)[0].country_code);
  EXPECT_EQ((*two)[1].country_code, "DD");
  // An empty list is refused like malformed input, and so are an entry without a country and a
  // repeated key.
  for (const char* bad : {"[]", "{}", R"([{"id":"x","name":"X"}])", "nope",
                          R"([{"id":"x","id":"y","name":"X","country":"C"}])"})
    EXPECT_FALSE(parse_regions(bad)) << bad;
}

}  // namespace
}  // namespace zz::vpn

namespace zz::vpn {
namespace {

TEST(SystemResolver, OnlyADecimalSixteenBitPortCounts) {
  SystemResolver r;
  auto ok = r.resolve("127.0.0.1:51820");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_FALSE(ok->empty());
  EXPECT_EQ((*ok)[0].port, 51820);
  // 65536 is one past the largest port. A service name such as domain, which a system lookup could
  // turn into 53, is refused as well, along with signs and inner spaces.
  for (const char* bad : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:domain",
                          "127.0.0.1:", "127.0.0.1:-1", "127.0.0.1:+53", "127.0.0.1:5 3"})
    EXPECT_EQ(r.resolve(bad).error(), "invalid port number") << bad;
}

}  // namespace
}  // namespace zz::vpn
