// Window abilities of the GTK backend that the desktop asks for after a window
// is built: content size and its limits, focusability, the maximise and minimise
// functions, stacking, the monitor list and per-window page message handlers.
// Included by the GTK backend only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/backend.h"

namespace platform::gtk_ops {

// Carries out the changes of the kinds Resize, SizeLimits, Focusable,
// Maximizable, Minimizable and Raise; false for any other kind.
bool apply(GtkWindow* window, const WindowChange& change);

std::vector<MonitorInfo> monitors();

// Messages the pages of this content manager post to `name`, delivered on the main thread.
common::Status add_message_handler(WebKitUserContentManager* ucm, const std::string& name,
                                   std::function<void(std::optional<std::string>)> handler);

}  // namespace platform::gtk_ops
