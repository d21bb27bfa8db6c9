/*
 * Covers the logging layer from three sides: quoting of text for log lines, choice of a level for
 * a target from a filter string, and the effect of that filter on real loggers. The filter and the
 * sink are process-wide, so the test that changes them puts them back, and the environment test
 * does its checks in a separate process.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/base_log/capture_sink.h"

namespace {

using spdlog::level::level_enum;

TEST(LogDebug, EscapesLikeADebugWriter) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"'single'", R"("'single'")"},
      {"Привет ✓ 日本", "\"Привет ✓ 日本\""},
      {"\xc2\x85", R"("\u{85}")"},  // C1 control
      {"a\xc2\xa0"
       "b",
       R"("a\u{a0}b")"},                  // no-break space
      {"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space (format character)
      {"\xe2\x80\xa8", R"("\u{2028}")"},  // line separator
      {"e\xcc\x81", R"("e\u{301}")"},     // combining acute accent
      {"bad\xff"
       "byte",
       R"("bad\xFFbyte")"},                   // invalid UTF-8 (paths may hold it)
      {"\xed\xa0\x80", R"("\xED\xA0\x80")"},  // encoded surrogate
      {"\xfa\x98\x80", R"("\xFA\x98\x80")"},  // no lead byte beyond F4
      {"\xe2\x82"
       "a",
       R"("\xE2\x82a")"},  // truncated sequence
  };
  for (auto& c : cases) EXPECT_EQ(base::log::debug(c.in), c.out) << c.in;
  EXPECT_EQ(base::log::debug(std::filesystem::path("/home/u/.ziveve/node.json")),
            R"("/home/u/.ziveve/node.json")");
}

TEST(LogFilter, LevelsForTargets) {
  const std::string root = "vavezu_zorov_edo_zoz";
  // The most specific matching target wins wherever it stands in the list: with root at trace and
  // root::vpn at off, root::vpn is off in both orders. A target matches itself and names that
  // continue with "::", so root + "x" falls back to err, the level used when nothing applies.
  struct Case {
    std::string spec, target;
    level_enum want;
  } cases[] = {
      {"", root, level_enum::err},
      {"info", root + "::config", level_enum::info},
      {"DEBUG", root, level_enum::debug},
      {"warning", root, level_enum::warn},
      {"off", root, level_enum::off},
      {root + "=info", root, level_enum::info},
      {root + "=info", root + "::vpn::tunnel", level_enum::info},
      {root + "=info", root + "x", level_enum::err},  // not a module below it
      {root + "=info", "other", level_enum::err},
      {"warn," + root + "::vpn=debug", root + "::vpn::tunnel", level_enum::debug},
      {"warn," + root + "::vpn=debug", root + "::config", level_enum::warn},
      {root + "::vpn=off," + root + "=trace", root + "::vpn::config", level_enum::off},
      {root + "=trace," + root + "::vpn=off", root + "::vpn", level_enum::off},
      {root + "=trace,info", root, level_enum::trace},  // a target entry beats the default
      {root + "=loud", root, level_enum::err},          // unknown level: entry ignored
      {" info , " + root + "::tray = debug ", root + "::tray", level_enum::debug},
      {root, root + "::agent", level_enum::trace},  // a bare target enables everything
  };
  for (auto& c : cases)
    EXPECT_EQ(base::log::level_for(c.spec, c.target), c.want) << c.spec << " / " << c.target;
}

TEST(LogFilter, AppliesToLoggersAndTheSink) {
  auto sink = std::make_shared<testing_support::CaptureSink>();
  // Installed before anything is logged, so the captured lines are only those of this test.
  base::log::set_sink(sink);
  auto config = base::log::get("vavezu_zorov_edo_zoz::config");
  // Asking twice for a name must give the same logger, not a second one.
  EXPECT_EQ(config, base::log::get("vavezu_zorov_edo_zoz::config"));

  base::log::set_filter("");
  config->warn("hidden warning");
  config->error("shown error {}", 1);
  // The existing config logger must follow the new filter without being fetched again.
  base::log::set_filter("vavezu_zorov_edo_zoz=info");
  config->info("shown info");
  config->debug("hidden debug");
  // A logger made after the filter changed gets the filter too.
  base::log::get("vavezu_zorov_edo_zoz::vpn")->info("shown from vpn");
  // The filter names no default level, so this target stays at err and info is dropped.
  base::log::get("elsewhere")->info("hidden elsewhere");

  // The lines are copied out before the sink is removed. The resets come before the assertions,
  // since a failed ASSERT returns at once and would leave the global state changed.
  auto lines = sink->lines();
  base::log::set_sink(nullptr);
  base::log::set_filter("");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ERROR vavezu_zorov_edo_zoz::config] shown error 1"), std::string::npos)
      << lines[0];
  // INFO is padded to the width of ERROR, hence the two spaces.
  EXPECT_NE(lines[1].find("INFO  vavezu_zorov_edo_zoz::config] shown info"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("vavezu_zorov_edo_zoz::vpn] shown from vpn"), std::string::npos);
  // UTC stamp at the front: "[2026-12-16T08:37:53.123Z ".
  EXPECT_EQ(lines[0][0], '[');
  // With the bracket at 0 and the date at 1 to 10, the T falls at 11; the time with milliseconds
  // ends at 23, so the Z is at 24.
  EXPECT_EQ(lines[0].substr(11, 1), "T");
  EXPECT_EQ(lines[0].substr(24, 2), "Z ");
}

TEST(LogFilter, ReadsTheEnvironmentOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, logging not yet set up
  // Set before the death test starts, so that the child process inherits it.
  setenv("SPDLOG_LEVEL", "warn,vavezu_zorov_edo_zoz::vpn=debug", 1);
  // The block runs in the child alone and reports through its exit status: 0 means that both
  // levels matched. The tunnel logger takes debug from its parent target, the root logger takes
  // the default warn.
  EXPECT_EXIT(
      {
        bool ok =
            base::log::get("vavezu_zorov_edo_zoz::vpn::tunnel")->level() == level_enum::debug &&
            base::log::get("vavezu_zorov_edo_zoz")->level() == level_enum::warn;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("SPDLOG_LEVEL");
}

}  // namespace
