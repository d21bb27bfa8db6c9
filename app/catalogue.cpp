/*
 * Holds a fixed table of manifests and resolves the permission references of a JSON capability
 * against it. Command names are first turned into manifests, each command giving one allow and one
 * deny permission. The table is built once, on first use, and is constant afterwards. The
 * expansion checks the declaration, prepares one prototype grant with origin and windows, then
 * sends each reference through a recursive step that copies the prototype into the allowed or
 * denied map. The first failure ends the expansion, and the caller gets an error instead of a
 * partly filled table.
 */
#include "app/catalogue.h"

#include <algorithm>
#include <functional>

#include "base/json/value.h"

namespace zz::app {
namespace {

// The braces select the iterator-pair constructor, because a pointer to const char* does not
// convert to std::string. Every literal must be non-null, since each becomes its own string.
std::vector<std::string> words(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

// Commands are spelled with underscores and permission identifiers with hyphens: "is_enabled"
// becomes "is-enabled". The argument is taken by value, so the caller's command name stays as it
// was.
std::string hyphenate(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Both lists become commands with an allow and a deny permission, but only the first list enters
// the default set. For "opener" the lists {open_url, reveal_item_in_dir} and {open_path} give six
// permissions and the defaults "allow-open-url" and "allow-reveal-item-in-dir"; open_path has to
// be granted by name. Moving a command between the lists therefore changes what "<key>:default"
// grants.
Manifest make(std::string key, std::vector<std::string> defaults_cmds,
              std::vector<std::string> other_cmds) {
  Manifest m;
  m.key = key;
  // The key is what references are looked up by, the plugin name is what goes into the grant keys.
  // "core:window" loses its first five characters and becomes "window"; "opener" has no such
  // prefix and is kept.
  m.plugin = key.rfind("core:", 0) == 0 ? key.substr(5) : key;
  m.commands = defaults_cmds;
  m.commands.insert(m.commands.end(), other_cmds.begin(), other_cmds.end());
  // These members carry no colon, which the expansion reads as a permission of this same manifest.
  for (const auto& c : defaults_cmds) m.default_set.push_back("allow-" + hyphenate(c));
  // Sorting works on a copy, so permissions come out in name order while commands keeps the order
  // of the two lists.
  std::vector<std::string> sorted = m.commands;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& c : sorted) {
    // The identifier is hyphenated but the command inside keeps its underscores, because it
    // becomes part of the grant key.
    m.permissions.push_back(Permission{"allow-" + hyphenate(c), {c}, {}, {}});
    m.permissions.push_back(Permission{"deny-" + hyphenate(c), {}, {c}, {}});
  }
  return m;
}

// Each entry must have its own key, because the lookup stops at the first match. In the calls with
// two lists, the second one holds the commands left out of the default set.
std::vector<Manifest> build_catalogue() {
  std::vector<Manifest> out;
  out.push_back(make("autostart", words({"enable", "disable", "is_enabled"}), {}));
  // This manifest is put together by hand because it has no commands or permissions, just
  // references to other manifests. "core:default" thus expands to the defaults of nine areas. Each
  // reference needs a manifest with the matching key further down; otherwise expanding
  // "core:default" fails with an unknown manifest.
  Manifest core;
  core.key = "core";
  core.plugin = "core";
  core.default_set = words({"core:path:default", "core:event:default", "core:window:default",
                            "core:webview:default", "core:app:default", "core:image:default",
                            "core:resources:default", "core:menu:default", "core:tray:default"});
  out.push_back(core);
  out.push_back(
      make("core:app",
           words({"version", "name", "shell_version", "identifier", "bundle_type",
                  "register_listener", "remove_listener"}),
           words({"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                  "remove_data_store", "set_app_theme", "set_dock_visibility"})));
  out.push_back(make("core:event", words({"listen", "unlisten", "emit", "emit_to"}), {}));
  out.push_back(make("core:image", words({"new", "from_bytes", "from_path", "rgba", "size"}), {}));
  out.push_back(make("core:menu",
                     words({"append",
                            "create_default",
                            "get",
                            "insert",
                            "is_checked",
                            "is_enabled",
                            "items",
                            "new",
                            "popup",
                            "prepend",
                            "remove",
                            "remove_at",
                            "set_accelerator",
                            "set_as_app_menu",
                            "set_as_help_menu_for_nsapp",
                            "set_as_window_menu",
                            "set_as_windows_menu_for_nsapp",
                            "set_checked",
                            "set_enabled",
                            "set_icon",
                            "set_text",
                            "text"}),
                     {}));
  out.push_back(make("core:path",
                     words({"resolve_directory", "resolve", "normalize", "join", "dirname",
                            "extname", "basename", "is_absolute"}),
                     {}));
  out.push_back(make("core:resources", words({"close"}), {}));
  out.push_back(make("core:tray",
                     words({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                            "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                            "set_title", "set_tooltip", "set_visible"}),
                     {}));
  out.push_back(make(
      "core:webview",
      words({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}),
      words({"clear_all_browsing_data", "create_webview", "create_webview_window", "print",
             "reparent", "set_webview_auto_resize", "set_webview_background_color",
             "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
             "webview_close", "webview_hide", "webview_show"})));
  out.push_back(make("core:window",
                     words({"available_monitors",
                            "current_monitor",
                            "cursor_position",
                            "get_all_windows",
                            "inner_position",
                            "inner_size",
                            "internal_toggle_maximize",
                            "is_always_on_top",
                            "is_closable",
                            "is_decorated",
                            "is_enabled",
                            "is_focused",
                            "is_fullscreen",
                            "is_maximizable",
                            "is_maximized",
                            "is_minimizable",
                            "is_minimized",
                            "is_resizable",
                            "is_visible",
                            "monitor_from_point",
                            "outer_position",
                            "outer_size",
                            "primary_monitor",
                            "scale_factor",
                            "theme",
                            "title"}),
                     words({"center",
                            "close",
                            "create",
                            "destroy",
                            "hide",
                            "maximize",
                            "minimize",
                            "request_user_attention",
                            "set_always_on_bottom",
                            "set_always_on_top",
                            "set_background_color",
                            "set_badge_count",
                            "set_badge_label",
                            "set_closable",
                            "set_content_protected",
                            "set_cursor_grab",
                            "set_cursor_icon",
                            "set_cursor_position",
                            "set_cursor_visible",
                            "set_decorations",
                            "set_effects",
                            "set_enabled",
                            "set_focus",
                            "set_focusable",
                            "set_fullscreen",
                            "set_icon",
                            "set_ignore_cursor_events",
                            "set_max_size",
                            "set_maximizable",
                            "set_min_size",
                            "set_minimizable",
                            "set_overlay_icon",
                            "set_position",
                            "set_progress_bar",
                            "set_resizable",
                            "set_shadow",
                            "set_simple_fullscreen",
                            "set_size",
                            "set_size_constraints",
                            "set_skip_taskbar",
                            "set_theme",
                            "set_title",
                            "set_title_bar_style",
                            "set_visible_on_all_workspaces",
                            "show",
                            "start_dragging",
                            "start_resize_dragging",
                            "toggle_maximize",
                            "unmaximize",
                            "unminimize"})));
  out.push_back(make("notification",
                     words({"batch", "cancel", "check_permissions", "create_channel",
                            "delete_channel", "get_active", "get_pending", "is_permission_granted",
                            "list_channels", "notify", "permission_state", "register_action_types",
                            "register_listener", "remove_active", "request_permission", "show"}),
                     {}));
  // Kept in a variable rather than pushed at once, because one more permission is added to what
  // make produces.
  Manifest opener = make("opener", words({"open_url", "reveal_item_in_dir"}), words({"open_path"}));
  Permission urls{"allow-default-urls", {}, {}, {}};
  // Gives one scope entry per pattern, each with the single field "url". This is the same
  // field-to-text shape that the expansion builds from scope objects in a declaration.
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"})
    urls.scope_allow.push_back({{"url", u}});
  opener.permissions.push_back(urls);
  // A name in the default set must also exist in permissions, as the push above ensures; without
  // it "opener:default" would fail as an unknown permission.
  opener.default_set.push_back("allow-default-urls");
  out.push_back(opener);
  out.push_back(make("positioner",
                     words({"move_window", "move_window_constrained", "set_tray_icon_state"}), {}));
  out.push_back(make("process", words({"exit", "restart"}), {}));
  out.push_back(
      make("updater", words({"check", "download", "install", "download_and_install"}), {}));
  return out;
}

// Linear search by exact key. The returned pointer goes into the static catalogue, so it stays
// valid after the call; null means that no manifest has this key, which the expansion turns into
// an error.
const Manifest* find_manifest(std::string_view key) {
  for (const auto& m : catalogue()) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

}  // namespace

// The local static is built on the first call, and the language guarantees a single initialisation
// even when threads race for it. Later calls return the same vector, so pointers to its elements
// keep their meaning until the program ends.
const std::vector<Manifest>& catalogue() {
  static const std::vector<Manifest> c = build_catalogue();
  return c;
}

// Traced for "opener:default": the reference splits into "opener" and "default", the default set
// leads to "allow-open-url", and that permission adds a grant under "plugin:opener|open_url".
// Malformed JSON, a field of the wrong type, and an unknown manifest or permission are all errors.
base::Result<shell::GrantTable> expand_capability(std::string_view declaration) {
  using base::json::Value;
  auto doc = base::json::parse(declaration, base::json::Order::insertion);
  if (!doc) return base::err("capability: " + doc.error());
  const Value* id = doc->find("identifier");
  const Value* windows = doc->find("windows");
  const Value* perms = doc->find("permissions");
  // Only presence and type are checked here. Empty arrays pass: without permissions the table
  // stays empty, and without windows the grants carry an empty label list.
  if (!id || !id->if_string() || !windows || !windows->if_array() || !perms || !perms->if_array())
    return base::err("capability: identifier, windows and permissions are required");
  shell::GrantEntry proto;
  const Value* local = doc->find("local");
  // Remote needs an explicit false. A missing field, true, or a value that is not a boolean gives
  // Local.
  proto.origin = local && local->if_bool() && !*local->if_bool() ? shell::OriginKind::Remote
                                                                 : shell::OriginKind::Local;
  // The labels must be complete before the first reference is expanded, because each grant copies
  // the prototype as it stands at that moment.
  for (const auto& w : *windows->if_array()) {
    if (!w.if_string()) return base::err("capability: window labels must be texts");
    proto.windows.push_back(*w.if_string());
  }
  shell::GrantTable table;
  // The type is spelled out as std::function because the lambda calls itself by name, which an
  // auto variable could not do in its own initialiser. It captures table and proto by reference
  // and so must not outlive this call.
  std::function<base::Result<void>(std::string_view, std::string_view,
                                   const std::optional<std::string>&)>
      add = [&](std::string_view manifest_key, std::string_view perm,
                const std::optional<std::string>& scope) -> base::Result<void> {
    const Manifest* m = find_manifest(manifest_key);
    if (!m) return base::err("capability: unknown manifest " + std::string(manifest_key));
    // "default" is tested before the permission list, so a permission with that identifier would
    // not be reached. The recursion ends because core alone refers to other manifests, and their
    // sets hold plain names; two manifests referring to each other's defaults would recurse
    // without end.
    if (perm == "default") {
      for (const auto& member : m->default_set) {
        // The last colon separates manifest from permission, since manifest keys may contain one
        // too: "core:window:default" gives "core:window" and "default". The scope is handed down,
        // so a scope on a default applies to each member.
        auto colon = member.rfind(':');
        auto r = colon == std::string::npos
                     ? add(m->key, member, scope)
                     : add(std::string_view(member).substr(0, colon),
                           std::string_view(member).substr(colon + 1), scope);
        if (!r) return r;
      }
      return {};
    }
    // Identifiers must match exactly, in their hyphenated form: "allow-open-url" is found,
    // "allow-open_url" is not.
    auto p = std::find_if(m->permissions.begin(), m->permissions.end(),
                          [&](const Permission& x) { return x.identifier == perm; });
    if (p == m->permissions.end())
      return base::err("capability: unknown permission " + m->key + ":" + std::string(perm));
    // Every command receives its own copy of the prototype with the scope reference added. Entries
    // are appended, so a command granted through two references has two entries in its list.
    shell::GrantEntry e = proto;
    e.scope_ref = scope;
    for (const auto& c : p->allow_commands)
      table.allowed["plugin:" + m->plugin + "|" + c].push_back(e);
    for (const auto& c : p->deny_commands)
      table.denied["plugin:" + m->plugin + "|" + c].push_back(e);
    return {};
  };
  // An element is either plain text, which leaves scope unset, or an object whose identifier is
  // the reference and whose optional "allow" and "deny" lists form its scope.
  for (const auto& p : *perms->if_array()) {
    std::string ref;
    std::optional<std::string> scope;
    if (const auto* s = p.if_string()) {
      ref = *s;
    } else if (const Value* pid = p.find("identifier"); pid && pid->if_string()) {
      ref = *pid->if_string();
      shell::Scope sc;
      for (const char* side : {"allow", "deny"}) {
        const Value* list = p.find(side);
        // A side that is absent simply leaves its list empty; one that is present but not an array
        // is an error.
        if (!list) continue;
        if (!list->if_array()) return base::err("capability: scope entries must be a list");
        for (const auto& entry : *list->if_array()) {
          const auto* o = entry.if_object();
          if (!o) return base::err("capability: scope entries must be objects");
          shell::ScopeEntry se;
          for (const auto& [k, v] : *o) {
            if (!v.if_string()) return base::err("capability: scope fields must be texts");
            se[k] = *v.if_string();
          }
          (std::string_view(side) == "allow" ? sc.allow : sc.deny).push_back(std::move(se));
        }
      }
      // The reference text itself names the scope: the grants carry it in scope_ref, and the scope
      // is stored under the same text. It is set for every object form, even when both lists are
      // absent.
      scope = ref;
      table.command_scopes[ref] = std::move(sc);
    } else {
      return base::err("capability: a permission is a text or an object with an identifier");
    }
    // A reference in a declaration has to name its manifest, so "allow-open-url" alone is refused
    // here, although the same text is valid inside a default set.
    auto colon = ref.rfind(':');
    if (colon == std::string::npos) return base::err("capability: unqualified permission " + ref);
    if (auto r = add(std::string_view(ref).substr(0, colon),
                     std::string_view(ref).substr(colon + 1), scope);
        !r)
      return std::move(r).take_error();
  }
  return table;
}

}  // namespace zz::app
