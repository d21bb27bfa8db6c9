#pragma once
// One spdlog logger per target, all writing to standard error through one shared sink.
//
//   auto lg = base::log::get("vavezu_zorov_edo_zoz::config");
//   lg->warn("Failed to read config: {}", reason);
//   lg->info("Saved {}", base::log::debug(path));      // the "{:?}" form: "\"/home/a/x\""
//
// The level filter comes from SPDLOG_LEVEL, read on first use: a default level and/or
// "target=level" entries separated by commas ("info", "warn,vavezu_zorov_edo_zoz::vpn=debug").
// A target entry also covers the targets below it ("a" covers "a::b"); the longest match
// wins. Levels: trace, debug, info, warn, error, off. Without the variable only errors are
// logged. Never pass a secret (tokens, keys, IPC payloads) to a logger.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace base::log {

// The logger for a target; created on first use, the same object afterwards. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the filter of every logger, present and future, as SPDLOG_LEVEL would set it.
// Unknown level names are ignored.
void set_filter(std::string_view spec);

// The level a target gets under the given filter spec (what set_filter would apply).
spdlog::level::level_enum level_for(std::string_view spec, std::string_view target);

// Sends every logger's output to this sink instead of standard error (for example a sink
// into a buffer that a test reads). nullptr goes back to standard error.
void set_sink(spdlog::sink_ptr sink);

// The debug form of a text: double quotes, with \" \\ \n \r \t \0 escaped and other control
// characters (and invalid UTF-8 bytes) written as \u{..} / \x.. escapes.
std::string debug(std::string_view text);
std::string debug(const std::filesystem::path& path);
inline std::string debug(const std::string& text) {
  return debug(std::string_view(text));
}
inline std::string debug(const char* text) {
  return debug(std::string_view(text));
}

}  // namespace base::log
