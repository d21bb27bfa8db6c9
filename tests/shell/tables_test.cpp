// The capability tables, the asset path rules, the policy header and the placement test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "app/catalogue.h"
#include "app/context.h"
#include "shell/acl.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/plugins/positioner.h"
#include "src/tray/placement.h"

// Declared outside the unnamed namespace on purpose: inside it, this would name a different
// function, local to this file and without a definition.
const shell::AssetIndex& zz_fixture_files();

namespace {

// The complete list of plugin commands the popup may call, written out by hand so that a change in
// the built table shows up as a difference. Order is irrelevant because the test loads it into a
// set. A newly granted command needs a line here and a higher count in that test.
const char* const kGranted[] = {
    // app
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|version",
    "plugin:app|shell_version",
    // autostart
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    // event
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // notification
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    // opener
    "plugin:opener|open_url",
    // path
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // positioner
    "plugin:positioner|move_window",
    "plugin:positioner|move_window_constrained",
    "plugin:positioner|set_tray_icon_state",
    // process
    "plugin:process|exit",
    "plugin:process|restart",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // updater
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    // webview
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// The table is built on first use and shared by the tests below, which only read it. The static
// keeps a copy of the context's grants, so the context itself can go when the lambda returns.
const shell::GrantTable& grants() {
  static const shell::GrantTable t = [] {
    auto ctx = zz::app::build_context(zz_fixture_files());
    EXPECT_TRUE(ctx.ok()) << (ctx ? "" : ctx.error());
    return ctx->grants;
  }();
  return t;
}

// The caller that the grants are meant for: the popup window and webview, marked local, on the
// application's own scheme. The refusal test varies the labels or the origin to show that both
// count.
const shell::Caller kPopup{"popup", "popup", true, "zz://localhost/index.html"};

TEST(GrantTable, HoldsExactlyTheGrantedKeys) {
  std::set<std::string> expected(std::begin(kGranted), std::end(kGranted));
  // A set drops duplicates, so this count also catches a key listed twice above: 119 lines with
  // one repeated would give 118.
  ASSERT_EQ(expected.size(), 119u);
  std::set<std::string> actual;
  for (const auto& [key, entries] : grants().allowed) {
    actual.insert(key);
    // One entry for each key means no command is granted by two routes. ASSERT is needed because
    // the next lines index entry 0.
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_EQ(entries[0].origin, shell::OriginKind::Local) << key;
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"popup"}) << key;
    EXPECT_TRUE(entries[0].webviews.empty()) << key;
    // Only the opener's open_url carries a scope. A scope on another key, or a missing one here,
    // fails with that key's name.
    EXPECT_EQ(entries[0].scope_ref.has_value(), key == "plugin:opener|open_url") << key;
  }
  // Comparing whole sets catches errors in both directions: a key that lost its grant and a key
  // that was granted without being listed.
  EXPECT_EQ(actual, expected);
  EXPECT_TRUE(grants().denied.empty());
  EXPECT_TRUE(grants().global_scopes.empty());
  EXPECT_FALSE(grants().check_node_commands);
  // The entries' contents were checked above. This runs the real lookup as well, so a table that
  // looks right but refuses the popup still fails.
  for (const char* key : kGranted)
    EXPECT_TRUE(shell::check_command(grants(), key, kPopup).ok()) << key;
}

// Follows the scope from the table to its use: the stored pattern first, then the scope that an
// admitted call brings along, then the URLs which that scope lets through.
TEST(GrantTable, OpenerScopeAdmitsHttpsOnly) {
  ASSERT_EQ(grants().command_scopes.size(), 1u);
  const shell::Scope& s = grants().command_scopes.begin()->second;
  ASSERT_EQ(s.allow.size(), 1u);
  EXPECT_EQ(s.allow[0], (shell::ScopeEntry{{"url", "https://*"}}));
  EXPECT_TRUE(s.deny.empty());
  auto admitted = shell::check_command(grants(), "plugin:opener|open_url", kPopup);
  ASSERT_TRUE(admitted.ok());
  // The scope travels with the successful check, so a caller must pass these scopes on to
  // scope_admits. Being allowed to call open_url does not by itself admit a URL.
  ASSERT_EQ(admitted->scopes.size(), 1u);
  struct Case {
    const char* url;
    bool open;
  };
  // The fragment in the second URL shows that the star also covers `#`. The last case, "https:",
  // has the right scheme but lacks the two slashes that the pattern spells out, so it is refused.
  for (auto c :
       {Case{"https://ziveve.net/probes", true}, Case{"https://ziveve.net/probes#privacy", true},
        Case{"http://ziveve.net/", false}, Case{"mailto:a@b.c", false}, Case{"tel:123", false},
        Case{"file:///etc/passwd", false}, Case{"https:", false}})
    EXPECT_EQ(shell::scope_admits(admitted->scopes, "url", c.url), c.open) << c.url;
}

TEST(GrantTable, RefusesEverythingElse) {
  struct Case {
    std::string key;
    shell::Caller caller;
  };
  // Differs from the popup in its labels alone, so a refusal here is due to the window and not to
  // the page's address.
  const shell::Caller other{"other", "other", true, "zz://localhost/index.html"};
  // Carries the popup's labels but is not local, so a refusal here is due to the origin.
  const shell::Caller remote{"popup", "popup", false, "http://127.0.0.1:8080/"};
  // Near misses of granted keys: commands of known plugins without a grant, such as window|show
  // beside the granted window|hide, then changed case, stray spaces, wrong callers, an unknown
  // plugin and names cut short. Matching is therefore exact, with no trimming and no folding of
  // case.
  std::vector<Case> cases = {
      {"plugin:opener|open_path", kPopup}, {"plugin:opener|reveal_item_in_dir", kPopup},
      {"plugin:window|close", kPopup},     {"plugin:window|show", kPopup},
      {"plugin:window|set_size", kPopup},  {"plugin:window|center", kPopup},
      {"plugin:app|app_hide", kPopup},     {"plugin:webview|create_webview_window", kPopup},
      {"plugin:Window|hide", kPopup},      {"plugin:window|Hide", kPopup},
      {"plugin:window|hide ", kPopup},     {"plugin:window| hide", kPopup},
      {"plugin:window|hide", other},       {"plugin:app|version", other},
      {"plugin:window|hide", remote},      {"plugin:app|version", remote},
      {"plugin:shell|execute", kPopup},    {"plugin:", kPopup},
      {"plugin:window", kPopup},
  };
  for (const auto& c : cases) {
    auto r = shell::check_command(grants(), c.key, c.caller);
    ASSERT_FALSE(r.ok()) << c.key << " from " << c.caller.window;
    // The message repeats the key exactly as it was given, stray space included, and is the same
    // whether the command, the window or the origin caused the refusal.
    EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL");
  }
  // Node commands pass the check from anywhere; the bridge decides about outside pages.
  EXPECT_TRUE(shell::check_command(grants(), "get_node_info", other).ok());
  EXPECT_TRUE(shell::check_command(grants(), "get_node_info", remote).ok());
  // Without the exact prefix a name is a node command; the dispatcher then finds no such command.
  EXPECT_TRUE(shell::check_command(grants(), "PLUGIN:window|hide", other).ok());
  // One leading space is enough to lose the prefix. Compare "plugin:window| hide" above, which
  // keeps the prefix and is refused.
  EXPECT_TRUE(shell::check_command(grants(), " plugin:window|hide", other).ok());
}

// Totals over the whole catalogue. Adding or dropping a single command or permission in one
// manifest changes a sum, so these numbers must be updated together with the manifests.
TEST(Catalogue, HasTheManifestsAndCounts) {
  const auto& c = zz::app::catalogue();
  EXPECT_EQ(c.size(), 16u);
  std::size_t commands = 0, permissions = 0;
  for (const auto& m : c) {
    commands += m.commands.size();
    permissions += m.permissions.size();
  }
  EXPECT_EQ(commands, 190u);
  EXPECT_EQ(permissions, 381u);
}

// Each declaration breaks in one way: empty text, JSON cut short, an unknown plugin, an unknown
// permission of a known plugin, a permission that is a number, and a missing identifier. All must
// give an error instead of a partial expansion.
TEST(Catalogue, RefusesBrokenDeclarations) {
  for (const char* decl :
       {"", "{", R"({"identifier":"x","windows":["popup"],"permissions":["nope:default"]})",
        R"({"identifier":"x","windows":["popup"],"permissions":["core:window:allow-fly"]})",
        R"({"identifier":"x","windows":["popup"],"permissions":[5]})",
        R"({"windows":["popup"],"permissions":[]})"})
    EXPECT_FALSE(zz::app::expand_capability(decl).ok()) << decl;
}

// A pattern must cover the whole text: "popup" does not match "popup2", while "pop*" matches
// "popup". The star also crosses `/` and `#`, which the opener's URL pattern relies on.
TEST(GlobMatch, WindowPatterns) {
  EXPECT_TRUE(shell::glob_match("popup", "popup"));
  EXPECT_FALSE(shell::glob_match("popup", "popup2"));
  EXPECT_TRUE(shell::glob_match("pop*", "popup"));
  EXPECT_TRUE(shell::glob_match("https://*", "https://a/b#c"));
  // The explicit length of 7 keeps the NUL and the x in the view. A matcher that stopped at the
  // NUL would see just "popup" and wrongly accept the name.
  EXPECT_FALSE(shell::glob_match("popup", std::string_view("popup\0x", 7)));
}

// Shows how a request path becomes a lookup key. An empty path or "/" means the index page, a
// missing leading slash is added, and two leading slashes come out as one. One trailing slash is
// dropped, so "/assets/app.css//" still ends in one. Escapes are decoded.
TEST(AssetPaths, KeysOfRequestPaths) {
  struct Case {
    const char* path;
    const char* key;
  };
  // Bad escapes do not fail: "%zz" and the short "%4" stay as written, and the byte ff, which is
  // not valid UTF-8, becomes the replacement character U+FFFD. Dots are left alone too, since the
  // result is compared with table keys and is not resolved as a directory path.
  for (auto c :
       {Case{"", "/index.html"}, Case{"/", "/index.html"}, Case{"index.html", "/index.html"},
        Case{"/index.html", "/index.html"}, Case{"//index.html", "/index.html"},
        Case{"/assets/app.css/", "/assets/app.css"}, Case{"/assets/app.css//", "/assets/app.css/"},
        Case{"/assets%2Fapp.js", "/assets/app.js"}, Case{"/a%20b", "/a b"}, Case{"/%zz", "/%zz"},
        Case{"/%4", "/%4"}, Case{"/%ff", "/\xef\xbf\xbd"},
        Case{"/../etc/passwd", "/../etc/passwd"}})
    EXPECT_EQ(shell::asset_key(c.path), c.key) << c.path;
}

// Covers the order of the fallbacks. A path without an exact entry can be found with ".html" added
// (/about), or as a directory's index (/docs), and otherwise yields /index.html. An unknown path
// thus still gets a page, and so does one that climbs with "..".
TEST(AssetPaths, ServesFilesAndFallbacks) {
  const auto& idx = zz_fixture_files();
  const shell::Csp policy =
      shell::Csp::parse(zz::app::security_policy("https://api.example", "https://geo.example"));
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
    bool csp;
  };
  // The policy accompanies the HTML answers only, including those reached by a fallback. For
  // logo.bin the expected type is image/png, so the extension alone cannot be what decides the
  // type.
  for (auto c :
       {Case{"/", "/index.html", "text/html", true}, Case{"", "/index.html", "text/html", true},
        Case{"/assets/app.css/", "/assets/app.css", "text/css", false},
        Case{"/assets/app.js", "/assets/app.js", "text/javascript", false},
        Case{"/assets%2Fapp.js", "/assets/app.js", "text/javascript", false},
        Case{"/about", "/about.html", "text/html", true},
        Case{"/docs", "/docs/index.html", "text/html", true},
        Case{"/no/such/file", "/index.html", "text/html", true},
        Case{"/../../etc/passwd", "/index.html", "text/html", true},
        Case{"/assets/logo.bin", "/assets/logo.bin", "image/png", false}}) {
    auto a = shell::resolve_asset(idx, policy, c.path);
    // Stops here on an empty result, because the checks below dereference it.
    ASSERT_TRUE(a.has_value()) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
    EXPECT_EQ(a->mime, c.mime) << c.path;
    EXPECT_EQ(a->csp.has_value(), c.csp) << c.path;
  }
}

TEST(AssetPaths, PolicyHeaderCarriesTheScriptHashes) {
  const auto& idx = zz_fixture_files();
  ASSERT_EQ(idx.script_hashes.size(), 1u);
  // The stored hash is already in header form, quotes included: 8 characters for 'sha256- with its
  // opening quote, 44 for the base64 of 32 bytes and 1 for the closing quote make 53.
  EXPECT_EQ(idx.script_hashes[0].size(), 53u);
  const shell::Csp policy =
      shell::Csp::parse(zz::app::security_policy("https://api.example", "https://geo.example"));
  auto doc = shell::resolve_asset(idx, policy, "/");
  ASSERT_TRUE(doc && doc->csp);
  // The whole header is compared, so the order of the directives and of the sources counts. The
  // two addresses passed to security_policy appear in connect-src, and the index's hash is
  // appended to script-src after 'self'.
  EXPECT_EQ(*doc->csp,
            "default-src 'self'; connect-src 'self' https://api.example https://geo.example "
            "https://ziveve.net; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "script-src 'self' " +
                idx.script_hashes[0]);
  // A document with an inline script gets that script's hash as well.
  auto about = shell::resolve_asset(idx, policy, "/about.html");
  ASSERT_TRUE(about && about->csp);
  // The index-wide hash comes first and the document's own follows it. The search ends at the
  // prefix 'sha256-, so editing the fixture's inline script does not break this test.
  EXPECT_NE(about->csp->find("script-src 'self' " + idx.script_hashes[0] + " 'sha256-"),
            std::string::npos);
}

// The same five junk bytes stand behind both paths. /index.html has to be corrupt as well: with a
// good one, the request for /x.js would fall back to it and resolve_asset would return a page.
TEST(AssetPaths, CorruptEntryCountsAsAbsent) {
  static const unsigned char junk[] = {1, 2, 3, 4, 5};
  static const shell::EmbeddedFile files[] = {{"/index.html", junk, sizeof junk, 10},
                                              {"/x.js", junk, sizeof junk, 3}};
  shell::AssetIndex idx{files, {}, {}};
  EXPECT_FALSE(idx.load("/x.js").has_value());
  EXPECT_FALSE(shell::resolve_asset(idx, shell::Csp{}, "/x.js").has_value());
}

// Pins the values that the built context carries. The version is checked as text and in parsed
// form, so the two must change together at a release.
TEST(Context, ConstantsOfTheApplication) {
  auto ctx = zz::app::build_context(zz_fixture_files());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->version, "1.14.2");
  EXPECT_EQ(ctx->product_name, "Ziveve Zired");
  EXPECT_EQ(ctx->package.crate_name, "ziveve-probe-app");
  EXPECT_EQ(ctx->package.version.to_string(), "1.14.2");
  EXPECT_EQ(ctx->page_scripts.size(), 7u);
  EXPECT_EQ(ctx->default_window_icon.pixels.size(), 4096u);
  const auto* updater = ctx->plugin_config.find("updater");
  // The lookups give pointers that are null when a key is absent, so each is asserted before the
  // next step uses it.
  ASSERT_TRUE(updater);
  const auto* pubkey = updater->find("pubkey");
  ASSERT_TRUE(pubkey && pubkey->if_string());
  EXPECT_EQ(pubkey->if_string()->size(), 152u);
  static const shell::EmbeddedFile none[] = {{"/a.js", nullptr, 0, 0}};
  // An index holding nothing but an empty /a.js, with no /index.html, makes the build fail instead
  // of giving a context without a page.
  EXPECT_FALSE(zz::app::build_context(shell::AssetIndex{none, {}, {}}).ok());
}

TEST(SemVer, ParseAndOrder) {
  // Three malformed versions: a missing third number, a leading zero, and a hyphen with no
  // pre-release text after it.
  EXPECT_FALSE(shell::parse_semver("1.14").ok());
  EXPECT_FALSE(shell::parse_semver("01.1.1").ok());
  EXPECT_FALSE(shell::parse_semver("1.1.1-").ok());
  // Dereferences without a check, so it may be given only strings that parse.
  auto v = [](const char* s) { return *shell::parse_semver(s); };
  // Numbers compare by value: 2 is below 10, although as text "10" would sort before "2". The same
  // holds for the numeric pre-release parts 2 and 10 further down.
  EXPECT_LT(shell::compare(v("1.14.2"), v("1.14.10")), 0);
  // A pre-release sorts before its release, and of two that begin alike the shorter is lower. Text
  // after a plus sign does not count, so the last pair is equal.
  EXPECT_LT(shell::compare(v("1.15.0-rc.1"), v("1.15.0")), 0);
  EXPECT_LT(shell::compare(v("1.0.0-alpha"), v("1.0.0-alpha.1")), 0);
  EXPECT_LT(shell::compare(v("1.0.0-2"), v("1.0.0-10")), 0);
  EXPECT_EQ(shell::compare(v("1.14.2+build"), v("1.14.2")), 0);
}

// A window of 360 by 520 may stick out of a monitor by up to 10 pixels on a side. At x = 1570 its
// right edge is 1930, exactly 10 past 1920, and passes; 1571 fails. At y = 570 the bottom edge is
// 1090, again 10 past 1080, and 571 fails.
TEST(Placement, OnScreenWithTenPixelsToSpare) {
  const std::vector<shell::Monitor> one = {{"", {0, 0}, {1920, 1080}, 1}};
  const std::vector<shell::Monitor> two = {{"", {0, 0}, {1920, 1080}, 1},
                                           {"", {1920, 0}, {1920, 1080}, 1}};
  struct Case {
    std::int64_t x, y;
    const std::vector<shell::Monitor>* m;
    bool on;
  };
  // The window must fit on one monitor. At x = 1800 it would span both, with its right edge at
  // 2160, and is refused even though the two screens together cover it. At 1920 it lies wholly on
  // the second.
  for (auto c :
       {Case{100, 100, &one, true}, Case{-10, 100, &one, true}, Case{-11, 100, &one, false},
        Case{1570, 570, &one, true}, Case{1571, 100, &one, false}, Case{100, 571, &one, false},
        Case{1800, 100, &two, false}, Case{1920, 100, &two, true},
        Case{100, 100, nullptr, false}}) {
    // A null pointer in a case stands for having no monitors, which never counts as on screen.
    // Both branches below are lvalues of the same type, so the vector is passed on without a copy.
    static const std::vector<shell::Monitor> empty;
    EXPECT_EQ(zz::tray::on_screen({c.x, c.y}, {360, 520}, c.m ? *c.m : empty), c.on)
        << c.x << "," << c.y;
  }
}

TEST(Positioner, TrayBottomCentreNeedsATrayPosition) {
  const shell::Monitor m{"", {0, 0}, {1920, 1080}, 1};
  // Without a known icon rectangle there is nothing to centre on, so this must be an error and not
  // a default place.
  EXPECT_FALSE(shell::place(shell::Position::TrayBottomCenter, {360, 520}, m, std::nullopt).ok());
  auto p = shell::place(shell::Position::TrayBottomCenter, {360, 520}, m,
                        shell::TrayRect{1000, 0, 25, 24});
  ASSERT_TRUE(p.ok());
  // The icon's centre minus half the window's width: 25 / 2 is 12 in whole numbers and 360 / 2 is
  // 180, which gives 832.
  EXPECT_EQ(p->x, 1000 + 12 - 180);
  // The icon's height of 24 is not added here: the window's top is 0, not 24.
  EXPECT_EQ(p->y, 0);
  auto c = shell::place(shell::Position::Center, {360, 520}, m, std::nullopt);
  // Centring needs no icon: (1920 - 360) / 2 = 780 and (1080 - 520) / 2 = 280.
  EXPECT_EQ(c->x, 780);
  EXPECT_EQ(c->y, 280);
}

// Checks how the call's JSON becomes an icon rectangle. Coordinates must lie within the signed
// 32-bit range, both ends included, and sizes run from 0 to 2147483647. Anything else is refused
// with a message that names the argument and the field.
TEST(Positioner, TrayIconStateTakesOnlyScreenCoordinates) {
  struct Case {
    const char* args;  // JSON of the call's arguments
    // Empty when the call must be refused; `error` is compared in that case only.
    std::optional<shell::TrayRect> rect;
    const char* error;
  };
  // Fractions are cut toward zero, not rounded down: -1920.75 gives -1920 and 24.9 gives 24. A
  // height of 0 is accepted while a width of -1 is not. Values just past the limit, such as
  // 2147483648, are refused like huge ones. An array as position reports a missing `x`, while an
  // absent size has a message of its own.
  const Case cases[] = {
      {R"({"position": {"x": 1000, "y": 0}, "size": {"width": 25, "height": 24}})",
       shell::TrayRect{1000, 0, 25, 24}, ""},
      {R"({"position": {"x": -1920.75, "y": 10.5}, "size": {"width": 24.9, "height": 0}})",
       shell::TrayRect{-1920, 10, 24, 0}, ""},
      {R"({"position": {"x": 2147483647, "y": -2147483648}, "size": {"width": 1, "height": 1}})",
       shell::TrayRect{2147483647, -2147483648LL, 1, 1}, ""},
      {R"({"position": {"x": 1e300, "y": 0}, "size": {"width": 1, "height": 1}})", std::nullopt,
       "invalid args `position` for command `plugin:positioner|set_tray_icon_state`: invalid "
       "value for `x`: floating point `1e+300`, expected a coordinate from -2147483648 to "
       "2147483647"},
      {R"({"position": {"x": 0, "y": -1e300}, "size": {"width": 1, "height": 1}})", std::nullopt,
       "invalid args `position` for command `plugin:positioner|set_tray_icon_state`: invalid "
       "value for `y`: floating point `-1e+300`, expected a coordinate from -2147483648 to "
       "2147483647"},
      {R"({"position": {"x": 9223372036854775808, "y": 0}, "size": {"width": 1, "height": 1}})",
       std::nullopt,
       "invalid args `position` for command `plugin:positioner|set_tray_icon_state`: invalid "
       "value for `x`: integer `9223372036854775808`, expected a coordinate from -2147483648 to "
       "2147483647"},
      {R"({"position": {"x": 2147483648, "y": 0}, "size": {"width": 1, "height": 1}})",
       std::nullopt,
       "invalid args `position` for command `plugin:positioner|set_tray_icon_state`: invalid "
       "value for `x`: integer `2147483648`, expected a coordinate from -2147483648 to "
       "2147483647"},
      {R"({"position": {"x": 0, "y": -9223372036854775808}, "size": {"width": 1, "height": 1}})",
       std::nullopt,
       "invalid args `position` for command `plugin:positioner|set_tray_icon_state`: invalid "
       "value for `y`: integer `-9223372036854775808`, expected a coordinate from -2147483648 to "
       "2147483647"},
      {R"({"position": {"x": 0, "y": 0}, "size": {"width": -1, "height": 1}})", std::nullopt,
       "invalid args `size` for command `plugin:positioner|set_tray_icon_state`: invalid value "
       "for `width`: integer `-1`, expected a size from 0 to 2147483647"},
      {R"({"position": {"x": 0, "y": 0}, "size": {"width": 1, "height": 3e9}})", std::nullopt,
       "invalid args `size` for command `plugin:positioner|set_tray_icon_state`: invalid value "
       "for `height`: floating point `3e+09`, expected a size from 0 to 2147483647"},
      {R"({"position": {"x": "1", "y": 0}, "size": {"width": 1, "height": 1}})", std::nullopt,
       "invalid args `position` for command `plugin:positioner|set_tray_icon_state`: invalid "
       "type for `x`: string \"1\", expected a number"},
      {R"({"position": {"y": 0}, "size": {"width": 1, "height": 1}})", std::nullopt,
       "invalid args `position` for command `plugin:positioner|set_tray_icon_state`: missing key "
       "`x`"},
      {R"({"position": [1, 2], "size": {"width": 1, "height": 1}})", std::nullopt,
       "invalid args `position` for command `plugin:positioner|set_tray_icon_state`: missing key "
       "`x`"},
      {R"({"position": {"x": 0, "y": 0}})", std::nullopt,
       "invalid args `size` for command `plugin:positioner|set_tray_icon_state`: command "
       "plugin:positioner|set_tray_icon_state missing required key size"},
  };
  for (const Case& c : cases) {
    shell::Invoke call;
    call.command = "plugin:positioner|set_tray_icon_state";
    auto args = base::json::parse(c.args, base::json::Order::insertion);
    // The text itself must parse even in the refused cases; otherwise the test would be checking
    // the parser and not the argument rules.
    ASSERT_TRUE(args.ok()) << c.args;
    call.args = std::move(*args);
    auto r = shell::tray_rect_of(call);
    if (c.rect) {
      ASSERT_TRUE(r.ok()) << c.args << ": " << r.error();
      EXPECT_EQ(r->x, c.rect->x) << c.args;
      EXPECT_EQ(r->y, c.rect->y) << c.args;
      EXPECT_EQ(r->width, c.rect->width) << c.args;
      EXPECT_EQ(r->height, c.rect->height) << c.args;
    } else {
      ASSERT_FALSE(r.ok()) << c.args;
      // The full text is compared, including how the number is printed: 3e9 is reported as
      // `3e+09`, and whole numbers keep all their digits.
      EXPECT_EQ(r.error(), c.error) << c.args;
    }
  }
  // Values no JSON text carries but a native caller could: not finite.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    shell::Invoke call;
    call.command = "plugin:positioner|set_tray_icon_state";
    base::json::Object pos, size, args;
    // Set directly as a double, since the value cannot be written in JSON. NaN is the awkward one:
    // it compares false with both limits, so a test for "below the minimum or above the maximum"
    // alone would let it through.
    pos.set("x", d);
    pos.set("y", 0);
    size.set("width", 1);
    size.set("height", 1);
    args.set("position", base::json::Value(std::move(pos)));
    args.set("size", base::json::Value(std::move(size)));
    call.args = base::json::Value(std::move(args));
    auto r = shell::tray_rect_of(call);
    ASSERT_FALSE(r.ok()) << d;
    // NaN is picked out first when building the expected text, because `d > 0` is false for it and
    // it would otherwise be expected to print as "-inf".
    EXPECT_EQ(r.error(),
              std::string("invalid args `position` for command "
                          "`plugin:positioner|set_tray_icon_state`: invalid value for `x`: "
                          "floating point `") +
                  (std::isnan(d) ? "nan"
                   : d > 0       ? "inf"
                                 : "-inf") +
                  "`, expected a coordinate from -2147483648 to 2147483647");
  }
}

}  // namespace
