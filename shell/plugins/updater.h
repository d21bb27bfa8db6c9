#pragma once
// Self-update: checks the configured endpoints for a newer release whose signed comment names
// this product, the offered version and file, downloads its package into a sealed memory
// file, verifies its minisign signature against the configured key and hands exactly those
// sealed bytes to the installer the program provides.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/update/package.h"

namespace shell {

// Installs a verified package; runs on a worker thread and may block on a prompt.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual std::string package_type() const = 0;  // "deb"
  virtual std::string package_name() const = 0;  // the product a release's signature names
  virtual base::Result<void> install(const update::SealedPackage& package) = 0;
};

struct UpdaterOptions {
  std::uint64_t max_package_bytes = 512ull << 20;
  std::size_t max_manifest_bytes = 1 << 20;
  // The package type this installation records; empty: read it from beside the program.
  std::string bundle_type;
  // Whether an http endpoint is used as configured (a development build's stand-in); packages
  // then may come from that same origin. Redirects go to https addresses only, always.
  bool allow_http = false;
  // https hosts beside the endpoint's that may serve packages and redirects.
  std::vector<std::string> package_hosts;
  // Trust anchors in place of the system's (a file of PEM certificates); empty: the system's.
  std::string ca_file;
  // A download ends when nothing arrives for this long, and in any case after
  // download_grace_s + its announced length / min_rate_bytes_per_s.
  long stall_timeout_s = 30;
  long download_grace_s = 60;
  std::uint64_t min_rate_bytes_per_s = 32 * 1024;
};

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(std::shared_ptr<PackageInstaller> installer, UpdaterOptions options = {});
  ~UpdaterPlugin() override;
  std::string_view name() const override { return "updater"; }
  base::Result<void> build(App& app) override;
  bool handle(App& app, std::string_view command, Invoke& call) override;

  struct Settings;

 private:
  std::shared_ptr<Settings> settings_;
};

// The package type an installed package records beside the program
// ("<prefix>/lib/<program>/bundle-type"), or empty when run from elsewhere.
std::string recorded_bundle_type();

}  // namespace shell
