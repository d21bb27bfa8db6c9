// The updater and notification plugins through the real WebKit bridge, against the service
// stand-in's update route (over HTTPS, with a certificate authority made for this run) and a
// notification server on the private session bus. Releases are signed with a key made by the
// minisign tool for this run. Runs under Xvfb.
#include <curl/curl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>
#include <unistd.h>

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
#include "tests/base_http/test_ca.h"
#include "tests/node_zired/stand_in.h"
#include "tests/shell/page_script.h"
#include "tests/shell/signing.h"

const shell::AssetIndex& zz_bridge_page_files();

namespace {

namespace fs = std::filesystem;
using base::json::Object;
using base::json::Value;

// Handed to the plugin as its size limit and repeated as 65536 in an expected error text. Packages
// meant to succeed must stay below it; random_package adds 8 bytes to the size it is asked for.
constexpr std::uint64_t kMaxPackage = 64 * 1024;

using zz::testing::spin_until;

// The bytes readable at `path` now.
std::string bytes_at(const std::string& path) {
  return zz::test::read_bytes(path);
}

// Stands in for the package manager: keeps the exact bytes it was asked to install. With
// `swap` set, another process first tries to put those bytes in place of the package.
class RecordingInstaller final : public shell::PackageInstaller {
 public:
  // Matches the bundle type set in WorldEnv, which the tests pair with the linux-x86_64-deb
  // manifest entry.
  std::string package_type() const override { return "deb"; }
  std::string package_name() const override { return "ziveve-zired"; }
  base::Result<void> install(const shell::update::SealedPackage& package) override {
    // Held for the whole call, swap attempts included, so a test that takes the mutex sees an
    // install either fully recorded or not at all.
    std::lock_guard lock(m);
    paths.push_back(package.path());
    std::error_code ec;
    // The path is a link under /proc, so reading it shows what kind of file is behind the
    // descriptor. The error_code overload gives an empty string instead of throwing when the path
    // is no link.
    held_as.push_back(fs::read_symlink(package.path(), ec).string());
    // The swap has to run before the bytes are read below: that way `installed` shows what an
    // installer would have read after the other process had its try.
    if (!swap.empty()) swap_report = try_to_swap(package.path(), swap);
    installed.push_back(bytes_at(package.path()));
    // The failure comes after recording, so a refused install still leaves its entry in
    // `installed`.
    if (!fail_with.empty()) return base::err(fail_with);
    return {};
  }
  // Runs a shell that writes, truncates and renames over `path`; what each attempt said.
  static std::string try_to_swap(const std::string& path, const std::string& bytes) {
    // The process id in the name keeps parallel runs apart. The prefix also differs from the one
    // expect_nothing_left looks for, so this file is never counted as a stray package.
    const fs::path evil = fs::temp_directory_path() / ("zz-swap-" + std::to_string(getpid()));
    zz::test::write_bytes(evil, bytes);
    // Each attempt prints exactly one line, done or refused, and the shell's own error messages
    // are silenced by the first exec. The rename comes last because a successful mv would take
    // away the source file that the earlier attempts read.
    const std::string script =
        "exec 2>/dev/null; p=$1; e=$2;"
        "cat \"$e\" > \"$p\" && echo overwrite: done || echo overwrite: refused;"
        "dd if=\"$e\" of=\"$p\" conv=notrunc status=none && echo write: done || echo write: "
        "refused;"
        "truncate -s 0 \"$p\" && echo truncate: done || echo truncate: refused;"
        "cat \"$e\" >> \"$p\" && echo append: done || echo append: refused;"
        "mv -f \"$e\" \"$p\" && echo rename: done || echo rename: refused";
    std::string out;
    int pipefd[2];
    if (pipe(pipefd) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
      // The child's standard output becomes the pipe, so the echo lines end up in `out`.
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      // The word after the script becomes $0, so the package path arrives as $1 and the
      // replacement file as $2. Passing them as arguments spares any quoting inside the script.
      execlp("sh", "sh", "-c", script.c_str(), "swap", path.c_str(), evil.c_str(), nullptr);
      // Reached only if sh could not be started. _exit skips the exit handlers and buffered output
      // copied from the parent, which must not run twice.
      _exit(127);
    }
    // The parent has to drop its write end before reading; otherwise the read loop would never see
    // end of file, since a writer would remain open in this very process.
    close(pipefd[1]);
    char buf[256];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(pipefd[0]);
    int status = 0;
    // Reaps the child. Its exit status is not looked at, because the report lines already say how
    // each attempt went.
    waitpid(pid, &status, 0);
    // A refused rename leaves the replacement file behind, a successful one has moved it already;
    // the ignored error code covers both.
    fs::remove(evil, ec_ignored);
    return out;
  }
  std::mutex m;
  std::vector<std::string> installed;
  std::vector<std::string> paths;
  std::vector<std::string> held_as;  // what each path named
  // When not empty, install returns this text as its error.
  std::string fail_with;
  std::string swap;  // bytes another process tries to install instead
  // The lines try_to_swap collected, in the order of its attempts; empty when no swap was asked
  // for.
  std::string swap_report;

 private:
  // Only a place for remove to write to; nothing reads it.
  static inline std::error_code ec_ignored;
};

// org.freedesktop.Notifications on a connection of its own to the session bus.
class NotificationServer {
 public:
  // The Notify arguments the tests may look at. The replaced id, the actions and the hints are
  // dropped.
  struct Note {
    std::string app, icon, summary, body;
    std::int32_t timeout = 0;
  };
  NotificationServer() {
    // The constructor reports problems with EXPECT and then returns by hand, as gtest's ASSERT
    // macros cannot be used in constructors. After an early return `owned` stays false, so the
    // waiting test fails instead of hanging on a half-built server.
    GError* e = nullptr;
    char* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    EXPECT_TRUE(addr) << (e ? e->message : "");
    if (!addr) return;
    // A new connection rather than the process's shared one: calls from the plugin then travel
    // over the bus as they would to a separate desktop service, and the destructor can close this
    // connection without touching the shared one. The message bus flag makes GDBus perform the
    // Hello handshake that gives it a name on the bus.
    conn_ = g_dbus_connection_new_for_address_sync(
        addr,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(addr);
    EXPECT_TRUE(conn_) << (e ? e->message : "");
    if (!conn_) return;
    // The argument types must match the format string in the handler, susssasa{sv}i. GDBus checks
    // incoming calls against this description and answers unknown methods or wrong types itself,
    // which is why the handler needs no dispatch on the method name.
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
          // The handler has no captures, so that it converts to a C function pointer; the object
          // arrives as the user data given at registration. It runs from the main context of the
          // thread that registered it, so `notes` needs no lock, but it fills only while that loop
          // is being spun.
          auto* s = static_cast<NotificationServer*>(self);
          const gchar *app, *icon, *summary, *body;
          guint32 replaces;
          gint32 timeout;
          // The & forms borrow strings owned by `params`, valid only during this call, and
          // push_back below copies them into std::string. The two null pointers skip the actions
          // array and the hints dictionary.
          g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                        nullptr, nullptr, &timeout);
          (void)method;
          s->notes.push_back({app, icon, summary, body, timeout});
          // Every call must be answered or the caller waits until its timeout. The reply is a
          // fixed notification id, 7, since no test replaces or closes a notification.
          g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
        },
        nullptr,
        nullptr,
        {}};
    // Registered before the name is requested, so that whoever finds the name owned also finds an
    // object that answers.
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
    // Teardown runs backwards: give up the name, close the connection, drop the reference, then
    // free the interface description. Each step checks its own member, because the constructor may
    // have stopped early.
    if (owner_) g_bus_unown_name(owner_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (info_) g_dbus_node_info_unref(info_);
  }
  // Set from the main loop once the bus grants the name, so a test has to spin the loop before
  // sending anything.
  bool owned = false;
  std::vector<Note> notes;

 private:
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
};

struct World {
  // Temporary directory of this run; HOME, the XDG directories, the keys and the TLS files all
  // live below it.
  fs::path home;
  // Used as XDG_RUNTIME_DIR and expected to be empty after each update, so no helper may put files
  // of its own here.
  fs::path runtime;
  test_http::TestCa ca;
  zz::testing::StandIn* service = nullptr;  // https
  zz::testing::StandIn* plain = nullptr;    // http, only a target of refused addresses
  std::string base_url;
  std::string plain_url;
  std::string port;
  // The one authority that both the curl helpers and the updater plugin are told to trust.
  std::string ca_file;
  // `key` is the one whose public half is configured in the updater; `other` signs releases that
  // have to be refused.
  zz::test::SigningKey key, other;
  // Shared with the updater plugin: the plugin calls it and the tests read its record.
  std::shared_ptr<RecordingInstaller> installer;
  shell::App app;
};
// Null until WorldEnv::SetUp has run. The helpers below use it without a check, so none of them
// may be called during static initialisation.
World* g_world = nullptr;

// POST to the stand-in's control routes.
void control(const std::string& what, const std::string& body) {
  CURL* c = curl_easy_init();
  const std::string url = g_world->base_url + "/__stand-in/" + what;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, g_world->ca_file.c_str());
  // Makes the request a POST, also for an empty body. libcurl keeps the pointer without copying,
  // so `body` must live until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  // Without a write function libcurl would print the answer on standard output. Returning the full
  // count tells it the data was consumed; any smaller number would abort the transfer.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  curl_easy_cleanup(c);
}

std::string get(const std::string& path, std::string base = "") {
  CURL* c = curl_easy_init();
  const std::string url = (base.empty() ? g_world->base_url : base) + path;
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_CAINFO, g_world->ca_file.c_str());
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
  // Posts {"update":{"manifest":...,"files":{...}}}, where each file name maps to its contents and
  // its delivery options.
  Object update;
  update.set("manifest", manifest);
  update.set("files", std::move(files));
  Object state;
  state.set("update", std::move(update));
  control("state", base::json::write(Value(std::move(state))));
}

// A script that fails is recorded as a test failure with its text, and the caller goes on with a
// null value.
Value page_eval(const std::string& body, zz::testing::ScriptArgs args = {}) {
  auto v = zz::testing::page_value(g_world->app.window("popup")->web_view(), body, args);
  EXPECT_TRUE(v) << body;
  return v ? *v : Value();
}

using Outcome = zz::testing::InvokeOutcome;

// The arguments are JSON text, so callers write ids straight into the string they pass.
Outcome invoke(const std::string& cmd, const std::string& args_json = "{}") {
  return zz::testing::invoke_in_page(g_world->app.window("popup")->web_view(), cmd, args_json);
}

// Runs a download command with a channel; what the channel carried, and how much of it had
// arrived when the command settled.
struct Transfer {
  Outcome outcome;
  std::vector<Value> messages;
  // Fixed as a number when the command settled, while the page returns `seen` itself. A message
  // arriving after that but before the result is read would make the two counts differ.
  std::size_t at_settle = 0;
};

Transfer transfer(const std::string& command, std::uint64_t rid) {
  // The callback's id, behind the __CHANNEL__ prefix, is what stands for a channel in the
  // command's arguments. Script arguments are strings, hence Number(rid). The catch branch returns
  // the messages as well, so that a failed download can be checked for what it had already
  // reported.
  Value r = page_eval(
      "const Z = window.__ZZ_INTERNALS__; const seen = [];"
      "const id = Z.transformCallback((m) => seen.push(m));"
      "try { await Z.invoke(cmd, {rid: Number(rid), onEvent: '__CHANNEL__:' + id});"
      "  return {ok: true, seen, at: seen.length}; }"
      "catch (e) { return {ok: false, e: String(e), t: typeof e, seen, at: seen.length}; }",
      {{"cmd", "plugin:updater|" + command}, {"rid", std::to_string(rid)}});
  // Fields missing from the result keep their defaults: a success has no `e` or `t`, and leaves
  // error and error_type empty.
  Transfer t;
  if (const Value* ok = r.find("ok"); ok && ok->if_bool()) t.outcome.ok = *ok->if_bool();
  if (const Value* e = r.find("e"); e && e->if_string()) t.outcome.error = *e->if_string();
  if (const Value* ty = r.find("t"); ty && ty->if_string()) t.outcome.error_type = *ty->if_string();
  if (const Value* at = r.find("at"); at && at->if_u64()) t.at_settle = *at->if_u64();
  if (const Value* seen = r.find("seen"); seen && seen->if_array()) {
    for (const auto& m : *seen->if_array()) {
      // Every channel message is wrapped with a running index. Comparing it with the number
      // unpacked so far, 0 for the first, 1 for the second, shows that none was lost or came out
      // of order.
      EXPECT_EQ(*m.find("index"), Value(t.messages.size()));
      t.messages.push_back(*m.find("message"));
    }
  }
  return t;
}

// What the channel told the page: the announced length, the bytes reported, whether it ended.
struct Reported {
  // Stays unset when no Started event came or when it carried no length; percent then gives 0.
  std::optional<std::uint64_t> total;
  std::uint64_t sum = 0;
  bool finished = false;
  // The page's own figure: round(received / total * 100), 0 without a length.
  long percent() const { return total && *total ? std::lround(100.0 * sum / *total) : 0; }
};

// Adds up the raw events. An event of another name is skipped, while Started and Progress are
// expected to carry a data object, Progress with a chunkLength in it.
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
  // The 8-byte header is the ar magic that a deb file begins with, so the result is n + 8 bytes
  // long: 20000 gives 20008. The contents differ on each call, so two packages of equal size can
  // stand for different files.
  auto bytes = base::crypto::random_bytes(n);
  return "!<arch>\n" + std::string(bytes.begin(), bytes.end());
}

struct Release {
  std::string package;    // the bytes served
  std::string signature;  // the signature file
};

// The trusted comment the release script writes.
std::string release_comment(const std::string& version, const std::string& file = "pkg.deb",
                            const std::string& product = "ziveve-zired") {
  // For version 1.15.0 this gives "product:ziveve-zired version:1.15.0 file:pkg.deb
  // timestamp:1765000000". The default file name is the last part of the address in the default
  // manifest; the check refuses a release where the two differ.
  return "product:" + product + " version:" + version + " file:" + file + " timestamp:1765000000";
}

// A release of `package` signed under `key` with `comment`; the signed file stays aside.
Release signed_release(const std::string& package, const zz::test::SigningKey& key,
                       const std::string& comment, bool legacy = false) {
  // The name on disk plays no part in the tests: the signature covers the bytes, and the file name
  // the updater compares comes from `comment`. Each call uses the same scratch file and removes it
  // again.
  const fs::path f = g_world->home / "release.deb";
  zz::test::write_bytes(f, package);
  Release r{package, zz::test::sign_file(key, f, comment, legacy)};
  fs::remove(f);
  return r;
}

Value manifest(const std::string& version, const std::string& signature, const std::string& url) {
  // The manifest carries the whole signature file in base64, not only the signature line. The
  // decoy reuses that signature, but its address names a file that is never served, so a wrong
  // choice of entry shows up as a failed check or as a request for decoy.deb.
  Object entry;
  entry.set("url", url);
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

Value manifest(const std::string& version, const std::string& signature) {
  return manifest(version, signature, g_world->base_url + "/downloads/pkg.deb");
}

Object files(const std::string& name, const std::string& data, Object extra = Object()) {
  Object f;
  f.set("data", b64(data));
  for (const auto& [k, v] : extra) f.set(k, v);
  Object all;
  all.set(name, std::move(f));
  return all;
}

// The packages this process holds: sealed memory files, named so.
std::size_t packages_held() {
  // Counts open descriptors rather than files: every entry in /proc/self/fd is a link, and one to
  // a memory file reads "/memfd:" followed by its name. rfind with position 0 is a starts-with
  // test, which also passes over what the kernel appends to the name.
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    // A separate error code for each link: a descriptor closed between listing and reading gives
    // an empty string and is simply not counted.
    std::error_code ec2;
    if (fs::read_symlink(e.path(), ec2).string().rfind("/memfd:ziveve-update", 0) == 0) ++n;
  }
  return n;
}

// Nothing of a package on disk, and none held.
void expect_nothing_left() {
  // Looks in three places: the runtime directory, files in the temporary directory whose name
  // begins with ziveve-update, and this process's own descriptors. An update that was downloaded
  // but neither installed nor closed still holds its package, so call this only after one of the
  // two.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(g_world->runtime, ec)) << "the runtime directory holds something";
  std::size_t stray = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
    if (e.path().filename().string().rfind("ziveve-update", 0) == 0) ++stray;
  EXPECT_EQ(stray, 0u);
  EXPECT_EQ(packages_held(), 0u);
}

bool downloaded(const std::string& file) {
  // The closing quote is part of the search, so pkg.deb does not match a longer name that starts
  // the same way.
  return get("/__stand-in/requests").find("\"url\":\"/downloads/" + file + "\"") !=
         std::string::npos;
}

void redirect(const std::string& route, const std::string& to) {
  // Posts a fault for one route with a single action, the 302. The case redirected to localhost
  // relies on that action being used once, because the new address leads to the same route on the
  // same server, which then has to deliver the package.
  Object headers;
  headers.set("Location", to);
  Object action;
  action.set("status", 302);
  action.set("headers", std::move(headers));
  Object body;
  body.set("route", route);
  body.set("actions", base::json::Array{Value(std::move(action))});
  control("faults", base::json::write(Value(std::move(body))));
}

class Updater : public ::testing::Test {
 protected:
  // Also called by hand between cases in a loop, since gtest runs it only once per test. Anything
  // a test sets on the installer, such as `swap` or `fail_with`, must therefore be set afterwards.
  void SetUp() override {
    control("reset", "");
    std::lock_guard lock(g_world->installer->m);
    g_world->installer->installed.clear();
    g_world->installer->paths.clear();
    g_world->installer->held_as.clear();
    g_world->installer->fail_with.clear();
    g_world->installer->swap.clear();
    g_world->installer->swap_report.clear();
  }
  // Returns 0 after recording a failure, because a function with a return value cannot use ASSERT.
  // For tests that expect an offer and only need its id.
  std::uint64_t check_found(const std::string& version) {
    Outcome o = invoke("plugin:updater|check");
    EXPECT_TRUE(o.ok) << o.error;
    const Value* rid = o.value.find("rid");
    EXPECT_TRUE(rid && rid->if_u64()) << base::json::write(o.value);
    EXPECT_EQ(*o.value.find("version"), Value(version));
    return rid && rid->if_u64() ? *rid->if_u64() : 0;
  }
  // Drops the update behind the id together with any package it still holds. The outcome is
  // ignored; the test that cares about it invokes the command directly. Within the fixture this
  // name hides the POSIX close.
  void close(std::uint64_t rid) {
    invoke("plugin:resources|close", "{\"rid\":" + std::to_string(rid) + "}");
  }
};

TEST_F(Updater, NoUpdateWhenNoneIsNewer) {
  // Nothing has been served since the reset, so the endpoint answers 204 and the command yields
  // null instead of an error.
  Outcome none = invoke("plugin:updater|check");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, Value());  // 204
  // The running version is 1.14.2. The list has the equal version, two lower ones, a pre-release,
  // which sorts before its release, and the equal one written with a v.
  for (const char* version : {"1.14.2", "1.14.1", "1.0.0", "1.14.2-rc.1", "v1.14.2"}) {
    // Each release is correctly signed for the version it offers, so the missing offer can only
    // come from the version comparison.
    const Release r = signed_release(random_package(100), g_world->key, release_comment(version));
    serve_update(manifest(version, r.signature), files("pkg.deb", r.package));
    Outcome o = invoke("plugin:updater|check");
    ASSERT_TRUE(o.ok) << version << ": " << o.error;
    EXPECT_EQ(o.value, Value()) << version;
  }
  // The request names the platform and carries the updater's own headers.
  const std::string log = get("/__stand-in/requests");
  // Shows the {{target}} and {{arch}} placeholders of the configured endpoint filled in, which
  // ties this test to x86_64 Linux.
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
  // A well-formed manifest for another architecture only, so the one thing missing is the entry
  // for this platform.
  const std::string not_found_manifest =
      R"({"version":"1.15.0","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})";
  // In the last case url and signature sit at the top level, a form the updater accepts in place
  // of `platforms`, which leaves the version as the only thing wrong.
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
    // The state is written as raw JSON, as a bare status or a manifest without its usual fields
    // cannot be built with the manifest helper.
    control("state", R"({"update":)" + c.update + "}");
    Outcome o = invoke("plugin:updater|check");
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
    // The page must get a plain string as the rejection, not an error object.
    EXPECT_EQ(o.error_type, "string") << c.name;
  }
}

TEST_F(Updater, NewerReleaseIsInstalledWithExactlyTheVerifiedBytes) {
  struct Case {
    const char* name;
    bool legacy;
    std::string offered;  // as the manifest writes it
    std::string host;     // of the package's address
    bool redirected;      // the address answers with a redirect on the update hosts
  };
  const Case cases[] = {
      {"hashed signature", false, "1.15.0", "127.0.0.1", false},
      {"legacy signature", true, "1.15.0", "127.0.0.1", false},
      {"a version written with a v", false, "v1.15.0", "127.0.0.1", false},
      {"a configured package host", false, "1.15.0", "localhost", false},
      {"redirected to a configured package host", false, "1.15.0", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the installer's record from the case before; the check below for exactly one install
    // depends on it.
    SetUp();
    // 150 * 1000 / 3 is 50000, so with the header the package has 50008 bytes, below the limit of
    // 65536.
    const Release r = signed_release(random_package(150 * 1000 / 3), g_world->key,
                                     release_comment("1.15.0"), c.legacy);
    const std::string url = "https://" + c.host + ":" + g_world->port + "/downloads/pkg.deb";
    serve_update(manifest(c.offered, r.signature, url), files("pkg.deb", r.package));
    if (c.redirected)
      redirect("GET /downloads/pkg.deb",
               "https://localhost:" + g_world->port + "/downloads/pkg.deb");
    Outcome checked = invoke("plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.error;
    EXPECT_EQ(*checked.value.find("currentVersion"), Value("1.14.2"));
    // Always the plain 1.15.0, also when the manifest says v1.15.0: the check reports the parsed
    // version, and only rawJson keeps the spelling of the manifest.
    EXPECT_EQ(*checked.value.find("version"), Value("1.15.0"));
    EXPECT_EQ(*checked.value.find("date"), Value("2026-12-01T10:00:00Z"));
    EXPECT_EQ(*checked.value.find("body"), Value("Fixes"));
    EXPECT_EQ(*checked.value.find("rawJson")->find("version"), Value(c.offered));
    const std::uint64_t rid = *checked.value.find("rid")->if_u64();

    Transfer t = transfer("download_and_install", rid);
    ASSERT_TRUE(t.outcome.ok) << t.outcome.error;
    {
      // The lock lives only in this block, so it is released before the later commands run.
      std::lock_guard lock(g_world->installer->m);
      ASSERT_EQ(g_world->installer->installed.size(), 1u);
      // Compared inside EXPECT_TRUE so that a mismatch does not print 50 kB of binary data.
      EXPECT_TRUE(g_world->installer->installed[0] == r.package);
      // Handed over as a sealed memory file of this process, never as a file on disk.
      EXPECT_EQ(g_world->installer->paths[0].rfind("/proc/" + std::to_string(getpid()) + "/fd/", 0),
                0u);
      EXPECT_EQ(g_world->installer->held_as[0].rfind("/memfd:ziveve-update", 0), 0u)
          << g_world->installer->held_as[0];
    }
    // Started, the chunks, Finished: all of it before the command settled.
    ASSERT_GE(t.messages.size(), 3u);
    EXPECT_EQ(t.at_settle, t.messages.size());
    EXPECT_EQ(
        base::json::write(t.messages.front()),
        R"({"event":"Started","data":{"contentLength":)" + std::to_string(r.package.size()) + "}}");
    EXPECT_EQ(base::json::write(t.messages.back()), R"({"event":"Finished"})");
    std::uint64_t sum = 0;
    // Walks the messages between the first and the last. Writing i + 1 < size instead of i < size
    // - 1 avoids an unsigned wrap for short lists.
    for (std::size_t i = 1; i + 1 < t.messages.size(); ++i) {
      EXPECT_EQ(*t.messages[i].find("event"), Value("Progress"));
      sum += *t.messages[i].find("data")->find("chunkLength")->if_u64();
    }
    // The reported chunks add up to the exact package size, neither short nor counted twice.
    EXPECT_EQ(sum, r.package.size());
    // Checked before close, so it shows that the finished install itself let go of the package.
    expect_nothing_left();
    // The decoy of the bare platform key was never fetched.
    EXPECT_FALSE(downloaded("decoy.deb"));
    close(rid);
  }
}

TEST_F(Updater, AnotherProcessCannotSwapTheVerifiedPackage) {
  const Release r = signed_release(random_package(40000), g_world->key, release_comment("1.15.0"));
  serve_update(manifest("1.15.0", r.signature), files("pkg.deb", r.package));
  // The same length as the real package, so that a successful swap would be caught by the bytes
  // alone and not by a difference in size.
  const std::string evil = random_package(40000);
  g_world->installer->swap = evil;
  const std::uint64_t rid = check_found("1.15.0");
  Transfer t = transfer("download_and_install", rid);
  ASSERT_TRUE(t.outcome.ok) << t.outcome.error;
  // Held to the end of the test, so nothing after this line may start an install, which takes the
  // same mutex.
  std::lock_guard lock(g_world->installer->m);
  // Every way a same-user process could change the file while the prompt is open failed.
  EXPECT_EQ(g_world->installer->swap_report,
            "overwrite: refused\nwrite: refused\ntruncate: refused\nappend: refused\n"
            "rename: refused\n");
  ASSERT_EQ(g_world->installer->installed.size(), 1u);
  // The recorder read these bytes after all five attempts had been made.
  EXPECT_TRUE(g_world->installer->installed[0] == r.package);
  close(rid);
  expect_nothing_left();
}

TEST_F(Updater, DownloadThenInstallAndClose) {
  const Release r = signed_release(random_package(5000), g_world->key, release_comment("2.0.0"));
  serve_update(manifest("2.0.0", r.signature), files("pkg.deb", r.package));
  std::uint64_t rid = check_found("2.0.0");
  // The id is valid here, but nothing has been downloaded under it yet: install does not fetch the
  // package on its own.
  EXPECT_EQ(invoke("plugin:updater|install", "{\"rid\":" + std::to_string(rid) + "}").error,
            "the update has not been downloaded");
  Transfer d = transfer("download", rid);
  ASSERT_TRUE(d.outcome.ok) << d.outcome.error;
  EXPECT_EQ(packages_held(), 1u);  // kept for the install
  // The download alone must not reach the installer.
  EXPECT_TRUE(g_world->installer->installed.empty());
  Outcome in = invoke("plugin:updater|install", "{\"rid\":" + std::to_string(rid) + "}");
  ASSERT_TRUE(in.ok) << in.error;
  ASSERT_EQ(g_world->installer->installed.size(), 1u);
  EXPECT_TRUE(g_world->installer->installed[0] == r.package);
  // The package is released by the install, although the update itself has not been closed.
  expect_nothing_left();

  // A closed update is gone, and what it had downloaded with it.
  rid = check_found("2.0.0");
  ASSERT_TRUE(transfer("download", rid).outcome.ok);
  EXPECT_EQ(packages_held(), 1u);
  EXPECT_TRUE(invoke("plugin:resources|close", "{\"rid\":" + std::to_string(rid) + "}").ok);
  expect_nothing_left();
  // A closed id stays unusable, and the error names it instead of starting another download.
  Transfer gone = transfer("download_and_install", rid);
  EXPECT_EQ(gone.outcome.error, "resource id " + std::to_string(rid) + " is invalid");
}

// Hostile releases: each is refused before the installer, and nothing of it stays. A release
// whose address or signed comment is wrong is not offered at all; the rest fail the download.
TEST_F(Updater, HostileReleasesAreRefusedBeforeTheInstaller) {
  // One package serves nearly all cases, so that each case differs from a good release in a single
  // point.
  const std::string package = random_package(20000);
  const Release good = signed_release(package, g_world->key, release_comment("1.15.0"));
  const auto sig_of = [&](const std::string& comment) {
    return signed_release(package, g_world->key, comment).signature;
  };
  // A valid signature with the right key and comment, but over other bytes. The check cannot
  // notice this; it only shows once the package has been downloaded.
  const std::string of_other_file =
      signed_release(random_package(20000), g_world->key, release_comment("1.15.0")).signature;
  const std::string other_key =
      signed_release(package, g_world->other, release_comment("1.15.0")).signature;
  std::string bad_global = good.signature;
  {
    // The last line is the global signature: change one of its bytes.
    auto start = bad_global.rfind('\n', bad_global.size() - 2) + 1;
    // The search started at size - 2 to step over the final newline, so `start` is the first
    // character of the last line. Its 88 base64 characters are the 64 bytes of an Ed25519
    // signature; after one bit is flipped they encode to 88 characters again, so the file keeps
    // its shape and only the verification fails.
    auto raw = *base::crypto::base64_decode(bad_global.substr(start, 88));
    raw[10] ^= 1;
    bad_global.replace(start, 88, base::crypto::base64_encode(raw));
  }
  std::string tampered = package;
  // One bit flipped in the middle leaves the length unchanged, so neither the size nor the
  // transfer gives the change away.
  tampered[tampered.size() / 2] ^= 0x40;
  // 65537 random bytes plus the header make 65545, just over the limit. The package is properly
  // signed below, so its size is the only reason to refuse it.
  const std::string big = random_package(kMaxPackage + 1);
  const std::string big_sig =
      signed_release(big, g_world->key, release_comment("1.15.0")).signature;
  // The key pairs are new in each run, so the ids quoted in the expected error have to be worked
  // out from the public keys.
  const auto ours = shell::minisign::key_id_text(
      shell::minisign::parse_public_key(g_world->key.pub_file)->key_id);
  const auto theirs = shell::minisign::key_id_text(
      shell::minisign::parse_public_key(g_world->other.pub_file)->key_id);
  const std::string here = g_world->base_url + "/downloads/pkg.deb";
  const std::string other_host = "https://127.0.0.2:" + g_world->port + "/downloads/pkg.deb";
  const std::string over_http = g_world->plain_url + "/downloads/pkg.deb";
  auto with = [](const char* key, Value v) {
    Object o;
    o.set(key, std::move(v));
    return o;
  };
  struct Case {
    const char* name;
    std::string signature;
    std::string url;
    std::string served;
    Object options;
    std::string redirect_to;  // a 302 from the package's address to here
    bool offered;             // whether the check offers it (the download then fails)
    // Compared as a substring, since some messages go on with details that vary.
    std::string error;
  };
  // Three cases turn on lengths around the package's 20008 bytes. Announcing 20108 leaves the
  // transfer 100 bytes short when the connection closes. Announcing 19908 ends the body 100 bytes
  // early, so the transfer looks complete and the signature fails instead. The oversized package
  // is refused by its announced size.
  const Case cases[] = {
      // Refused by the check.
      {"an older release signed as itself, offered as newer", sig_of(release_comment("1.0.0")),
       here, package, Object(), "", false,
       "the release offered as 1.15.0 is signed as version 1.0.0"},
      {"the running version, offered as newer", sig_of(release_comment("1.14.2")), here, package,
       Object(), "", false, "the release offered as 1.15.0 is signed as version 1.14.2"},
      {"another version's signature on the offered file", sig_of(release_comment("1.16.0")), here,
       package, Object(), "", false, "the release offered as 1.15.0 is signed as version 1.16.0"},
      {"a signature naming another file", sig_of(release_comment("1.15.0", "other.deb")), here,
       package, Object(), "", false,
       "the release's signature names the file other.deb, not the offered pkg.deb"},
      {"another product's signed comment",
       sig_of(release_comment("1.15.0", "pkg.deb", "ziveve-other")), here, package, Object(), "",
       false, "the release's signature is for ziveve-other, not for ziveve-zired"},
      {"a comment not of the release form", sig_of("timestamp:1 file:pkg.deb"), here, package,
       Object(), "", false, "the signed comment is not a release's (\"timestamp:1 file:pkg.deb\")"},
      {"a changed comment", bad_global, here, package, Object(), "", false,
       "the release's signature failed verification: the global signature does not match the "
       "trusted comment"},
      {"another key", other_key, here, package, Object(), "", false,
       "the release is signed with key " + theirs + ", not with the configured key " + ours},
      {"a package on another host", good.signature, other_host, package, Object(), "", false,
       "the update package's address is refused: " + other_host +
           " is not on the update host 127.0.0.1"},
      {"a package over http", good.signature, over_http, package, Object(), "", false,
       "the update package's address is refused: " + over_http + " is not an https address"},
      // Refused by the download.
      {"a redirect to http", good.signature, here, package, Object(), over_http, true,
       "the server redirected to " + over_http + ", which is refused: " + over_http +
           " is not an https address"},
      {"a redirect to another host", good.signature, here, package, Object(), other_host, true,
       "is not on the update host 127.0.0.1"},
      {"a signature of another file", of_other_file, here, package, Object(), "", true,
       "the update package failed verification: the signature does not match the file"},
      {"a tampered file", good.signature, here, tampered, Object(), "", true,
       "the update package failed verification: the signature does not match the file"},
      {"a truncated download", good.signature, here, package, with("cut", Value(true)), "", true,
       "the update package could not be downloaded: truncated: the connection closed before the "
       "whole body arrived"},
      {"a connection closed early", good.signature, here, package,
       with("announce", Value(static_cast<std::uint64_t>(package.size() + 100))), "", true,
       "truncated: the connection closed before the whole body arrived"},
      {"more bytes than announced", good.signature, here, package,
       with("announce", Value(static_cast<std::uint64_t>(package.size() - 100))), "", true,
       "the update package failed verification: the signature does not match the file"},
      {"an announced size over the limit", big_sig, here, big, Object(), "", true,
       "the update package (" + std::to_string(big.size()) +
           " bytes) is larger than the 65536 bytes allowed"},
      {"no announced size", good.signature, here, package, with("chunked", Value(true)), "", true,
       "the server did not announce the update package's size"},
      {"a stalled download", good.signature, here, package, with("stall", Value(true)), "", true,
       "the transfer timed out (nothing arrived for 3 s"},
      {"a download slower than its bound", good.signature, here, package,
       with("dripMs", Value(200)), "", true, "the download ran over the 5 s allowed for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the server is reset here, not the installer: its record must stay empty across all
    // cases, so an install in any earlier one would still show.
    control("reset", "");
    serve_update(manifest("1.15.0", c.signature, c.url), files("pkg.deb", c.served, c.options));
    if (!c.redirect_to.empty()) redirect("GET /downloads/pkg.deb", c.redirect_to);
    Outcome checked = invoke("plugin:updater|check");
    if (!c.offered) {
      EXPECT_FALSE(checked.ok);
      EXPECT_EQ(checked.error_type, "string");
      EXPECT_NE(checked.error.find(c.error), std::string::npos) << checked.error;
      // A release refused by the check must not cause even a request for its package.
      EXPECT_FALSE(downloaded("pkg.deb"));
    } else {
      ASSERT_TRUE(checked.ok) << checked.error;
      const std::uint64_t rid = *checked.value.find("rid")->if_u64();
      Transfer t = transfer("download_and_install", rid);
      EXPECT_FALSE(t.outcome.ok);
      EXPECT_EQ(t.outcome.error_type, "string");
      EXPECT_NE(t.outcome.error.find(c.error), std::string::npos) << t.outcome.error;
      // The page takes "Finished" for a verified package: one that failed never sends it, and
      // never reports more than it was told to expect.
      const Reported seen = reported(t.messages);
      EXPECT_FALSE(seen.finished);
      // The page's figure is rounded, so the last part of an unverified package has to be held
      // back. Of 20008 bytes, 19907 reported give 99.495 and round to 99, while one byte more
      // gives 99.5002 and would show 100. Without an announced length the figure is 0 and the
      // check holds by itself.
      EXPECT_LE(seen.percent(), 99) << seen.sum << " of " << seen.total.value_or(0);
      close(rid);
    }
    EXPECT_TRUE(g_world->installer->installed.empty());
    expect_nothing_left();
  }
  // No address over http was ever asked for.
  EXPECT_EQ(get("/__stand-in/requests", g_world->plain_url), "[]");
}

TEST_F(Updater, ARefusedPromptAfterTheVerifiedDownloadSaysSo) {
  // The text comes back to the page behind the updater's own prefix, "the update could not be
  // installed: ".
  g_world->installer->fail_with = "the administrator prompt was refused (pkexec status 126)";
  const Release r = signed_release(random_package(20000), g_world->key, release_comment("1.15.0"));
  serve_update(manifest("1.15.0", r.signature), files("pkg.deb", r.package));
  const std::uint64_t rid = check_found("1.15.0");
  Transfer refused = transfer("download_and_install", rid);
  EXPECT_EQ(refused.outcome.error,
            "the update could not be installed: the administrator prompt was refused (pkexec "
            "status 126)");
  // The download was whole and verified: the page saw it finish, then the install fail.
  EXPECT_TRUE(reported(refused.messages).finished);
  EXPECT_EQ(reported(refused.messages).sum, r.package.size());
  close(rid);
  expect_nothing_left();
}

TEST(Notification, ReachesTheDesktopsServerWithItsTitleAndBody) {
  NotificationServer server;
  // Without this wait the notification could be sent before anyone owns the name on the bus.
  ASSERT_TRUE(spin_until([&] { return server.owned; }));
  EXPECT_EQ(invoke("plugin:notification|is_permission_granted").value, Value(true));
  EXPECT_EQ(invoke("plugin:notification|request_permission").value, Value("granted"));
  Outcome o =
      invoke("plugin:notification|notify",
             R"({"options":{"title":"Ziveve Zired","body":"Update installed \"1.15.0\""}})");
  ASSERT_TRUE(o.ok) << o.error;
  // The handler needs the main loop, so the test spins it until the note has been recorded instead
  // of reading the list at once.
  ASSERT_TRUE(spin_until([&] { return !server.notes.empty(); }));
  EXPECT_EQ(server.notes[0].app, "Ziveve Zired");
  EXPECT_EQ(server.notes[0].summary, "Ziveve Zired");
  EXPECT_EQ(server.notes[0].body, "Update installed \"1.15.0\"");
  // A title that is not a string is rejected while the arguments are read, with an error that
  // names both the argument and the command.
  EXPECT_EQ(invoke("plugin:notification|notify", R"({"options":{"title":5}})").error,
            "invalid args `options` for command `plugin:notification|notify`: `title` is not a "
            "string");
  // Commands of the plugin that this shell does not implement: each must fail with a clear message
  // instead of seeming to work.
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
    // An array and not a string literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/zz-updater-XXXXXX";
    g_world = new World;
    g_world->home = mkdtemp(tmpl);
    g_world->runtime = g_world->home / "run";
    fs::create_directories(g_world->runtime);
    // The XDG rules ask for a runtime directory that only its owner can use; create_directories
    // alone would follow the umask.
    fs::permissions(g_world->runtime, fs::perms::owner_all, fs::perm_options::replace);
    // Set before the context and the app are built, since GLib looks up these directories once and
    // then remembers them.
    setenv("HOME", g_world->home.c_str(), 1);
    setenv("XDG_DATA_HOME", (g_world->home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_world->home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_world->home / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", g_world->runtime.c_str(), 1);
    // The stand-in over HTTPS under a certificate of this run's authority, for both names of
    // the loopback host: 127.0.0.1 serves the manifest, localhost is a configured package host.
    const test_http::Pem leaf = g_world->ca.issue({"localhost"}, {"127.0.0.1", "127.0.0.2"});
    const fs::path tls = g_world->home / "tls";
    fs::create_directories(tls);
    zz::test::write_bytes(tls / "key.pem", leaf.key);
    zz::test::write_bytes(tls / "cert.pem", leaf.cert);
    zz::test::write_bytes(tls / "ca.pem", g_world->ca.cert_pem());
    g_world->ca_file = (tls / "ca.pem").string();
    g_world->service = new zz::testing::StandIn(
        "tests/service/server.js", {"--port", "0", "--tls-key", (tls / "key.pem").string(),
                                    "--tls-cert", (tls / "cert.pem").string()});
    g_world->base_url = g_world->service->text("url");
    g_world->port = std::to_string(g_world->service->port("port"));
    g_world->plain = new zz::testing::StandIn("tests/service/server.js", {"--port", "0"});
    g_world->plain_url = g_world->plain->text("url");
    g_world->key = zz::test::make_signing_key(g_world->home / "key");
    g_world->other = zz::test::make_signing_key(g_world->home / "other");

    auto ctx = zz::app::build_context(zz_bridge_page_files());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    // The stand-in's endpoint and this run's key in place of the build's.
    Value* updater = ctx->plugin_config.if_object()->find("updater");
    ASSERT_NE(updater, nullptr);
    // Endpoints and key are replaced before the build, which takes the context over by move;
    // changes made later would not reach the plugin.
    updater->if_object()->set(
        "endpoints",
        base::json::Array{Value(g_world->base_url + "/api/zired/update/{{target}}/{{arch}}")});
    updater->if_object()->set("pubkey", g_world->key.pub_base64);

    g_world->installer = std::make_shared<RecordingInstaller>();
    shell::UpdaterOptions options;
    options.max_package_bytes = kMaxPackage;
    // Makes the updater prefer the linux-x86_64-deb entry to the bare linux-x86_64 one.
    options.bundle_type = "deb";
    options.ca_file = g_world->ca_file;
    options.package_hosts = {"localhost"};
    // Short bounds, so that the stalled and the dripping download end soon.
    options.stall_timeout_s = 3;
    // At the minimum rate of 1048576 bytes per second a 20008-byte package takes about 0.02 s, so
    // this grace makes up practically the whole 5 s that the slow download case expects in its
    // error.
    options.download_grace_s = 5;
    options.min_rate_bytes_per_s = 1 << 20;
    shell::Builder b;
    b.plugin(std::make_unique<shell::UpdaterPlugin>(g_world->installer, options));
    b.plugin(std::make_unique<shell::ProcessPlugin>());
    b.plugin(std::make_unique<shell::NotificationPlugin>());
    auto app = b.build(std::move(*ctx));
    ASSERT_TRUE(app.ok()) << app.error();
    g_world->app = *app;
    // The window named popup is the one in which page_eval and invoke run their scripts, so it has
    // to exist before any test.
    zz::tray::create_popup(g_world->app);
    shell::Window* w = g_world->app.window("popup");
    ASSERT_NE(w, nullptr);
    // Waits for an address as well as for the end of loading, because a web view that has not
    // started to load also reports that it is not loading.
    ASSERT_TRUE(spin_until([&] {
      const char* uri = webkit_web_view_get_uri(w->web_view());
      return uri && !webkit_web_view_is_loading(w->web_view());
    }));
  }
  void TearDown() override {
    // The servers go first, as their key and certificate lie in the directory removed below.
    delete g_world->service;
    delete g_world->plain;
    std::error_code ec;
    fs::remove_all(g_world->home, ec);
  }
};

// Registered during static initialisation, so it is in place before the tests are run; the
// variable exists only to make the call happen. gtest takes ownership of the environment and
// deletes it. If an ASSERT in its SetUp fails, gtest does not run the tests.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WorldEnv);

}  // namespace
