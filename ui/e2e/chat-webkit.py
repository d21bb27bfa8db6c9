# Runs one async function in a WebKitGTK web view (the engine of the shell) and prints its
# result as JSON: {"ok": <the returned text>} or {"error": <text>}.
#   chat-webkit.py PAGE_URL BODY_FILE ARG
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, body_file, arg = sys.argv[1], sys.argv[2], sys.argv[3]
with open(body_file, encoding="utf-8") as f:
    body = f.read()
result = {}

view = WebKit2.WebView()
window = Gtk.Window()
window.add(view)
window.show_all()


def finish(_view, res):
    try:
        result["ok"] = view.call_async_javascript_function_finish(res).to_string()
    except GLib.Error as e:
        result["error"] = e.message
    Gtk.main_quit()


def on_load(_view, event):
    if event == WebKit2.LoadEvent.FINISHED:
        args = GLib.Variant("a{sv}", {"arg": GLib.Variant("s", arg)})
        view.call_async_javascript_function(body, -1, args, None, None, None, finish)


def give_up():
    result.setdefault("error", "timed out")
    Gtk.main_quit()
    return False


view.connect("load-changed", on_load)
GLib.timeout_add_seconds(240, give_up)
view.load_uri(url)
Gtk.main()
print(json.dumps(result))
