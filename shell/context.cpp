/*
 * Parses, prints and orders semantic versions. parse_semver cuts the text into build, pre-release
 * and three numbers, and refuses the whole text if one piece is malformed. compare relies on that
 * form when it walks the pre-release parts, and it shares parse_number with the parser to tell
 * numeric parts from text.
 */
#include "shell/context.h"

#include <charconv>

namespace shell {
namespace {

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool valid_ident_list(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Catches a leading, doubled or trailing dot: in "rc." the last part is empty.
    if (part.empty()) return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

base::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may hold a hyphen: in "1.0.0+a-b" the "-b" is no
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (!valid_ident_list(v.build))
      return base::err("invalid semantic version: " + std::string(text));
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (!valid_ident_list(v.pre))
      return base::err("invalid semantic version: " + std::string(text));
  }
  auto d1 = rest.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos || !parse_number(rest.substr(0, d1), v.major) ||
      !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch))
    return base::err("invalid semantic version: " + std::string(text));
  return v;
}

// Returns -1, 0 or 1. Build metadata takes no part, so "1.0.0+a" and "1.0.0+b" compare equal.
int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers a release ranks above its pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Pre-release identifiers: numeric ones by value and below alphanumeric ones.
  std::string_view x = a.pre, y = b.pre;
  while (!x.empty() || !y.empty()) {
    // The side that runs out of parts first is the lower one: "rc" comes before "rc.1".
    if (x.empty()) return -1;
    if (y.empty()) return 1;
    auto px = x.find('.'), py = y.find('.');
    std::string_view ix = x.substr(0, px), iy = y.substr(0, py);
    x = px == std::string_view::npos ? std::string_view{} : x.substr(px + 1);
    y = py == std::string_view::npos ? std::string_view{} : y.substr(py + 1);
    std::uint64_t nx = 0, ny = 0;
    bool dx = parse_number(ix, nx), dy = parse_number(iy, ny);
    // Comparing by value puts "rc.2" below "rc.10", where text order would reverse them.
    if (dx && dy) {
      if (int c = cmp(nx, ny)) return c;
    } else if (dx != dy) {
      return dx ? -1 : 1;
    } else if (int c = ix.compare(iy)) {
      return c < 0 ? -1 : 1;
    }
  }
  return 0;
}

}  // namespace shell
