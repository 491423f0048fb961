// Restacking on X11 through the window manager: keep-above is one layer to it,
// so a window that must stand above other keep-above windows is moved to the
// top of that layer explicitly. Kept apart from the GTK backend because the X11
// headers' macros clash with the shell's names.
#pragma once

#include <gdk/gdk.h>

namespace platform::x11_stack {

// Asks the window manager to put the window at the top of its layer, as a pager
// would (window managers honour a pager's request where an application's may be
// refused). False without an X11 display or before the window exists there.
bool raise_to_top(GdkWindow* window);

// Whether a window manager holds the screen (the ICCCM manager selection). True
// without an X11 display: elsewhere the desktop always places windows.
bool window_manager_running(GdkScreen* screen);

}  // namespace platform::x11_stack
