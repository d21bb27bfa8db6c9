#pragma once
// The node's installer for update packages: the Debian package we ship, installed by dpkg
// under the desktop's privilege prompt.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/plugins/updater.h"

namespace zz::update {

// Runs a program as root: argv[0] is the program, each argument passed as one word, never
// through a shell. Blocks until it ends.
using ElevatedRunner = std::function<base::Result<void>(const std::vector<std::string>& argv)>;

// The production runner: pkexec, which prompts the user.
base::Result<void> run_with_pkexec(const std::vector<std::string>& argv);

// The Debian package's name, which a release's signed comment must name.
inline constexpr const char* kPackageName = "ziveve-zired";

// dpkg reads the sealed package through its /proc name: the bytes that verified, however long
// the prompt stays open, since nobody can change a sealed file.
class DebInstaller final : public shell::PackageInstaller {
 public:
  explicit DebInstaller(ElevatedRunner run = run_with_pkexec) : run_(std::move(run)) {}
  std::string package_type() const override { return "deb"; }
  std::string package_name() const override { return kPackageName; }
  base::Result<void> install(const shell::update::SealedPackage& package) override;

 private:
  ElevatedRunner run_;
};

}  // namespace zz::update
