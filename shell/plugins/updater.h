#pragma once
// Self-update: checks the configured endpoints for a newer release, downloads its package into
// a private directory, verifies its minisign signature against the configured key and hands
// exactly the verified file to the installer the program provides.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/app.h"

namespace shell {

// Installs a verified package file; runs on a worker thread and may block on a prompt.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual std::string package_type() const = 0;  // "deb"
  virtual base::Result<void> install(const std::filesystem::path& package) = 0;
};

struct UpdaterOptions {
  std::uint64_t max_package_bytes = 512ull << 20;
  std::size_t max_manifest_bytes = 1 << 20;
  // Where private download directories are made; empty: the user's runtime directory.
  std::filesystem::path download_parent;
  // The package type this installation records; empty: read it from beside the program.
  std::string bundle_type;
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
