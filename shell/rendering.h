#pragma once
// How the shell's web views reach the screen. The popup is a few flat boxes of text: painted in
// software it reaches the screen sooner and neither process loads an OpenGL stack for it.
// ZZ_WEBVIEW_ACCELERATION ("on-demand" or "always") gives WebKit its compositor back, for a
// desktop whose GPU does it better.
//
// Painted in software, the UI process still shows the web process's frames through WebKit's
// DMA-BUF renderer, which brings up EGL and the software OpenGL library for a plain copy. Where
// this WebKit has that renderer, choose_renderer() turns it off, unless acceleration was asked
// for or WEBKIT_DISABLE_DMABUF_RENDERER is already set (that value, "0" included, stands).
#include <string_view>

namespace shell {

enum class Acceleration { never, on_demand, always };

// The policy a value of ZZ_WEBVIEW_ACCELERATION names; absent, empty or unknown: never
// (*known is false for an unknown value).
Acceleration acceleration_from(const char* value, bool* known = nullptr);

// The policy of this process's environment; an unknown value is logged once per call.
Acceleration acceleration();

// Whether the shell sets WEBKIT_DISABLE_DMABUF_RENDERER=1 itself.
bool dmabuf_renderer_off(Acceleration policy, unsigned webkit_major, unsigned webkit_minor,
                         const char* user_value);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER when dmabuf_renderer_off() says so. It changes the
// environment: call it before any other thread runs (Builder::build calls it again, which then
// changes nothing).
void choose_renderer();

}  // namespace shell
