#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/window.h"

namespace shell::detail {

struct AppInner;

class WindowImpl final : public Window {
 public:
  WindowImpl(AppInner* app, WindowConfig config);
  ~WindowImpl() override;

  base::Result<void> init();

  const std::string& label() const override { return config_.label; }
  const WindowConfig& config() const override { return config_; }
  GtkWindow* gtk_window() const override { return window_; }
  WebKitWebView* web_view() const override { return view_; }

  base::Result<void> show() override;
  base::Result<void> hide() override;
  base::Result<void> set_focus() override;
  base::Result<void> center() override;
  base::Result<void> set_position(PhysicalPosition p) override;
  base::Result<bool> is_visible() const override;
  base::Result<bool> is_focused() const override;
  base::Result<PhysicalPosition> outer_position() const override;
  base::Result<PhysicalPosition> inner_position() const override;
  base::Result<PhysicalSize> outer_size() const override;
  base::Result<PhysicalSize> inner_size() const override;
  double scale_factor() const override;
  std::string title() const override;
  std::string url() const override;
  base::Result<void> start_dragging() override;

  // The page shown is one of our embedded files.
  bool page_is_local() const;
  // The key messages of the document shown carry; empty when none may call.
  const std::string& page_key() const { return page_key_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);
  void answer(Invoke& call, bool well_formed, bool has_args, const std::string& key, bool has_key,
              const std::string& args);
  bool navigation_allowed(const char* uri) const;
  // The page scripts with a fresh key, for the next document of the view.
  void install_page_scripts();

  AppInner* app_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::string next_key_;  // in the scripts the next document gets
  std::string page_key_;  // what messages of the document shown must carry; empty: none may
  bool painted_ = false;
  gint64 created_us_ = 0;
};

}  // namespace shell::detail
