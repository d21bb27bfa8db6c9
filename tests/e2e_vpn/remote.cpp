// The node exactly as it ships (zz::lib::run: the composition root, the real page, the bridge,
// the tray, the signal handling), plus a remote for the end-to-end tests: every line read from
// standard input is "ID BODY", BODY the body of an async JavaScript function that is run in the
// popup's page, so the page's own bridge carries every command. Its JSON-encoded result is
// appended to the file $ZZ_REMOTE_OUT as "ID ok JSON", a failure as "ID err TEXT". A BODY of
// "!menu LABEL" activates the tray menu's item of that label, as a click on it does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "src/lib/run.h"
#include "tests/shell/page_script.h"

namespace {

std::mutex g_out_mutex;
std::string g_out_path;

void answer(const std::string& id, bool ok, std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  std::lock_guard lock(g_out_mutex);
  if (FILE* f = std::fopen(g_out_path.c_str(), "a")) {
    std::fprintf(f, "%s %s %s\n", id.c_str(), ok ? "ok" : "err", text.c_str());
    std::fclose(f);
  }
}

struct Job {
  std::string id;
  std::string body;
};

WebKitWebView* find_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* k = kids; k && !found; k = k->next) found = find_view(GTK_WIDGET(k->data));
  g_list_free(kids);
  return found;
}

GtkMenuItem* find_item(GtkWidget* w, const std::string& label) {
  if (GTK_IS_MENU_ITEM(w)) {
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (l && label == l) return GTK_MENU_ITEM(w);
  }
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkMenuItem* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* k = kids; k && !found; k = k->next) found = find_item(GTK_WIDGET(k->data), label);
  g_list_free(kids);
  return found;
}

gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (job->body.rfind("!menu ", 0) == 0) {
    const std::string label = job->body.substr(6);
    GtkMenuItem* item = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !item; t = t->next) item = find_item(GTK_WIDGET(t->data), label);
    g_list_free(tops);
    answer(job->id, item != nullptr, item ? "true" : "no menu item " + label);
    delete job;
    if (item) gtk_menu_item_activate(item);
    return G_SOURCE_REMOVE;
  }
  WebKitWebView* view = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !view; t = t->next) view = find_view(GTK_WIDGET(t->data));
  g_list_free(tops);
  if (!view) {
    answer(job->id, false, "no web view yet");
    delete job;
    return G_SOURCE_REMOVE;
  }
  const std::string id = job->id;
  zz::testing::run_page_script(view, job->body, {}, [id](zz::testing::ScriptAnswer a) {
    answer(id, a.ok, std::move(a.text));
  });
  delete job;
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = std::getenv("ZZ_REMOTE_OUT");
  if (!out || !*out) {
    std::fprintf(stderr, "ZZ_REMOTE_OUT is not set\n");
    return 2;
  }
  g_out_path = out;
  // Raw reads of descriptor 0: a reader blocked inside stdio would hold the stdin lock that the
  // node's exit path takes when it flushes every stream.
  std::thread([] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        const std::string line = buf.substr(0, nl);
        const auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        // Queued for the thread that runs the default context's loop, never run here.
        g_idle_add(run_job, new Job{line.substr(0, sp), line.substr(sp + 1)});
      }
    }
  }).detach();
  zz::lib::run(argc, argv);
}
