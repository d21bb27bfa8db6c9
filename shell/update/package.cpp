/*
 * Checks what a release's signature claims, then downloads the package into a memory file, seals
 * it and verifies the sealed bytes. release_signature comes first and needs no package: it yields
 * the parsed signature that goes into the DownloadRequest. download_package drives the transfer
 * through two callbacks that share local state, and hands out a SealedPackage only after size,
 * seals and signature have all passed. Any failure returns an error and drops the file descriptor,
 * and the held bytes with it.
 */
#include "shell/update/package.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/crypto/crypto.h"
#include "shell/update/signed_release.h"

namespace shell::update {
namespace {

using base::fs::Fd;

// Reads errno when called, so it has to come right after the failed system call, before another
// call can change the value.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string size_text(std::uint64_t n) {
  return std::to_string(n) + " bytes";
}

}  // namespace

std::string SealedPackage::path() const {
  // The process number is spelled out because "/proc/self" would mean the process that opens the
  // path, not this one.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd());
}

base::Result<minisign::Signature> release_signature(std::string_view signature_base64,
                                                    const minisign::PublicKey& key,
                                                    const OfferedRelease& offered) {
  auto raw = base::crypto::base64_decode(signature_base64);
  if (!raw) return base::err("the release's signature is not valid base64");
  auto sig = minisign::parse_signature(
      std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!sig) return base::err("the release's signature cannot be read: " + sig.error());
  // Also checked inside verify_trusted_comment; testing it here first gives a message that names
  // both keys.
  if (!base::crypto::equal_ct(sig->key_id, key.key_id))
    return base::err("the release is signed with key " + minisign::key_id_text(sig->key_id) +
                     ", not with the configured key " + minisign::key_id_text(key.key_id));
  if (auto ok = minisign::verify_trusted_comment(key, *sig); !ok)
    return base::err("the release's signature failed verification: " + ok.error());
  // The comment is read only after the global signature has held, so the product, version and file
  // compared below are signed values.
  auto named = parse_release_comment(sig->trusted_comment);
  if (!named) return std::move(named).take_error();
  if (named->product != offered.product)
    return base::err("the release's signature is for " + named->product + ", not for " +
                     offered.product);
  // Compared as versions and as written: build metadata, which ordering ignores, counts too.
  if (compare(named->version, offered.version) != 0 ||
      named->version.to_string() != offered.version.to_string())
    return base::err("the release offered as " + offered.version.to_string() +
                     " is signed as version " + named->version.to_string());
  // An address without a path gives an empty name. A parsed comment cannot have an empty file
  // field, so that case ends in the mismatch below.
  const std::string file = url_file_name(offered.url);
  if (named->file != file)
    return base::err("the release's signature names the file " + named->file +
                     ", not the offered " + (file.empty() ? "address" : file));
  return sig;
}

base::Result<void> verify_fd(int fd, const minisign::PublicKey& key,
                             const minisign::Signature& sig) {
  minisign::Verifier v(key, sig);
  std::vector<std::uint8_t> buf(1 << 16);
  // pread takes its own offset, so the check starts at byte 0 although the download left the file
  // position at the end, and it leaves that position alone. Short reads are fine, since the offset
  // moves by what was read.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::err(errno_text("the downloaded package cannot be read"));
    if (n == 0) break;
    v.update({buf.data(), static_cast<std::size_t>(n)});
    at += n;
  }
  auto r = v.finish();
  if (!r) return base::err("the update package failed verification: " + r.error());
  return {};
}

base::Result<SealedPackage> download_package(const DownloadRequest& req,
                                             const minisign::PublicKey& key,
                                             const DownloadEvents& events) {
  using SteadyClock = std::chrono::steady_clock;
  // The callbacks capture these locals by reference, and fetch_stream uses the callbacks while
  // this function is still running. fd stays null until on_start has accepted the response.
  std::unique_ptr<Fd> fd;
  std::uint64_t announced = 0;
  std::uint64_t received = 0;
  SteadyClock::time_point deadline{};
  long allowed_s = 0;
  StreamHandler h;
  h.on_start = [&](long status, std::optional<std::uint64_t> length) -> base::Result<void> {
    if (status < 200 || status > 299)
      return base::err("the update package could not be downloaded: the server answered " +
                       std::to_string(status));
    // Nothing is kept before the length is known and allowed.
    if (!length) return base::err("the server did not announce the update package's size");
    if (*length > req.max_bytes)
      return base::err("the update package (" + size_text(*length) + ") is larger than the " +
                       size_text(req.max_bytes) + " allowed");
    // The announced length becomes the upper bound for on_data and the exact size required at the
    // end.
    announced = *length;
    // The max() keeps a rate of 0 from dividing by zero. With the defaults, 64 MiB at 32 KiB/s
    // gives 2048 s, plus 60 s of grace, so 2108 s in all.
    allowed_s = req.grace_s +
                static_cast<long>(announced / std::max<std::uint64_t>(1, req.min_rate_bytes_per_s));
    deadline = SteadyClock::now() + std::chrono::seconds(allowed_s);
    // Without MFD_ALLOW_SEALING the seals could not be added later. MFD_CLOEXEC keeps the
    // descriptor from being inherited by programs this process executes.
    fd = std::make_unique<Fd>(::memfd_create("ziveve-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd->get() < 0) return base::err(errno_text("the download could not be held"));
    if (events.started) events.started(length);
    return {};
  };
  h.on_data = [&](std::span<const std::uint8_t> d) -> base::Result<void> {
    // Tested before the write, so the memory file never grows beyond the announced size, which
    // on_start has held to max_bytes.
    if (received + d.size() > announced)
      return base::err("the server sent more than the " + size_text(announced) + " it announced");
    if (SteadyClock::now() > deadline)
      return base::err("the download ran over the " + std::to_string(allowed_s) +
                       " s allowed for " + size_text(announced));
    // write may take only part of the data, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    for (std::size_t off = 0; off < d.size();) {
      ssize_t n = ::write(fd->get(), d.data() + off, d.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::err(errno_text("the update package could not be held"));
      off += static_cast<std::size_t>(n);
    }
    received += d.size();
    // Reports the size of this chunk, not the running total; the listener has to add them up.
    if (events.progress) events.progress(d.size());
    return {};
  };
  auto fetched = fetch_stream(req.url, req.fetch, h);
  if (!fetched) return base::err("the update package could not be downloaded: " + fetched.error());
  // A fetch can succeed without on_start having run, and then there is no file to seal.
  if (!fd) return base::err("the update package could not be downloaded: it has no body");
  // Excess data was already refused in on_data, so a difference here means that bytes are missing.
  if (received != announced)
    return base::err("the update package is truncated: " + size_text(received) + " of " +
                     size_text(announced));
  // Sealed before it is checked: from here on these bytes are all anyone can read.
  if (::fcntl(fd->get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0)
    return base::err(errno_text("the update package could not be sealed"));
  // The size is taken from the file itself after sealing, as a check independent of the received
  // counter.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != announced)
    return base::err("the update package changed while it was held");
  auto verified = verify_fd(fd->get(), key, req.signature);
  if (!verified) return std::move(verified).take_error();
  // Ownership of the descriptor moves to the result; the bytes last as long as something holds the
  // file open.
  return SealedPackage(std::move(fd), announced);
}

}  // namespace shell::update
