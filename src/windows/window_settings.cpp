/*
 * Turns a kind's table row into a platform window description and picks the navigation filter that
 * the row names. Each filter is a closure that wraps the shared navigation checks and rebuilds
 * their context on every navigation. window_spec installs the filter into the spec, and
 * apply_popup_window_level lifts a window once it exists.
 */
#include "windows/window_settings.h"

#include "windows/focus_link.h"
#include "windows/navigation.h"
#include "windows/notice.h"
#include "windows/vendor_windows.h"

namespace windows {

std::function<bool(platform::App&, const std::string&)> navigation_filter(std::string_view label,
                                                                          const FocusLink& link,
                                                                          std::string student_host) {
  const Kind* kind = find(label);
  // An unknown label gets an empty function, the same as a row whose filter is None, so no filter
  // is installed.
  if (!kind) return {};
  const std::string l(label);
  // The context is rebuilt on each call, so every navigation sees whether a focus session is
  // running at that moment, not when the window was built.
  auto context = [&link](platform::App& app) { return navigation_context(app, [&link] { return link.running(); }); };
  switch (kind->navigation.filter) {
    case Filter::None:
      return {};
    case Filter::Main:
      return [context, host = std::move(student_host)](platform::App& app, const std::string& url) {
        return filter_main_navigation(url, host, context(app));
      };
    case Filter::AuthPopup:
      return [context](platform::App& app, const std::string& url) {
        return filter_auth_popup_navigation(url, context(app));
      };
    case Filter::Resource:
      return [context](platform::App& app, const std::string& url) {
        return filter_resource_navigation(url, context(app));
      };
    case Filter::Vendor:
      return [context, l](platform::App& app, const std::string& url) {
        const bool allowed = filter_vendor_navigation(url, l, context(app));
        // A refusal drops the window from the preloaded set, so its next opening loads the start
        // page afresh.
        if (!allowed) note_refused_vendor_navigation(l);
        return allowed;
      };
  }
  return {};
}

platform::WindowSpec window_spec(const Kind& kind, std::string url, const FocusLink& link) {
  const WindowSettings& s = kind.settings;
  platform::WindowSpec spec;
  spec.label = std::string(kind.label);
  spec.title = spec.label;
  spec.url = std::move(url);
  // A zero width means the row sets no size, which leaves the platform default; the height is then
  // not read at all.
  if (s.inner.width > 0) spec.inner_size = {{s.inner.width, s.inner.height}};
  if (s.min_inner.width > 0) spec.min_inner_size = {{s.min_inner.width, s.min_inner.height}};
  spec.resizable = s.resizable;
  spec.always_on_top = s.always_on_top;
  spec.visible = s.visible;
  // A window built visible also takes focus; a hidden one does not.
  spec.focused = s.visible;
  spec.minimizable = s.minimizable;
  spec.maximizable = s.maximizable;
  if (s.safari_user_agent) spec.user_agent = std::string(kPopupUserAgent);
  spec.navigation_filter = navigation_filter(kind.label, link);
  return spec;
}

void apply_popup_window_level(platform::App& app, const std::string& label) {
  // Does nothing for a label that has no window; failures of the layer and workspace calls are
  // ignored.
  if (!app.has_window(label)) return;
  (void)app.set_window_layer(label, platform::WindowLayer::Kiosk);
  (void)app.set_every_workspace(label, true);
}

}  // namespace windows
