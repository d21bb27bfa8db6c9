# The chat view in a WebKitGTK web view (the engine of the shell) with the stand-in bridge:
# waits for each text named on the command line in turn, saves a screenshot when it shows, runs
# the step's script (if any) and prints "shown <n>" so the test can change the world before the
# next one. Ends with a JSON line: {"ok": {"errors": [console errors], "inputs": [values of the
# page's text fields]}} or {"error": <text>}.
#   chat-webkit-tab.py PAGE_URL INIT_SCRIPT_FILE TEXT1 PNG1 SCRIPT1 [TEXT2 PNG2 SCRIPT2 ...]
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

url, init_file = sys.argv[1], sys.argv[2]
steps = list(zip(sys.argv[3::3], sys.argv[4::3], sys.argv[5::3]))
with open(init_file, encoding="utf-8") as f:
    init = f.read()
# Console errors are kept where the runner can read them.
init = "window.__errors = []; { const e = console.error.bind(console); console.error = (...a) => { window.__errors.push(a.map(String).join(' ')); e(...a); }; }\n" + init

manager = WebKit2.UserContentManager()
manager.add_script(WebKit2.UserScript(init, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
view = WebKit2.WebView.new_with_user_content_manager(manager)
# Painted in software, so what the X server holds for the window is the page as last painted.
view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
window = Gtk.Window()
window.set_default_size(360, 520)
window.add(view)
window.show_all()
result = {}
state = {"step": 0, "busy": False}


def done(payload):
    result.update(payload)
    Gtk.main_quit()


def shot(png, then):
    # The window as the X server shows it (no cairo bindings needed), after the page's next paint.
    def take():
        gdk_window = window.get_window()
        pixbuf = Gdk.pixbuf_get_from_window(gdk_window, 0, 0, gdk_window.get_width(), gdk_window.get_height())
        if pixbuf is None:
            done({"error": "no snapshot of the window"})
            return False
        pixbuf.savev(png, "png", [], [])
        then()
        return False

    GLib.timeout_add(300, take)


def poll():
    if state["busy"]:
        return True
    state["busy"] = True
    if state["step"] == len(steps):
        view.call_async_javascript_function(
            "return JSON.stringify({ errors: window.__errors, inputs: [...document.querySelectorAll('input')].map((i) => i.value) });",
            -1, None, None, None, None, finish_errors)
        return False
    text = steps[state["step"]][0]
    args = GLib.Variant("a{sv}", {"t": GLib.Variant("s", text)})
    view.call_async_javascript_function("return String(!!document.body && document.body.innerText.includes(t));", -1, args, None, None, None, checked)
    return True


def checked(_v, res):
    try:
        shown = view.call_async_javascript_function_finish(res).to_string() == "true"
    except Exception as e:  # noqa: BLE001 - a failed check is tried again
        print("check failed: %s" % e, file=sys.stderr, flush=True)
        shown = False
    if not shown:
        state["busy"] = False
        return

    def next_step(*_):
        print("shown %d" % state["step"], flush=True)
        state["step"] += 1
        state["busy"] = False

    def act():
        script = steps[state["step"]][2]
        if script:
            view.call_async_javascript_function(script, -1, None, None, None, None, next_step)
        else:
            next_step()

    shot(steps[state["step"]][1], act)


def finish_errors(_v, res):
    try:
        seen = json.loads(view.call_async_javascript_function_finish(res).to_string())
    except GLib.Error as e:
        return done({"error": e.message})
    done({"ok": seen})


def give_up():
    view.call_async_javascript_function("return document.body ? document.body.innerText : '';", -1, None, None, None, None,
                                        lambda _v, res: done({"error": "timed out at step %d; page text: %s" % (state["step"], view.call_async_javascript_function_finish(res).to_string())}))
    return False


view.load_uri(url)
GLib.timeout_add(200, poll)
GLib.timeout_add_seconds(150, give_up)
Gtk.main()
print(json.dumps(result), flush=True)
