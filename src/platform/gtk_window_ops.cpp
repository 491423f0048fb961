/*
 * Carries out window changes for the GTK backend and lists monitors. Sizes arrive in physical
 * pixels and are divided by the window's scale before reaching GTK, while monitors() multiplies
 * GDK's logical rectangles back to physical pixels. Window-manager functions and pending raises
 * are kept as flags in each window's object data. Those flags outlive calls made before the window
 * is realised or mapped, and one-shot signal handlers apply them later. add_message_handler ties a
 * page message name to a heap-held std::function that the signal closure owns.
 */
#include "platform/gtk_window_ops.h"

#include <jsc/jsc.h>

#include "platform/x11_stack.h"

#include <cstdio>
#include <memory>

namespace platform::gtk_ops {
namespace {

// Holds the bits of functions switched off, packed into the object's data pointer; no data reads
// as zero, so every function starts on.
constexpr const char* kFunctionsKey = "ostrelin-window-functions";
constexpr guint kNoMaximize = 1u << 0;
constexpr guint kNoMinimize = 1u << 1;

// The window manager's functions follow what the shell last asked; a window
// not yet realised gets them when it is.
void apply_functions(GtkWindow* window) {
  // Before realisation there is no GdkWindow; the realize handler that set_function connects
  // applies the bits then.
  GdkWindow* gdkw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdkw) return;
  const guint off = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(window), kFunctionsKey));
  // Move, resize and close are never withheld; only maximise and minimise follow the bits.
  int f = GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_CLOSE;
  if (!(off & kNoMaximize)) f |= GDK_FUNC_MAXIMIZE;
  if (!(off & kNoMinimize)) f |= GDK_FUNC_MINIMIZE;
  gdk_window_set_functions(gdkw, GdkWMFunction(f));
}

void set_function(GtkWindow* window, guint bit, bool on) {
  guint off = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(window), kFunctionsKey));
  off = on ? (off & ~bit) : (off | bit);
  // The flag makes each window get a single realize handler, however often its functions change.
  if (!g_object_get_data(G_OBJECT(window), "ostrelin-functions-hooked")) {
    g_object_set_data(G_OBJECT(window), "ostrelin-functions-hooked", GINT_TO_POINTER(1));
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { apply_functions(GTK_WINDOW(w)); }),
                     nullptr);
  }
  // The bits are stored before they are applied, so this call and a later realize both read the
  // same state.
  g_object_set_data(G_OBJECT(window), kFunctionsKey, GUINT_TO_POINTER(off));
  apply_functions(window);
}

void raise_now(GtkWindow* window) {
  GdkWindow* gdkw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdkw) return;
  // When x11_stack::raise_to_top reports failure, GDK's own raise is used instead.
  if (!x11_stack::raise_to_top(gdkw)) gdk_window_raise(gdkw);
}

// A window not yet on screen is raised once it is: the window manager stacks a
// window that did not take focus below the focused one when it maps it.
void raise(GtkWindow* window) {
  if (gtk_widget_get_mapped(GTK_WIDGET(window))) return raise_now(window);
  // Repeated requests before the map share one pending raise.
  if (g_object_get_data(G_OBJECT(window), "ostrelin-raise-on-map")) return;
  g_object_set_data(G_OBJECT(window), "ostrelin-raise-on-map", GINT_TO_POINTER(1));
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     if (g_object_get_data(G_OBJECT(w), "ostrelin-raise-on-map")) {
                       // The flag is cleared first, so one map raises once; a later unmap and map
                       // does not raise again without a new request.
                       g_object_set_data(G_OBJECT(w), "ostrelin-raise-on-map", nullptr);
                       raise_now(GTK_WINDOW(w));
                     }
                     // FALSE lets other map-event handlers run as well.
                     return FALSE;
                   }),
                   nullptr);
}

// Integer division from physical to logical pixels, e.g. 1001 at scale 2 gives 500; a scale of
// zero or less leaves the value as it is.
int logical(int physical, int scale) { return scale > 0 ? physical / scale : physical; }

}  // namespace

bool apply(GtkWindow* window, const WindowChange& c) {
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  using K = WindowChange::Kind;
  switch (c.kind) {
    case K::Resize:
      gtk_window_resize(window, logical(c.x, s), logical(c.y, s));
      return true;
    case K::SizeLimits: {
      // The struct is zeroed; the hints mask names the only fields filled in, so an absent min or
      // max is not sent as zero.
      GdkGeometry g{};
      int hints = 0;
      if (c.min) {
        g.min_width = logical(c.min->first, s);
        g.min_height = logical(c.min->second, s);
        hints |= GDK_HINT_MIN_SIZE;
      }
      if (c.max) {
        g.max_width = logical(c.max->first, s);
        g.max_height = logical(c.max->second, s);
        hints |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(window, nullptr, &g, GdkWindowHints(hints));
      return true;
    }
    case K::Focusable:
      gtk_window_set_accept_focus(window, c.on);
      // An unfocusable window is also not focused when mapped; making it focusable again leaves
      // focus-on-map off.
      if (!c.on) gtk_window_set_focus_on_map(window, FALSE);
      return true;
    case K::Maximizable:
      set_function(window, kNoMaximize, c.on);
      return true;
    case K::Minimizable:
      set_function(window, kNoMinimize, c.on);
      return true;
    case K::Raise:
      raise(window);
      return true;
    // False tells the caller this kind is not handled here.
    default:
      return false;
  }
}

std::vector<MonitorInfo> monitors() {
  std::vector<MonitorInfo> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(d);
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    if (!m) continue;
    GdkRectangle g{}, wa{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    // Guards against a reported scale below 1, so the products below stay the logical values at
    // worst.
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    MonitorInfo info;
    // Logical to physical, e.g. a logical width of 1920 at scale 2 becomes 3840, the inverse of
    // logical().
    info.x = g.x * s;
    info.y = g.y * s;
    info.width = g.width * s;
    info.height = g.height * s;
    info.work_x = wa.x * s;
    info.work_y = wa.y * s;
    info.work_width = wa.width * s;
    info.work_height = wa.height * s;
    info.scale = s;
    // When the display reports no primary monitor, the first one in the list counts as primary.
    info.primary = primary ? m == primary : i == 0;
    out.push_back(info);
  }
  return out;
}

common::Status add_message_handler(WebKitUserContentManager* ucm, const std::string& name,
                                   std::function<void(std::optional<std::string>)> handler) {
  const std::string signal = "script-message-received::" + name;
  // A handler of this name given before is replaced, not doubled.
  const guint id = g_signal_lookup("script-message-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  const GQuark detail = g_quark_from_string(name.c_str());
  // Disconnects every handler on this signal's detail for the name, so a second call replaces the
  // first rather than adding to it.
  g_signal_handlers_disconnect_matched(ucm, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DETAIL), id, detail,
                                       nullptr, nullptr, nullptr);
  // Unregistering first lets the registration below succeed for a name already in use.
  webkit_user_content_manager_unregister_script_message_handler(ucm, name.c_str());
  if (!webkit_user_content_manager_register_script_message_handler(ucm, name.c_str()))
    return common::err("the message handler " + name + " could not be registered");
  using Handler = std::function<void(std::optional<std::string>)>;
  // The handler is moved to the heap and owned by the closure; the destroy notify deletes it when
  // the connection goes, for example when a later call with the same name disconnects it.
  g_signal_connect_data(
      ucm, signal.c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
        G_GNUC_END_IGNORE_DEPRECATIONS
        std::optional<std::string> body;
        // A message that is not a string, or has no value, reaches the handler as an empty
        // optional.
        if (value && jsc_value_is_string(value)) {
          gchar* s = jsc_value_to_string(value);
          if (s) body = std::string(s);
          g_free(s);
        }
        // Exceptions are caught and logged here so none escape into the C signal emission.
        try {
          (*static_cast<Handler*>(data))(std::move(body));
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[platform] a page message handler failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "[platform] a page message handler failed\n");
        }
      }),
      new Handler(std::move(handler)), [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); },
      GConnectFlags(0));
  return common::ok_status();
}

}  // namespace platform::gtk_ops
