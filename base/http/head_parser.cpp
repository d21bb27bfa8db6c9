/*
 * Splits the raw lines of a response head into a status and a header list. Both parsers first cut
 * the line ending with strip_line_end and then work on views into the caller's text, copying only
 * what they keep. add_header_line depends on line order, since a folded line extends the entry
 * added last.
 */
#include "base/http/head_parser.h"

namespace base::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::optional<StatusLine> parse_status_line(std::string_view line) {
  line = strip_line_end(line);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  StatusLine out;
  std::string_view version = line.substr(0, sp);
  if (version == "HTTP/2")
    out.version = "HTTP/2.0";
  else if (version == "HTTP/3")
    out.version = "HTTP/3.0";
  else
    out.version = std::string(version);
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Guards the three index reads below; "HTTP/1.1 20" ends here.
  if (rest.size() < 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    // 404 builds up as 4, 40, 404; three digits reach 999 at most, which fits uint16_t.
    out.status = static_cast<uint16_t>(out.status * 10 + (rest[i] - '0'));
  }
  rest.remove_prefix(3);
  // Rejects a fourth digit, as in "2000", while "HTTP/2 200" passes and leaves the reason empty.
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  out.reason = std::string(trim(rest));
  return out;
}

void add_header_line(Headers& headers, std::string_view line) {
  line = strip_line_end(line);
  if (line.empty()) return;
  if ((line.front() == ' ' || line.front() == '\t')) {
    if (!headers.empty()) {
      std::string_view more = trim(line);
      if (!more.empty()) {
        headers.back().second += ' ';
        headers.back().second += more;
      }
    }
    return;
  }
  // Only the first colon splits, so "X: a:b" keeps "a:b" as its value.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = trim(line.substr(0, colon));
  if (name.empty()) return;
  headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
}

}  // namespace base::http
