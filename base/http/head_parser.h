#pragma once
// Parsing of the lines of a response head as the transport hands them over.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"

namespace base::http {

struct StatusLine {
  uint16_t status = 0;
  std::string version;  // "HTTP/1.1"; "HTTP/2" and "HTTP/3" are written "HTTP/2.0" and "HTTP/3.0"
  std::string reason;
};

// A status line ("HTTP/1.1 404 Not Found"), line ending included or not; empty when the line is
// not one (no "HTTP/" at its start, or a status that is not three digits).
std::optional<StatusLine> parse_status_line(std::string_view line);

// Adds one header line to the list: "Name: value" with blanks around the value dropped, or a
// folded continuation that extends the last value. Lines without a colon are skipped.
void add_header_line(Headers& headers, std::string_view line);

// The line without its CR LF.
std::string_view strip_line_end(std::string_view line);

}  // namespace base::http
