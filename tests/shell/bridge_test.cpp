// The real WebKit bridge: a popup with a test page, the node's dispatcher and the shell's
// plugins, driven through window.__ZZ_INTERNALS__ as the page would. Runs under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "app/context.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "base/runtime/runtime.h"
#include "shell/app.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/notification.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/positioner.h"
#include "shell/plugins/process.h"
#include "shell/plugins/updater.h"
#include "src/commands/dispatcher.h"
#include "src/lib/setup.h"
#include "src/node/node.h"
#include "src/state/state.h"
#include "src/tray/tray.h"
#include "src/update/installer.h"
#include "tests/shell/page_script.h"

// Drives a real popup from scripts run in its page, then checks both what the page gets back and
// what changed natively: GTK window state, files under a temporary home, the node's paused flag
// and the tray menu. WorldEnv builds one World before the first test, and the tests share it
// through g_world, so what one test leaves behind is what the next one starts from. The Bridge
// fixture makes sure a loaded popup exists, and page_eval and invoke carry scripts and commands
// into it. Tests therefore put back the flag and the popup's visibility, and the one that quits
// the app must stay last.
const shell::AssetIndex& zz_bridge_page_files();

namespace {

using base::json::Value;

// The deadline is generous: the suite runs beside builds on a loaded machine.
using zz::testing::spin_until;

// The condition is never true, so the wait lasts the full time. Use it where a test shows that
// something did not happen and so has no event to wait for.
void spin_for(int ms) {
  spin_until([] { return false; }, ms);
}

// Takes the place of the desktop's tray and records what it is given, so tests can read the menu
// and activate its items directly.
class FakeTray final : public shell::TrayBackend {
 public:
  // The parameters share their names with members, hence this->. The menu is kept as a bare
  // pointer without a reference, so it is usable only as long as the app keeps the menu alive.
  base::Result<void> create(const std::string& id, GdkPixbuf* icon, const std::string& tooltip,
                            GtkWidget* menu) override {
    created = true;
    this->id = id;
    this->tooltip = tooltip;
    has_icon = icon != nullptr;
    this->menu = menu;
    return {};
  }
  bool created = false, has_icon = false;
  std::string id, tooltip;
  GtkWidget* menu = nullptr;
};

// The tray pointer is borrowed: the FakeTray itself is handed to the builder as a unique_ptr in
// WorldEnv::SetUp.
struct World {
  std::string home;
  std::shared_ptr<zz::node::Node> node;
  shell::App app;
  FakeTray* tray = nullptr;
};
// Null until WorldEnv::SetUp runs, so the helpers below must not be called from static
// initializers.
World* g_world = nullptr;

// Runs `body` as an async function in the page (with `args` as its named parameters) and
// returns what it returns, through JSON.
Value page_eval(shell::Window* w, const std::string& body, zz::testing::ScriptArgs args = {}) {
  // A script that fails or takes over 30 seconds marks the test failed but does not stop it, and
  // yields a null Value. A test that expects null therefore still fails. The same holds inside a
  // spin_until condition: one failed evaluation fails the test even if a later try succeeds.
  auto v = zz::testing::page_value(w->web_view(), body, args, 30000);
  EXPECT_TRUE(v) << body;
  return v ? *v : Value();
}

using Outcome = zz::testing::InvokeOutcome;

// A refused command is a normal result here, not a test failure: ok is false and error holds the
// text. args_json must already be JSON text, so strings with quotes in them have to be encoded
// first.
Outcome invoke(shell::Window* w, const std::string& cmd, const std::string& args_json = "{}") {
  return zz::testing::invoke_in_page(w->web_view(), cmd, args_json, 30000);
}

// Looked up afresh at each call, because tests close the popup and create it again. It gives null
// while there is none, and a pointer kept from before a close must not be used.
shell::Window* popup() {
  return g_world->app.window("popup");
}

// A view that has not started loading is not "loading" either, so the address is checked too;
// without that, a brand new window would count as loaded at once.
bool wait_loaded(shell::Window* w) {
  return spin_until([&] {
    const char* uri = webkit_web_view_get_uri(w->web_view());
    return uri && !webkit_web_view_is_loading(w->web_view());
  });
}

// Reads bytes unchanged, whitespace included. A file that cannot be opened gives an empty string,
// so tests of absence use std::filesystem::exists instead.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Bridge : public ::testing::Test {
 protected:
  // A test may have closed the popup, as the one with the outside page does, so it is made again
  // when missing. A fatal failure here makes gtest skip the test body, which can then rely on a
  // loaded popup.
  void SetUp() override {
    if (!popup()) zz::tray::create_popup(g_world->app);
    ASSERT_NE(popup(), nullptr);
    ASSERT_TRUE(wait_loaded(popup()));
  }
};

TEST_F(Bridge, PopupIsTheNodesWindow) {
  shell::Window* w = popup();
  EXPECT_EQ(w->title(), "Ziveve Zired");
  EXPECT_EQ(w->url(), "zz://localhost/index.html");
  EXPECT_TRUE(*w->is_visible());
  auto size = w->inner_size();
  EXPECT_EQ(size->width, 360);
  EXPECT_EQ(size->height, 520);
  EXPECT_FALSE(gtk_window_get_decorated(w->gtk_window()));
  EXPECT_FALSE(gtk_window_get_resizable(w->gtk_window()));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w->gtk_window()));
  Value label = page_eval(w, "return window.__ZZ_INTERNALS__.metadata.currentWindow.label;");
  EXPECT_EQ(label, Value("popup"));
  Value secure = page_eval(w, "return window.isSecureContext && !!(crypto && crypto.subtle);");
  EXPECT_EQ(secure, Value(true));
  // The global API object and its plugin front-ends are there for pages that want them.
  Value api = page_eval(w, "return Object.keys(window.__ZZ__).sort().join(',');");
  EXPECT_EQ(
      api, Value("app,autostart,core,event,notification,opener,positioner,process,updater,window"));
}

TEST_F(Bridge, NodeCommandsAnswer) {
  // The unknown key in the arguments must not matter: the call gets as far as the command's own
  // answer.
  Outcome restart = invoke(popup(), "restart_elevated", R"({"ignored": 1})");
  EXPECT_FALSE(restart.ok);
  EXPECT_EQ(restart.error, "Not supported on this platform");
  EXPECT_EQ(restart.error_type, "string");

  // The two flips are a pair: the first pauses and returns true, the second returns false, which
  // leaves the node running as later tests require.
  Outcome first = invoke(popup(), "toggle_pause");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, Value(true));
  EXPECT_TRUE(g_world->node->state().paused->load());
  Outcome second = invoke(popup(), "toggle_pause", R"({"extra": "keys are ignored"})");
  EXPECT_EQ(second.value, Value(false));

  Outcome info = invoke(popup(), "get_node_info");
  ASSERT_TRUE(info.ok) << info.error;
  // The whole text is compared, so this also fixes the order of the keys and that unknown values
  // are sent as null instead of being left out.
  EXPECT_EQ(base::json::write(info.value),
            R"({"nodeId":null,"country":null,"city":null,"registeredAt":null,"version":"1.14.1"})");
  Outcome state = invoke(popup(), "get_zired_state");
  ASSERT_TRUE(state.ok) << state.error;
  ASSERT_NE(state.value.find("paused"), nullptr);
  EXPECT_EQ(*state.value.find("paused"), Value(false));
  EXPECT_EQ(*state.value.find("totalProbed"), Value(0));
  EXPECT_EQ(*state.value.find("lastCycleAt"), Value());
  // The node of this test has no id, as get_node_info showed, so a test run has to be refused.
  Outcome test = invoke(popup(), "force_test");
  EXPECT_FALSE(test.ok);
  EXPECT_EQ(test.error, "Node not registered yet");
}

TEST_F(Bridge, ConcurrentCallsEachGetTheirOwnReply) {
  // The 20 calls are started together. From the running state, flips that do not overwrite one
  // another return true ten times and false ten times, whatever their order, and an even number
  // leaves the node running. A reply that got lost would keep Promise.all waiting until the script
  // times out.
  Value r = page_eval(popup(),
                      "const Z = window.__ZZ_INTERNALS__;"
                      "const calls = [];"
                      "for (let i = 0; i < 20; i++) calls.push(Z.invoke('toggle_pause', {}));"
                      "const out = await Promise.all(calls);"
                      "return out.filter(Boolean).length;");
  EXPECT_EQ(r, Value(10));
  EXPECT_FALSE(g_world->node->state().paused->load());
}

TEST_F(Bridge, AgentCredentialsRoundTrip) {
  const auto file = std::filesystem::path(g_world->home) / ".ziveve" / "agent.json";
  Outcome empty = invoke(popup(), "load_agent_credentials");
  ASSERT_TRUE(empty.ok);
  // No saved credentials is a normal state: the page gets null, not an error.
  EXPECT_EQ(empty.value, Value());

  // An object where text is expected is turned down before anything is written, which the check on
  // the file confirms.
  Outcome wrong = invoke(popup(), "save_agent_credentials", R"({"json": {"did": "x"}})");
  EXPECT_EQ(wrong.error,
            "invalid args `json` for command `save_agent_credentials`: invalid type: map, expected "
            "a string");
  EXPECT_FALSE(std::filesystem::exists(file));

  const std::string creds = "{\"did\":\"did:ziveve:abc\",\"note\":\"</script>\\u2028\"}";
  base::json::Object args;
  // The text is itself JSON, so it goes through the JSON writer to become a string inside the
  // arguments; plain concatenation would break at its first quote.
  args.set("json", creds);
  Outcome saved =
      invoke(popup(), "save_agent_credentials", base::json::write(Value(std::move(args))));
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value, Value());
  EXPECT_EQ(read_file(file), creds);
  // Read and write for the owner and nothing for group or others, that is mode 0600.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Outcome loaded = invoke(popup(), "load_agent_credentials");
  EXPECT_EQ(loaded.value, Value(creds));
  Outcome deleted = invoke(popup(), "delete_agent_credentials");
  EXPECT_TRUE(deleted.ok);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Deleting what is already gone succeeds too, so the page need not check first.
  EXPECT_TRUE(invoke(popup(), "delete_agent_credentials").ok);
}

TEST_F(Bridge, ArgumentErrorsNameTheKey) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  // The cases tell a missing key from a key with an unsuitable value: displayName left out is
  // "missing required key", while displayName given as null is "invalid type: null". The second
  // case has a good displayName, so the error moves on to twitterHandle. The page may show these
  // texts, so they are compared whole.
  for (auto c : {
           Case{"claim_node", R"({"twitterHandle": "x"})",
                "invalid args `displayName` for command `claim_node`: command claim_node missing "
                "required key displayName"},
           Case{"claim_node", R"({"displayName": "a", "twitterHandle": 5})",
                "invalid args `twitterHandle` for command `claim_node`: invalid type: integer `5`, "
                "expected a string"},
           Case{"claim_node", R"({"displayName": null})",
                "invalid args `displayName` for command `claim_node`: invalid type: null, expected "
                "a string"},
           Case{"start_vpn", "{}",
                "invalid args `regionId` for command `start_vpn`: command start_vpn missing "
                "required key regionId"},
           Case{"start_vpn", R"({"regionId": ["de"]})",
                "invalid args `regionId` for command `start_vpn`: invalid type: sequence, expected "
                "a string"},
           Case{"save_agent_credentials", R"({"json": 1.5})",
                "invalid args `json` for command `save_agent_credentials`: invalid type: floating "
                "point `1.5`, expected a string"},
       }) {
    Outcome o = invoke(popup(), c.cmd, c.args);
    EXPECT_FALSE(o.ok) << c.cmd << " " << c.args;
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.error_type, "string");
  }
  // A Uint8Array travels as raw bytes, not as a JSON object, so there are no keys to look in and
  // the error says so. The command must still be rejected in the usual way, with a string the page
  // can catch.
  Value bytes = page_eval(popup(),
                          "try { await window.__ZZ_INTERNALS__.invoke('start_vpn', new "
                          "Uint8Array([1, 2])); return 'resolved'; }"
                          " catch (e) { return e; }");
  EXPECT_EQ(
      bytes,
      Value(
          "invalid args `regionId` for command `start_vpn`: command start_vpn expected a value for "
          "key regionId but the IPC call used a bytes payload"));
}

TEST_F(Bridge, UnknownNamesAreNotFound) {
  // Names match exactly: another case, a trailing space or an empty name is simply not found.
  // "PLUGIN:" in capitals is not the plugin prefix, so that name gets the "not found" of a node
  // command and not the ACL error of a plugin one.
  for (const char* name :
       {"get_node_Info", "get_node_info ", "GET_ZIRED_STATE", "", "PLUGIN:window|hide"}) {
    Outcome o = invoke(popup(), name);
    EXPECT_FALSE(o.ok) << name;
    EXPECT_EQ(o.error, std::string("Command ") + name + " not found") << name;
  }
  // The command name is a number and the message goes straight to the handler, past the page's own
  // invoke. What counts is that the promise resolves; the content of the answer is not looked at.
  Value malformed =
      page_eval(popup(),
                "try { await window.webkit.messageHandlers.__zz_ipc__.postMessage({cmd: 5}); "
                "return 'answered'; }"
                " catch (e) { return String(e); }");
  EXPECT_EQ(malformed, Value("answered"));
}

TEST_F(Bridge, PluginCommandsUnderTheGrantTable) {
  Outcome version = invoke(popup(), "plugin:app|version");
  ASSERT_TRUE(version.ok) << version.error;
  EXPECT_EQ(version.value, Value("1.14.2"));
  EXPECT_EQ(invoke(popup(), "plugin:app|name").value, Value("Ziveve Zired"));
  EXPECT_EQ(invoke(popup(), "plugin:window|is_visible").value, Value(true));
  EXPECT_EQ(invoke(popup(), "plugin:window|is_resizable").value, Value(false));
  EXPECT_EQ(invoke(popup(), "plugin:window|title").value, Value("Ziveve Zired"));
  EXPECT_EQ(invoke(popup(), "plugin:window|get_all_windows").value,
            Value(base::json::Array{Value("popup")}));
  EXPECT_TRUE(invoke(popup(), "plugin:window|available_monitors").value.if_array());
  // The call is granted and succeeds, yet the popup is not resizable, so it must stay unmaximized.
  EXPECT_TRUE(invoke(popup(), "plugin:window|internal_toggle_maximize", R"({"label":"popup"})").ok);
  EXPECT_FALSE(gtk_window_is_maximized(popup()->gtk_window()));
  EXPECT_TRUE(invoke(popup(), "plugin:window|start_dragging", R"({"label":"popup"})").ok);
  // The parts are joined and then normalized: "/a", "b" and "../c" give "/a/b/../c", and ".."
  // takes away "b".
  EXPECT_EQ(invoke(popup(), "plugin:path|join", R"({"paths":["/a","b","../c"]})").value,
            Value("/a/c"));
  // "Not supported" differs from the ACL error further down: the command passed the grant check,
  // but the shell does not implement it.
  Outcome menu = invoke(popup(), "plugin:menu|new");
  EXPECT_EQ(menu.error, "plugin:menu|new is not supported by this shell");
  // The updater and notification plugins are in the chain and answer their granted commands.
  EXPECT_EQ(invoke(popup(), "plugin:updater|download_and_install", R"({"rid": 99})").error,
            "resource id 99 is invalid");
  EXPECT_EQ(invoke(popup(), "plugin:notification|request_permission").value, Value("granted"));
  EXPECT_EQ(invoke(popup(), "plugin:notification|get_active").error,
            "plugin:notification|get_active is not supported by this shell");

  // Refused by name. Hiding the window is granted while showing, closing and resizing it are not,
  // and "Hide" with a capital does not pass as "hide".
  for (const char* key :
       {"plugin:opener|open_path", "plugin:opener|reveal_item_in_dir", "plugin:window|close",
        "plugin:window|show", "plugin:window|set_size", "plugin:window|Hide"}) {
    Outcome o = invoke(popup(), key, R"({"path": "/etc/passwd"})");
    EXPECT_FALSE(o.ok) << key;
    EXPECT_EQ(o.error, std::string("Command ") + key + " not allowed by ACL");
    EXPECT_EQ(o.error_type, "string");
  }
}

TEST_F(Bridge, OpenerKeepsToItsScope) {
  // The scheme counts as well as the host: plain http is refused even for ziveve.net, as are mail,
  // phone, file and script addresses.
  for (const char* url : {"http://ziveve.net/", "mailto:a@b.c", "tel:123", "file:///etc/passwd",
                          "javascript:alert(1)"}) {
    Outcome o = invoke(popup(), "plugin:opener|open_url", std::string("{\"url\":\"") + url + "\"}");
    EXPECT_FALSE(o.ok) << url;
    EXPECT_EQ(o.error, std::string("Not allowed to open url ") + url);
  }
  // The error is about the named program, not the address, so `with` is refused on its own account
  // and no command line from the page is run.
  Outcome with = invoke(popup(), "plugin:opener|open_url",
                        R"({"url":"https://ziveve.net/","with":"sh -c id"})");
  EXPECT_EQ(with.error, "Opening with a named program is not supported");
  EXPECT_EQ(invoke(popup(), "plugin:opener|open_url", "{}").error,
            "invalid args `url` for command `plugin:opener|open_url`: command "
            "plugin:opener|open_url missing required key url");
}

TEST_F(Bridge, StartAtLoginWritesTheAutostartEntry) {
  // Under config because WorldEnv points XDG_CONFIG_HOME there; the real user's autostart
  // directory is left alone.
  const auto entry =
      std::filesystem::path(g_world->home) / "config" / "autostart" / "net.ziveve.zired.desktop";
  EXPECT_EQ(invoke(popup(), "plugin:autostart|is_enabled").value, Value(false));
  ASSERT_TRUE(invoke(popup(), "plugin:autostart|enable").ok);
  EXPECT_EQ(invoke(popup(), "plugin:autostart|is_enabled").value, Value(true));
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/"), std::string::npos) << text;
  ASSERT_TRUE(invoke(popup(), "plugin:autostart|disable").ok);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(invoke(popup(), "plugin:autostart|is_enabled").value, Value(false));
  // Two rules of desktop entries stack up here. A percent sign is doubled, since it would start a
  // field code, so 50% becomes 50%%. A quote or dollar inside quotes takes a backslash, and that
  // backslash is doubled again because the whole value is an escaped string, so x"$y becomes
  // x\\"\\$y.
  EXPECT_EQ(shell::AutostartPlugin::exec_line({"/opt/a b/zz", "50%", "x\"$y"}),
            "\"/opt/a b/zz\" \"50%%\" \"x\\\\\"\\\\$y\"");
}

TEST_F(Bridge, WindowHideHidesThePopup) {
  Outcome o = invoke(popup(), "plugin:window|hide", R"({"label":"popup"})");
  ASSERT_TRUE(o.ok) << o.error;
  // The marker below is set while the window is hidden, so this also shows that scripts still run
  // then. A reload on showing would lose it.
  EXPECT_FALSE(*popup()->is_visible());
  // The page lives on: showing it again reloads nothing.
  page_eval(popup(), "window.__marker = 42; return null;");
  zz::tray::show_popup(g_world->app);
  EXPECT_TRUE(*popup()->is_visible());
  EXPECT_EQ(page_eval(popup(), "return window.__marker;"), Value(42));
}

TEST_F(Bridge, CloseRequestHides) {
  // A hand-made delete event takes the same path through GTK as a close asked for by the window
  // manager.
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops a reference on the event's window, so one is added here; without it the
  // popup's GdkWindow would lose a reference that is not the event's.
  ev->any.window =
      GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(popup()->gtk_window()))));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  // GTK's default answer to a delete event is to destroy the window, so the popup must still exist
  // here and only be hidden. The toggle after it brings the popup back for the tests that follow.
  ASSERT_NE(popup(), nullptr);
  EXPECT_FALSE(*popup()->is_visible());
  zz::tray::toggle_popup(g_world->app);
  EXPECT_TRUE(*popup()->is_visible());
}

TEST_F(Bridge, EventsReachThePageAsJson) {
  Value id = page_eval(popup(),
                       "const Z = window.__ZZ_INTERNALS__;"
                       "const h = Z.transformCallback((e) => window.__events.push(e));"
                       "window.__eventId = await Z.invoke('plugin:event|listen', {event: "
                       "'zired-cycle-complete', target: {kind: 'Any'}, handler: h});"
                       "return window.__eventId;");
  // The id that listen returns is needed twice: delivered events carry it, and unlisten takes it.
  ASSERT_TRUE(id.if_u64());
  base::json::Object payload;
  payload.set("cyclesCompleted", 3);
  // Text that could end a string or a script element if the event were pasted into page source
  // unescaped. The page must get it as plain data, and __pwned must stay unset.
  payload.set("note", "\"'</script><script>window.__pwned=1</script>\u2028");
  g_world->app.emit("zired-cycle-complete", Value(payload));
  ASSERT_TRUE(
      spin_until([] { return page_eval(popup(), "return window.__events.length;") == Value(1); }));
  Value got = page_eval(popup(), "return window.__events[0];");
  EXPECT_EQ(*got.find("event"), Value("zired-cycle-complete"));
  EXPECT_EQ(*got.find("id"), id);
  EXPECT_EQ(*got.find("payload"), Value(payload));
  EXPECT_EQ(page_eval(popup(), "return window.__pwned ?? null;"), Value());

  // emit_json takes ready-made text and refuses what does not parse. Nothing may be delivered for
  // it: the valid event that follows brings the count to exactly 2.
  EXPECT_FALSE(g_world->app.emit_json("zired-cycle-complete", "{not json").ok());
  ASSERT_TRUE(g_world->app.emit_json("zired-cycle-complete", R"({"cyclesCompleted":4})").ok());
  ASSERT_TRUE(
      spin_until([] { return page_eval(popup(), "return window.__events.length;") == Value(2); }));

  Outcome un =
      invoke(popup(), "plugin:event|unlisten",
             "{\"event\":\"zired-cycle-complete\",\"eventId\":" + base::json::write(id) + "}");
  EXPECT_TRUE(un.ok);
  g_world->app.emit("zired-cycle-complete", Value(payload));
  // An event that still got through would arrive a little later, so time has to pass before the
  // count is compared; an immediate check would pass too easily.
  spin_for(300);
  EXPECT_EQ(page_eval(popup(), "return window.__events.length;"), Value(2));
  EXPECT_FALSE(invoke(popup(), "plugin:event|listen", R"({"event":"bad name!","handler":1})").ok);
}

TEST_F(Bridge, PolicyHeaderIsSentAndEnforced) {
  Value header = page_eval(
      popup(), "return (await fetch('/index.html')).headers.get('content-security-policy');");
  ASSERT_TRUE(header.if_string()) << base::json::write(header);
  // rfind with position 0 tests whether the header starts with this text.
  EXPECT_EQ(header.if_string()->rfind("default-src 'self'; connect-src 'self' ", 0), 0u);
  EXPECT_NE(header.if_string()->find("script-src 'self' 'sha256-"), std::string::npos);
  // The policy goes with the page, not with a script asset: headers.get gives null for a header
  // that is absent.
  EXPECT_EQ(
      page_eval(popup(),
                "return (await fetch('/assets/page.js')).headers.get('content-security-policy');"),
      Value());
  // A trailing slash still finds the asset and its type.
  EXPECT_EQ(
      page_eval(popup(), "return (await fetch('/assets/page.js/')).headers.get('content-type');"),
      Value("text/javascript"));
  // A path with no asset behind it gets the index page, which is recognised by its text.
  EXPECT_EQ(
      page_eval(
          popup(),
          "return (await (await fetch('/no/such/page')).text()).includes('bridge test page');"),
      Value(true));

  // This result alone proves little, because a fetch to a port where nothing listens fails as
  // well. The connect-src entry among the violations checked below shows that the policy stopped
  // it.
  Value blocked = page_eval(popup(),
                            "try { await fetch('http://127.0.0.1:9/x'); return 'fetched'; } catch "
                            "(e) { return 'blocked'; }");
  EXPECT_EQ(blocked, Value("blocked"));
  page_eval(popup(),
            "const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; "
            "document.body.appendChild(s); return null;");
  // Violations are reported asynchronously, so both are waited for: connect-src from the fetch and
  // script-src from the inline script, whose hash is not in the policy.
  ASSERT_TRUE(spin_until([] {
    Value v = page_eval(popup(), "return window.__violations.join(',');");
    return v.if_string() && v.if_string()->find("connect-src") != std::string::npos &&
           v.if_string()->find("script-src") != std::string::npos;
  }));
  EXPECT_EQ(page_eval(popup(), "return window.__inline ?? null;"), Value());
}

TEST_F(Bridge, PageCannotLeaveOrOpenWindows) {
  page_eval(
      popup(),
      "window.open('http://127.0.0.1:9/a'); location.href = 'http://127.0.0.1:9/'; return null;");
  // A navigation or a new window would come about after the script has returned, so the loop gets
  // time before the address and the number of windows are checked.
  spin_for(500);
  EXPECT_EQ(popup()->url(), "zz://localhost/index.html");
  EXPECT_EQ(g_world->app.windows().size(), 1u);
}

TEST_F(Bridge, OtherWindowGetsNodeCommandsOnly) {
  // The same page and settings as the popup with only the label changed, so a different answer can
  // come only from the label.
  shell::WindowConfig cfg = zz::tray::popup_config();
  cfg.label = "other";
  cfg.visible = true;
  auto w = g_world->app.create_window(cfg);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(wait_loaded(*w));
  Outcome plugin = invoke(*w, "plugin:app|version");
  EXPECT_EQ(plugin.error, "Command plugin:app|version not allowed by ACL");
  // Naming the popup as the target does not help: the grant depends on the window that calls, not
  // on the one acted upon.
  Outcome hide = invoke(*w, "plugin:window|hide", R"({"label":"popup"})");
  EXPECT_EQ(hide.error, "Command plugin:window|hide not allowed by ACL");
  EXPECT_TRUE(*popup()->is_visible());
  EXPECT_EQ(invoke(*w, "restart_elevated").error, "Not supported on this platform");
  // The window may go away a little later than this call, so the test waits until the lookup finds
  // nothing.
  g_world->app.close_window("other");
  spin_until([] { return g_world->app.window("other") == nullptr; });
}

// A tiny loopback HTTP server that serves one outside page.
class OutsidePage {
 public:
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The port actually
  // bound comes back in the effective address, from which url() is built.
  OutsidePage() {
    // Threaded: a connection that sends nothing must not stall the main loop.
    service_ = g_threaded_socket_service_new(4);
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
    GSocketAddress* effective = nullptr;
    g_socket_listener_add_address(G_SOCKET_LISTENER(service_), addr, G_SOCKET_TYPE_STREAM,
                                  G_SOCKET_PROTOCOL_TCP, nullptr, &effective, nullptr);
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
    g_object_unref(addr);
    g_object_unref(lo);
    g_signal_connect(service_, "run",
                     G_CALLBACK(+[](GThreadedSocketService*, GSocketConnection* c, GObject*,
                                    gpointer) -> gboolean {
                       // One read is enough: the request is not parsed, and any path gets the same
                       // page.
                       char buf[4096];
                       g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(c)), buf,
                                           sizeof buf, nullptr, nullptr);
                       const char* resp =
                           "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: "
                           "close\r\n\r\n<!doctype html><p>outside</p>";
                       g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(c)),
                                                 resp, strlen(resp), nullptr, nullptr, nullptr);
                       g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
                       // TRUE says the connection has been dealt with, so no further handler runs
                       // for it.
                       return TRUE;
                     }),
                     nullptr);
    g_socket_service_start(service_);
  }
  ~OutsidePage() {
    g_socket_service_stop(service_);
    g_object_unref(service_);
  }
  // The trailing slash matters: WebKit reports the address of a site's root with one, and the test
  // compares the two strings exactly.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  GSocketService* service_;
  guint16 port_ = 0;
};

TEST_F(Bridge, OutsidePageInThePopupGetsNothing) {
  // Declared before the closer, so it is destroyed after it: the window showing the page is gone
  // before its server stops.
  OutsidePage server;
  // The outside page has to take over the label "popup", the one that holds the plugin grants. A
  // refusal then cannot be put down to the label.
  g_world->app.close_window("popup");
  ASSERT_TRUE(spin_until([] { return popup() == nullptr; }));
  shell::WindowConfig cfg = zz::tray::popup_config();
  cfg.url = server.url();
  cfg.external = true;
  cfg.visible = true;
  auto w = g_world->app.create_window(cfg);
  ASSERT_TRUE(w.ok());
  // Runs on a failed assertion too, so the outside page does not stay in the popup for later
  // tests; the fixture then makes a normal popup again.
  struct Closer {
    ~Closer() {
      g_world->app.close_window("popup");
      spin_until([] { return popup() == nullptr; });
    }
  } closer;
  ASSERT_TRUE(wait_loaded(*w)) << (*w)->url();
  ASSERT_EQ((*w)->url(), server.url());
  // Scripts of our origin only: the outside page gets neither the API nor a key.
  EXPECT_EQ(page_eval(*w, "return typeof window.__ZZ_INTERNALS__;"), Value("undefined"));
  EXPECT_EQ(page_eval(*w, "return typeof window.__ZZ__;"), Value("undefined"));
  // Straight to the handler, with no key, an empty one and a guessed one.
  for (const char* cmd :
       {"plugin:window|hide", "plugin:app|version", "load_agent_credentials", "toggle_pause"}) {
    // Each key is JSON text parsed in the page. The empty text becomes null and the field is left
    // out, a quoted empty string sends an empty key, and the last one sends a key of 32
    // characters.
    for (const char* key : {"", "\"\"", "\"0123456789abcdef0123456789abcdef\""}) {
      Value r = page_eval(*w,
                          "const m = {cmd: cmd, args: '{}'}; const k = JSON.parse(key || 'null');"
                          "if (k !== null) m.key = k;"
                          "return JSON.parse(await "
                          "window.webkit.messageHandlers.__zz_ipc__.postMessage(m));",
                          {{"cmd", cmd}, {"key", key}});
      // The handler resolves with a JSON text that holds the refusal instead of rejecting, and
      // node commands such as toggle_pause are refused with the same words as plugin ones.
      EXPECT_EQ(base::json::write(r),
                std::string(R"({"ok":false,"error":"Command )") + cmd + R"( not allowed by ACL"})")
          << cmd << " " << key;
    }
  }
  // The answers could say "refused" after the work was done, so the effects are checked as well:
  // the window was not hidden and the flag was not flipped.
  EXPECT_TRUE(*(*w)->is_visible());
  EXPECT_FALSE(g_world->node->state().paused->load());
}

// A frame of our own page is another document: the handler answers it too, but it never has
// the key, so it gets no command, while the page around it keeps its own.
TEST_F(Bridge, FramesOfThePageGetNoCommand) {
  page_eval(
      popup(),
      "window.__frameReport = null; const f = document.createElement('iframe');"
      "f.id = 'probe-frame'; f.src = '/frame.html'; document.body.appendChild(f); return null;");
  // The frame loads and sends its calls on its own time, then leaves its findings in the outer
  // page's __frameReport.
  ASSERT_TRUE(spin_until(
      [] { return page_eval(popup(), "return window.__frameReport !== null;") == Value(true); }));
  Value report = page_eval(popup(), "return window.__frameReport;");
  EXPECT_EQ(*report.find("internals"), Value("undefined"));
  // The frame can reach the message handler itself. Without this, the refusals below would show
  // nothing about how the handler judges a frame.
  ASSERT_EQ(*report.find("port"), Value(true));
  const Value* replies = report.find("replies");
  ASSERT_TRUE(replies && replies->if_array());
  // Must be in the order in which the frame makes its calls, since replies are matched by
  // position.
  const char* const cmds[] = {"toggle_pause", "plugin:app|version", "load_agent_credentials"};
  ASSERT_EQ(replies->if_array()->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(
        base::json::write((*replies->if_array())[i]),
        std::string(R"({"ok":false,"error":"Command )") + cmds[i] + R"( not allowed by ACL"})");
  }
  EXPECT_FALSE(g_world->node->state().paused->load());
  Outcome own = invoke(popup(), "plugin:app|version");
  EXPECT_TRUE(own.ok) << own.error;
  // The frame would otherwise stay in the document for later tests, which use the same popup.
  page_eval(popup(), "document.getElementById('probe-frame').remove(); return null;");
}

// Every load of the page makes a new document with a new key; each one's calls are answered.
TEST_F(Bridge, EachLoadOfThePageIsAnswered) {
  WebKitWebView* view = popup()->web_view();
  int finished = 0;
  const gulong id = g_signal_connect(view, "load-changed",
                                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer n) {
                                       if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(n);
                                     }),
                                     &finished);
  for (int i = 0; i < 4; ++i) {
    // The document that is left is marked, so that the checks below are made in the new one.
    page_eval(popup(), "window.__left = true; return null;");
    // Taken before the load starts, so a load that finishes quickly is still seen as new.
    const int before = finished;
    // Loads 0 and 2 reload; 1 and 3 go to /index.html?load=1 and ?load=3. The zero timeout lets
    // the script return its value before its own document is replaced. The popup is left at the
    // last address, which matters to a later test that compares url().
    if (i % 2 == 0)
      webkit_web_view_reload(view);
    else
      page_eval(popup(), "setTimeout(() => { location.href = '/index.html?load=" +
                             std::to_string(i) + "'; }, 0); return null;");
    ASSERT_TRUE(spin_until([&] { return finished > before; })) << "load " << i;
    // "Load finished" can come before the view evaluates scripts in the new document; the new
    // document's own script has run once the flag is set there and the mark is gone.
    EXPECT_TRUE(spin_until([&] {
      return page_eval(popup(), "return window.__pageLoaded === true && window.__left !== true;") ==
             Value(true);
    })) << "load "
        << i;
    Outcome info = invoke(popup(), "get_node_info");
    EXPECT_TRUE(info.ok) << "load " << i << ": " << info.error;
    Outcome version = invoke(popup(), "plugin:app|version");
    EXPECT_TRUE(version.ok) << "load " << i << ": " << version.error;
  }
  g_signal_handler_disconnect(view, id);
}

TEST_F(Bridge, TrayMenuDrivesPopupAndPause) {
  ASSERT_TRUE(g_world->tray->created);
  EXPECT_TRUE(g_world->tray->has_icon);
  EXPECT_EQ(g_world->tray->tooltip, "Ziveve Zired - Measuring censorship");
  // The list is a fresh copy but its items belong to the menu, so only the list is freed.
  GList* items = gtk_container_get_children(GTK_CONTAINER(g_world->tray->menu));
  std::vector<std::string> labels;
  for (GList* i = items; i; i = i->next) {
    labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(i->data)
                         ? "-"
                         : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
  }
  g_list_free(items);
  // These positions are used as indexes in this and later tests: 0 is Dashboard, 2 the pause item,
  // 4 Quit. The separators count.
  EXPECT_EQ(labels, (std::vector<std::string>{"Dashboard", "-", "Pause", "-", "Quit"}));

  auto get_label = [](GtkWidget* menu) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    std::string l = gtk_menu_item_get_label(GTK_MENU_ITEM(g_list_nth_data(items, 2)));
    g_list_free(items);
    return l;
  };
  auto activate = [](GtkWidget* menu, int n) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, n)));
    g_list_free(items);
  };
  GtkWidget* menu = g_world->tray->menu;
  activate(menu, 2);
  // The label changes some time after the click, so it is waited for. By then the flag must
  // already have flipped.
  ASSERT_TRUE(spin_until([&] { return get_label(menu) == "Resume"; }));
  EXPECT_TRUE(g_world->node->state().paused->load());
  // A flip from the page relabels the item too.
  EXPECT_EQ(invoke(popup(), "toggle_pause").value, Value(false));
  ASSERT_TRUE(spin_until([&] { return get_label(menu) == "Pause"; }));

  // Dashboard toggles the popup: from visible, the first activation hides it and the second shows
  // it again.
  ASSERT_TRUE(*popup()->is_visible());
  activate(menu, 0);
  EXPECT_FALSE(*popup()->is_visible());
  activate(menu, 0);
  EXPECT_TRUE(*popup()->is_visible());
}

// Sees every line of the loggers it is added to; holds the first thread that logs `hold_on`
// until released, as a slow moment of that thread would.
class GateSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit GateSink(std::string hold_on) : hold_on_(std::move(hold_on)) {}
  // May be called again or before a thread is held: released_ stays true, so a later wait ends at
  // once. The test depends on this, since its clean-up releases once more.
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  bool holding() {
    std::lock_guard l(m_);
    return holding_;
  }
  bool seen(const std::string& line) {
    std::lock_guard l(m_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 protected:
  // The base class is given a null mutex and so locks nothing; m_ does the locking, and the wait
  // lets go of it. With a real mutex in the base, the held thread would keep it, and any other
  // thread logging to this sink would stop as well.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::unique_lock l(m_);
    // Copied, because the message's text is valid only during this call. It is stored before the
    // hold, so seen() finds the held line as well.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    if (lines_.back() != hold_on_ || used_) return;
    used_ = holding_ = true;
    // The limit keeps a test that failed to release the gate from hanging for good.
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_; });
    holding_ = false;
  }
  void flush_() override {}

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string hold_on_;
  std::vector<std::string> lines_;
  // used_ stays set after the hold, so a second line with the same text passes straight through;
  // holding_ is true only during the wait.
  bool used_ = false, holding_ = false, released_ = false;
};

// A flip from the page whose thread is slow between the flip and the relabelling, and a flip
// from the tray in that moment: the page's relabelling reaches the main thread last, yet the
// item must name the action for the flag as it is (running: "Pause").
TEST_F(Bridge, PauseLabelFollowsTheFlagWhenFlipsRelabelOutOfOrder) {
  auto label = [] {
    GList* items = gtk_container_get_children(GTK_CONTAINER(g_world->tray->menu));
    std::string l = gtk_menu_item_get_label(GTK_MENU_ITEM(g_list_nth_data(items, 2)));
    g_list_free(items);
    return l;
  };
  auto& paused = *g_world->node->state().paused;
  // The test needs a known start: running, with the item offering "Pause". The first flip then
  // pauses and logs the line the gate waits for.
  ASSERT_FALSE(paused.load());
  ASSERT_EQ(label(), "Pause");
  // Compared with the whole logged line, so this has to change together with the message of
  // toggle_pause.
  auto gate = std::make_shared<GateSink>("Zired paused: true");
  auto commands = base::log::get("vavezu_zorov_edo_zoz::commands");
  auto tray = base::log::get("vavezu_zorov_edo_zoz::tray");
  const auto commands_level = commands->level(), tray_level = tray->level();
  for (const auto& lg : {commands, tray}) {
    // Both messages have to get past the logger's level to reach the gate, whatever level the run
    // was started with.
    lg->set_level(spdlog::level::info);
    lg->sinks().push_back(gate);
  }
  // Runs on every way out, failed assertions included. The gate is released first, so that the
  // command's thread is not left waiting; then the sinks and levels are put back.
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] {
    gate->release();
    for (const auto& lg : {commands, tray}) {
      auto& sinks = lg->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), gate), sinks.end());
    }
    commands->set_level(commands_level);
    tray->set_level(tray_level);
  }};

  // The page's flip (to paused) is held right after it flipped, before it relabels.
  page_eval(popup(),
            "window.__flip = window.__ZZ_INTERNALS__.invoke('toggle_pause', {}); "
            "return null;");
  // From here the flag is already flipped, but the page's call has neither relabelled the item nor
  // been answered. That is why the script above stored the promise instead of awaiting it.
  ASSERT_TRUE(spin_until([&] { return gate->holding(); }));
  EXPECT_TRUE(paused.load());
  // The tray's flip (back to running) goes all the way through meanwhile.
  zz::tray::on_menu_item(g_world->app, g_world->node, "pause_resume");
  // Waits for the tray's own log line, which shows that its flip has been made while the page's
  // thread is still held.
  ASSERT_TRUE(spin_until([&] { return gate->seen("Zired resumed"); }));
  EXPECT_FALSE(paused.load());
  bool drained = false;
  // Work for the main thread is queued, so a callback added now and seen to run shows that what
  // was queued before it, the tray's relabelling included, is done.
  g_world->app.run_on_main([&] { drained = true; });
  ASSERT_TRUE(spin_until([&] { return drained; }));
  EXPECT_EQ(label(), "Pause");
  // Now the page's thread goes on; its relabelling is the last to arrive.
  gate->release();
  // The reply is the result of the call's own flip, true, although the flag has since gone back to
  // false.
  EXPECT_EQ(page_eval(popup(), "return await window.__flip;"), Value(true));
  drained = false;
  g_world->app.run_on_main([&] { drained = true; });
  ASSERT_TRUE(spin_until([&] { return drained; }));
  EXPECT_FALSE(paused.load());
  // A relabelling that carried the value of its own flip would write "Resume" here. It has to read
  // the flag when it runs on the main thread.
  EXPECT_EQ(label(), "Pause") << "the item offers to resume while probing runs";
}

// Last: Quit ends the event loop with status 0.
TEST_F(Bridge, QuitExitsWithZero) {
  GList* items = gtk_container_get_children(GTK_CONTAINER(g_world->tray->menu));
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 4)));
  g_list_free(items);
  // Quit was activated before the loop is entered, so run() has to honour the earlier request and
  // return instead of waiting for another one.
  EXPECT_EQ(g_world->app.run(), 0);
}

class WorldEnv : public ::testing::Environment {
 public:
  // The order matters: directories first, then the node, the app built around it, and the tray,
  // which needs both. The popup is left to the fixture.
  void SetUp() override {
    char tmpl[] = "/tmp/zz-bridge-XXXXXX";
    g_world = new World;
    // mkdtemp writes the chosen name into its argument, so the template must be a writable array
    // and not a string literal.
    g_world->home = mkdtemp(tmpl);
    // Set before the node and the context are created, so that whatever they look up or store
    // under these variables lands in the temporary home.
    setenv("HOME", g_world->home.c_str(), 1);
    setenv("XDG_DATA_HOME", (g_world->home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_world->home + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_world->home + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (g_world->home + "/run").c_str(), 1);
    auto node = zz::node::Node::create();
    ASSERT_TRUE(node.ok()) << node.error();
    g_world->node = std::move(*node);
    auto ctx = zz::app::build_context(zz_bridge_page_files());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    auto tray = std::make_unique<FakeTray>();
    // Taken before the unique_ptr is moved into the builder; afterwards this is the test's only
    // way to reach the tray.
    g_world->tray = tray.get();
    shell::Builder b;
    b.plugin(std::make_unique<shell::PositionerPlugin>());
    b.plugin(std::make_unique<shell::AutostartPlugin>());
    b.plugin(std::make_unique<shell::OpenerPlugin>());
    // Nothing here downloads: an install would be refused.
    b.plugin(std::make_unique<shell::UpdaterPlugin>(std::make_shared<zz::update::DebInstaller>(
        [](const std::vector<std::string>&) -> base::Result<void> {
          return base::err("no installs in this test");
        })));
    b.plugin(std::make_unique<shell::ProcessPlugin>());
    b.plugin(std::make_unique<shell::NotificationPlugin>());
    b.on_window_event(zz::lib::on_window_event);
    // The dispatcher works on the same node that the tests inspect, which is why a flip from the
    // page shows in g_world->node.
    b.invoke_handler(zz::commands::dispatcher(g_world->node));
    b.tray_backend(std::move(tray));
    auto app = b.build(std::move(*ctx));
    ASSERT_TRUE(app.ok()) << app.error();
    g_world->app = *app;
    ASSERT_TRUE(zz::tray::setup_tray(g_world->app, g_world->node).ok());
  }
  void TearDown() override {
    // The node's runtime stops before its home is removed, so its work does not write into a
    // directory that is being deleted. Removal errors go into ec and do not fail the run.
    g_world->node->runtime().shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_world->home, ec);
  }
};

// The variable exists so that the registration runs during static initialization, before the tests
// start. gtest takes ownership of the environment and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WorldEnv);

}  // namespace
