/*
 * Prepares the update request and reads its answer. fill_endpoint() puts the platform, version and
 * bundle type into the endpoint's placeholders. parse_manifest() checks the JSON that comes back,
 * picks the entry for this platform and returns a Release, or an error at the first field that
 * does not fit.
 */
#include "shell/update/manifest.h"

#include <cctype>
#include <vector>

namespace shell::update {
namespace {

using base::json::Value;

// The search resumes after the inserted text, so a value that contains the placeholder is not
// expanded again and the loop ends.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// Case-insensitive on the hex digits of the percent escapes.
void replace_encoded(std::string& s, std::string_view name, std::string_view to) {
  // Only the text is lowered for the comparison, so `name` must be lower case already. %7b and %7d
  // are the encoded braces, and a text shorter than the pattern never enters the loop.
  const std::string lower = "%7b%7b" + std::string(name) + "%7d%7d";
  for (std::size_t at = 0; at + lower.size() <= s.size();) {
    bool hit = true;
    for (std::size_t i = 0; i < lower.size() && hit; ++i)
      hit = std::tolower(static_cast<unsigned char>(s[at + i])) == lower[i];
    if (hit) {
      s.replace(at, lower.size(), to);
      at += to.size();
    } else {
      ++at;
    }
  }
}

// Absent and null both give an empty optional, and an empty string counts as present. Any other
// type is an error.
base::Result<std::optional<std::string>> optional_text(const Value& m, std::string_view key) {
  const Value* v = m.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->if_string())
    return base::err("the update manifest's `" + std::string(key) + "` is not a string");
  return std::optional<std::string>(*v->if_string());
}

// `where` is only a suffix for the messages, such as " for platform linux-x86_64"; it is empty for
// a manifest without platforms.
base::Result<std::string> required_text(const Value& m, std::string_view key,
                                        std::string_view where) {
  const Value* v = m.find(key);
  if (!v)
    return base::err("the update manifest has no `" + std::string(key) + "`" + std::string(where));
  if (!v->if_string() || v->if_string()->empty())
    return base::err("the update manifest's `" + std::string(key) + "`" + std::string(where) +
                     " is not a non-empty string");
  return *v->if_string();
}

}  // namespace

// Fixed when the program is built, so a 32-bit x86 build reports i686 on a 64-bit machine too.
Platform this_platform() {
#if defined(__x86_64__)
  return {"linux", "x86_64"};
#elif defined(__aarch64__)
  return {"linux", "aarch64"};
#elif defined(__i386__)
  return {"linux", "i686"};
#elif defined(__arm__)
  return {"linux", "armv7"};
#else
  return {"linux", "unknown"};
#endif
}

std::string fill_endpoint(std::string_view url, const Platform& p, std::string_view current_version,
                          std::string_view bundle_type) {
  std::string s(url);
  const std::pair<std::string_view, std::string_view> names[] = {
      {"target", p.target},
      {"arch", p.arch},
      {"current_version", current_version},
      {"bundle_type", bundle_type}};
  // Both spellings are filled: on x86_64, {{arch}} and %7B%7Barch%7D%7D each become x86_64. Values
  // go in as they are, with no percent-encoding.
  for (const auto& [name, value] : names) {
    replace_all(s, "{{" + std::string(name) + "}}", value);
    replace_encoded(s, name, value);
  }
  return s;
}

base::Result<Release> parse_manifest(std::string_view body, const Platform& p,
                                     std::string_view bundle_type) {
  auto doc = base::json::parse(body, base::json::Order::insertion);
  if (!doc) return base::err("the update manifest is not JSON: " + doc.error());
  if (!doc->is_object()) return base::err("the update manifest is not a JSON object");
  const Value& m = *doc;
  Release r;
  const Value* version = m.find("version");
  // `name` stands in only when `version` is absent or null; a `version` of another type is an
  // error.
  if (!version || version->is_null()) version = m.find("name");
  if (!version || !version->if_string()) return base::err("the update manifest has no `version`");
  r.version_text = *version->if_string();
  std::string_view vt = r.version_text;
  // One leading v is dropped for parsing: "v1.2.3" is read as 1.2.3, while version_text keeps the
  // v. The view points into version_text, which must stay unchanged until the parse is done.
  if (!vt.empty() && vt[0] == 'v') vt.remove_prefix(1);
  auto semver = parse_semver(vt);
  if (!semver) return base::err("the update manifest's version: " + semver.error());
  r.version = std::move(*semver);

  auto notes = optional_text(m, "notes");
  if (!notes) return std::move(notes).take_error();
  r.notes = std::move(*notes);
  auto date = optional_text(m, "pub_date");
  if (!date) return std::move(date).take_error();
  r.pub_date = std::move(*date);

  // Points at the manifest itself when it has no `platforms`, so the same code below reads `url`
  // and `signature` in both layouts.
  const Value* entry = &m;
  std::string where;
  if (const Value* platforms = m.find("platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object())
      return base::err("the update manifest's `platforms` is not an object");
    // The most specific key comes first: for bundle type "deb" on x86_64, linux-x86_64-deb and
    // then linux-x86_64. The first key present wins, and a malformed entry there is an error, not
    // a reason to try the next.
    std::vector<std::string> keys;
    if (!bundle_type.empty())
      keys.push_back(p.target + "-" + p.arch + "-" + std::string(bundle_type));
    keys.push_back(p.target + "-" + p.arch);
    entry = nullptr;
    for (const auto& k : keys) {
      if (const Value* e = platforms->find(k)) {
        entry = e;
        where = " for platform " + k;
        break;
      }
    }
    if (!entry) return base::err("the update manifest has no platform " + keys.back());
    if (!entry->is_object())
      return base::err("the update manifest's entry" + where + " is not an object");
  } else if (!m.find("url") && !m.find("signature")) {
    // Reached only when both fields are missing; if just one is, required_text() names it.
    return base::err("the update manifest has neither `platforms` nor `url` and `signature`");
  }
  auto url = required_text(*entry, "url", where);
  if (!url) return std::move(url).take_error();
  r.url = std::move(*url);
  auto sig = required_text(*entry, "signature", where);
  if (!sig) return std::move(sig).take_error();
  r.signature = std::move(*sig);
  // Moved last, because `m` and `entry` refer into the document and the fields above are read
  // through them.
  r.raw = std::move(*doc);
  return r;
}

}  // namespace shell::update
