/*
 * Declares the tray that turns a TrayConfig into a GTK menu; init() fills the id map that the item
 * methods search.
 */
#pragma once
#include <gtk/gtk.h>

#include <map>

#include "shell/tray.h"

namespace shell::detail {

class TrayImpl final : public Tray {
 public:
  explicit TrayImpl(TrayConfig config) : config_(std::move(config)) {}
  ~TrayImpl() override;
  base::Result<void> init(TrayBackend& backend);

  void set_item_text(const std::string& id, const std::string& text) override;
  std::string item_text(const std::string& id) const override;
  void activate_item(const std::string& id) override;

 private:
  static void on_activate(GtkMenuItem* item, gpointer self);
  TrayConfig config_;
  // Null until init(), then one owned reference.
  GtkWidget* menu_ = nullptr;
  // Borrowed pointers, as the menu holds the items.
  std::map<std::string, GtkWidget*> items_;
};

}  // namespace shell::detail
