/*
 * Opens an address through gio's default handler and turns gio's GError into a failure that names
 * the address.
 */
#include "shell/launch.h"

#include <gio/gio.h>

namespace shell {

base::Result<void> launch_default_for_uri(const std::string& url) {
  GError* e = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) return {};
  std::string msg = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return base::err("Failed to open url " + url + ": " + msg);
}

}  // namespace shell
