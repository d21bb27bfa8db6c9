// The service's session reply and region list: reading never crashes, and a reply that reads
// is written to the session file in a form that reads back to the same file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/vpn/regions.h"
#include "src/vpn/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)zz::vpn::parse_regions(in);
  auto s = zz::vpn::read_session_response(in);
  if (!s) return 0;
  const std::string text = zz::vpn::session_file_text(*s);
  auto again = zz::vpn::read_session_response(text);
  if (!again) std::abort();
  if (zz::vpn::session_file_text(*again) != text) std::abort();
  return 0;
}
