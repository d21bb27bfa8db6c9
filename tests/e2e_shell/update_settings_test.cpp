// The Settings tab of the real page in the real WebKit window, updating against the service
// stand-in: a release whose signature does not match its package ends in the page's failure
// text; a good one is downloaded, verified and handed to dpkg through pkexec (a stand-in on
// PATH records the command and the exact bytes), and the page restarts the program. The
// restarted process (the same one, after execv) checks what was installed, that nothing of the
// download is left, and that it becomes the running instance again. Screenshots go to
// tests/artifacts/. Runs under Xvfb and a private session bus.
//
// Not GoogleTest: the restart replaces the process image, so the two halves are one program
// told apart by ZZ_E2E_PHASE.
#include <cairo.h>
#include <curl/curl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/page.h"
#include "base/crypto/crypto.h"
#include "base/json/value.h"
#include "shell/app.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/notification.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/positioner.h"
#include "shell/plugins/process.h"
#include "shell/plugins/single_instance.h"
#include "shell/plugins/updater.h"
#include "src/commands/dispatcher.h"
#include "src/lib/node.h"
#include "src/lib/setup.h"
#include "src/tray/tray.h"
#include "src/update/installer.h"
#include "tests/node_zired/stand_in.h"
#include "tests/shell/page_script.h"
#include "tests/shell/signing.h"

namespace {

namespace fs = std::filesystem;
using base::json::Object;
using base::json::Value;

int g_failures = 0;
#define CHECK(cond, what)                                                   \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, (what)); \
      ++g_failures;                                                         \
    }                                                                       \
  } while (0)
#define REQUIRE(cond, what)                                                 \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, (what)); \
      std::exit(1);                                                         \
    }                                                                       \
  } while (0)

using zz::testing::spin_until;

// Runs `body` as an async function in the page and returns its result through JSON.
Value page_eval(WebKitWebView* view, const std::string& body) {
  auto v = zz::testing::page_value(view, body);
  REQUIRE(v, "the page did not answer a script");
  return *v;
}

std::string js_string(const std::string& s) {
  return base::json::write(Value(s));
}

// Waits until the page shows `text` (in the rendered text of the document).
bool wait_for_text(WebKitWebView* view, const std::string& text, int timeout_ms = 60000) {
  const gint64 end = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (g_get_monotonic_time() < end) {
    if (page_eval(view, "return document.body.innerText.includes(" + js_string(text) + ");") ==
        Value(true))
      return true;
    spin_until([] { return false; }, 200);
  }
  std::fprintf(stderr, "page text: %s\n",
               base::json::write(page_eval(view, "return document.body.innerText;")).c_str());
  return false;
}

// Clicks the element of `selector` whose text is `text`, as a user's click would.
bool click(WebKitWebView* view, const std::string& selector, const std::string& text) {
  return page_eval(view, "const el = [...document.querySelectorAll(" + js_string(selector) +
                             ")].find((e) => e.textContent.trim() === " + js_string(text) +
                             "); if (!el || el.disabled) return false; el.click(); return true;") ==
         Value(true);
}

void screenshot(WebKitWebView* view, const fs::path& file) {
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
        o->done = true;
      },
      &out);
  CHECK(spin_until([&] { return out.done; }, 30000), "no snapshot of the page");
  CHECK(out.surface != nullptr, "the snapshot failed");
  if (!out.surface) return;
  fs::create_directories(file.parent_path());
  CHECK(cairo_surface_write_to_png(out.surface, file.c_str()) == CAIRO_STATUS_SUCCESS,
        "the screenshot could not be written");
  std::printf("screenshot: %s\n", file.c_str());
  cairo_surface_destroy(out.surface);
}

void post_state(const std::string& base_url, const std::string& body) {
  CURL* c = curl_easy_init();
  const std::string url = base_url + "/__stand-in/state";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  REQUIRE(curl_easy_perform(c) == CURLE_OK, "the stand-in did not take its state");
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  REQUIRE(status == 200, "the stand-in refused its state");
  curl_easy_cleanup(c);
}

// The stand-in serves release 1.15.0 of `package` with `signature` (a minisign file).
void serve_release(const std::string& base_url, const std::string& package,
                   const std::string& signature) {
  Object entry;
  entry.set("url", base_url + "/downloads/pkg.deb");
  entry.set("signature", base::crypto::base64_encode(signature));
  Object platforms;
  platforms.set("linux-x86_64-deb", std::move(entry));
  Object manifest;
  manifest.set("version", "1.15.0");
  manifest.set("notes", "Signed release");
  manifest.set("pub_date", "2026-12-01T10:00:00Z");
  manifest.set("platforms", std::move(platforms));
  Object file;
  file.set("data", base::crypto::base64_encode(package));
  Object files;
  files.set("pkg.deb", std::move(file));
  Object update;
  update.set("manifest", std::move(manifest));
  update.set("files", std::move(files));
  Object state;
  state.set("update", std::move(update));
  post_state(base_url, base::json::write(Value(std::move(state))));
}

struct Program {
  std::shared_ptr<zz::lib::Node> node;
  shell::App app;
  WebKitWebView* view = nullptr;
};

// The program as the node builds it, with the real page; the updater's endpoint and key are
// the stand-in's and this run's in place of the build's.
Program start_program(int argc, char** argv, const std::string& base_url,
                      const std::string& pubkey) {
  Program p;
  auto node = zz::lib::Node::create();
  REQUIRE(node.ok(), "the node could not be built");
  p.node = std::move(*node);
  auto ctx = zz::app::build_context(zz_page_files());
  REQUIRE(ctx.ok(), "the context could not be built");
  Value* updater = ctx->plugin_config.if_object()->find("updater");
  REQUIRE(updater != nullptr, "the context has no updater settings");
  updater->if_object()->set(
      "endpoints", base::json::Array{Value(base_url + "/api/zired/update/{{target}}/{{arch}}")});
  updater->if_object()->set("pubkey", pubkey);

  shell::UpdaterOptions options;
  options.bundle_type = "deb";
  shell::Builder b;
  b.args(std::vector<std::string>(argv, argv + argc));
  b.plugin(std::make_unique<shell::PositionerPlugin>());
  b.plugin(std::make_unique<shell::AutostartPlugin>());
  b.plugin(std::make_unique<shell::OpenerPlugin>());
  // The production installer: dpkg through pkexec, found on PATH.
  b.plugin(std::make_unique<shell::UpdaterPlugin>(std::make_shared<zz::update::DebInstaller>(),
                                                  options));
  b.plugin(std::make_unique<shell::ProcessPlugin>());
  b.plugin(std::make_unique<shell::NotificationPlugin>());
  b.plugin(std::make_unique<shell::SingleInstancePlugin>(zz::lib::on_second_instance));
  b.on_window_event(zz::lib::on_window_event);
  b.invoke_handler(zz::commands::dispatcher(p.node));
  auto app = b.build(std::move(*ctx));
  REQUIRE(app.ok(), "the shell could not be built");
  p.app = *app;
  zz::tray::create_popup(p.app);
  shell::Window* w = p.app.window(zz::tray::kPopupLabel);
  REQUIRE(w != nullptr, "no popup window");
  REQUIRE(w->show().ok(), "the popup could not be shown");
  p.view = w->web_view();
  REQUIRE(spin_until(
              [&] {
                const char* uri = webkit_web_view_get_uri(p.view);
                return uri && !webkit_web_view_is_loading(p.view);
              },
              60000),
          "the page did not load");
  REQUIRE(wait_for_text(p.view, "Dashboard"), "the page did not render");
  return p;
}

// Whether a process on the session bus holds the single-instance name.
bool instance_name_owned() {
  const std::string name = std::string(zz::app::kIdentifier) + ".SingleInstance";
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  REQUIRE(c != nullptr, "no session bus");
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_object_unref(c);
  return owned;
}

std::string package_bytes() {
  auto bytes = base::crypto::random_bytes(300 * 1000);
  return "!<arch>\n" + std::string(bytes.begin(), bytes.end());
}

std::vector<fs::path> leftovers(const fs::path& run_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(run_dir, ec))
    if (e.path().filename().string().rfind("ziveve-update-", 0) == 0) out.push_back(e.path());
  return out;
}

int first_half(int argc, char** argv) {
  char tmpl[] = "/tmp/zz-e2e-update-XXXXXX";
  REQUIRE(mkdtemp(tmpl) != nullptr, "no work directory");
  const fs::path work = tmpl;
  for (const char* d : {"home", "data", "cache", "config", "run"}) fs::create_directories(work / d);
  fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
  setenv("ZZ_E2E_WORK", work.c_str(), 1);
  setenv("HOME", (work / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
  // The stand-in of the privilege prompt comes first on PATH.
  const std::string path = std::string(ZZ_FAKE_PKEXEC_DIR) + ":" + (getenv("PATH") ?: "");
  setenv("PATH", path.c_str(), 1);

  // Forked from this thread, so it lives on through the restart and ends with the process.
  static zz::testing::StandIn* service =
      new zz::testing::StandIn("tests/service/server.js", {"--port", "0"});
  const std::string base_url = service->text("url");
  setenv("ZZ_E2E_SERVICE", base_url.c_str(), 1);
  const auto key = zz::test::make_signing_key(work / "key");
  setenv("ZZ_E2E_PUBKEY", key.pub_base64.c_str(), 1);

  const std::string package = package_bytes();
  const fs::path signed_file = work / "release.deb";
  zz::test::write_bytes(signed_file, package);
  const std::string good = zz::test::sign_file(key, signed_file, "timestamp:1 file:release.deb");
  zz::test::write_bytes(signed_file, package_bytes());
  const std::string of_other_file =
      zz::test::sign_file(key, signed_file, "timestamp:1 file:release.deb");
  zz::test::write_bytes(work / "expected.deb", package);

  // A release whose signature belongs to another file: the page says the update failed.
  serve_release(base_url, package, of_other_file);
  Program p = start_program(argc, argv, base_url, key.pub_base64);
  REQUIRE(instance_name_owned(), "the program does not hold the single-instance name");
  REQUIRE(click(p.view, "[role=tab]", "Settings"), "no Settings tab");
  // The tab waits for the node's information (about 10 s while unregistered), then checks.
  REQUIRE(wait_for_text(p.view, "v1.15.0 available"), "no update offered");
  REQUIRE(click(p.view, "button", "Update Now"), "no Update Now button");
  CHECK(wait_for_text(p.view, "Download failed"), "no failure text for a bad signature");
  CHECK(
      page_eval(p.view, "return document.body.innerText.includes('Update ready');") == Value(false),
      "a failed update shown as ready");
  CHECK(leftovers(work / "run").empty(), "the failed download was left behind");
  CHECK(!fs::exists(work / "pkexec-args"), "a package that failed its checks reached pkexec");
  screenshot(p.view, fs::path(ZZ_ARTIFACTS) / "settings-update-bad-signature.png");

  // The good release: Retry checks again, Update Now runs to the restart.
  serve_release(base_url, package, good);
  REQUIRE(click(p.view, "button", "Retry"), "no Retry button");
  REQUIRE(wait_for_text(p.view, "v1.15.0 available"), "no update offered on retry");
  screenshot(p.view, fs::path(ZZ_ARTIFACTS) / "settings-update-available.png");
  if (g_failures) return 1;
  setenv("ZZ_E2E_PHASE", "restarted", 1);
  setenv("ZZ_E2E_PID", std::to_string(getpid()).c_str(), 1);
  REQUIRE(click(p.view, "button", "Update Now"), "no Update Now button");
  std::printf("Update Now clicked; waiting for the restart\n");
  std::fflush(stdout);
  // The restart replaces this process; coming back here means it never happened.
  spin_until([] { return false; }, 120000);
  std::fprintf(stderr, "FAIL: no restart within 120 s of Update Now; page text: %s\n",
               base::json::write(page_eval(p.view, "return document.body.innerText;")).c_str());
  return 1;
}

int second_half(int argc, char** argv) {
  const fs::path work = getenv("ZZ_E2E_WORK");
  std::printf("restarted as pid %d (was %s)\n", getpid(), getenv("ZZ_E2E_PID"));
  CHECK(std::to_string(getpid()) == getenv("ZZ_E2E_PID"), "not the same process");
  // pkexec ran dpkg on the downloaded file, which held exactly the signed bytes.
  const std::string args = zz::test::read_bytes(work / "pkexec-args");
  std::printf("pkexec %s", args.c_str());
  CHECK(args.rfind("dpkg\n-i\n--\n" + (work / "run").string() + "/ziveve-update-", 0) == 0,
        "pkexec was not asked to run dpkg -i -- <the private download>");
  const std::string installed = zz::test::read_bytes(work / "installed.deb");
  CHECK(!installed.empty() && installed == zz::test::read_bytes(work / "expected.deb"),
        "the installed bytes are not the signed package");
  CHECK(leftovers(work / "run").empty(), "the download was left behind");

  // The name was given up: the restarted program becomes the instance instead of handing over
  // to the one it replaced (which would end it here with status 0).
  CHECK(!instance_name_owned(), "the single-instance name is still held after the restart");
  if (g_failures) return 1;
  // The restarted program is the running instance again and shows the page.
  Program p = start_program(argc, argv, getenv("ZZ_E2E_SERVICE"), getenv("ZZ_E2E_PUBKEY"));
  CHECK(wait_for_text(p.view, "Settings"), "the restarted program shows no page");
  CHECK(instance_name_owned(), "the restarted program does not hold the single-instance name");
  p.node->runtime().shutdown();
  std::error_code ec;
  fs::remove_all(work, ec);
  std::printf("%s\n", g_failures ? "FAILED" : "passed");
  return g_failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* phase = getenv("ZZ_E2E_PHASE");
  if (phase && std::string(phase) == "restarted") return second_half(argc, argv);
  return first_half(argc, argv);
}
