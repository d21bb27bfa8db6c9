#pragma once
// The service stand-in in its own process, steered through its control routes.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/runtime/runtime.h"
#include "base/time/time.h"
#include "src/api/pending_file.h"
#include "src/api/service.h"
#include "src/api/submit.h"
#include "src/config/config.h"
#include "src/zired/engine.h"
#include "src/zired/split_resolver.h"
#include "tests/node_zired/stand_in.h"

namespace zz::testing {

struct Recorded {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;                                          // byte for byte
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
};

// Captures every log line of the process while alive.
class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %n: %v");
    base::log::set_sink(sink_);
    base::log::set_filter("info");
  }
  ~LogCapture() {
    base::log::set_sink(nullptr);
    base::log::set_filter("error");
  }
  std::string text() {
    sink_->flush();
    return out_.str();
  }
  std::size_t count(std::string_view needle) {
    const std::string t = text();
    std::size_t n = 0;
    for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Online unless a test says why not.
class StandInNetwork final : public zired::engine::Network {
 public:
  void set_offline(std::optional<std::string> reason) {
    std::lock_guard lk(m_);
    reason_ = std::move(reason);
  }
  std::optional<std::string> offline_reason() override {
    std::lock_guard lk(m_);
    ++asked_;
    return reason_;
  }
  int asked() {
    std::lock_guard lk(m_);
    return asked_;
  }

 private:
  std::mutex m_;
  std::optional<std::string> reason_;
  int asked_ = 0;
};

// The identity the command and scheduler tests run under.
// An error text as the cases give it: one that ends in '(' or a blank is the start of the
// text (the HTTP client's own words follow), any other the whole text.
inline void expect_error_text(const std::string& got, const std::string& want) {
  if (!want.empty() && (want.back() == '(' || want.back() == ' ')) {
    EXPECT_EQ(got.rfind(want, 0), 0u) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

inline const config::NodeConfig kTestNode{"node-abcdef12", "tok_0123456789abcdef",      "IR",
                                          "Tehran",        "2026-01-01T00:00:00+00:00", "1.14.1"};

class ServiceFixture : public ::testing::Test {
 protected:
  // An engine on this fixture's run time, fake clock and stand-in service; the caller sets the
  // batch source and installs it.
  std::shared_ptr<zired::engine::EngineEnv> engine_env() {
    auto env = std::make_shared<zired::engine::EngineEnv>();
    env->runtime = &rt_;
    env->clock = clock_;
    env->resolver = std::make_shared<zired::engine::SystemResolver>();
    env->split_resolver = [](std::vector<std::string> servers,
                             std::string interface) -> std::shared_ptr<zired::engine::Resolver> {
      return std::make_shared<zired::engine::SplitResolver>(std::move(servers),
                                                            std::move(interface));
    };
    env->network = network_;
    env->service = service_;
    env->submitter = submitter_;
    return env;
  }

  // This fixture's run time as the shared handle a node holds; the fixture owns it.
  std::shared_ptr<base::runtime::Runtime> runtime_handle() {
    return std::shared_ptr<base::runtime::Runtime>(std::shared_ptr<void>(), &rt_);
  }

  static void SetUpTestSuite() {
    stand_in_ = new StandIn("tests/service/server.js", {"--port", "0"});
  }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
  }

  void SetUp() override {
    auto c = test_client();
    ASSERT_TRUE(c);
    client_.emplace(std::move(*c));
    base_url_ = stand_in_->text("url");
    control("POST", "reset", "");
    clock_ = std::make_shared<base::time::FakeClock>();
    dir_ = std::filesystem::temp_directory_path() /
           ("zz-api-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    service_.api_base_url = base_url_;
    service_.geolocation_base_url = base_url_;
    pending_ = std::make_shared<api::FilePendingStore>(dir_ / "pending_results.json");
    submitter_ = std::make_shared<api::Submitter>(*client_, base_url_, pending_, clock_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string control(const std::string& method, const std::string& what, std::string body) {
    return rt_.block_on([&]() -> asio::awaitable<std::string> {
      base::http::Request r{method, base_url_ + "/__stand-in/" + what, {}, std::move(body), {}};
      auto resp = co_await client_->send(std::move(r));
      EXPECT_TRUE(resp) << (resp ? "" : resp.error().text());
      if (!resp) co_return std::string();
      auto text = co_await resp->read_all(64 << 20);
      co_return text ? *text : std::string();
    }());
  }
  // actions: a JSON array of fault actions, served one per request to the route.
  void faults(const std::string& route, const std::string& actions) {
    control("POST", "faults",
            R"({"route":)" + base::json::write(base::json::Value(route)) + R"(,"actions":)" +
                actions + "}");
  }
  // Requests the stand-in holds under `name` (fault action {"hold": name}) right now.
  std::size_t held(const std::string& name) {
    auto v = base::json::parse(control("GET", "held", ""));
    std::size_t n = 0;
    if (v && v->is_array())
      for (const auto& h : *v->if_array())
        if (h.if_string() && *h.if_string() == name) ++n;
    return n;
  }
  // Waits until n requests are held under name; false after a generous 30 s.
  bool wait_held(const std::string& name, std::size_t n = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held(name) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void release(const std::string& name) {
    control("POST", "release", R"({"hold":)" + base::json::write(base::json::Value(name)) + "}");
  }
  void seed_node(const std::string& id, const std::string& token, const std::string& extra = "") {
    control("POST", "state",
            R"({"nodes":{)" + base::json::write(base::json::Value(id)) + R"(:{"nodeToken":)" +
                base::json::write(base::json::Value(token)) + extra + "}}}");
  }
  std::vector<Recorded> requests() {
    auto v = base::json::parse(control("GET", "requests", ""));
    std::vector<Recorded> out;
    if (!v || !v->is_array()) return out;
    for (const auto& r : *v->if_array()) {
      Recorded rec;
      rec.method = *r.find("method")->if_string();
      rec.url = *r.find("url")->if_string();
      const auto& raw = *r.find("rawHeaders")->if_array();
      for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
        rec.headers.emplace_back(*raw[i].if_string(), *raw[i + 1].if_string());
      auto bytes = base::crypto::base64_decode(*r.find("body")->if_string());
      rec.body.assign(bytes->begin(), bytes->end());
      out.push_back(std::move(rec));
    }
    return out;
  }

  // Runs a coroutine to its end on the run time while this thread moves the fake clock on
  // whenever the coroutine sleeps.
  template <class T>
  T run_advancing(asio::awaitable<T> task) {
    auto fut = std::async(std::launch::async, [&] { return rt_.block_on(std::move(task)); });
    while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      auto pending = clock_->pending();
      if (!pending.empty()) clock_->advance(pending.front());
    }
    return fut.get();
  }

  static StandIn* stand_in_;
  static inline int counter_ = 0;
  base::runtime::Runtime rt_;
  std::optional<base::http::Client> client_;
  std::string base_url_;
  std::shared_ptr<base::time::FakeClock> clock_;
  std::shared_ptr<StandInNetwork> network_ = std::make_shared<StandInNetwork>();
  std::filesystem::path dir_;
  api::Service service_;
  std::shared_ptr<api::FilePendingStore> pending_;
  std::shared_ptr<api::Submitter> submitter_;
};
inline StandIn* ServiceFixture::stand_in_ = nullptr;

}  // namespace zz::testing
