// Times from the service's replies: parsing never crashes, and whatever parses formats to a
// text that parses back to the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = base::time::parse_rfc3339(text);
  if (!t.ok()) return 0;
  auto again = base::time::parse_rfc3339(base::time::format_rfc3339(*t));
  if (!again.ok() || *again != *t) std::abort();
  return 0;
}
