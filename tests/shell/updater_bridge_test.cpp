// The updater and notification plugins through the real WebKit bridge, against the service
// stand-in's update route and a notification server on the private session bus. Releases are
// signed with a key made by the minisign tool for this run. Runs under Xvfb.
#include <curl/curl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "app/context.h"
#include "base/crypto/crypto.h"
#include "base/json/value.h"
#include "shell/app.h"
#include "shell/plugins/notification.h"
#include "shell/plugins/process.h"
#include "shell/plugins/updater.h"
#include "shell/update/minisign.h"
#include "src/tray/tray.h"
#include "tests/node_zired/stand_in.h"
#include "tests/shell/page_script.h"
#include "tests/shell/signing.h"

const shell::AssetIndex& zz_bridge_page_files();

namespace {

namespace fs = std::filesystem;
using base::json::Object;
using base::json::Value;

constexpr std::uint64_t kMaxPackage = 64 * 1024;

using zz::testing::spin_until;

// Stands in for the package manager: keeps the exact bytes it was asked to install.
class RecordingInstaller final : public shell::PackageInstaller {
 public:
  std::string package_type() const override { return "deb"; }
  base::Result<void> install(const fs::path& package) override {
    std::lock_guard lock(m);
    installed.push_back(zz::test::read_bytes(package));
    paths.push_back(package);
    if (!fail_with.empty()) return base::err(fail_with);
    return {};
  }
  std::mutex m;
  std::vector<std::string> installed;
  std::vector<fs::path> paths;
  std::string fail_with;
};

// org.freedesktop.Notifications on a connection of its own to the session bus.
class NotificationServer {
 public:
  struct Note {
    std::string app, icon, summary, body;
    std::int32_t timeout = 0;
  };
  NotificationServer() {
    GError* e = nullptr;
    char* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    EXPECT_TRUE(addr) << (e ? e->message : "");
    if (!addr) return;
    conn_ = g_dbus_connection_new_for_address_sync(
        addr,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(addr);
    EXPECT_TRUE(conn_) << (e ? e->message : "");
    if (!conn_) return;
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' "
        "direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
          auto* s = static_cast<NotificationServer*>(self);
          const gchar *app, *icon, *summary, *body;
          guint32 replaces;
          gint32 timeout;
          g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                        nullptr, nullptr, &timeout);
          (void)method;
          s->notes.push_back({app, icon, summary, body, timeout});
          g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        conn_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<NotificationServer*>(self)->owned = true;
        },
        nullptr, this, nullptr);
  }
  ~NotificationServer() {
    if (owner_) g_bus_unown_name(owner_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (info_) g_dbus_node_info_unref(info_);
  }
  bool owned = false;
  std::vector<Note> notes;

 private:
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
};

struct World {
  fs::path home;
  fs::path downloads;
  zz::testing::StandIn* service = nullptr;
  std::string base_url;
  zz::test::SigningKey key, other;
  std::shared_ptr<RecordingInstaller> installer;
  shell::App app;
};
World* g_world = nullptr;

// POST to the stand-in's control routes.
void control(const std::string& what, const std::string& body) {
  CURL* c = curl_easy_init();
  const std::string url = g_world->base_url + "/__stand-in/" + what;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  curl_easy_cleanup(c);
}

std::string get(const std::string& path) {
  CURL* c = curl_easy_init();
  const std::string url = g_world->base_url + path;
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* o) {
        static_cast<std::string*>(o)->append(d, s * n);
        return s * n;
      });
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  return out;
}

// The stand-in's update state: the manifest (null for none) and its packages.
void serve_update(const Value& manifest, Object files = Object()) {
  Object update;
  update.set("manifest", manifest);
  update.set("files", std::move(files));
  Object state;
  state.set("update", std::move(update));
  control("state", base::json::write(Value(std::move(state))));
}

Value page_eval(const std::string& body, zz::testing::ScriptArgs args = {}) {
  auto v = zz::testing::page_value(g_world->app.window("popup")->web_view(), body, args);
  EXPECT_TRUE(v) << body;
  return v ? *v : Value();
}

using Outcome = zz::testing::InvokeOutcome;

Outcome invoke(const std::string& cmd, const std::string& args_json = "{}") {
  return zz::testing::invoke_in_page(g_world->app.window("popup")->web_view(), cmd, args_json);
}

// Runs a download command with a channel; what the channel carried, and how much of it had
// arrived when the command settled.
struct Transfer {
  Outcome outcome;
  std::vector<Value> messages;
  std::size_t at_settle = 0;
};

Transfer transfer(const std::string& command, std::uint64_t rid) {
  Value r = page_eval(
      "const Z = window.__ZZ_INTERNALS__; const seen = [];"
      "const id = Z.transformCallback((m) => seen.push(m));"
      "try { await Z.invoke(cmd, {rid: Number(rid), onEvent: '__CHANNEL__:' + id});"
      "  return {ok: true, seen, at: seen.length}; }"
      "catch (e) { return {ok: false, e: String(e), t: typeof e, seen, at: seen.length}; }",
      {{"cmd", "plugin:updater|" + command}, {"rid", std::to_string(rid)}});
  Transfer t;
  if (const Value* ok = r.find("ok"); ok && ok->if_bool()) t.outcome.ok = *ok->if_bool();
  if (const Value* e = r.find("e"); e && e->if_string()) t.outcome.error = *e->if_string();
  if (const Value* ty = r.find("t"); ty && ty->if_string()) t.outcome.error_type = *ty->if_string();
  if (const Value* at = r.find("at"); at && at->if_u64()) t.at_settle = *at->if_u64();
  if (const Value* seen = r.find("seen"); seen && seen->if_array()) {
    for (const auto& m : *seen->if_array()) {
      EXPECT_EQ(*m.find("index"), Value(t.messages.size()));
      t.messages.push_back(*m.find("message"));
    }
  }
  return t;
}

// What the channel told the page: the announced length, the bytes reported, whether it ended.
struct Reported {
  std::optional<std::uint64_t> total;
  std::uint64_t sum = 0;
  bool finished = false;
  // The page's own figure: round(received / total * 100), 0 without a length.
  long percent() const { return total && *total ? std::lround(100.0 * sum / *total) : 0; }
};

Reported reported(const std::vector<Value>& messages) {
  Reported r;
  for (const auto& m : messages) {
    const Value* event = m.find("event");
    if (*event == Value("Started")) {
      if (const Value* len = m.find("data")->find("contentLength"); len && len->if_u64())
        r.total = *len->if_u64();
    } else if (*event == Value("Progress")) {
      r.sum += *m.find("data")->find("chunkLength")->if_u64();
    } else if (*event == Value("Finished")) {
      r.finished = true;
    }
  }
  return r;
}

std::string b64(const std::string& s) {
  return base::crypto::base64_encode(s);
}

std::string random_package(std::size_t n) {
  auto bytes = base::crypto::random_bytes(n);
  return "!<arch>\n" + std::string(bytes.begin(), bytes.end());
}

struct Release {
  std::string package;    // the bytes served
  std::string signature;  // the signature file
};

// A signed release of `package` under `key`; the signed file stays aside.
Release signed_release(const std::string& package, const zz::test::SigningKey& key,
                       bool legacy = false) {
  const fs::path f = g_world->home / "release.deb";
  zz::test::write_bytes(f, package);
  Release r{package, zz::test::sign_file(key, f, "timestamp:1 file:release.deb", legacy)};
  fs::remove(f);
  return r;
}

Value manifest(const std::string& version, const std::string& signature,
               const std::string& file = "pkg.deb") {
  Object entry;
  entry.set("url", g_world->base_url + "/downloads/" + file);
  entry.set("signature", b64(signature));
  Object decoy;
  decoy.set("url", g_world->base_url + "/downloads/decoy.deb");
  decoy.set("signature", b64(signature));
  Object platforms;
  // The entry of the recorded package type comes first; the bare platform is the fallback.
  platforms.set("linux-x86_64", std::move(decoy));
  platforms.set("linux-x86_64-deb", std::move(entry));
  Object m;
  m.set("version", version);
  m.set("notes", "Fixes");
  m.set("pub_date", "2026-12-01T10:00:00Z");
  m.set("platforms", std::move(platforms));
  return Value(std::move(m));
}

Object files(const std::string& name, const std::string& data, Object extra = Object()) {
  Object f;
  f.set("data", b64(data));
  for (const auto& [k, v] : extra) f.set(k, v);
  Object all;
  all.set(name, std::move(f));
  return all;
}

bool downloads_empty() {
  std::error_code ec;
  return fs::is_empty(g_world->downloads, ec);
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    control("reset", "");
    std::lock_guard lock(g_world->installer->m);
    g_world->installer->installed.clear();
    g_world->installer->fail_with.clear();
  }
  std::uint64_t check_found(const std::string& version) {
    Outcome o = invoke("plugin:updater|check");
    EXPECT_TRUE(o.ok) << o.error;
    const Value* rid = o.value.find("rid");
    EXPECT_TRUE(rid && rid->if_u64()) << base::json::write(o.value);
    EXPECT_EQ(*o.value.find("version"), Value(version));
    return rid && rid->if_u64() ? *rid->if_u64() : 0;
  }
};

TEST_F(Updater, NoUpdateWhenNoneIsNewer) {
  Outcome none = invoke("plugin:updater|check");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, Value());  // 204
  const Release r = signed_release(random_package(100), g_world->key);
  for (const char* version : {"1.14.2", "1.14.1", "1.0.0", "1.14.2-rc.1", "v1.14.2"}) {
    serve_update(manifest(version, r.signature), files("pkg.deb", r.package));
    Outcome o = invoke("plugin:updater|check");
    ASSERT_TRUE(o.ok) << version << ": " << o.error;
    EXPECT_EQ(o.value, Value()) << version;
  }
  // The request names the platform and carries the updater's own headers.
  const std::string log = get("/__stand-in/requests");
  EXPECT_NE(log.find("\"url\":\"/api/zired/update/linux/x86_64\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"Accept\",\"application/json\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"User-Agent\",\"ziveve-probe-app/1.14.2\""), std::string::npos) << log;
}

TEST_F(Updater, MalformedAnswersFailTheCheck) {
  struct Case {
    const char* name;
    std::string update;
    std::string error;
  };
  const std::string not_found_manifest =
      R"({"version":"1.15.0","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})";
  const Case cases[] = {
      {"server error", R"({"status":500})",
       "Could not fetch a valid release JSON from the remote: the update endpoint answered 500"},
      {"no platforms", R"({"manifest":{"version":"1.15.0","notes":"n"}})",
       "the update manifest has neither `platforms` nor `url` and `signature`"},
      {"no platform entry", R"({"manifest":)" + not_found_manifest + "}",
       "the update manifest has no platform linux-x86_64"},
      {"not a version", R"({"manifest":{"version":"soon","url":"u","signature":"s"}})",
       "the update manifest's version: invalid semantic version: soon"},
  };
  for (const auto& c : cases) {
    control("state", R"({"update":)" + c.update + "}");
    Outcome o = invoke("plugin:updater|check");
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.error_type, "string") << c.name;
  }
}

TEST_F(Updater, NewerReleaseIsInstalledWithExactlyTheVerifiedBytes) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "hashed signature");
    SetUp();
    const Release r = signed_release(random_package(150 * 1000 / 3), g_world->key, legacy);
    serve_update(manifest("1.15.0", r.signature), files("pkg.deb", r.package));
    Outcome checked = invoke("plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.error;
    EXPECT_EQ(*checked.value.find("currentVersion"), Value("1.14.2"));
    EXPECT_EQ(*checked.value.find("version"), Value("1.15.0"));
    EXPECT_EQ(*checked.value.find("date"), Value("2026-12-01T10:00:00Z"));
    EXPECT_EQ(*checked.value.find("body"), Value("Fixes"));
    EXPECT_EQ(*checked.value.find("rawJson")->find("version"), Value("1.15.0"));
    const std::uint64_t rid = *checked.value.find("rid")->if_u64();

    Transfer t = transfer("download_and_install", rid);
    ASSERT_TRUE(t.outcome.ok) << t.outcome.error;
    {
      std::lock_guard lock(g_world->installer->m);
      ASSERT_EQ(g_world->installer->installed.size(), 1u);
      EXPECT_TRUE(g_world->installer->installed[0] == r.package);
      // Installed from a private directory of its own.
      const fs::path dir = g_world->installer->paths.back().parent_path();
      EXPECT_EQ(dir.parent_path(), g_world->downloads);
      EXPECT_EQ(dir.filename().string().rfind("ziveve-update-", 0), 0u);
    }
    // Started, the chunks, Finished: all of it before the command settled.
    ASSERT_GE(t.messages.size(), 3u);
    EXPECT_EQ(t.at_settle, t.messages.size());
    EXPECT_EQ(
        base::json::write(t.messages.front()),
        R"({"event":"Started","data":{"contentLength":)" + std::to_string(r.package.size()) + "}}");
    EXPECT_EQ(base::json::write(t.messages.back()), R"({"event":"Finished"})");
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < t.messages.size(); ++i) {
      EXPECT_EQ(*t.messages[i].find("event"), Value("Progress"));
      sum += *t.messages[i].find("data")->find("chunkLength")->if_u64();
    }
    EXPECT_EQ(sum, r.package.size());
    EXPECT_TRUE(downloads_empty());
    // The decoy of the bare platform key was never fetched.
    EXPECT_EQ(get("/__stand-in/requests").find("decoy.deb"), std::string::npos);
  }
}

TEST_F(Updater, DownloadThenInstallAndClose) {
  const Release r = signed_release(random_package(5000), g_world->key);
  serve_update(manifest("2.0.0", r.signature), files("pkg.deb", r.package));
  std::uint64_t rid = check_found("2.0.0");
  EXPECT_EQ(invoke("plugin:updater|install", "{\"rid\":" + std::to_string(rid) + "}").error,
            "the update has not been downloaded");
  Transfer d = transfer("download", rid);
  ASSERT_TRUE(d.outcome.ok) << d.outcome.error;
  EXPECT_FALSE(downloads_empty());  // kept for the install
  EXPECT_TRUE(g_world->installer->installed.empty());
  Outcome in = invoke("plugin:updater|install", "{\"rid\":" + std::to_string(rid) + "}");
  ASSERT_TRUE(in.ok) << in.error;
  ASSERT_EQ(g_world->installer->installed.size(), 1u);
  EXPECT_TRUE(g_world->installer->installed[0] == r.package);
  EXPECT_TRUE(downloads_empty());

  // A closed update is gone, and what it had downloaded with it.
  rid = check_found("2.0.0");
  ASSERT_TRUE(transfer("download", rid).outcome.ok);
  EXPECT_FALSE(downloads_empty());
  EXPECT_TRUE(invoke("plugin:resources|close", "{\"rid\":" + std::to_string(rid) + "}").ok);
  EXPECT_TRUE(downloads_empty());
  Transfer gone = transfer("download_and_install", rid);
  EXPECT_EQ(gone.outcome.error, "resource id " + std::to_string(rid) + " is invalid");
}

TEST_F(Updater, NothingUnverifiedIsInstalledOrLeftBehind) {
  const std::string package = random_package(20000);
  const Release good = signed_release(package, g_world->key);
  const Release of_other_file = signed_release(random_package(20000), g_world->key);
  const Release other_key = signed_release(package, g_world->other);
  std::string bad_global = good.signature;
  {
    // The last line is the global signature: change one of its bytes.
    auto start = bad_global.rfind('\n', bad_global.size() - 2) + 1;
    auto raw = *base::crypto::base64_decode(bad_global.substr(start, 88));
    raw[10] ^= 1;
    bad_global.replace(start, 88, base::crypto::base64_encode(raw));
  }
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x40;
  const std::string big = random_package(kMaxPackage + 1);
  const Release big_signed = signed_release(big, g_world->key);
  const auto ours = shell::minisign::key_id_text(
      shell::minisign::parse_public_key(g_world->key.pub_file)->key_id);
  const auto theirs = shell::minisign::key_id_text(
      shell::minisign::parse_public_key(g_world->other.pub_file)->key_id);
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    Object options;
    std::string error;
  };
  Object cut;
  cut.set("cut", true);
  Object chunked;
  chunked.set("chunked", true);
  Object short_announce;
  short_announce.set("announce", static_cast<std::uint64_t>(package.size() + 100));
  const Case cases[] = {
      {"bad signature", of_other_file.signature, package, Object(),
       "the update package failed verification: the signature does not match the file"},
      {"wrong key id", other_key.signature, package, Object(),
       "the release is signed with key " + theirs + ", not with the configured key " + ours},
      {"bad global signature", bad_global, package, Object(),
       "the update package failed verification: the global signature does not match the "
       "trusted comment"},
      {"tampered file", good.signature, tampered, Object(),
       "the update package failed verification: the signature does not match the file"},
      {"truncated download", good.signature, package, cut,
       "the update package could not be downloaded: truncated: the connection closed before the "
       "whole body arrived"},
      {"connection closed early", good.signature, package, short_announce,
       "truncated: the connection closed before the whole body arrived"},
      {"oversized download", big_signed.signature, big, Object(),
       "the update package (" + std::to_string(big.size()) +
           " bytes) is larger than the 65536 bytes allowed"},
      {"oversized without a length", big_signed.signature, big, chunked,
       "the update package is larger than the 65536 bytes allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_update(manifest("1.15.0", c.signature), files("pkg.deb", c.served, c.options));
    const std::uint64_t rid = check_found("1.15.0");
    Transfer t = transfer("download_and_install", rid);
    EXPECT_FALSE(t.outcome.ok);
    EXPECT_EQ(t.outcome.error_type, "string");
    EXPECT_NE(t.outcome.error.find(c.error), std::string::npos) << t.outcome.error;
    EXPECT_TRUE(g_world->installer->installed.empty());
    EXPECT_TRUE(downloads_empty());
    // The page takes a failure after 100 % for a finished update: a package that failed its
    // checks never reaches it.
    const Reported seen = reported(t.messages);
    EXPECT_FALSE(seen.finished);
    EXPECT_LE(seen.percent(), 99) << seen.sum << " of " << seen.total.value_or(0);
    invoke("plugin:resources|close", "{\"rid\":" + std::to_string(rid) + "}");
  }
  // A refused install is a failure of the command too.
  g_world->installer->fail_with = "administrator rights were not granted";
  serve_update(manifest("1.15.0", good.signature), files("pkg.deb", package));
  Transfer refused = transfer("download_and_install", check_found("1.15.0"));
  EXPECT_EQ(refused.outcome.error,
            "the update could not be installed: administrator rights were not granted");
  EXPECT_TRUE(downloads_empty());
  EXPECT_FALSE(reported(refused.messages).finished);
  EXPECT_LE(reported(refused.messages).percent(), 99);
}

TEST(Notification, ReachesTheDesktopsServerWithItsTitleAndBody) {
  NotificationServer server;
  ASSERT_TRUE(spin_until([&] { return server.owned; }));
  EXPECT_EQ(invoke("plugin:notification|is_permission_granted").value, Value(true));
  EXPECT_EQ(invoke("plugin:notification|request_permission").value, Value("granted"));
  Outcome o =
      invoke("plugin:notification|notify",
             R"({"options":{"title":"Ziveve Zired","body":"Update installed \"1.15.0\""}})");
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_TRUE(spin_until([&] { return !server.notes.empty(); }));
  EXPECT_EQ(server.notes[0].app, "Ziveve Zired");
  EXPECT_EQ(server.notes[0].summary, "Ziveve Zired");
  EXPECT_EQ(server.notes[0].body, "Update installed \"1.15.0\"");
  EXPECT_EQ(invoke("plugin:notification|notify", R"({"options":{"title":5}})").error,
            "invalid args `options` for command `plugin:notification|notify`: `title` is not a "
            "string");
  for (const char* cmd :
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "list_channels", "permission_state", "register_action_types",
        "register_listener", "remove_active", "show"}) {
    Outcome u = invoke(std::string("plugin:notification|") + cmd);
    EXPECT_EQ(u.error,
              std::string("plugin:notification|") + cmd + " is not supported by this shell");
  }
}

class WorldEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zz-updater-XXXXXX";
    g_world = new World;
    g_world->home = mkdtemp(tmpl);
    g_world->downloads = g_world->home / "downloads";
    fs::create_directories(g_world->downloads);
    setenv("HOME", g_world->home.c_str(), 1);
    setenv("XDG_DATA_HOME", (g_world->home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_world->home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_world->home / "config").c_str(), 1);
    g_world->service = new zz::testing::StandIn("tests/service/server.js", {"--port", "0"});
    g_world->base_url = g_world->service->text("url");
    g_world->key = zz::test::make_signing_key(g_world->home / "key");
    g_world->other = zz::test::make_signing_key(g_world->home / "other");

    auto ctx = zz::app::build_context(zz_bridge_page_files());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    // The stand-in's endpoint and this run's key in place of the build's.
    Value* updater = ctx->plugin_config.if_object()->find("updater");
    ASSERT_NE(updater, nullptr);
    updater->if_object()->set(
        "endpoints",
        base::json::Array{Value(g_world->base_url + "/api/zired/update/{{target}}/{{arch}}")});
    updater->if_object()->set("pubkey", g_world->key.pub_base64);

    g_world->installer = std::make_shared<RecordingInstaller>();
    shell::UpdaterOptions options;
    options.max_package_bytes = kMaxPackage;
    options.download_parent = g_world->downloads;
    options.bundle_type = "deb";
    shell::Builder b;
    b.plugin(std::make_unique<shell::UpdaterPlugin>(g_world->installer, options));
    b.plugin(std::make_unique<shell::ProcessPlugin>());
    b.plugin(std::make_unique<shell::NotificationPlugin>());
    auto app = b.build(std::move(*ctx));
    ASSERT_TRUE(app.ok()) << app.error();
    g_world->app = *app;
    zz::tray::create_popup(g_world->app);
    shell::Window* w = g_world->app.window("popup");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(spin_until([&] {
      const char* uri = webkit_web_view_get_uri(w->web_view());
      return uri && !webkit_web_view_is_loading(w->web_view());
    }));
  }
  void TearDown() override {
    delete g_world->service;
    std::error_code ec;
    fs::remove_all(g_world->home, ec);
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WorldEnv);

}  // namespace
