#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace base::http {

// The standard reason phrase of a status code ("Not Found"), empty when it has none.
std::string_view canonical_reason(uint16_t status);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(uint16_t status);

}  // namespace base::http
