#pragma once
// Keys and signatures made with the minisign tool, for the updater's tests.
#include <filesystem>
#include <string>

namespace zz::test {

struct SigningKey {
  std::filesystem::path dir;
  std::string pub_file;    // the public-key file's text
  std::string pub_base64;  // as the updater's `pubkey` setting holds it
};

// A fresh key pair without a password in dir (created).
SigningKey make_signing_key(const std::filesystem::path& dir);
// The signature file of `file` ("ED" hashed form, or the legacy "Ed" form).
std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                      const std::string& trusted_comment, bool legacy = false);

std::string read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const std::string& data);

}  // namespace zz::test
