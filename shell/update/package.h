#pragma once
// A release package fetched into a private directory and checked against the signing key.
// Nothing of a failed download stays on disk; the verified file goes when its owner does.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/update/fetch.h"
#include "shell/update/minisign.h"

namespace shell::update {

// A directory of mode 0700 with a fresh name, removed with its contents on destruction.
class PrivateDir {
 public:
  static base::Result<std::unique_ptr<PrivateDir>> create(const std::filesystem::path& parent);
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> length)> started;
  std::function<void(std::uint64_t chunk)> progress;
  std::function<void()> finished;  // every byte is on disk; checks follow
};

struct VerifiedPackage {
  std::unique_ptr<PrivateDir> dir;
  std::filesystem::path file;
  minisign::Signature signature;
};

struct DownloadRequest {
  std::string url;
  std::string signature_base64;  // the release's "signature"
  std::filesystem::path parent;  // where the private directory is made
  std::string file_name;         // our own name for the file, never the server's
  std::uint64_t max_bytes = 0;
  FetchOptions fetch;
};

// The signature file inside a release's "signature", checked to name the configured key.
base::Result<minisign::Signature> release_signature(std::string_view signature_base64,
                                                    const minisign::PublicKey& key);

base::Result<VerifiedPackage> download_package(const DownloadRequest& request,
                                               const minisign::PublicKey& key,
                                               const DownloadEvents& events);

// Reads the file back from disk and checks every signature over exactly those bytes.
base::Result<void> verify_file(const std::filesystem::path& file, const minisign::PublicKey& key,
                               const minisign::Signature& sig);

}  // namespace shell::update
