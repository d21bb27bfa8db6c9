// Geolocation and registration against the service stand-in: every reply shape and error text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fs/fs.h"
#include "src/api/register.h"
#include "tests/node_api/service_fixture.h"

namespace zz::api {
namespace {

using zz::testing::LogCapture;

class RegisterTest : public zz::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    ServiceFixture::TearDown();
  }
  base::Result<config::NodeConfig> do_register() {
    return rt_.block_on(register_node(service_, *client_, *clock_));
  }
  std::string register_body() {
    for (const auto& r : requests())
      if (r.url == "/v1/community/register") return r.body;
    return "<none>";
  }
  void reply_register(const std::string& action) {
    faults("POST /v1/community/register", "[" + action + "]");
  }
  std::string old_home_;
};

TEST_F(RegisterTest, RegistersAndStoresTheIdentity) {
  LogCapture log;
  auto cfg = do_register();
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->country, "DE");
  EXPECT_EQ(cfg->city, "Berlin");
  EXPECT_EQ(cfg->version, "1.14.1");
  EXPECT_EQ(cfg->registered_at, base::time::format_rfc3339(clock_->now_utc()));
  EXPECT_EQ(register_body(),
            R"({"country":"DE","city":"Berlin","version":"1.14.1","source":"desktop"})");
  auto geo = requests().front();
  EXPECT_EQ(geo.url, "/json");
  EXPECT_EQ(geo.header("Accept"), "application/json");
  EXPECT_EQ(log.count("Detected location: Berlin, DE"), 1u);
  EXPECT_EQ(log.count("Registered as: " + cfg->node_id), 1u);
  auto stored = config::load_config_in(dir_ / ".ziveve");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *cfg);
}

TEST_F(RegisterTest, GeolocationReplies) {
  struct Case {
    const char* name;
    std::string action;  // fault for GET /json; empty: unreachable endpoint
    std::string country, city;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"unreachable", "", "XX", "Unknown",
       "Failed to detect location: error sending request for url (http://127.0.0.1:9/json)"},
      {"429 with an error object", R"({"status":429,"body":"{\"error\":\"slow down\"}"})", "XX",
       "Unknown", ""},
      {"HTML page", R"({"status":200,"body":"<html>hi</html>","contentType":"text/html"})", "XX",
       "Unknown", "Failed to parse ipinfo response: error decoding response body for url ("},
      {"null country, more keys",
       R"({"status":200,"body":"{\"country\":null,\"city\":\"Lyon\",\"region\":\"ARA\",\"ip\":\"1.2.3.4\"}"})",
       "XX", "Lyon", ""},
      {"empty country kept", R"({"status":200,"body":"{\"country\":\"\"}"})", "", "Unknown", ""},
      {"array form", R"({"status":200,"body":"[\"FR\",\"Paris\",null]"})", "FR", "Paris", ""},
      {"oversized", R"({"status":200,"oversize":2097152})", "XX", "Unknown",
       "Failed to parse ipinfo response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("POST", "reset", "");
    service_.geolocation_base_url = c.action.empty() ? "http://127.0.0.1:9" : base_url_;
    if (!c.action.empty()) faults("GET /json", "[" + c.action + "]");
    LogCapture log;
    auto loc = rt_.block_on(detect_location(service_, *client_));
    EXPECT_EQ(loc.first, c.country);
    EXPECT_EQ(loc.second, c.city);
    if (c.warning.empty()) {
      EXPECT_EQ(log.count("warn"), 0u) << log.text();
    } else {
      EXPECT_EQ(log.count(c.warning), 1u) << log.text();
    }
  }
  // With the defaults the registration still goes ahead.
  control("POST", "reset", "");
  service_.geolocation_base_url = "http://127.0.0.1:9";
  ASSERT_TRUE(do_register());
  EXPECT_EQ(register_body(),
            R"({"country":"XX","city":"Unknown","version":"1.14.1","source":"desktop"})");
}

TEST_F(RegisterTest, ServiceReplies) {
  const std::string id8 = "abcdefgh", token16 = "0123456789abcdef";
  auto ok_reply = [](const std::string& id, const std::string& token) {
    return R"({"status":201,"body":)" +
           base::json::write(base::json::Value(
               R"({"nodeId":)" + base::json::write(base::json::Value(id)) + R"(,"nodeToken":)" +
               base::json::write(base::json::Value(token)) + R"(,"extra":[1,2]})")) +
           "}";
  };
  const std::string cyrillic = "\u0436\u0436\u0436\u0436\u0436\u0436";  // six two-byte letters
  const std::string cut200 = std::string(199, 'a') + "\u00e9";
  struct Case {
    std::string action;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {ok_reply(id8, token16), ""},
      {ok_reply(std::string(64, 'a'), std::string(256, 'b')), ""},
      {ok_reply(cyrillic, token16 + ".x"), ""},
      {ok_reply("abcdefg", token16), "Invalid nodeId format from API"},
      {ok_reply(std::string(65, 'a'), token16), "Invalid nodeId format from API"},
      {ok_reply(id8, "0123456789abcde"), "Invalid nodeToken format from API"},
      {ok_reply(id8, std::string(257, 'b')), "Invalid nodeToken format from API"},
      {ok_reply("short", "has a blank in it"), "Invalid nodeId format from API"},
      {ok_reply("abc.defgh", token16), "Invalid nodeId characters from API"},
      {ok_reply(id8, "0123456789abcde\xf0\x9f\x98\x80"), "Invalid nodeToken characters from API"},
      {R"({"status":409,"body":"node exists","contentType":"text/plain"})",
       "Registration failed: HTTP 409 Conflict - node exists"},
      {R"({"status":503,"body":")" + std::string(300, 'x') + R"("})",
       "Registration failed: HTTP 503 Service Unavailable - " + std::string(200, 'x')},
      {R"({"status":500,"body":")" + cut200 + R"(tail"})",
       "Registration failed: HTTP 500 Internal Server Error - " + std::string(199, 'a')},
      {R"({"status":599,"body":""})", "Registration failed: HTTP 599 <unknown status code> - "},
      {R"({"status":502,"cut":"after-headers","body":"partial body here"})",
       "Registration failed: HTTP 502 Bad Gateway - "},
      {R"({"status":201,"body":"{\"nodeId\":\"abcdefgh\"}"})",
       "Failed to parse registration response: error decoding response body for url ("},
      {R"({"status":200,"malformed":true})", "Failed to parse registration response: "},
      {R"({"cut":"before-headers"},{"cut":"before-headers"})",
       "Registration request failed: error sending request for url (" + base_url_ +
           "/v1/community/register)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.substr(0, 120));
    control("POST", "reset", "");
    reply_register(c.action);
    std::filesystem::remove_all(dir_ / ".ziveve");
    LogCapture log;
    auto r = do_register();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(config::load_config_in(dir_ / ".ziveve"));
    } else {
      ASSERT_FALSE(r);
      zz::testing::expect_error_text(r.error(), c.error);
      EXPECT_EQ(log.count("Registered as"), 0u);
      EXPECT_FALSE(base::fs::exists(dir_ / ".ziveve" / "node.json"));
    }
  }
}

TEST_F(RegisterTest, SaveFailureIsPassedOnUnchanged) {
  // The configuration directory is a file: the save cannot succeed.
  ASSERT_TRUE(base::fs::create_dirs(dir_));
  ASSERT_TRUE(base::fs::write_file(dir_ / ".ziveve", "x"));
  LogCapture log;
  auto r = do_register();
  ASSERT_FALSE(r);
  auto direct = config::save_config_in(
      dir_ / ".ziveve",
      config::NodeConfig{"abcdefgh", "0123456789abcdef", "DE", "B", "t", "1.14.1"});
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.error(), direct.error());
  EXPECT_EQ(log.count("Registered as"), 0u);
}

}  // namespace
}  // namespace zz::api
