// The Settings tab of the real page in the real WebKit window, updating a program installed
// in a private dpkg root against the service stand-in. Two small packages of this program are
// made here, 1.14.2 and 1.15.0 (each a copy of this binary whose version slot is rewritten);
// 1.14.2 is installed into <work>/root with dpkg --root, and run from there. A release whose
// signature does not match its package ends in the page's failure text; the signed 1.15.0
// (signed by scripts/sign-release) is downloaded, verified and handed to pkexec, whose stand-in
// on PATH lets another process try to swap the package, then runs the real dpkg into the
// private root; the page restarts the program. The restarted process (the same pid) must be
// the new file at the installed path, report 1.15.0, and become the running instance again.
// Screenshots go to tests/artifacts/. Runs under Xvfb and a private session bus, as root (dpkg).
//
// Not GoogleTest: the restart replaces the process image, so the phases are one program told
// apart by ZZ_E2E_PHASE.
#include <cairo.h>
#include <curl/curl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "src/lib/setup.h"
#include "src/node/node.h"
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

// The version this image reports. The test's packages carry copies of this program with the
// slot rewritten, so that a process shows the version of the file it was started from.
constexpr char kSlotMark[] = "@@zz-e2e-version@@";
volatile char g_version_slot[64] = "@@zz-e2e-version@@1.14.2";

std::string image_version() {
  std::string v;
  for (std::size_t i = sizeof kSlotMark - 1; i < sizeof g_version_slot && g_version_slot[i]; ++i)
    v.push_back(g_version_slot[i]);
  return v;
}

// A file's bytes, read in one go (the program is large).
std::string slurp(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  std::string out(fs::file_size(f), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  REQUIRE(in.good(), "a file could not be read");
  return out;
}

// A copy of this program that reports `version`.
std::string program_of_version(const std::string& version) {
  std::string image = slurp("/proc/self/exe");
  // The slot as it is in this image (the mark alone is also among the program's constants).
  const std::string now = std::string(kSlotMark) + image_version();
  const auto at = image.find(now);
  REQUIRE(at != std::string::npos && image.find(now, at + 1) == std::string::npos,
          "the version slot is not in the program once");
  std::string slot = std::string(kSlotMark) + version;
  slot.resize(sizeof g_version_slot, '\0');
  image.replace(at, slot.size(), slot);
  return image;
}

int run(const std::string& cmd) {
  std::printf("+ %s\n", cmd.c_str());
  std::fflush(stdout);
  return std::system(cmd.c_str());
}

std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  REQUIRE(f != nullptr, "popen failed");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

// The small package of this program at `version`: the program in /usr/bin and the package type
// the updater reads beside it. Uncompressed, so that making it costs no time.
fs::path make_package(const fs::path& work, const std::string& version) {
  const fs::path tree = work / ("tree-" + version);
  fs::create_directories(tree / "DEBIAN");
  fs::create_directories(tree / "usr/bin");
  fs::create_directories(tree / "usr/lib/ziveve-zired");
  zz::test::write_bytes(tree / "DEBIAN/control",
                        "Package: ziveve-zired\nVersion: " + version +
                            "\nArchitecture: amd64\nMaintainer: Ziveve Zired developers "
                            "<dev@ziveve.net>\nDescription: probe node (test build)\n");
  const fs::path program = tree / "usr/bin/ziveve-zired";
  zz::test::write_bytes(program, program_of_version(version));
  fs::permissions(program, fs::perms(0755));
  // Without its debug sections the copy is a quarter smaller, and still this program.
  REQUIRE(run("objcopy --strip-debug '" + program.string() + "'") == 0, "objcopy failed");
  zz::test::write_bytes(tree / "usr/lib/ziveve-zired/bundle-type", "deb\n");
  const fs::path deb = work / ("ziveve-zired_" + version + "_amd64.deb");
  REQUIRE(run("dpkg-deb -Znone --root-owner-group -b '" + tree.string() + "' '" + deb.string() +
              "' >/dev/null") == 0,
          "dpkg-deb could not build the package");
  fs::remove_all(tree);
  return deb;
}

std::string sha256_of(const fs::path& f) {
  return output_of("sha256sum < '" + f.string() + "'");
}

// The stand-in serves release 1.15.0: `deb` from disk, with `signature` (a minisign file).
void serve_release(const std::string& base_url, const fs::path& deb, const std::string& signature) {
  const std::string name = deb.filename().string();
  Object entry;
  entry.set("url", base_url + "/downloads/" + name);
  entry.set("signature", base::crypto::base64_encode(signature));
  Object platforms;
  platforms.set("linux-x86_64-deb", std::move(entry));
  Object manifest;
  manifest.set("version", "1.15.0");
  manifest.set("notes", "Signed release");
  manifest.set("pub_date", "2026-12-01T10:00:00Z");
  manifest.set("platforms", std::move(platforms));
  Object file;
  file.set("path", deb.string());
  Object files;
  files.set(name, std::move(file));
  Object update;
  update.set("manifest", std::move(manifest));
  update.set("files", std::move(files));
  Object state;
  state.set("update", std::move(update));
  post_state(base_url, base::json::write(Value(std::move(state))));
}

struct Program {
  std::shared_ptr<zz::node::Node> node;
  shell::App app;
  WebKitWebView* view = nullptr;
};

// The program as the node builds it, with the real page; the updater's endpoint and key are
// the stand-in's and this run's in place of the build's.
Program start_program(int argc, char** argv, const std::string& base_url,
                      const std::string& pubkey) {
  Program p;
  auto node = zz::node::Node::create();
  REQUIRE(node.ok(), "the node could not be built");
  p.node = std::move(*node);
  auto ctx = zz::app::build_context(zz_page_files());
  REQUIRE(ctx.ok(), "the context could not be built");
  Value* updater = ctx->plugin_config.if_object()->find("updater");
  REQUIRE(updater != nullptr, "the context has no updater settings");
  updater->if_object()->set(
      "endpoints", base::json::Array{Value(base_url + "/api/zired/update/{{target}}/{{arch}}")});
  updater->if_object()->set("pubkey", pubkey);
  // The version of the file this process runs.
  ctx->version = image_version();
  auto version = shell::parse_semver(ctx->version);
  REQUIRE(version.ok(), "the version slot holds no version");
  ctx->package.version = *version;

  shell::UpdaterOptions options;
  // The package type recorded beside the program, as an installed program finds it.
  options.bundle_type = "";
  // The stand-in speaks http, as a development build's does.
  options.allow_http = true;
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

bool run_dir_empty(const fs::path& run_dir) {
  std::error_code ec;
  return fs::is_empty(run_dir, ec);
}

// Builds both packages, installs 1.14.2 into the private root, then runs it from there.
int setup(char** argv) {
  char tmpl[] = "/tmp/zz-e2e-update-XXXXXX";
  REQUIRE(mkdtemp(tmpl) != nullptr, "no work directory");
  const fs::path work = tmpl;
  for (const char* d : {"home", "data", "cache", "config", "run"}) fs::create_directories(work / d);
  fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path root = work / "root";
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
    fs::create_directories(root / d);
  zz::test::write_bytes(root / "var/lib/dpkg/status", "");
  zz::test::write_bytes(root / "var/lib/dpkg/available", "");
  setenv("ZZ_E2E_WORK", work.c_str(), 1);
  setenv("ZZ_E2E_DPKG_ROOT", root.c_str(), 1);
  setenv("HOME", (work / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
  // The stand-in of the privilege prompt comes first on PATH.
  const std::string path = std::string(ZZ_FAKE_PKEXEC_DIR) + ":" + (getenv("PATH") ?: "");
  setenv("PATH", path.c_str(), 1);

  const fs::path v1 = make_package(work, "1.14.2");
  const fs::path v2 = make_package(work, "1.15.0");
  REQUIRE(run("dpkg --root='" + root.string() + "' --log=/dev/null -i '" + v1.string() +
              "' >/dev/null") == 0,
          "1.14.2 could not be installed into the private root");
  // What another process tries to install in place of the verified package: the old release.
  fs::rename(v1, work / "swap.deb");
  const auto key = zz::test::make_signing_key(work / "key");
  setenv("ZZ_E2E_PUBKEY", key.pub_base64.c_str(), 1);
  // The release is signed the one way releases are.
  const std::string printed =
      output_of("bash '" + std::string(ZZ_SOURCE_DIR) + "/scripts/sign-release' '" + v2.string() +
                "' '" + (key.dir / "key.sec").string() + "'");
  REQUIRE(printed.size() > 1 && printed.back() == '\n', "the signing script printed nothing");
  const std::string last = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
  auto sig = base::crypto::base64_decode(last.substr(0, last.size() - 1));
  REQUIRE(sig.ok(), "the signing script's last line is not base64");
  zz::test::write_bytes(work / "good.minisig", std::string(sig->begin(), sig->end()));
  CHECK(
      zz::test::read_bytes(v2.string() + ".minisig") == zz::test::read_bytes(work / "good.minisig"),
      "the printed signature is not the signature file");
  zz::test::write_bytes(work / "expected.sha256", sha256_of(v2));

  const fs::path installed = root / "usr/bin/ziveve-zired";
  setenv("ZZ_E2E_PHASE", "installed", 1);
  std::printf("running %s\n", installed.c_str());
  std::fflush(stdout);
  argv[0] = const_cast<char*>(installed.c_str());
  execv(installed.c_str(), argv);
  std::fprintf(stderr, "FAIL: %s could not be run: %s\n", installed.c_str(), std::strerror(errno));
  return 1;
}

// 1.14.2, run from the private root: a bad release is refused, the good one installed.
int installed(int argc, char** argv) {
  const fs::path work = getenv("ZZ_E2E_WORK");
  const fs::path root = getenv("ZZ_E2E_DPKG_ROOT");
  std::error_code ec;
  CHECK(fs::read_symlink("/proc/self/exe", ec) == root / "usr/bin/ziveve-zired",
        "not running from the private root");
  CHECK(image_version() == "1.14.2", "the installed program is not 1.14.2");
  // Forked from this thread, so it lives on through the restart and ends with the process.
  static zz::testing::StandIn* service =
      new zz::testing::StandIn("tests/service/server.js", {"--port", "0"});
  const std::string base_url = service->text("url");
  setenv("ZZ_E2E_SERVICE", base_url.c_str(), 1);
  const std::string pubkey = getenv("ZZ_E2E_PUBKEY");
  const fs::path v2 = work / "ziveve-zired_1.15.0_amd64.deb";

  // A release whose signature names it rightly but belongs to other bytes: the page says the
  // download failed and nothing reaches pkexec.
  const fs::path other = work / "other.deb";
  zz::test::write_bytes(other, "!<arch>\nnot the release");
  zz::test::SigningKey key{work / "key", "", pubkey};
  const std::string of_other_file =
      zz::test::sign_file(key, other,
                          "product:ziveve-zired version:1.15.0 file:ziveve-zired_1.15.0_amd64.deb "
                          "timestamp:1765000000");
  serve_release(base_url, v2, of_other_file);
  Program p = start_program(argc, argv, base_url, pubkey);
  REQUIRE(instance_name_owned(), "the program does not hold the single-instance name");
  CHECK(wait_for_text(p.view, "v1.14.2"), "the header does not show 1.14.2");
  REQUIRE(click(p.view, "[role=tab]", "Settings"), "no Settings tab");
  // The tab waits for the node's information (about 10 s while unregistered), then checks.
  REQUIRE(wait_for_text(p.view, "v1.15.0 available"), "no update offered");
  REQUIRE(click(p.view, "button", "Update Now"), "no Update Now button");
  CHECK(wait_for_text(p.view, "Download failed"), "no failure text for a bad signature");
  CHECK(
      page_eval(p.view, "return document.body.innerText.includes('Update ready');") == Value(false),
      "a failed update shown as ready");
  CHECK(run_dir_empty(work / "run"), "the failed download left something behind");
  CHECK(!fs::exists(work / "pkexec-args"), "a package that failed its checks reached pkexec");
  screenshot(p.view, fs::path(ZZ_ARTIFACTS) / "settings-update-bad-signature.png");

  // The good release: Retry checks again, Update Now runs to the restart.
  serve_release(base_url, v2, zz::test::read_bytes(work / "good.minisig"));
  REQUIRE(click(p.view, "button", "Retry"), "no Retry button");
  REQUIRE(wait_for_text(p.view, "v1.15.0 available"), "no update offered on retry");
  screenshot(p.view, fs::path(ZZ_ARTIFACTS) / "settings-update-available.png");
  if (g_failures) return 1;
  struct stat old_file {};
  REQUIRE(::stat((root / "usr/bin/ziveve-zired").c_str(), &old_file) == 0, "no installed program");
  setenv("ZZ_E2E_OLD_INODE", std::to_string(old_file.st_ino).c_str(), 1);
  setenv("ZZ_E2E_PHASE", "restarted", 1);
  setenv("ZZ_E2E_PID", std::to_string(getpid()).c_str(), 1);
  REQUIRE(click(p.view, "button", "Update Now"), "no Update Now button");
  std::printf("Update Now clicked; waiting for the restart\n");
  std::fflush(stdout);
  // The restart replaces this process; coming back here means it never happened.
  spin_until([] { return false; }, 180000);
  std::fprintf(stderr, "FAIL: no restart within 180 s of Update Now; page text: %s\n",
               base::json::write(page_eval(p.view, "return document.body.innerText;")).c_str());
  return 1;
}

// After the install: the new program, from the installed path, in the same process.
int restarted(int argc, char** argv) {
  const fs::path work = getenv("ZZ_E2E_WORK");
  const fs::path root = getenv("ZZ_E2E_DPKG_ROOT");
  const fs::path program = root / "usr/bin/ziveve-zired";
  std::printf("restarted as pid %d (was %s)\n", getpid(), getenv("ZZ_E2E_PID"));
  CHECK(std::to_string(getpid()) == getenv("ZZ_E2E_PID"), "not the same process");
  // pkexec ran dpkg on the sealed download of this process, which held exactly the signed
  // bytes, however another process tried to change it meanwhile.
  const std::string args = zz::test::read_bytes(work / "pkexec-args");
  std::printf("pkexec %s", args.c_str());
  CHECK(args.rfind("dpkg\n-i\n--\n/proc/" + std::string(getenv("ZZ_E2E_PID")) + "/fd/", 0) == 0,
        "pkexec was not asked to run dpkg -i -- <the sealed download>");
  const std::string swap = zz::test::read_bytes(work / "swap-report");
  std::printf("swap attempts:\n%s", swap.c_str());
  CHECK(swap == "overwrite: refused\nwrite: refused\ntruncate: refused\nrename: refused\n",
        "another process changed the package during the prompt");
  CHECK(zz::test::read_bytes(work / "dpkg-got.sha256") ==
            zz::test::read_bytes(work / "expected.sha256"),
        "dpkg did not get the signed package");
  CHECK(zz::test::read_bytes(work / "dpkg-status") == "0\n", "dpkg failed");
  const std::string status = zz::test::read_bytes(root / "var/lib/dpkg/status");
  CHECK(status.find("Package: ziveve-zired\nStatus: install ok installed\n") != std::string::npos &&
            status.find("Version: 1.15.0\n") != std::string::npos,
        "the private root does not record 1.15.0 as installed");
  CHECK(run_dir_empty(work / "run"), "the download left something behind");

  // This process is the new file at the installed path, not the old image.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::printf("/proc/%d/exe -> %s\n", getpid(), exe.c_str());
  CHECK(exe == program, "the restarted process is not the installed program");
  struct stat running {
  }, file{};
  CHECK(::stat("/proc/self/exe", &running) == 0 && ::stat(program.c_str(), &file) == 0 &&
            running.st_ino == file.st_ino && running.st_dev == file.st_dev,
        "the restarted process does not run the file at the installed path");
  CHECK(std::to_string(file.st_ino) != getenv("ZZ_E2E_OLD_INODE"),
        "the installed path still holds the old file");
  CHECK(image_version() == "1.15.0", "the restarted program is not 1.15.0");

  // The name was given up: the restarted program becomes the instance instead of handing over
  // to the one it replaced (which would end it here with status 0).
  CHECK(!instance_name_owned(), "the single-instance name is still held after the restart");
  if (g_failures) return 1;
  // The restarted program is the running instance again, shows its version, and is up to date.
  Program p = start_program(argc, argv, getenv("ZZ_E2E_SERVICE"), getenv("ZZ_E2E_PUBKEY"));
  CHECK(instance_name_owned(), "the restarted program does not hold the single-instance name");
  CHECK(wait_for_text(p.view, "v1.15.0"), "the header does not show 1.15.0");
  CHECK(click(p.view, "[role=tab]", "Settings"), "no Settings tab");
  CHECK(wait_for_text(p.view, "Up to date"), "the new version is offered its own update");
  screenshot(p.view, fs::path(ZZ_ARTIFACTS) / "settings-update-restarted.png");
  p.node->runtime().shutdown();
  fs::remove_all(work, ec);
  std::printf("%s\n", g_failures ? "FAILED" : "passed");
  return g_failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string phase = getenv("ZZ_E2E_PHASE") ?: "";
  if (phase == "restarted") return restarted(argc, argv);
  if (phase == "installed") return installed(argc, argv);
  if (geteuid() != 0) {
    std::printf("skipped: dpkg into a private root needs root\n");
    return 77;
  }
  return setup(argv);
}
