/*
 * Hands out one spdlog logger per target from a process-wide registry and renders text in a quoted
 * debug form. get, set_filter and set_sink take the registry's mutex, which guards the filter
 * text, the shared sink and the logger table. level_for works out a logger's level from the filter
 * text when the logger is created and again when the filter or sink is replaced. The debug
 * functions use none of this state.
 */
#include "base/log/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unicode/uchar.h>

#include "base/unicode/unicode.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace base::log {

namespace {

// Level names in capitals, padded to one width: "ERROR", "WARN ", "INFO ".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const char* name = "TRACE";
    switch (msg.level) {
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO ";
        break;
      case spdlog::level::warn:
        name = "WARN ";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "ERROR";
        break;
      default:
        break;
    }
    // Exactly five characters are copied, so each name above has to be padded to that length.
    dest.append(name, name + 5);
  }
  // spdlog clones a formatter when it gives it to several sinks, its custom flags included.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

struct Registry {
  std::mutex m;
  std::string spec;
  spdlog::sink_ptr sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    const char* env = std::getenv("SPDLOG_LEVEL");
    spec = env ? env : "";
    sink = default_sink();
  }
  static spdlog::sink_ptr default_sink() {
    auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    return s;
  }
  void configure(spdlog::logger& lg) {
    lg.sinks().clear();
    // The sink goes in first because set_formatter passes the formatter to the sinks present at
    // that moment.
    lg.sinks().push_back(sink);
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag is added before set_pattern, which resolves the * while compiling the pattern; the
    // literal Z holds because the formatter uses UTC.
    f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n] %v");
    lg.set_formatter(std::move(f));
    lg.set_level(level_for(spec, lg.name()));
    lg.flush_on(spdlog::level::trace);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may log during exit
  return *r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parse_level(std::string_view name, spdlog::level::level_enum& out) {
  std::string n;
  for (char c : name) n += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (n == "trace")
    out = spdlog::level::trace;
  else if (n == "debug")
    out = spdlog::level::debug;
  else if (n == "info")
    out = spdlog::level::info;
  else if (n == "warn" || n == "warning")
    out = spdlog::level::warn;
  else if (n == "error" || n == "err")
    out = spdlog::level::err;
  else if (n == "critical")
    out = spdlog::level::critical;
  else if (n == "off")
    out = spdlog::level::off;
  else
    return false;
  return true;
}

// The match must end at a :: boundary: a covers a and a::b but not ab. The length test comes first
// so that the later substr stays in range.
bool covers(std::string_view entry, std::string_view target) {
  if (target.size() < entry.size() || target.substr(0, entry.size()) != entry) return false;
  return target.size() == entry.size() || target.substr(entry.size(), 2) == "::";
}

// Controls, format characters, surrogates, private use, unassigned code points, separators
// other than the blank, and combining marks are escaped, so the text reads unambiguously.
bool printable(UChar32 cp) {
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    // The plain blank is in this class too, but debug writes ASCII itself and never asks about it.
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return !u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

// Reads entries left to right and keeps the one with the longest covering name. With
// warn,a=info,a::b=debug the target a::b gets debug, a::c gets info and x gets warn; err remains
// if nothing applies.
spdlog::level::level_enum level_for(std::string_view spec, std::string_view target) {
  auto level = spdlog::level::err;
  std::size_t best = 0;
  bool have_best = false;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto item = trim(spec.substr(0, comma));
    // With no comma left, comma + 1 would wrap to 0 and return the same text, so the loop would
    // never end.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    spdlog::level::level_enum lv;
    if (eq == std::string_view::npos) {
      // A bare level is the default; a bare target name enables everything for it.
      if (parse_level(item, lv)) {
        // A bare level does not override a target entry already matched, even when it stands later
        // in the list.
        if (!have_best) level = lv;
      } else if (covers(item, target) && (!have_best || item.size() >= best)) {
        level = spdlog::level::trace;
        best = item.size();
        have_best = true;
      }
      continue;
    }
    auto name = trim(item.substr(0, eq));
    if (!parse_level(trim(item.substr(eq + 1)), lv)) continue;
    // The >= lets the later of two entries for the same name win.
    if (covers(name, target) && (!have_best || name.size() >= best)) {
      level = lv;
      best = name.size();
      have_best = true;
    }
  }
  return level;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  // Held from lookup to insertion, so two threads asking for a new target get the same logger.
  std::lock_guard lk(r.m);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target));
  r.configure(*lg);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

void set_filter(std::string_view spec) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  // Kept for loggers created later; the loop updates those that exist.
  r.spec = std::string(spec);
  for (auto& [name, lg] : r.loggers) lg->set_level(level_for(r.spec, name));
}

void set_sink(spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  r.sink = sink ? std::move(sink) : Registry::default_sink();
  // Each logger holds its own pointer to the sink, so existing ones have to be set up again.
  for (auto& [name, lg] : r.loggers) r.configure(*lg);
}

std::string debug(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  std::size_t i = 0;
  auto esc_u = [&](unsigned cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            esc_u(c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    auto d = base::unicode::decode(s, i);
    if (!d.valid) {
      // Bytes that are no UTF-8 (possible in paths) are shown one by one.
      for (std::size_t k = 0; k < d.len; ++k) {
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
      }
      i += d.len;
      continue;
    }
    unsigned cp = d.c;
    std::size_t len = d.len;
    if (!printable(static_cast<UChar32>(cp)))
      esc_u(cp);
    else
      out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

// Works on the path's native bytes without conversion, so a name that is not UTF-8 shows its odd
// bytes as \x escapes.
std::string debug(const std::filesystem::path& path) {
  return debug(std::string_view(path.native()));
}

}  // namespace base::log
