/*
 * Sends raw X11 requests on the display GDK already holds. raise_to_top asks the window manager to
 * restack a window with a _NET_RESTACK_WINDOW client message. window_manager_running asks whether
 * any client owns the screen's window-manager selection.
 */
#include "platform/x11_stack.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <string>

namespace platform::x11_stack {

bool raise_to_top(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return false;
  GdkDisplay* display = gdk_window_get_display(window);
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const ::Window xid = GDK_WINDOW_XID(window);
  const ::Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(window)));
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_RESTACK_WINDOW");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // source: a pager
  ev.xclient.data.l[1] = 0;  // no sibling: the top of the layer
  ev.xclient.data.l[2] = Above;
  // The message goes to the root window with both substructure masks, which is where a window
  // manager takes such requests; the flush sends it at once instead of waiting for the next GDK
  // round trip.
  XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(dpy);
  return true;
}

bool window_manager_running(GdkScreen* screen) {
  if (!screen || !GDK_IS_X11_SCREEN(screen)) return true;
  Display* dpy = GDK_SCREEN_XDISPLAY(screen);
  // Screen number 0 gives the selection name "WM_S0"; an owner of 0 (None) means no window manager
  // holds it.
  const std::string name = "WM_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(dpy, gdk_x11_get_xatom_by_name_for_display(gdk_screen_get_display(screen), name.c_str())) != 0;
}

}  // namespace platform::x11_stack
