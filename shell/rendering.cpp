/*
 * Reads the acceleration policy from the environment and, from that and the running WebKit's
 * version, decides whether to turn the DMA-BUF renderer off.
 */
#include "shell/rendering.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include "base/log/log.h"

namespace shell {

Acceleration acceleration_from(const char* value, bool* known) {
  const std::string_view want = value ? value : "";
  if (known) *known = true;
  if (want == "on-demand") return Acceleration::on_demand;
  if (want == "always") return Acceleration::always;
  // Absent, empty and "never" are the known ways to get never; the match is exact, so "Always"
  // counts as unknown.
  if (!want.empty() && want != "never" && known) *known = false;
  return Acceleration::never;
}

Acceleration acceleration() {
  const char* v = g_getenv("ZZ_WEBVIEW_ACCELERATION");
  bool known = true;
  const Acceleration a = acceleration_from(v, &known);
  if (!known)
    base::log::get("shell")->warn(
        "ZZ_WEBVIEW_ACCELERATION={} is none of never, on-demand, always: using never", v);
  return a;
}

bool dmabuf_renderer_off(Acceleration policy, unsigned webkit_major, unsigned webkit_minor,
                         const char* user_value) {
  // The renderer came with WebKitGTK 2.42.
  const bool has_renderer = webkit_major > 2 || (webkit_major == 2 && webkit_minor >= 42);
  // Versions 2.42 and 3.0 have the renderer, 2.41 does not. Only null means unset: an empty user
  // value also stands.
  return policy == Acceleration::never && has_renderer && user_value == nullptr;
}

void choose_renderer() {
  constexpr const char* kVar = "WEBKIT_DISABLE_DMABUF_RENDERER";
  bool known = true;
  // Parsed here without acceleration(), so an unknown value logs no warning.
  const Acceleration a = acceleration_from(g_getenv("ZZ_WEBVIEW_ACCELERATION"), &known);
  if (dmabuf_renderer_off(a, webkit_get_major_version(), webkit_get_minor_version(),
                          g_getenv(kVar)))
    g_setenv(kVar, "1", FALSE);
}

}  // namespace shell
