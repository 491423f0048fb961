#include "platform/x11_lock.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/debug_log.h"
#include "platform/lock_watch.h"

// X11 last: its macros (Status, None, Bool) would otherwise rename our code.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#undef Status

namespace platform::x11 {
namespace {

constexpr unsigned kTickMs = 250;
constexpr std::int64_t kPushedUs = 200'000;
constexpr unsigned kRetryMs = 20;
constexpr unsigned kHandBackMs = 500;
constexpr GdkSeatCapabilities kHeld = GdkSeatCapabilities(GDK_SEAT_CAPABILITY_KEYBOARD | GDK_SEAT_CAPABILITY_POINTER);

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// X calls on windows of other clients may fail (the window went away meanwhile): such an error is ignored.
struct Trap {
  Trap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
  ~Trap() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
};

// The child of the root window that holds `w` (a window manager's frame, or `w` itself).
Window top_of(Window w) {
  Display* d = xdisplay();
  for (int depth = 0; w && depth < 64; ++depth) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return 0;
}

// The root's children that hold one of the shell's own mapped windows: main,
// popups, dictionary windows, the clock.
std::set<Window> own_tops() {
  std::set<Window> tops;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(l->data));
    if (g && GDK_IS_X11_WINDOW(g) && gdk_window_is_visible(g))
      if (const Window t = top_of(GDK_WINDOW_XID(g))) tops.insert(t);
  }
  g_list_free(all);
  return tops;
}

// The client window inside a window manager's frame (the one with WM_STATE), or 0.
Window client_in(Window frame) {
  Display* d = xdisplay();
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  std::vector<Window> todo{frame};
  for (std::size_t i = 0; i < todo.size() && i < 64; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, todo[i], wm_state, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        type != 0) {
      if (data) XFree(data);
      return todo[i];
    }
    if (data) XFree(data);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, todo[i], &root, &parent, &children, &n) && children) {
      todo.insert(todo.end(), children, children + n);
      XFree(children);
    }
  }
  return 0;
}

std::int64_t now_us() { return g_get_monotonic_time(); }

// Any client may remove a master device at any moment, and the toolkit names
// every seat's pointer in some of its requests (a focus change asks for each
// pointer's state, a cursor is set on each): one removed a moment before the
// toolkit hears of it fails with the input extension's "bad device" error, which
// the toolkit's own error handler would end the shell for. That error says only
// that the device is gone: it is ignored, and every other error goes on to the
// toolkit's handler (which also keeps its error traps working).
XErrorHandler toolkit_errors = nullptr;
int xi_bad_device = -1;

int on_x_error(Display* d, XErrorEvent* ev) {
  if (xi_bad_device >= 0 && ev->error_code == xi_bad_device) return 0;
  return toolkit_errors ? toolkit_errors(d, ev) : 0;
}

void ignore_gone_devices() {
  if (xi_bad_device >= 0) return;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(xdisplay(), "XInputExtension", &opcode, &event, &error)) return;
  xi_bad_device = error + XI_BadDevice;
  toolkit_errors = XSetErrorHandler(on_x_error);
}

// Every master keyboard and pointer but the core ones is grabbed with XInput2
// directly, not through the toolkit. For each grab the toolkit takes it waits
// for a round trip and then updates the device's grab state; a master another
// client removes in between (which any client may do at any moment) is freed
// by then, and that update crashes inside the toolkit. The core devices are
// never removed and stay with the toolkit, which must know their grab to route
// events.
bool core_seat(GdkSeat* seat) { return seat == gdk_display_get_default_seat(gdk_display_get_default()); }

int grab_directly(GdkSeat* seat, Window window, GdkSeatCapabilities what) {
  int status = GrabSuccess;
  for (const auto& [cap, device] : {std::pair{GDK_SEAT_CAPABILITY_KEYBOARD, gdk_seat_get_keyboard(seat)},
                                   std::pair{GDK_SEAT_CAPABILITY_POINTER, gdk_seat_get_pointer(seat)}}) {
    if (!(what & cap) || !device || status != GrabSuccess) continue;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (cap == GDK_SEAT_CAPABILITY_KEYBOARD) {
      for (const int e : {XI_KeyPress, XI_KeyRelease, XI_FocusIn, XI_FocusOut}) XISetMask(bits, e);
    } else {
      for (const int e : {XI_ButtonPress, XI_ButtonRelease, XI_Motion, XI_Enter, XI_Leave}) XISetMask(bits, e);
    }
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    // A master removed meanwhile answers with an error, which counts as held: there is nothing left to hold.
    status = XIGrabDevice(xdisplay(), gdk_x11_device_get_id(device), window, CurrentTime, 0, XIGrabModeAsync,
                          XIGrabModeAsync, True, &mask);
  }
  return status;
}

void ungrab_directly(GdkSeat* seat) {
  for (GdkDevice* device : {gdk_seat_get_keyboard(seat), gdk_seat_get_pointer(seat)})
    if (device) XIUngrabDevice(xdisplay(), gdk_x11_device_get_id(device), CurrentTime);
}

// What the server says: another client may have withdrawn the window without
// the toolkit taking it as hidden.
bool viewable_on_server(GdkWindow* w) {
  Trap trap;
  XWindowAttributes a;
  return XGetWindowAttributes(xdisplay(), GDK_WINDOW_XID(w), &a) && a.map_state == IsViewable;
}

// One keyboard's map with its key actions, or null.
XkbDescPtr key_actions(int device) {
  XkbDescPtr xkb = XkbGetMap(xdisplay(), XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, device);
  if (xkb && !xkb->server) {
    XkbFreeKeyboard(xkb, 0, True);
    return nullptr;
  }
  return xkb;
}

// Sends the key actions of keys first..last back to the server, then frees the map.
void send_key_actions(XkbDescPtr xkb, int first, int last) {
  if (first >= 0) {
    XkbMapChangesRec ch{};
    ch.changed = XkbKeyActionsMask;
    ch.first_key_act = static_cast<KeyCode>(first);
    ch.num_key_acts = static_cast<unsigned char>(last - first + 1);
    XkbChangeMap(xdisplay(), xkb, &ch);
  }
  XkbFreeKeyboard(xkb, 0, True);
}

}  // namespace

struct Lock::SavedAction {
  int device;
  int key;
  int index;
  XkbAction action;
};

Lock::Lock(std::function<void(const std::string&)> lost) : lost_(std::move(lost)) {}
Lock::~Lock() { end(); }

bool Lock::available() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d);
}

common::Status Lock::begin(GtkWidget* window) {
  if (!available()) return common::err("no X11 display: keyboard grab not possible");
  if (window_ && window_ != window) end();
  GdkWindow* gdkw = gtk_widget_get_window(window);
  if (!gdkw || !gdk_window_is_viewable(gdkw)) return common::err("the window is not viewable");
  const bool first = window_ == nullptr;
  window_ = window;
  ignore_gone_devices();
  if (first) {
    holder_ = window;
    g_signal_connect(window, "grab-broken-event", G_CALLBACK(on_grab_broken), this);
  }
  if (first) {
    strip_break_actions("for the writing phase");
    watch_keymaps();
  }
  auto st = grab_seats(kHeld);
  if (!st.ok()) {
    if (first) end();
    return st;
  }
  if (!first) return st;
  lost_now_ = false;
  for (const char* sig : {"focus-in-event", "focus-out-event", "map-event", "unmap-event", "window-state-event"})
    g_signal_connect(window_, sig, G_CALLBACK(on_window_event), this);
  if (GTK_IS_BIN(window_)) view_ = gtk_bin_get_child(GTK_BIN(window_));
  if (view_) {
    g_signal_connect(view_, "drag-end", G_CALLBACK(on_drag_done), this);
    g_signal_connect(view_, "drag-failed", G_CALLBACK(on_drag_failed), this);
    // The toolkit ends a drag by letting go of the seat and handing the view a
    // made-up button release, before the page (and only then the drag's end
    // signals) runs: the grab is taken back on that release.
    g_signal_connect(view_, "drag-begin", G_CALLBACK(on_drag_begin), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* ev, gpointer data) -> gboolean {
                       auto* self = static_cast<Lock*>(data);
                       if (self->in_drag_ && ev->send_event) self->regrab_now("drag released");
                       return FALSE;
                     }), this);
  }
  g_signal_connect(gdk_display_get_default(), "seat-added", G_CALLBACK(on_seat_added), this);
  tick_ = g_timeout_add(kTickMs, [](gpointer p) -> gboolean {
    static_cast<Lock*>(p)->look("watch");
    return G_SOURCE_CONTINUE;
  }, this);
  report_masters();
  keep_on_top();
  return st;
}

void Lock::end() {
  if (!window_) return;
  if (tick_) g_source_remove(tick_);
  tick_ = 0;
  // A popup of the shell's own that holds the seat now ungrabs it itself.
  const bool elsewhere = own_grab_elsewhere();
  g_signal_handlers_disconnect_by_data(window_, this);
  if (holder_ && holder_ != window_) g_signal_handlers_disconnect_by_data(holder_, this);
  holder_ = nullptr;
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  forget_drag();
  for (auto& [w, id] : popup_handlers_) g_signal_handler_disconnect(w, id);
  popup_handlers_.clear();
  GdkDisplay* d = gdk_display_get_default();
  g_signal_handlers_disconnect_by_data(d, this);
  if (keymap_filter_) gdk_window_remove_filter(nullptr, on_x_event, this);
  keymap_filter_ = false;
  if (strip_pending_) g_source_remove(strip_pending_);
  strip_pending_ = 0;
  pushed_.clear();
  {
    Trap trap;  // a master device removed a moment ago is still in GDK's list
    GList* seats = gdk_display_list_seats(d);
    for (GList* l = seats; l; l = l->next) {
      GdkSeat* seat = GDK_SEAT(l->data);
      if (!core_seat(seat)) ungrab_directly(seat);
      else if (!elsewhere) gdk_seat_ungrab(seat);
    }
    g_list_free(seats);
  }
  restore_break_actions();
  window_ = nullptr;
  view_ = nullptr;
  in_drag_ = false;
  lost_now_ = false;
}

// The shell's own window that has the keyboard focus holds the grab: so GTK sees
// focus move between the shell's windows (a grab held elsewhere hides it) and
// the dictionary windows and popups take keys as usual.
void Lock::hold_with(GtkWidget* w) {
  if (w == holder_) return;
  if (holder_ && holder_ != window_) g_signal_handlers_disconnect_by_data(holder_, this);
  holder_ = w;
  if (w == window_) return;
  g_signal_connect(w, "grab-broken-event", G_CALLBACK(on_grab_broken), this);
  // A dialog or popup holding the grab may close or be destroyed at any time:
  // the grab goes back to the locked window at once, and the holder is never
  // used once it is gone.
  auto gone = +[](GtkWidget* widget, gpointer data) { static_cast<Lock*>(data)->on_holder_gone(widget); };
  g_signal_connect(w, "unmap", G_CALLBACK(gone), this);
  g_signal_connect(w, "destroy", G_CALLBACK(gone), this);
  // Escape closes a dialog, and the server ends a grab the moment its window is
  // unmapped, before the shell can take it back: a key pressed just after would
  // reach the window manager. The grab goes to the locked window first, while the
  // dialog (still shown, still focused) gets its keys through owner events.
  g_signal_connect(w, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer data) -> gboolean {
                     if (ev->keyval == GDK_KEY_Escape) static_cast<Lock*>(data)->hand_back("Escape in a dialog");
                     return FALSE;
                   }), this);
}

void Lock::hand_back(const char* why) {
  if (!holder_ || holder_ == window_) return;
  g_signal_handlers_disconnect_by_data(holder_, this);
  holder_ = window_;
  handed_back_us_ = now_us();
  (void)grab_seats(GDK_SEAT_CAPABILITY_KEYBOARD);
  if (!button_down()) (void)grab_seats(GDK_SEAT_CAPABILITY_POINTER);
  soon(why, kHandBackMs + 10);
}

void Lock::on_holder_gone(GtkWidget* w) {
  if (w != holder_ || w == window_) return;
  g_signal_handlers_disconnect_by_data(w, this);
  holder_ = window_;
  regrab_now("a window of the shell closed");
}

// The shell's own dialog, popup or drag has just let go of the seat (or is about
// to): the grab is taken back in the same flush of requests as the toolkit's
// release, before a key can reach the window manager or another client. The
// keyboard goes first and needs no round trip; the pointer follows unless a
// button is still held (see lock_watch::next).
void Lock::regrab_now(const char* why) {
  if (!window_) return;
  if (!grab_seats(GDK_SEAT_CAPABILITY_KEYBOARD).ok()) return soon(why, 0);
  if (!button_down()) (void)grab_seats(GDK_SEAT_CAPABILITY_POINTER);
  soon(why, 0);
}

void Lock::follow_focus() {
  // A dialog closes a moment after its Escape: the grab stays with the locked
  // window meanwhile (it returns to a dialog that stays open).
  if (now_us() - handed_back_us_ < kHandBackMs * 1000) return;
  Trap trap;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(xdisplay(), &focus, &revert);
  const Window top = focus > PointerRoot ? top_of(focus) : 0;
  GtkWidget* found = window_;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && top; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GdkWindow* g = gtk_widget_get_window(w);
    if (gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_TOPLEVEL || !g || !GDK_IS_X11_WINDOW(g) ||
        !gdk_window_is_viewable(g))
      continue;
    if (top_of(GDK_WINDOW_XID(g)) == top) found = w;
  }
  g_list_free(all);
  hold_with(found);
}

common::Status Lock::grab_seats(GdkSeatCapabilities what) {
  if (!holder_ || !gtk_widget_get_window(holder_) || !gdk_window_is_viewable(gtk_widget_get_window(holder_)))
    hold_with(window_);
  GdkWindow* gdkw = gtk_widget_get_window(holder_);
  if (!gdkw || !gdk_window_is_viewable(gdkw)) return common::err("the window is not viewable");
  Trap trap;  // a master device removed a moment ago is still in GDK's list
  GList* seats = gdk_display_list_seats(gdk_display_get_default());
  common::Status result = common::ok_status();
  for (GList* l = seats; l && result.ok(); l = l->next) {
    // Owner events: the shell's other windows (popups, dictionaries, the clock)
    // get their clicks and keys as usual; no other client gets any.
    GdkSeat* seat = GDK_SEAT(l->data);
    const GdkGrabStatus status =
        core_seat(seat) ? gdk_seat_grab(seat, gdkw, what, TRUE, nullptr, nullptr, nullptr, nullptr)
                        : GdkGrabStatus(grab_directly(seat, GDK_WINDOW_XID(gdkw), what));  // same codes
    switch (status) {
      case GDK_GRAB_SUCCESS:
        break;
      case GDK_GRAB_ALREADY_GRABBED:
        result = common::err("the keyboard is grabbed by another client");
        break;
      case GDK_GRAB_NOT_VIEWABLE:
        result = common::err("the window is not viewable");
        break;
      case GDK_GRAB_FROZEN:
        result = common::err("the keyboard is frozen by another grab");
        break;
      default:
        result = common::err("keyboard grab failed");
    }
  }
  g_list_free(seats);
  return result;
}

void Lock::look(const char* why) {
  if (!window_) return;
  GdkWindow* gdkw = gtk_widget_get_window(window_);
  lock_watch::Seen s;
  s.own_grab_elsewhere = own_grab_elsewhere();
  s.button_down = button_down();
  s.viewable = gdkw && gdk_window_is_viewable(gdkw) &&
               !(gdk_window_get_state(gdkw) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) &&
               viewable_on_server(gdkw);
  s.focus_foreign = s.viewable && focus_foreign();
  s.lost = lost_now_;
  s.lost_for_ms = lost_now_ ? (now_us() - lost_since_us_) / 1000 : 0;
  auto mark_lost = [this](const std::string& text) {
    if (lost_now_) return;
    lost_now_ = true;
    lost_since_us_ = now_us();
    lost_why_ = text;
  };
  // Another client may hold the seat for a moment only: try again soon, not at the next tick.
  auto grab_failed = [this, &mark_lost](const std::string& text) {
    mark_lost(text);
    soon("retry", kRetryMs);
  };
  switch (lock_watch::next(s)) {
    case lock_watch::Step::Wait:
      return;
    case lock_watch::Step::Interrupted:
      return lose(lost_why_);
    case lock_watch::Step::Restore:
      mark_lost("the shell's window was hidden");
      return restore();
    case lock_watch::Step::GrabKeyboard: {
      const auto st = grab_seats(GDK_SEAT_CAPABILITY_KEYBOARD);
      if (!st.ok()) return grab_failed(st.error());
      keep_on_top();
      return;
    }
    case lock_watch::Step::TakeFocus:
      debug_log(std::string("[aac] keyboard focus taken back from another client (") + why + ")");
      take_focus();
      [[fallthrough]];
    case lock_watch::Step::Regrab: {
      follow_focus();
      const auto st = grab_seats(kHeld);
      if (!st.ok()) return grab_failed(st.error());
      if (lost_now_) debug_log("[aac] grab taken back (" + lost_why_ + ")");
      lost_now_ = false;
      keep_on_top();
      return;
    }
  }
}

void Lock::restore() {
  GtkWindow* gw = GTK_WINDOW(window_);
  GdkWindow* gdkw = gtk_widget_get_window(window_);
  gtk_window_deiconify(gw);
  gtk_window_set_keep_above(gw, TRUE);
  gtk_window_fullscreen(gw);
  if (!gdkw) return;
  // GDK asks the window manager only for a window it believes mapped; moved to
  // another workspace or unmapped by another client, it is not: ask directly.
  Trap trap;
  Display* d = xdisplay();
  const Window xid = GDK_WINDOW_XID(gdkw);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(d, "_NET_WM_DESKTOP", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 0xFFFFFFFF;  // every workspace
  ev.xclient.data.l[1] = 1;           // from an application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  // A window another client withdrew is managed anew when it maps again: the
  // window manager reads its state from the property then, and the requests
  // sent while it was withdrawn are forgotten.
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, xid, &attrs) && attrs.map_state == IsUnmapped) {
    const Atom states[] = {XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False),
                           XInternAtom(d, "_NET_WM_STATE_ABOVE", False), XInternAtom(d, "_NET_WM_STATE_STICKY", False)};
    XChangeProperty(d, xid, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states), 3);
  }
  XMapRaised(d, xid);
  XFlush(d);
  gtk_window_present(gw);
}

void Lock::take_focus() {
  GdkWindow* gdkw = gtk_widget_get_window(window_);
  if (!gdkw) return;
  Trap trap;
  XSetInputFocus(xdisplay(), GDK_WINDOW_XID(gdkw), RevertToParent, CurrentTime);
  gdk_window_focus(gdkw, gdk_x11_get_server_time(gdkw));
}

void Lock::lose(const std::string& why) {
  auto lost = lost_;
  end();
  if (lost) lost(why);
}

bool Lock::own_grab_elsewhere() const {
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gdkw = holder_ ? gtk_widget_get_window(holder_) : nullptr;
  bool elsewhere = false;
  GList* seats = gdk_display_list_seats(d);
  for (GList* l = seats; l && !elsewhere; l = l->next) {
    for (GdkDevice* dev : {gdk_seat_get_keyboard(GDK_SEAT(l->data)), gdk_seat_get_pointer(GDK_SEAT(l->data))}) {
      GdkWindow* holder = nullptr;
      gboolean owner = FALSE;
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      const bool grabbed = dev && gdk_device_grab_info_libgtk_only(d, dev, &holder, &owner);
      G_GNUC_END_IGNORE_DEPRECATIONS
      // The toolkit keeps the record of an ended drag's grab until the pointer
      // next moves, which a held button may not do for long: it holds nothing.
      const bool ended_drag = holder == drag_window_ && !in_drag_;
      if (grabbed && holder && holder != gdkw && !ended_drag) elsewhere = true;
    }
  }
  g_list_free(seats);
  return elsewhere;
}

bool Lock::button_down() const {
  GdkWindow* gdkw = gtk_widget_get_window(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  if (!gdkw || !pointer) return false;
  GdkModifierType mask = GdkModifierType(0);
  gdk_device_get_state(pointer, gdkw, nullptr, &mask);
  return mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK);
}

bool Lock::focus_foreign() const {
  Trap trap;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(xdisplay(), &focus, &revert);
  if (focus == None || focus == PointerRoot) return true;
  const Window top = top_of(focus);
  return top && !own_tops().count(top);
}

// Sends a window manager request about `w` as a pager would: window managers
// honour a pager's requests where they may refuse an application's.
static void pager_request(Display* d, Window w, const char* type, long a, long b, long c) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, type, False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = a;
  ev.xclient.data.l[1] = b;
  ev.xclient.data.l[2] = c;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// Other clients' windows stay below the shell's: a foreign window above it is
// lowered (an unmanaged one directly). A managed one loses its keep-above state
// and is put below as a pager would ask. Some window managers keep a window
// above a full-screen one all the same, and a program may raise its window
// again and again: one still (or again) above at a later look is minimised, or
// hidden when no window manager answers for it.
void Lock::keep_on_top() {
  GdkWindow* gdkw = gtk_widget_get_window(window_);
  if (!gdkw) return;
  Trap trap;
  Display* d = xdisplay();
  const Window mine = top_of(GDK_WINDOW_XID(gdkw));
  const auto ours = own_tops();
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!mine || !XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) || !children) return;
  std::vector<Window> above;
  bool seen = false;
  for (unsigned i = 0; i < n; ++i) {
    if (children[i] == mine) seen = true;
    else if (seen && !ours.count(children[i])) above.push_back(children[i]);
  }
  XFree(children);
  std::map<unsigned long, std::int64_t> still;
  for (const Window w : above) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
    // An unmanaged window is lowered directly; a managed one is its client inside the frame.
    const Window target = a.override_redirect ? w : client_in(w);
    if (!target) continue;
    // The window manager (or the window's program) needs a moment for the first requests.
    if (const auto p = pushed_.find(target); p != pushed_.end()) {
      still.insert(*p);
      if (now_us() - p->second < kPushedUs) continue;
      if (a.override_redirect) {
        debug_log("[aac] another program's window stays above the shell — hidden");
        XUnmapWindow(d, target);
      } else {
        debug_log("[aac] another program's window stays above the shell — minimised");
        XIconifyWindow(d, target, DefaultScreen(d));
      }
      continue;
    }
    still.emplace(target, now_us());
    if (!a.override_redirect) {
      constexpr long kRemove = 0, kFromPager = 2;
      pager_request(d, target, "_NET_WM_STATE", kRemove,
                    static_cast<long>(XInternAtom(d, "_NET_WM_STATE_ABOVE", False)), kFromPager);
      pager_request(d, target, "_NET_RESTACK_WINDOW", kFromPager, 0, Below);
    }
    XLowerWindow(d, target);
  }
  pushed_ = std::move(still);
  XFlush(d);
}

void Lock::soon(const char* why, unsigned ms) {
  struct Later {
    Lock* lock;
    const char* why;
  };
  auto* later = new Later{this, why};
  // The lock outlives the source (the backend owns it); a look after end() does nothing.
  g_timeout_add_full(G_PRIORITY_HIGH, ms, [](gpointer p) -> gboolean {
    auto* l = static_cast<Later*>(p);
    l->lock->look(l->why);
    return G_SOURCE_REMOVE;
  }, later, [](gpointer p) { delete static_cast<Later*>(p); });
}

void Lock::report_masters() {
  GList* seats = gdk_display_list_seats(gdk_display_get_default());
  const auto n = g_list_length(seats);
  g_list_free(seats);
  if (n > 1) debug_log("[aac] " + std::to_string(n) + " master keyboards — each one is grabbed");
}

// The server's grab-breaking key actions (grab:break_actions) would let the
// pupil drop the grab or kill the shell; they leave every master keyboard's map
// for the writing phase and come back at its end.
void Lock::strip_break_actions(const char* why) {
  Trap trap;
  Display* d = xdisplay();
  std::vector<int> devices{XkbUseCoreKbd};
  GList* seats = gdk_display_list_seats(gdk_display_get_default());
  for (GList* l = seats; l; l = l->next)
    if (GdkDevice* k = gdk_seat_get_keyboard(GDK_SEAT(l->data))) {
      const int id = gdk_x11_device_get_id(k);
      if (std::find(devices.begin(), devices.end(), id) == devices.end()) devices.push_back(id);
    }
  g_list_free(seats);
  for (const int dev : devices) {
    XkbDescPtr xkb = key_actions(dev);
    if (!xkb) continue;
    int first = -1, last = -1;
    for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
      if (!XkbKeyHasActions(xkb, k)) continue;
      XkbAction* acts = XkbKeyActionsPtr(xkb, k);
      for (int i = 0; i < XkbKeyNumActions(xkb, k); ++i) {
        const std::string_view data(reinterpret_cast<const char*>(acts[i].any.data), XkbAnyActionDataSize);
        if (!lock_watch::breaks_grabs(acts[i].type, data)) continue;
        saved_.push_back({dev, k, i, acts[i]});
        acts[i] = XkbAction{};
        acts[i].type = XkbSA_NoAction;
        if (first < 0) first = k;
        last = k;
      }
    }
    if (first >= 0) debug_log(std::string("[aac] grab-breaking key actions removed from the keyboard map ") + why);
    send_key_actions(xkb, first, last);
  }
  XFlush(d);
}

void Lock::restore_break_actions() {
  if (saved_.empty()) return;
  Trap trap;
  Display* d = xdisplay();
  std::vector<int> devices;
  for (const auto& s : saved_)
    if (std::find(devices.begin(), devices.end(), s.device) == devices.end()) devices.push_back(s.device);
  for (const int dev : devices) {
    XkbDescPtr xkb = key_actions(dev);
    if (!xkb) continue;
    std::vector<lock_watch::KeySlot> slots;
    for (const auto& s : saved_) slots.push_back({s.device, s.key, s.index});
    const auto back = lock_watch::to_restore(slots, [&](const lock_watch::KeySlot& s) {
      if (s.device != dev || s.key < xkb->min_key_code || s.key > xkb->max_key_code) return false;
      if (!XkbKeyHasActions(xkb, s.key) || s.index >= XkbKeyNumActions(xkb, s.key)) return false;
      return XkbKeyActionsPtr(xkb, s.key)[s.index].type == XkbSA_NoAction;
    });
    int first = -1, last = -1;
    for (const std::size_t i : back) {
      const SavedAction& s = saved_[i];
      XkbKeyActionsPtr(xkb, s.key)[s.index] = s.action;
      first = first < 0 ? s.key : std::min(first, s.key);
      last = std::max(last, s.key);
    }
    send_key_actions(xkb, first, last);
  }
  saved_.clear();
  XFlush(d);
  debug_log("[aac] keyboard map restored");
}

gboolean Lock::on_grab_broken(GtkWidget*, GdkEventGrabBroken* ev, gpointer data) {
  auto* self = static_cast<Lock*>(data);
  if (ev->implicit) return FALSE;
  GtkWidget* holder = nullptr;
  if (ev->grab_window) gdk_window_get_user_data(ev->grab_window, reinterpret_cast<gpointer*>(&holder));
  if (holder) {
    // One of the shell's own popups (a select menu) or a drag took the seat: take it
    // back the moment it closes.
    GtkWidget* top = gtk_widget_get_toplevel(holder);
    const bool watched = std::any_of(self->popup_handlers_.begin(), self->popup_handlers_.end(),
                                     [top](const auto& h) { return h.first == top; });
    if (!watched)
      self->popup_handlers_.emplace_back(top, g_signal_connect(top, "unmap", G_CALLBACK(on_popup_gone), self));
    return FALSE;
  }
  if (!self->lost_now_) {
    self->lost_now_ = true;
    self->lost_since_us_ = now_us();
    self->lost_why_ = "the keyboard grab was broken";
  }
  self->soon("grab broken", 0);
  return FALSE;
}

gboolean Lock::on_window_event(GtkWidget*, GdkEvent* ev, gpointer data) {
  auto* self = static_cast<Lock*>(data);
  switch (ev->type) {
    case GDK_FOCUS_CHANGE:
      // Focus may be moving to another of the shell's windows: look once it has landed.
      self->soon(ev->focus_change.in ? "focus in" : "focus out", ev->focus_change.in ? 0 : 50);
      break;
    case GDK_MAP:
      self->soon("map", 0);
      break;
    default:
      self->soon("window state", 0);
  }
  return FALSE;
}

void Lock::on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer data) {
  auto* self = static_cast<Lock*>(data);
  self->forget_drag();
  self->in_drag_ = true;
  self->drag_ = GDK_DRAG_CONTEXT(g_object_ref(context));
  if (GdkWindow* w = gdk_drag_context_get_source_window(context)) self->drag_window_ = GDK_WINDOW(g_object_ref(w));
  // A drag signals its end (drag-failed, drag-end) from inside its cancel or
  // drop, and only after that lets go of the seat, keyboard included: a grab
  // taken back on drag-end is undone at once, so it is taken back after these.
  g_signal_connect_after(context, "cancel", G_CALLBACK(+[](GdkDragContext* c, GdkDragCancelReason, gpointer d) {
                           static_cast<Lock*>(d)->drag_let_go(c);
                         }), self);
  g_signal_connect_after(context, "drop-performed", G_CALLBACK(+[](GdkDragContext* c, gint, gpointer d) {
                           static_cast<Lock*>(d)->drag_let_go(c);
                         }), self);
  g_signal_connect_after(context, "dnd-finished", G_CALLBACK(+[](GdkDragContext* c, gpointer d) {
                           static_cast<Lock*>(d)->drag_let_go(c);
                         }), self);
}

void Lock::drag_let_go(GdkDragContext* context) {
  if (context != drag_) return;
  in_drag_ = false;
  g_signal_handlers_disconnect_by_data(drag_, this);
  regrab_now("drag let go of the seat");
}

void Lock::forget_drag() {
  if (drag_) {
    g_signal_handlers_disconnect_by_data(drag_, this);
    g_object_unref(drag_);
  }
  if (drag_window_) g_object_unref(drag_window_);
  drag_ = nullptr;
  drag_window_ = nullptr;
}

void Lock::on_drag_done(GtkWidget*, GdkDragContext*, gpointer data) {
  auto* self = static_cast<Lock*>(data);
  self->in_drag_ = false;
  self->regrab_now("drag end");
}

gboolean Lock::on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer data) {
  auto* self = static_cast<Lock*>(data);
  self->in_drag_ = false;
  self->regrab_now("drag failed");
  return FALSE;
}

void Lock::on_popup_gone(GtkWidget* w, gpointer data) {
  auto* self = static_cast<Lock*>(data);
  auto& hs = self->popup_handlers_;
  hs.erase(std::remove_if(hs.begin(), hs.end(),
                          [w](const auto& h) {
                            if (h.first != w) return false;
                            g_signal_handler_disconnect(h.first, h.second);
                            return true;
                          }),
           hs.end());
  // Unmapping the popup ends its grab: take it back in the same flush, and look
  // again once the toolkit is done closing it.
  self->regrab_now("popup closed");
}

void Lock::on_seat_added(GdkDisplay*, GdkSeat*, gpointer data) {
  auto* self = static_cast<Lock*>(data);
  self->report_masters();
  self->strip_break_actions("for the writing phase");
  self->soon("new master keyboard", 0);
}

// Any client may load a new keyboard map (setxkbmap) during the writing phase,
// and with it the grab-breaking actions: the core keyboard's map changes are
// watched (the toolkit follows that keyboard's events too), and the actions
// taken out again of every master keyboard's map as soon as one arrives.
void Lock::watch_keymaps() {
  Display* d = xdisplay();
  if (xkb_event_ < 0) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return;
    xkb_event_ = event;
  }
  constexpr unsigned kChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(d, XkbUseCoreKbd, kChanges, kChanges);
  if (!keymap_filter_) gdk_window_add_filter(nullptr, on_x_event, this);
  keymap_filter_ = true;
}

GdkFilterReturn Lock::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<Lock*>(data);
  const auto* ev = static_cast<XEvent*>(xevent);
  if (self->xkb_event_ < 0 || ev->type != self->xkb_event_) return GDK_FILTER_CONTINUE;
  const int kind = reinterpret_cast<const XkbAnyEvent*>(ev)->xkb_type;
  if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) self->keymap_changed();
  return GDK_FILTER_CONTINUE;
}

void Lock::keymap_changed() {
  if (!window_ || strip_pending_) return;
  // Our own removal is a map change too: it finds nothing more to take out, and the watch rests.
  strip_pending_ = g_idle_add_full(G_PRIORITY_HIGH, [](gpointer p) -> gboolean {
    auto* self = static_cast<Lock*>(p);
    self->strip_pending_ = 0;
    self->strip_break_actions("again after a keyboard map change");
    return G_SOURCE_REMOVE;
  }, this, nullptr);
}

}  // namespace platform::x11
