/*
 * Converts between a release record and its one-line signed comment, and takes the file name from
 * a download address for comparison with it. Parsing is strict: four fields in a fixed order, one
 * blank between them, and a version that must print back exactly as it was written.
 * release_comment writes the same form, and neither direction checks a signature.
 */
#include "shell/update/signed_release.h"

#include <array>

namespace shell::update {
namespace {

// Refuses blanks, control characters and DEL, as well as an empty field. Where char is signed,
// bytes from 0x80 up are negative and are refused too.
bool plain(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Result<SignedRelease> parse_release_comment(std::string_view comment) {
  constexpr std::array<std::string_view, 4> keys = {"product:", "version:", "file:", "timestamp:"};
  std::array<std::string_view, 4> values;
  std::string_view rest = comment;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A comment that ends early gives a shorter or empty substr, which cannot equal the key, so
    // missing fields fail here.
    if (rest.substr(0, keys[i].size()) != keys[i])
      return base::err("the signed comment is not a release's (\"" + std::string(comment) +
                       "\"): expected `" + std::string(keys[i]) + "` in field " +
                       std::to_string(i + 1));
    rest.remove_prefix(keys[i].size());
    const auto blank = rest.find(' ');
    const bool last = i + 1 == keys.size();
    // The first three fields must be followed by a blank and the last must not. Two blanks in a
    // row leave a value or key out of place and fail as well.
    if (last != (blank == std::string_view::npos))
      return base::err("the signed comment is not a release's (\"" + std::string(comment) +
                       "\"): it does not have exactly four fields");
    // For the last field blank is npos, so substr takes all that is left.
    values[i] = rest.substr(0, blank);
    rest.remove_prefix(last ? rest.size() : blank + 1);
    if (!plain(values[i]))
      return base::err("the signed comment is not a release's (\"" + std::string(comment) +
                       "\"): `" + std::string(keys[i]) + "` is empty or not plain text");
  }
  SignedRelease r;
  r.product = std::string(values[0]);
  auto v = parse_semver(values[1]);
  if (!v) return base::err("the signed comment's version: " + v.error());
  // Written as the release script writes it, so that one release has one comment.
  if (v->to_string() != values[1])
    return base::err("the signed comment's version is not written plainly: " +
                     std::string(values[1]));
  r.version = std::move(*v);
  r.file = std::string(values[2]);
  // The timestamp stays text, so it has no numeric range to overflow and is written back
  // unchanged.
  if (!digits(values[3]))
    return base::err("the signed comment's timestamp is not a number: " + std::string(values[3]));
  r.timestamp = std::string(values[3]);
  return r;
}

std::string release_comment(const SignedRelease& r) {
  return "product:" + r.product + " version:" + r.version.to_string() + " file:" + r.file +
         " timestamp:" + r.timestamp;
}

std::string url_file_name(std::string_view url) {
  // Query and fragment are cut first, so a slash inside them cannot be taken for a path separator.
  // A path "/dl/app.bin?x=a/b" gives "app.bin", and one that ends in a slash gives an empty name.
  const auto end = url.find_first_of("?#");
  url = url.substr(0, end);
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  url.remove_prefix(scheme + 3);
  const auto path = url.find('/');
  if (path == std::string_view::npos) return "";
  // The slash that starts the path is kept, so the rfind below is sure to find one.
  url.remove_prefix(path);
  return std::string(url.substr(url.rfind('/') + 1));
}

}  // namespace shell::update
