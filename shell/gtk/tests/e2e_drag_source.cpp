// Test helper for the end-to-end tests: drags files from a small window of its
// own onto the screen point (x, y) with synthetic pointer events (XTest), as a
// file manager would.
//
//   tessary-e2e-drag X Y [--leave] FILE...
//
// With --leave the pointer passes over (x, y) and comes back: the drag ends on
// the helper's own window, so the target sees enter, over and leave only.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Plan {
  std::vector<std::string> uris;
  int to_x = 0, to_y = 0;
  bool leave = false;
  int step = 0;
  int from_x = 1700, from_y = 150;
};

Display* dpy() { return gdk_x11_get_default_xdisplay(); }

void move(int x, int y) {
  XTestFakeMotionEvent(dpy(), -1, x, y, 0);
  XFlush(dpy());
}

gboolean tick(gpointer data) {
  auto* p = static_cast<Plan*>(data);
  const int travel = 25;
  int s = p->step++;
  if (s == 0) {
    move(p->from_x, p->from_y);
  } else if (s == 1) {
    XTestFakeButtonEvent(dpy(), 1, True, 0);
    XFlush(dpy());
  } else if (s < 2 + travel) {
    double t = double(s - 1) / travel;
    move(p->from_x + int((p->to_x - p->from_x) * t), p->from_y + int((p->to_y - p->from_y) * t));
  } else if (s < 2 + travel + 10) {
    move(p->to_x + (s % 2), p->to_y + (s % 3));  // hover: "over" events
  } else if (p->leave && s < 2 + 2 * travel + 10) {
    double t = double(s - (1 + travel + 10)) / travel;
    move(p->to_x + int((p->from_x - p->to_x) * t), p->to_y + int((p->from_y - p->to_y) * t));
  } else if (s == (p->leave ? 2 + 2 * travel + 10 : 2 + travel + 10)) {
    XTestFakeButtonEvent(dpy(), 1, False, 0);
    XFlush(dpy());
  } else if (s > (p->leave ? 2 + 2 * travel + 30 : 2 + travel + 30)) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* p = static_cast<Plan*>(user);
  std::vector<gchar*> list;
  for (auto& u : p->uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

} // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: tessary-e2e-drag X Y [--leave] FILE...\n");
    return 2;
  }
  Plan plan;
  plan.to_x = std::atoi(argv[1]);
  plan.to_y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--leave") == 0) {
      plan.leave = true;
      continue;
    }
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) plan.uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
  gtk_window_move(GTK_WINDOW(win), plan.from_x - 100, plan.from_y - 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  static const GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), &plan);
  gtk_widget_show_all(win);
  g_timeout_add(400, [](gpointer p) -> gboolean {
    g_timeout_add(30, tick, p);
    return G_SOURCE_REMOVE;
  }, &plan);
  gtk_main();
  return 0;
}
