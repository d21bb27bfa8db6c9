// A probed page is hostile: lossy decoding and the fingerprint match must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unicode/unicode.h"
#include "src/zired/fingerprints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = base::unicode::to_valid_utf8_lossy(raw);
  if (!base::unicode::is_valid_utf8(text) || text.size() < raw.size()) __builtin_trap();
  auto match = zz::zired::fingerprint_blockpage(text);
  // Matching is on lower-cased text: the lower-cased page must match the same row.
  auto again = zz::zired::fingerprint_blockpage(base::unicode::to_lowercase(text));
  if (match.has_value() != again.has_value() || (match && match->id != again->id)) __builtin_trap();
  return 0;
}
