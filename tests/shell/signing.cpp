/*
 * Makes minisign keys and signatures by running the tool through the shell, then reads back the
 * files it wrote. A key must be made first, since signing looks for key.sec in the key's
 * directory.
 */
#include "tests/shell/signing.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/crypto/crypto.h"

namespace zz::test {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

namespace {

// Single-quotes a shell word. A quote inside closes the string, adds an escaped quote and reopens
// it: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The tool's output is discarded, so the exception's command text is what a failing test has to
// show.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + cmd);
}

}  // namespace

SigningKey make_signing_key(const fs::path& dir) {
  fs::create_directories(dir);
  SigningKey k;
  k.dir = dir;
  run("minisign -G -f -W -p " + quoted((dir / "key.pub").string()) + " -s " +
      quoted((dir / "key.sec").string()));
  k.pub_file = read_bytes(dir / "key.pub");
  k.pub_base64 = base::crypto::base64_encode(k.pub_file);
  return k;
}

std::string sign_file(const SigningKey& key, const fs::path& file,
                      const std::string& trusted_comment, bool legacy) {
  const fs::path sig = file.string() + ".minisig";
  // An earlier signature is removed first, so the bytes read below can only come from this run.
  fs::remove(sig);
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " +
      quoted((key.dir / "key.sec").string()) + " -m " + quoted(file.string()) + " -x " +
      quoted(sig.string()) + " -t " + quoted(trusted_comment));
  return read_bytes(sig);
}

}  // namespace zz::test
