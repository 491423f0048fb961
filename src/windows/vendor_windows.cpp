#include "windows/vendor_windows.h"

#include <chrono>
#include <functional>
#include <system_error>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/debug_log.h"
#include "common/url.h"
#include "windows/focus_link.h"
#include "windows/kinds.h"
#include "windows/window_settings.h"

namespace windows {

std::atomic<std::uint64_t> VENDOR_FOCUS_GENERATION{0};
std::atomic<bool> VENDOR_LEFT_OPEN{false};

namespace {

// The dictionary windows: the rows built hidden at start for the page to show.
std::vector<const Kind*> dictionaries() {
  std::vector<const Kind*> out;
  for (const auto& k : kinds())
    if (k.opened == Opened::AtStart) out.push_back(&k);
  return out;
}

// The name the page knows the window by; empty for a dictionary the page cannot open.
std::string page_id_of(std::string_view label) {
  const Kind* k = find(label);
  return k ? std::string(k->page_id) : std::string();
}

std::string host_list_text(const Kind& kind) {
  std::string out = "[";
  const auto list = kind.navigation.hosts;
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", \"" : "\"") + std::string(list[i]) + "\"";
  return out + "]";
}

// The dictionaries holding their start page, loaded ahead of their first opening while
// they stayed hidden, and untouched since (main thread only).
std::set<std::string> preloaded;

nlohmann::json departure(const std::string& id, std::uint64_t at) {
  nlohmann::json d = nlohmann::json::object();
  d["at"] = at;
  d["id"] = id;
  return d;
}

}  // namespace

void precreate_vendor_windows(platform::App& app, FocusLink& link) {
  preloaded.clear();
  debug_log("[Setup] pre-creating popup windows…");
  for (const Kind* kind : dictionaries()) {
    const std::string label(kind->label);
    debug_log("[Setup] building " + label + " (allow=" + host_list_text(*kind) + ")…");
    // Built empty, which shows what "about:blank" shows: loading that page would start
    // a web process for each window while the student page is still loading.
    const common::Status st = app.create_window(window_spec(*kind, "", link));
    if (!st.ok()) {
      debug_log(std::string("[Setup] pre-create ") + label + " FAILED: " + st.error());
      continue;
    }
    debug_log(std::string("[Setup] pre-created ") + label + " OK");
    if (kind->settings.popup_level) apply_popup_window_level(app, label);
    app.on_window_event(label, [&link, label](platform::App& a, const platform::WindowEvent& e) {
      handle_vendor_window_event(a, link, label, e);
    });
  }
  debug_log("[Setup] pre-create complete");
}

void preload_vendor_windows(platform::App& app) {
  for (const Kind* kind : dictionaries()) {
    const std::string label(kind->label);
    // One the page cannot open has no page of its own to load.
    if (kind->page_id.empty() || preloaded.count(label) || !app.has_window(label) || app.is_visible(label)) continue;
    const std::string start(kind->start_page);
    if (!common::parse_url(start) || !app.navigate(label, start).ok()) continue;
    preloaded.insert(label);
    debug_log("[vendor window] " + label + " loads its start page ahead, hidden");
  }
}

void note_refused_vendor_navigation(const std::string& label) {
  // The refusal's notice would still show in the page when it is opened: it is loaded afresh then.
  preloaded.erase(label);
}

common::Result<nlohmann::json> open_vendor_window(platform::App& app, std::string id) {
  const Kind* kind = find_page_id(id);
  if (!kind || kind->opened != Opened::AtStart) {
    debug_log("[open_vendor_window] REJECTED unknown id " + nlohmann::json(id).dump());
    return common::err("Unknown vendor window id: " + id);
  }
  const std::string label(kind->label);
  if (!app.has_window(label)) {
    debug_log("[open_vendor_window] REJECTED: the " + label + " window does not exist");
    return common::err("Vendor window unavailable: " + id);
  }
  const bool was_hidden = !app.is_visible(label);
  debug_log("[CMD] open_vendor_window id=" + id + " label=" + label + " was_hidden=" + (was_hidden ? "true" : "false"));
  if (was_hidden) {
    const std::string start(kind->start_page);
    if (!common::parse_url(start)) return common::err("Invalid vendor address for " + id);
    // A start page loaded ahead and still shown is what this load would bring; a preload that
    // has not arrived yet or whose page went elsewhere is loaded again.
    const bool ready = preloaded.erase(label) > 0 && app.current_url(label) == start;
    if (!ready)
      if (auto st = app.navigate(label, start); !st.ok()) return common::err(st.error());
  }
  app.run_on_main([&app, label] { apply_popup_window_level(app, label); });
  if (auto st = app.show(label); !st.ok()) return common::err(st.error());
  (void)app.unminimize(label);
  if (auto st = app.set_focus(label); !st.ok()) return common::err(st.error());
  nlohmann::json answer = nlohmann::json::object();
  answer["id"] = id;
  answer["ok"] = true;
  return answer;
}

void close_vendor_windows(platform::App& app, FocusLink& link) {
  debug_log("[CMD] close_vendor_windows called");
  close_all_vendor_windows(app, link, "page asked");
}

void close_all_vendor_windows(platform::App& app, FocusLink& link, const std::string& reason) {
  // Window work belongs to the main thread; callers on workers hand it over.
  if (!app.on_main_thread()) {
    app.run_on_main([&app, &link, reason] { close_all_vendor_windows(app, link, reason); });
    return;
  }
  for (const Kind* kind : dictionaries()) {
    const std::string label(kind->label);
    if (app.has_window(label) && app.is_visible(label)) hide_vendor_window(app, link, label, reason);
  }
}

void hide_vendor_window(platform::App& app, FocusLink& link, const std::string& label, const std::string& reason) {
  if (!app.has_window(label)) return;
  const bool had_focus = app.is_focused(label);
  (void)app.hide(label);
  (void)app.navigate(label, "about:blank");
  preloaded.erase(label);
  debug_log("[vendor window] " + label + " hidden (" + reason + ")");
  VENDOR_FOCUS_GENERATION.fetch_add(1);
  VENDOR_LEFT_OPEN.store(false);
  const std::string main(kMain);
  if (had_focus) {
    link.begin_teardown_grace();
    if (app.has_window(main)) (void)app.set_focus(main);
  }
  if (const std::string id = page_id_of(label); !id.empty()) app.emit_to(main, "vendor-window-closed", id);
}

void handle_vendor_window_event(platform::App& app, FocusLink& link, const std::string& label,
                                const platform::WindowEvent& event) {
  using K = platform::WindowEvent::Kind;
  if (event.kind == K::CloseRequested) {
    event.prevent();
    hide_vendor_window(app, link, label, "close button");
  } else if (event.kind == K::Focused) {
    // The focus session hears of the change through the run events.
    note_vendor_window_focus(app, link, label, event.focused);
  }
}

// Only the dictionary the page opens is watched for departures.
void note_vendor_window_focus(platform::App& app, const FocusLink& link, const std::string& label, bool focused) {
  const std::string id = page_id_of(label);
  if (id.empty()) return;
  const std::uint64_t generation = VENDOR_FOCUS_GENERATION.fetch_add(1) + 1;
  if (focused) {
    if (VENDOR_LEFT_OPEN.exchange(false)) {
      debug_log("[vendor window] " + label + " has focus again after a departure");
      app.emit_to(std::string(kMain), "vendor-window-back", departure(id, now_unix_ms()));
    }
    return;
  }
  const std::uint64_t lost_at = now_unix_ms();
  try {
    std::thread(check_vendor_departure, std::ref(app), std::cref(link), label, id, generation, lost_at).detach();
  } catch (const std::system_error& e) {
    // Without the thread this loss goes unreported; the shell itself carries on.
    debug_log(std::string("[vendor window] departure check not started: ") + e.what());
  }
}

bool is_departure(const DepartureLooks& l) {
  return l.generation_unchanged && !l.focused_first && !l.focused_second && l.now_ms >= l.teardown_until_ms &&
         l.window_visible;
}

void check_vendor_departure(platform::App& app, const FocusLink& link, std::string label, std::string id,
                            std::uint64_t generation, std::uint64_t lost_at_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(kDepartureFirstCheckMs));
  if (VENDOR_FOCUS_GENERATION.load() != generation) return;
  DepartureLooks looks;
  looks.focused_first = link.any_window_focused();
  std::this_thread::sleep_for(std::chrono::milliseconds(kDepartureSecondCheckMs));
  if (VENDOR_FOCUS_GENERATION.load() != generation) return;
  looks.focused_second = link.any_window_focused();
  looks.window_visible = app.is_visible(label);
  looks.now_ms = now_unix_ms();
  looks.teardown_until_ms = link.teardown_until_ms();
  looks.generation_unchanged = VENDOR_FOCUS_GENERATION.load() == generation;
  if (!is_departure(looks)) return;
  VENDOR_LEFT_OPEN.store(true);
  debug_log("[vendor window] the pupil left the app from " + label);
  app.emit_to(std::string(kMain), "vendor-window-left", departure(id, lost_at_ms));
}

}  // namespace windows
