#include "shell/update/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fs/fd.h"

namespace shell::update {
namespace {

namespace fs = std::filesystem;

using base::fs::Fd;

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string size_text(std::uint64_t n) {
  return std::to_string(n) + " bytes";
}

}  // namespace

base::Result<std::unique_ptr<PrivateDir>> PrivateDir::create(const fs::path& parent) {
  std::string tmpl = (parent / "ziveve-update-XXXXXX").string();
  // mkdtemp makes the directory with mode 0700 under a name nobody could have guessed.
  if (!mkdtemp(tmpl.data()))
    return base::err(errno_text("the download directory could not be made"));
  return std::unique_ptr<PrivateDir>(new PrivateDir(tmpl));
}

PrivateDir::~PrivateDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

base::Result<minisign::Signature> release_signature(std::string_view signature_base64,
                                                    const minisign::PublicKey& key) {
  auto raw = base::crypto::base64_decode(signature_base64);
  if (!raw) return base::err("the release's signature is not valid base64");
  auto sig = minisign::parse_signature(
      std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!sig) return base::err("the release's signature cannot be read: " + sig.error());
  if (!base::crypto::equal_ct(sig->key_id, key.key_id))
    return base::err("the release is signed with key " + minisign::key_id_text(sig->key_id) +
                     ", not with the configured key " + minisign::key_id_text(key.key_id));
  return sig;
}

base::Result<void> verify_file(const fs::path& file, const minisign::PublicKey& key,
                               const minisign::Signature& sig) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::err(errno_text("the downloaded package cannot be read"));
  minisign::Verifier v(key, sig);
  std::vector<std::uint8_t> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::err(errno_text("the downloaded package cannot be read"));
    if (n == 0) break;
    v.update({buf.data(), static_cast<std::size_t>(n)});
  }
  auto r = v.finish();
  if (!r) return base::err("the update package failed verification: " + r.error());
  return {};
}

base::Result<VerifiedPackage> download_package(const DownloadRequest& req,
                                               const minisign::PublicKey& key,
                                               const DownloadEvents& events) {
  // A signature that cannot name our key fails before anything is fetched.
  auto sig = release_signature(req.signature_base64, key);
  if (!sig) return std::move(sig).take_error();
  auto dir = PrivateDir::create(req.parent);
  if (!dir) return std::move(dir).take_error();
  const fs::path file = (*dir)->path() / req.file_name;
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::err(errno_text("the download file could not be made"));

  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  StreamHandler h;
  h.on_start = [&](long status, std::optional<std::uint64_t> length) -> base::Result<void> {
    if (status < 200 || status > 299)
      return base::err("the update package could not be downloaded: the server answered " +
                       std::to_string(status));
    if (length && *length > req.max_bytes)
      return base::err("the update package (" + size_text(*length) + ") is larger than the " +
                       size_text(req.max_bytes) + " allowed");
    announced = length;
    if (events.started) events.started(length);
    return {};
  };
  h.on_data = [&](std::span<const std::uint8_t> d) -> base::Result<void> {
    if (received + d.size() > req.max_bytes)
      return base::err("the update package is larger than the " + size_text(req.max_bytes) +
                       " allowed");
    for (std::size_t off = 0; off < d.size();) {
      ssize_t n = ::write(fd.get(), d.data() + off, d.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::err(errno_text("the update package could not be written"));
      off += static_cast<std::size_t>(n);
    }
    received += d.size();
    if (events.progress) events.progress(d.size());
    return {};
  };
  auto fetched = fetch_stream(req.url, req.fetch, h);
  if (!fetched) return base::err("the update package could not be downloaded: " + fetched.error());
  if (announced && received != *announced)
    return base::err("the update package is truncated: " + size_text(received) + " of " +
                     size_text(*announced));
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
    return base::err(errno_text("the update package could not be written"));
  if (events.finished) events.finished();
  auto verified = verify_file(file, key, *sig);
  if (!verified) return std::move(verified).take_error();
  return VerifiedPackage{std::move(*dir), file, std::move(*sig)};
}

}  // namespace shell::update
