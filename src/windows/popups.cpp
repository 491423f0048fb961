/*
 * Opens and reuses the page-opened windows of kinds.h and keeps POPUP_COUNT of them. open_popup
 * checks the label and the address, then either renavigates and refocuses an existing window or
 * queues build_popup_on_main. That job creates the window, installs its cover where the row asks,
 * counts it and hooks handle_popup_window_event to uncount it when it is destroyed. The page hears
 * popup-opened on each step from 0 to 1 and all-popups-closed on each step from 1 to 0.
 */
#include "windows/popups.h"

#include <nlohmann/json.hpp>

#include "common/debug_log.h"
#include "common/url.h"
#include "pages/pages.h"
#include "windows/focus_link.h"
#include "windows/kinds.h"
#include "windows/window_settings.h"

namespace windows {

std::atomic<std::uint64_t> POPUP_COUNT{0};

namespace {

// The windows the page opens by label.
bool is_popup_label(const std::string& label) {
  // Only rows opened ByPage qualify; an unknown label finds no row and is refused.
  const Kind* k = find(label);
  return k && k->opened == Opened::ByPage;
}

bool has_cover(const std::string& label) {
  const Kind* k = find(label);
  return k && k->settings.cover;
}

bool web_address(const std::string& url) {
  const auto parsed = common::parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

void counted_open(platform::App& app) {
  // fetch_add returns the earlier value, so only the step from 0 emits.
  if (POPUP_COUNT.fetch_add(1) == 0) app.emit("popup-opened", nullptr);
}

}  // namespace

common::Status open_popup(platform::App& app, FocusLink& link, std::string url, std::string label) {
  debug_log("[CMD] open_popup called url=" + url + " label=" + label);
  if (!is_popup_label(label)) {
    debug_log("[open_popup] REJECTED unknown label '" + label + "'");
    return common::err("Unknown popup label: " + label);
  }
  if (!web_address(url)) return common::err("Invalid URL: " + url);

  if (app.has_window(label)) {
    if (has_cover(label)) link.cover_leave();
    const bool was_hidden = !app.is_visible(label);
    debug_log(std::string("[open_popup] reusing existing window (was_hidden=") + (was_hidden ? "true" : "false") + ")");
    // As a JSON string: quotes and backslashes in the address arrive intact.
    const std::string script = "window.location.replace(" + nlohmann::json(url).dump() + ");";
    if (auto st = app.eval(label, script); !st.ok()) debug_log("[open_popup] navigate eval failed: " + st.error());
    if (was_hidden) (void)app.show(label);
    (void)app.unminimize(label);
    // A focus failure is returned to the caller; the navigation and show before it still stand.
    if (auto st = app.set_focus(label); !st.ok()) return st;
    // A window shown again from hidden is counted as if newly opened; one that was already visible
    // is not counted again.
    if (was_hidden) counted_open(app);
    return common::ok_status();
  }

  debug_log("[open_popup] dispatching window creation to main thread");
  // label and url are copied into the job, while app and link are held by reference and must
  // outlive it. The OK below means only that the job is queued; build failures appear only in the
  // log.
  app.run_on_main([&app, &link, label, url] { build_popup_on_main(app, link, label, url, label); });
  debug_log("[open_popup] dispatched, returning OK");
  return common::ok_status();
}

void build_popup_on_main(platform::App& app, FocusLink& link, const std::string& label, const std::string& url,
                         const std::string& title) {
  debug_log("[open_popup/main] running on main thread");
  const Kind* kind = find(label);
  // Only parsing is rechecked here; the http/https test is made in open_popup.
  if (!kind || !common::parse_url(url)) {
    debug_log("[open_popup/main] build() FAILED: not a popup address or label");
    return;
  }
  platform::WindowSpec spec = window_spec(*kind, url, link);
  // The title is whatever the caller passes; open_popup passes the label.
  spec.title = title;
  // The resource window's pages report going full screen to its cover.
  if (kind->settings.cover) spec.init_script = std::string(pages::cover_script());
  debug_log("[open_popup/main] calling build() at " + url + "…");
  if (auto st = app.create_window(std::move(spec)); !st.ok()) {
    debug_log("[open_popup/main] build() FAILED: " + st.error());
    return;
  }
  debug_log("[open_popup/main] build() OK");
  debug_log("[open_popup/main] " + label + " built directly at " + url);
  if (kind->settings.popup_level) apply_popup_window_level(app, label);
  if (kind->settings.cover) link.cover_install();
  // Counted only after a successful build, so a failed creation leaves the count unchanged.
  const std::uint64_t before = POPUP_COUNT.fetch_add(1);
  debug_log("[open_popup/main] popup count=" + std::to_string(before + 1));
  if (before == 0) {
    debug_log("[open_popup/main] emitting popup-opened");
    app.emit("popup-opened", nullptr);
  }
  // label is copied into the handler, because the caller's string is a reference that may not
  // outlive the window.
  app.on_window_event(label, [label](platform::App& a, const platform::WindowEvent& e) {
    handle_popup_window_event(a, label, e);
  });
  debug_log("[open_popup/main] setup complete");
}

void handle_popup_window_event(platform::App& app, const std::string&, const platform::WindowEvent& event) {
  // Focus, moves and the cover follow the run events; here the count alone.
  if (event.kind != platform::WindowEvent::Kind::Destroyed) return;
  // Example: with two popups, the first destruction sees 2 and leaves 1 with no event; the second
  // sees 1 and emits all-popups-closed.
  const std::uint64_t before = POPUP_COUNT.fetch_sub(1);
  debug_log("[open_popup/main] popup destroyed, remaining=" + std::to_string(before - 1));
  if (before == 1) {
    debug_log("[open_popup/main] emitting all-popups-closed");
    app.emit("all-popups-closed", nullptr);
  }
}

void close_vexo_auth_popup(platform::App& app) {
  debug_log("[CMD] close_vexo_auth_popup called");
  const std::string label(kSignIn);
  // A missing window is a no-op, and the result of the close is dropped.
  if (app.has_window(label)) (void)app.close(label);
}

}  // namespace windows
