#include "shell/plugins/updater.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log/log.h"
#include "shell/app_inner.h"
#include "shell/update/hosts.h"
#include "shell/update/manifest.h"
#include "shell/update/package.h"

namespace shell {

namespace fs = std::filesystem;
using base::json::Object;
using base::json::Value;

struct UpdaterPlugin::Settings {
  std::shared_ptr<PackageInstaller> installer;
  UpdaterOptions options;
  std::vector<std::string> endpoints;
  minisign::PublicKey key;
  SemVer current;
  std::string current_text;
  std::string user_agent;
  std::string bundle_type;
  std::string product;
};

namespace {

std::shared_ptr<spdlog::logger> log() {
  return base::log::get("shell");
}

// A release found by a check, whose address and signed comment have been checked.
struct CheckedRelease {
  update::Release release;
  update::UpdateHosts hosts;  // of the endpoint that offered it: the download keeps to them
  minisign::Signature signature;
};

// One update found by a check: the resource the page holds by its id.
struct PendingUpdate {
  CheckedRelease found;
  std::mutex m;
  bool busy = false;                                // a download or install is under way
  std::optional<update::SealedPackage> downloaded;  // from `download`, for `install`
};

// The resource table holds this; the plugin finds its own entries through weak references.
struct UpdateResource {
  std::shared_ptr<PendingUpdate> update;
};

std::mutex g_table_mutex;
std::map<std::uint64_t, std::weak_ptr<UpdateResource>> g_updates;

update::FetchOptions fetch_options(const UpdaterPlugin::Settings& s,
                                   const update::UpdateHosts& hosts, bool document) {
  update::FetchOptions f;
  f.user_agent = s.user_agent;
  f.ca_file = s.options.ca_file;
  f.stall_timeout_s = s.options.stall_timeout_s;
  f.allow_redirect = [hosts](const std::string& url) { return hosts.admits(url, true); };
  if (document) {
    f.headers.emplace_back("Accept", "application/json");
    f.total_timeout_s = 30;
  } else {
    f.headers.emplace_back("Accept", "application/octet-stream");
  }
  return f;
}

// The release above the running version that the first answering endpoint offers, or none;
// an offer whose address or signed comment does not hold fails the check.
base::Result<std::optional<CheckedRelease>> check_endpoints(const UpdaterPlugin::Settings& s) {
  std::optional<base::Error> last;
  const update::Platform platform = update::this_platform();
  for (const auto& endpoint : s.endpoints) {
    const std::string url =
        update::fill_endpoint(endpoint, platform, s.current_text, s.bundle_type);
    auto hosts =
        update::UpdateHosts::for_endpoint(url, s.options.allow_http, s.options.package_hosts);
    if (!hosts) return std::move(hosts).take_error();
    auto got =
        update::fetch_text(url, fetch_options(s, *hosts, true), s.options.max_manifest_bytes);
    if (!got) {
      last = base::err("Could not fetch a valid release JSON from the remote: " + got.error());
      continue;
    }
    if (got->status == 204) return std::optional<CheckedRelease>();
    if (got->status < 200 || got->status > 299) {
      last = base::err(
          "Could not fetch a valid release JSON from the remote: the update "
          "endpoint answered " +
          std::to_string(got->status));
      continue;
    }
    auto release = update::parse_manifest(got->body, platform, s.bundle_type);
    if (!release) return std::move(release).take_error();
    if (compare(release->version, s.current) <= 0) return std::optional<CheckedRelease>();
    if (auto ok = hosts->admits(release->url, false); !ok)
      return base::err("the update package's address is refused: " + ok.error());
    auto sig = update::release_signature(release->signature, s.key,
                                         {s.product, release->version, release->url});
    if (!sig) return std::move(sig).take_error();
    return std::optional<CheckedRelease>(
        CheckedRelease{std::move(*release), std::move(*hosts), std::move(*sig)});
  }
  if (last) return std::move(*last);
  return base::err("the updater has no endpoint");
}

Value update_record(std::uint64_t rid, const UpdaterPlugin::Settings& s, const update::Release& r) {
  Object o;
  o.set("rid", rid);
  o.set("currentVersion", s.current_text);
  // As a version, so that a manifest's "v1.15.0" is shown with the page's one "v".
  o.set("version", r.version.to_string());
  o.set("date", r.pub_date ? Value(*r.pub_date) : Value());
  o.set("body", r.notes ? Value(*r.notes) : Value());
  o.set("rawJson", r.raw);
  return Value(std::move(o));
}

std::shared_ptr<PendingUpdate> find_update(std::int64_t rid) {
  std::lock_guard lock(g_table_mutex);
  auto it = g_updates.find(static_cast<std::uint64_t>(rid));
  if (it == g_updates.end()) return nullptr;
  auto res = it->second.lock();
  if (!res) {
    g_updates.erase(it);
    return nullptr;
  }
  return res->update;
}

// Progress to the page: chunks are gathered so a large package does not flood the bridge.
// While the package is unchecked, the chunks reported stay under 99 % of its announced length;
// the rest and "Finished" follow only once it verified. The page takes "Finished" for a
// package that is ready to install, so a package that fails its checks must never look
// complete.
class Progress {
 public:
  explicit Progress(Channel ch) : ch_(std::move(ch)) {}
  void started(std::optional<std::uint64_t> length) {
    if (length && *length > 0) cap_ = *length / 100 * 99 + *length % 100 * 99 / 100;
    Object data;
    data.set("contentLength", length ? Value(*length) : Value());
    send("Started", Value(std::move(data)));
  }
  void chunk(std::uint64_t n) {
    pending_ += n;
    if (pending_ >= kBatch) flush(false);
  }
  void finished() {
    flush(true);
    Object m;
    m.set("event", "Finished");
    if (ch_.valid()) ch_.send(Value(std::move(m)));
  }

 private:
  static constexpr std::uint64_t kBatch = 64 * 1024;
  void flush(bool all) {
    std::uint64_t n = pending_;
    if (!all && cap_) n = std::min(n, *cap_ > sent_ ? *cap_ - sent_ : 0);
    if (n == 0) return;
    pending_ -= n;
    sent_ += n;
    Object data;
    data.set("chunkLength", n);
    send("Progress", Value(std::move(data)));
  }
  void send(const char* event, Value data) {
    if (!ch_.valid()) return;
    Object m;
    m.set("event", event);
    m.set("data", std::move(data));
    ch_.send(Value(std::move(m)));
  }
  Channel ch_;
  std::optional<std::uint64_t> cap_;  // the most reported before the checks passed
  std::uint64_t pending_ = 0;
  std::uint64_t sent_ = 0;
};

base::Result<update::SealedPackage> download(const UpdaterPlugin::Settings& s,
                                             const CheckedRelease& c, Progress& progress) {
  update::DownloadRequest req;
  req.url = c.release.url;
  req.signature = c.signature;
  req.max_bytes = s.options.max_package_bytes;
  req.grace_s = s.options.download_grace_s;
  req.min_rate_bytes_per_s = s.options.min_rate_bytes_per_s;
  req.fetch = fetch_options(s, c.hosts, false);
  update::DownloadEvents ev;
  ev.started = [&](std::optional<std::uint64_t> len) { progress.started(len); };
  ev.progress = [&](std::uint64_t n) { progress.chunk(n); };
  return update::download_package(req, s.key, ev);
}

base::Result<void> install(const UpdaterPlugin::Settings& s, const update::SealedPackage& p) {
  auto r = s.installer->install(p);
  if (!r) return base::err("the update could not be installed: " + r.error());
  return {};
}

// Runs work on a thread of its own, holding the update busy until the work is done; the call
// is settled after that, so the page may start another at once.
void run_on_worker(std::shared_ptr<PendingUpdate> u, std::function<std::function<void()>()> work) {
  std::thread([u = std::move(u), work = std::move(work)] {
    auto settle = work();
    {
      std::lock_guard lock(u->m);
      u->busy = false;
    }
    settle();
  }).detach();
}

}  // namespace

std::string recorded_bundle_type() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  fs::path file = exe.parent_path().parent_path() / "lib" / exe.filename() / "bundle-type";
  std::ifstream in(file);
  std::string type;
  if (!(in >> type)) return "";
  for (char c : type) {
    if (!g_ascii_isalnum(c)) return "";
  }
  return type;
}

UpdaterPlugin::UpdaterPlugin(std::shared_ptr<PackageInstaller> installer, UpdaterOptions options)
    : settings_(std::make_shared<Settings>()) {
  settings_->installer = std::move(installer);
  settings_->options = std::move(options);
}

UpdaterPlugin::~UpdaterPlugin() = default;

base::Result<void> UpdaterPlugin::build(App& app) {
  const Context& c = app.context();
  const Value* cfg = c.plugin_config.find("updater");
  if (!cfg || !cfg->is_object()) return base::err("the updater has no settings");
  const Value* endpoints = cfg->find("endpoints");
  if (!endpoints || !endpoints->if_array() || endpoints->if_array()->empty())
    return base::err("the updater's `endpoints` is not a list of addresses");
  for (const auto& e : *endpoints->if_array()) {
    const std::string* url = e.if_string();
    if (!url || !(url->rfind("https://", 0) == 0 || url->rfind("http://", 0) == 0))
      return base::err("the updater's endpoint is not an http(s) address");
    settings_->endpoints.push_back(*url);
  }
  const Value* pubkey = cfg->find("pubkey");
  if (!pubkey || !pubkey->if_string()) return base::err("the updater has no `pubkey`");
  auto key = minisign::parse_public_key_base64(*pubkey->if_string());
  if (!key) return base::err("the updater's `pubkey`: " + key.error());
  settings_->key = *key;
  settings_->current = c.package.version;
  settings_->current_text = c.version;
  settings_->user_agent = c.package.crate_name + "/" + c.version;
  settings_->bundle_type = settings_->options.bundle_type.empty() ? recorded_bundle_type()
                                                                  : settings_->options.bundle_type;
  if (!settings_->installer) return base::err("the updater has no installer");
  settings_->product = settings_->installer->package_name();
  return {};
}

bool UpdaterPlugin::handle(App& app, std::string_view command, Invoke& call) {
  auto s = settings_;
  if (command == "check") {
    Reply reply = call.reply;
    std::thread([s, app, reply] {
      auto found = check_endpoints(*s);
      if (!found) {
        log()->warn("The update check failed: {}", found.error());
        return reply.reject(found.error());
      }
      if (!*found) return reply.resolve(nullptr);
      log()->info("Update {} offered at {}", (*found)->release.version.to_string(),
                  (*found)->release.url);
      // The resource table lives on the main thread.
      auto checked = std::make_shared<CheckedRelease>(std::move(**found));
      app.run_on_main([s, app, reply, checked] {
        auto res = std::make_shared<UpdateResource>();
        res->update = std::make_shared<PendingUpdate>();
        res->update->found = std::move(*checked);
        detail::AppInner* in = app.inner();
        const std::uint64_t rid = in->resources.next_id++;
        in->resources.by_id[rid] = res;
        {
          std::lock_guard lock(g_table_mutex);
          // Entries of updates the page has closed go with the next check.
          std::erase_if(g_updates, [](const auto& e) { return e.second.expired(); });
          g_updates[rid] = res;
        }
        reply.resolve(update_record(rid, *s, res->update->found.release));
      });
    }).detach();
    return true;
  }
  if (command != "download" && command != "install" && command != "download_and_install")
    return false;

  auto rid = call.int_arg("rid");
  if (!rid) return call.reply.reject(rid.error()), true;
  auto u = find_update(*rid);
  if (!u) return call.reply.reject("resource id " + std::to_string(*rid) + " is invalid"), true;
  Channel channel;
  if (command != "install") {
    auto ch = call.channel_arg("onEvent");
    if (!ch) return call.reply.reject(ch.error()), true;
    channel = *ch;
  }
  {
    std::lock_guard lock(u->m);
    if (u->busy)
      return call.reply.reject("the update is already being downloaded or installed"), true;
    if (command == "install" && !u->downloaded)
      return call.reply.reject("the update has not been downloaded"), true;
    u->busy = true;
  }
  Reply reply = call.reply;
  const std::string cmd(command);
  run_on_worker(u, [s, u, cmd, channel, reply]() -> std::function<void()> {
    const std::string version = u->found.release.version.to_string();
    // Each branch gives up the package before the call settles.
    auto settle = [reply, version, cmd](const base::Result<void>& r) -> std::function<void()> {
      if (r) return [reply] { reply.resolve(nullptr); };
      log()->warn("The update to {} failed ({}): {}", version, cmd, r.error());
      return [reply, e = r.error()] { reply.reject(e); };
    };
    if (cmd == "install") {
      std::optional<update::SealedPackage> pkg;
      {
        std::lock_guard lock(u->m);
        pkg = std::move(u->downloaded);
        u->downloaded.reset();
      }
      auto r = install(*s, *pkg);
      pkg.reset();
      return settle(r);
    }
    Progress progress(channel);
    auto pkg = download(*s, u->found, progress);
    if (!pkg) return settle(std::move(pkg).take_error());
    // Downloaded and verified: "Finished" tells the page the install comes next.
    progress.finished();
    if (cmd == "download") {
      std::lock_guard lock(u->m);
      u->downloaded = std::move(*pkg);
      return settle({});
    }
    log()->info("Update {} verified; installing it", version);
    auto r = install(*s, *pkg);
    { auto done = std::move(*pkg); }
    return settle(r);
  });
  return true;
}

}  // namespace shell
