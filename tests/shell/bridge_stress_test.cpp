// The bridge under load, in the real WebKit view: answers settled from worker threads after
// WebKit has been left idle long enough to replace its JavaScript context (ten seconds), many
// at once and large, with events emitted while calls are pending, across a reload of the page
// and a hidden popup. In a build without sanitizers ctest runs it under valgrind, where a fault
// in WebKit's own memory fails it (answers made in a context WebKit had replaced did: freed
// text read in JavaScriptCore's string tables). Runs under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/context.h"
#include "base/json/value.h"
#include "shell/app.h"
#include "src/tray/tray.h"
#include "tests/shell/page_script.h"

const shell::AssetIndex& zz_bridge_page_files();

namespace {

using base::json::Value;
using zz::testing::spin_until;

struct World {
  std::string home;
  shell::App app;
  std::mutex m;
  std::vector<std::thread> workers;
};
World* g_world = nullptr;

void on_worker(std::function<void()> fn) {
  std::lock_guard lock(g_world->m);
  g_world->workers.emplace_back(std::move(fn));
}

// What `hold` answers: `size` bytes that name the call, so a swapped answer shows.
std::string payload(const std::string& tag, std::int64_t size) {
  std::string out = tag + ":";
  while (static_cast<std::int64_t>(out.size()) < size) out += "0123456789abcdef";
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// hold {tag, ms, size}: answered from a worker thread after ms with payload(tag, size).
// emit {event, count}: `count` events from a worker thread, each {"n": i}.
bool handle(shell::App& app, shell::Invoke& call) {
  if (call.command == "hold") {
    auto tag = call.string_arg("tag");
    auto ms = call.int_arg("ms");
    auto size = call.int_arg("size");
    if (!tag || !ms || !size) {
      call.reply.reject("hold needs tag, ms and size");
      return true;
    }
    on_worker([reply = call.reply, tag = *tag, ms = *ms, size = *size] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply.resolve(Value(payload(tag, size)));
    });
    return true;
  }
  if (call.command == "emit") {
    auto event = call.string_arg("event");
    auto count = call.int_arg("count");
    if (!event || !count) {
      call.reply.reject("emit needs event and count");
      return true;
    }
    on_worker([app, event = *event, count = *count, reply = call.reply] {
      for (std::int64_t i = 0; i < count; ++i) {
        base::json::Object o;
        o.set("n", Value(i));
        app.emit(event, Value(std::move(o)));
      }
      reply.resolve(Value(count));
    });
    return true;
  }
  return false;
}

shell::Window* popup() {
  return g_world->app.window("popup");
}

bool wait_loaded(shell::Window* w) {
  return spin_until([&] {
    const char* uri = webkit_web_view_get_uri(w->web_view());
    return uri && !webkit_web_view_is_loading(w->web_view());
  });
}

Value page_eval(const std::string& body, int timeout_ms = 120000) {
  auto v = zz::testing::page_value(popup()->web_view(), body, {}, timeout_ms);
  EXPECT_TRUE(v) << body;
  return v ? *v : Value();
}

// The page's helpers: check(tag, ms, size) resolves with "" when the answer is the expected
// one, else with what came; burst(n, tag) runs n calls at once of sizes up to 512 KiB.
constexpr const char* kHelpers =
    "const Z = window.__ZZ_INTERNALS__;"
    "const expect = (tag, size) => { let s = tag + ':';"
    "  while (s.length < size) s += '0123456789abcdef'; return s.slice(0, size); };"
    "const check = async (tag, ms, size) => { try {"
    "  const v = await Z.invoke('hold', {tag, ms, size});"
    "  return v === expect(tag, size) ? '' : tag + ' got ' + String(v).slice(0, 40);"
    "} catch (e) { return tag + ' failed: ' + e; } };"
    "const burst = async (n, tag) => { const out = [];"
    "  for (let i = 0; i < n; i++) out.push(check(tag + i, (i * 7) % 40, 16 + ((i * 104729) % (512 "
    "* 1024))));"
    "  return (await Promise.all(out)).filter(Boolean); };"
    "const idle = (ms) => new Promise(r => setTimeout(r, ms));";

std::string script(const std::string& body) {
  return std::string(kHelpers) + body;
}

class BridgeStress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(popup(), nullptr);
    ASSERT_TRUE(wait_loaded(popup()));
  }
};

// The call of a connect that waits for a privilege prompt: nothing else crosses the bridge
// while it waits, so WebKit drops the context the call came in; then a burst, and once more.
TEST_F(BridgeStress, AnswersAfterWebKitsIdlePauseAreIntact) {
  Value r =
      page_eval(script("const faults = [];"
                       "for (let round = 0; round < 2; round++) {"
                       "  faults.push(await check('long' + round, 12000, 3000));"
                       "  faults.push(...await burst(40, 'r' + round + '-'));"
                       "  await idle(11000);"
                       "  faults.push(...await burst(40, 'after' + round + '-'));"
                       "}"
                       "return faults.filter(Boolean);"));
  EXPECT_EQ(base::json::write(r), "[]");
}

TEST_F(BridgeStress, EventsWhileCallsArePending) {
  Value r = page_eval(script(
      "const seen = [];"
      "const handler = Z.transformCallback((m) => seen.push(m.payload.n));"
      "await Z.invoke('plugin:event|listen', {event: 'stress', target: {kind: 'Any'}, handler});"
      "const long = check('pending', 3000, 70000);"
      "const sent = await Promise.all([Z.invoke('emit', {event: 'stress', count: 200}),"
      "                                Z.invoke('emit', {event: 'stress', count: 200})]);"
      "const fault = await long;"
      "const until = Date.now() + 30000;"
      "while (seen.length < 400 && Date.now() < until) await idle(50);"
      "return {fault, sent, seen: seen.length};"));
  EXPECT_EQ(base::json::write(r), R"({"fault":"","sent":[200,200],"seen":400})");
}

// The calls of a document that was replaced are never answered in the next one, whose calls
// count from 1 again.
TEST_F(BridgeStress, AReloadDropsTheOldDocumentsCalls) {
  page_eval(
      script("for (let i = 0; i < 10; i++) Z.invoke('hold', {tag: 'old' + i, ms: 1500, size: 100})"
             "  .catch(() => {}); window.__old = true; return null;"));
  webkit_web_view_reload(popup()->web_view());
  ASSERT_TRUE(spin_until([] {
    auto v = zz::testing::page_value(popup()->web_view(), "return window.__old === undefined;");
    return v && *v == Value(true);
  }));
  ASSERT_TRUE(wait_loaded(popup()));
  Value r =
      page_eval(script("const out = [];"
                       "for (let i = 0; i < 10; i++) out.push(check('new' + i, 4000, 100));"
                       "return (await Promise.all(out)).filter(Boolean);"));
  EXPECT_EQ(base::json::write(r), "[]");
}

TEST_F(BridgeStress, AHiddenPopupStillGetsItsAnswers) {
  page_eval(script(
      "window.__held = Promise.all([check('hidden', 1500, 5000), burst(10, 'h')]); return null;"));
  ASSERT_TRUE(popup()->hide().ok());
  spin_until([] { return false; }, 500);
  ASSERT_TRUE(popup()->show().ok());
  Value r = page_eval("const [one, many] = await window.__held; return [one, many.length];");
  EXPECT_EQ(base::json::write(r), R"(["",0])");
}

class WorldEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zz-stress-XXXXXX";
    g_world = new World;
    g_world->home = mkdtemp(tmpl);
    setenv("HOME", g_world->home.c_str(), 1);
    setenv("XDG_DATA_HOME", (g_world->home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_world->home + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_world->home + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (g_world->home + "/run").c_str(), 1);
    auto ctx = zz::app::build_context(zz_bridge_page_files());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    shell::Builder b;
    b.invoke_handler(handle);
    auto app = b.build(std::move(*ctx));
    ASSERT_TRUE(app.ok()) << app.error();
    g_world->app = *app;
    zz::tray::create_popup(g_world->app);
  }
  void TearDown() override {
    for (auto& t : g_world->workers) t.join();
    std::error_code ec;
    std::filesystem::remove_all(g_world->home, ec);
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WorldEnv);

}  // namespace
