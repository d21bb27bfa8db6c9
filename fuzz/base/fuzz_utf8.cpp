// Outside text through the UTF-8 helpers: lossy decoding always yields valid UTF-8, valid
// input is left alone, and the case, trim and debug helpers accept anything.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/unicode/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace u = base::unicode;
  std::string lossy = u::to_valid_utf8_lossy(text);
  if (!u::is_valid_utf8(lossy)) std::abort();
  if (u::is_valid_utf8(text) && lossy != text) std::abort();
  if (!u::is_valid_utf8(u::to_lowercase(lossy))) std::abort();
  auto trimmed = u::trim(text);
  if (trimmed.size() > text.size()) std::abort();
  if (u::count_chars(text) > text.size()) std::abort();
  std::string shown = base::log::debug(text);
  if (shown.size() < 2 || !u::is_valid_utf8(shown)) std::abort();
  return 0;
}
