#pragma once
// A release package fetched into a sealed memory file and checked against the signing key.
// Once sealed, nobody (root included) can change, grow or shrink its bytes, so the bytes that
// verified are the bytes the installer reads; nothing of it is ever on disk, and it is gone
// when its owner is.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/fs/fd.h"
#include "base/result.h"
#include "shell/context.h"
#include "shell/update/fetch.h"
#include "shell/update/minisign.h"

namespace shell::update {

class SealedPackage {
 public:
  SealedPackage(std::unique_ptr<base::fs::Fd> fd, std::uint64_t size)
      : fd_(std::move(fd)), size_(size) {}
  int fd() const { return fd_->get(); }
  std::uint64_t size() const { return size_; }
  // The name by which another process (the elevated installer) opens these same bytes while
  // this process lives: "/proc/<our pid>/fd/<fd>".
  std::string path() const;

 private:
  std::unique_ptr<base::fs::Fd> fd_;
  std::uint64_t size_ = 0;
};

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> length)> started;
  std::function<void(std::uint64_t chunk)> progress;
};

// What the signature of an offered release must name.
struct OfferedRelease {
  std::string product;  // the package name of this program
  SemVer version;       // the version the manifest offers
  std::string url;      // where the package is; its last segment is the file name
};

// The signature file inside a release's "signature", checked to be ours and to name this
// release: the configured key, a trusted comment of the release form under a valid global
// signature, and in it this product, the offered version and the offered file.
base::Result<minisign::Signature> release_signature(std::string_view signature_base64,
                                                    const minisign::PublicKey& key,
                                                    const OfferedRelease& offered);

struct DownloadRequest {
  std::string url;
  minisign::Signature signature;  // from release_signature
  std::uint64_t max_bytes = 0;
  // The whole download must end within grace_s + announced length / min_rate_bytes_per_s.
  long grace_s = 60;
  std::uint64_t min_rate_bytes_per_s = 32 * 1024;
  FetchOptions fetch;
};

base::Result<SealedPackage> download_package(const DownloadRequest& request,
                                             const minisign::PublicKey& key,
                                             const DownloadEvents& events);

// Reads the file from its start and checks every signature over exactly those bytes.
base::Result<void> verify_fd(int fd, const minisign::PublicKey& key,
                             const minisign::Signature& sig);

}  // namespace shell::update
