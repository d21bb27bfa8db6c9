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

class DebInstaller final : public shell::PackageInstaller {
 public:
  explicit DebInstaller(ElevatedRunner run = run_with_pkexec) : run_(std::move(run)) {}
  std::string package_type() const override { return "deb"; }
  base::Result<void> install(const std::filesystem::path& package) override;

 private:
  ElevatedRunner run_;
};

}  // namespace zz::update
