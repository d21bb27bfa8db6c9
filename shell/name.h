#pragma once
// The desktop shell's own name, as it appears in start-up failures and user agents.
namespace shell {
inline constexpr const char* kName = "Shell";
}  // namespace shell
