// The companion's round, topmost, frameless window on GTK (inside
// HeronVPN-window.so).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>

#include "platform/linux/gtk/gtkmodule.h"

namespace heron::windowmodule {

namespace {

// Set up once per window: GTK wants these before the window is mapped, or
// the window manager may not take them.
void prepare(GtkWindow* w) {
  if (g_object_get_data(G_OBJECT(w), "heron-pet")) return;
  g_object_set_data(G_OBJECT(w), "heron-pet", GINT_TO_POINTER(1));
  bool mapped = gtk_widget_get_mapped(GTK_WIDGET(w));
  if (mapped) gtk_widget_hide(GTK_WIDGET(w));
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  // A transparent page background shows through where a compositor is
  // running; without one the shape below still cuts the circle.
  GdkScreen* screen = gtk_window_get_screen(w);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen))
    gtk_widget_set_visual(GTK_WIDGET(w), rgba);
  gtk_widget_set_app_paintable(GTK_WIDGET(w), TRUE);
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w)); child && WEBKIT_IS_WEB_VIEW(child)) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(child), &clear);
  }
}

// A circle of diameter size as a region, one span per row.
cairo_region_t* circle(int size) {
  cairo_region_t* r = cairo_region_create();
  double rad = size / 2.0;
  for (int y = 0; y < size; y++) {
    double dy = y + 0.5 - rad;
    double half = rad * rad - dy * dy;
    if (half <= 0) continue;
    double dx = std::sqrt(half);
    int x0 = int(std::lround(rad - dx)), x1 = int(std::lround(rad + dx));
    if (x1 <= x0) continue;
    cairo_rectangle_int_t span{x0, y, x1 - x0, 1};
    cairo_region_union_rectangle(r, &span);
  }
  return r;
}

}  // namespace

void petLayout(void* native, int x, int y, int size) {
  auto* w = static_cast<GtkWindow*>(native);
  if (!w) return;
  prepare(w);
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w))) gtk_widget_set_size_request(child, size, size);
  gtk_window_set_default_size(w, size, size);
  gtk_window_resize(w, size, size);
  gtk_window_move(w, x, y);
  cairo_region_t* r = circle(size);
  gtk_widget_shape_combine_region(GTK_WIDGET(w), r);
  gtk_widget_input_shape_combine_region(GTK_WIDGET(w), r);
  cairo_region_destroy(r);
  gtk_widget_show_all(GTK_WIDGET(w));
  gtk_window_set_keep_above(w, TRUE);
}

namespace {

// The window manager (or GTK's own stand-in for one) moves the window after
// begin_move_drag returns; the move has ended once the pointer's buttons are
// up and the position has stopped changing.
struct moveWatch {
  GtkWindow* w;
  std::function<void(int, int)> done;
  int lastX = 0, lastY = 0, quiet = 0, ticks = 0;
};

gboolean watchMove(gpointer p) {
  auto* m = static_cast<moveWatch*>(p);
  if (!gtk_widget_get_window(GTK_WIDGET(m->w))) return G_SOURCE_REMOVE;  // the window is gone
  int x = 0, y = 0;
  gtk_window_get_position(m->w, &x, &y);
  GdkModifierType mask{};
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(m->w)));
  if (GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr)
    gdk_window_get_device_position(gtk_widget_get_window(GTK_WIDGET(m->w)), ptr, nullptr, nullptr, &mask);
  bool pressed = (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
  if (pressed || x != m->lastX || y != m->lastY) m->quiet = 0;
  else m->quiet++;
  m->lastX = x;
  m->lastY = y;
  // Done after 300 ms of rest with the button up, or after a minute at most.
  if (m->quiet >= 6 || ++m->ticks > 1200) {
    m->done(x, y);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void petMove(void* native, std::function<void(int, int)> done) {
  auto* w = static_cast<GtkWindow*>(native);
  if (!w || !gtk_widget_get_realized(GTK_WIDGET(w))) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
  GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!ptr) return;
  int rx = 0, ry = 0;
  gdk_device_get_position(ptr, nullptr, &rx, &ry);
  gtk_window_begin_move_drag(w, 1, rx, ry, GDK_CURRENT_TIME);
  auto* m = new moveWatch{w, std::move(done)};
  gtk_window_get_position(w, &m->lastX, &m->lastY);
  g_object_ref(w);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 50, watchMove, m, [](gpointer p) {
    auto* m = static_cast<moveWatch*>(p);
    g_object_unref(m->w);
    delete m;
  });
}

}  // namespace heron::windowmodule
