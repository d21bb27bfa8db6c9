// Response heads and redirect targets from hostile servers: lines split at "\n".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/head_parser.h"
#include "base/http/url.h"

// Feeds the input line by line to the status-line parser and, when that declines, to the header
// parser, which gathers into one list across the whole input. A "Location:" line is resolved at
// once against a fixed base; names and values are checked at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  base::http::Headers headers;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    // Keeping the "\n" makes each line at least one byte long, so the loop ends.
    std::string_view line = input.substr(0, nl == std::string_view::npos ? input.size() : nl + 1);
    input.remove_prefix(line.size());
    if (auto status = base::http::parse_status_line(line)) {
      if (status->status > 999 || !status->version.starts_with("HTTP/")) std::abort();
      continue;
    }
    base::http::add_header_line(headers, line);
    // back() on an empty list is undefined, hence the second test.
    if (line.starts_with("Location:") && !headers.empty()) {
      auto next =
          base::http::resolve_location("http://127.0.0.1:8080/a/b?c", headers.back().second);
      if (next && !(next->starts_with("http://") || next->starts_with("https://"))) std::abort();
    }
  }
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find('\n') != std::string::npos ||
        value.find('\n') != std::string::npos)
      std::abort();
  }
  return 0;
}
