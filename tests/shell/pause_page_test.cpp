// The node's own page in the real popup under Xvfb: a pause chosen in the tray menu reaches the
// page at once, so the header's badge and the dashboard's Pause/Resume button show the real
// state; a flip from the page's button reaches the header too. Screenshots go to
// tests/artifacts/.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/context.h"
#include "app/page.h"
#include "shell/app.h"
#include "shell/plugins/positioner.h"
#include "src/commands/dispatcher.h"
#include "src/lib/setup.h"
#include "src/node/node.h"
#include "src/tray/tray.h"
#include "tests/shell/page_script.h"

namespace {

using zz::testing::spin_until;

// The page's answer to a script, as text ("" when the script failed or gave no text).
std::string page_text(WebKitWebView* view, const std::string& body) {
  auto v = zz::testing::page_value(view, body, {}, 10000);
  const std::string* text = v ? v->if_string() : nullptr;
  return text && text->rfind("script failed: ", 0) != 0 ? *text : std::string();
}

// What a user reads: the header's badge and the label of the dashboard's left button.
constexpr const char* kShownState =
    "const badge = document.querySelector('header')?.textContent ?? '';"
    "const b = [...document.querySelectorAll('button')].map(x => x.textContent.trim())"
    "  .find(t => t === 'Pause' || t === 'Resume') ?? 'none';"
    "return (badge.includes('Paused') ? 'Paused' : badge.includes('Active') ? 'Active' :"
    "  badge.includes('Not registered') ? 'Unregistered' : '?')"
    "  + '/' + b;";

bool snapshot(WebKitWebView* view, const std::filesystem::path& file) {
  // Colours ease over 0.15 s: the picture is taken once every finite animation has ended.
  page_text(view,
            "await Promise.all(document.getAnimations()"
            "  .filter(a => a.effect?.getComputedTiming().iterations !== Infinity)"
            "  .map(a => a.finished.catch(() => {}))); return 'settled';");
  struct Out {
    bool done = false;
    bool ok = false;
    std::string file;
  } out{false, false, file.string()};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
        if (s) {
          o->ok = cairo_surface_write_to_png(s, o->file.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(s);
        }
        o->done = true;
      },
      &out);
  spin_until([&] { return out.done; }, 20000);
  return out.ok;
}

class FakeTray final : public shell::TrayBackend {
 public:
  base::Result<void> create(const std::string&, GdkPixbuf*, const std::string&,
                            GtkWidget* m) override {
    menu = m;
    return {};
  }
  GtkWidget* menu = nullptr;
};

// Chooses the menu's n-th item as a click on it would.
void choose(GtkWidget* menu, int n) {
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, n)));
  g_list_free(items);
}

TEST(PausePage, TrayPauseReachesHeaderAndButton) {
  char tmpl[] = "/tmp/zz-pause-page-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  const std::filesystem::path artifacts = ZZ_ARTIFACTS;
  std::filesystem::create_directories(artifacts);

  auto node = zz::node::Node::create();
  ASSERT_TRUE(node.ok()) << node.error();
  auto ctx = zz::app::build_context(zz_page_files());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  auto backend = std::make_unique<FakeTray>();
  FakeTray* tray = backend.get();
  shell::Builder b;
  b.plugin(std::make_unique<shell::PositionerPlugin>());
  b.on_window_event(zz::lib::on_window_event);
  b.invoke_handler(zz::commands::dispatcher(*node));
  b.tray_backend(std::move(backend));
  auto app = b.build(std::move(*ctx));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(zz::tray::setup_tray(*app, *node).ok());
  zz::tray::create_popup(*app);
  shell::Window* popup = app->window("popup");
  ASSERT_NE(popup, nullptr);
  WebKitWebView* view = popup->web_view();
  auto shows = [&](const std::string& want) {
    return spin_until([&] { return page_text(view, kShownState) == want; }, 60000);
  };

  // No identity here (no service either): the header says so, never "Active", and a pause
  // still shows in it.
  ASSERT_TRUE(shows("Unregistered/Pause")) << page_text(view, kShownState);
  EXPECT_TRUE(snapshot(view, artifacts / "pause-before-tray.png"));

  choose(tray->menu, 2);  // "Pause" in the tray menu
  ASSERT_TRUE(shows("Paused/Resume")) << page_text(view, kShownState);
  EXPECT_TRUE((*node)->state().paused->load());
  EXPECT_TRUE(snapshot(view, artifacts / "pause-from-tray.png"));

  choose(tray->menu, 2);  // "Resume"
  ASSERT_TRUE(shows("Unregistered/Pause")) << page_text(view, kShownState);
  EXPECT_FALSE((*node)->state().paused->load());

  // The dashboard's own button: the header's copy of the state follows it too.
  page_text(view,
            "[...document.querySelectorAll('button')].find(x => x.textContent.trim() === "
            "'Pause').click(); return 'clicked';");
  ASSERT_TRUE(shows("Paused/Resume")) << page_text(view, kShownState);
  EXPECT_TRUE((*node)->state().paused->load());

  (*node)->runtime().shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
