/*
 * Stands between the application and a toolkit Backend. It keeps a table of windows keyed by
 * label, each holding its secrets, document state and event listeners, and turns API calls into
 * WindowChange requests to the backend. The toolkit's reports come back in through navigation,
 * document, window_event, key and scheme_request. Window work is refused on any thread other than
 * the one that built the Core. Page calls enter through message_head and page_message, are checked
 * against the window's key, may claim byte arrays uploaded earlier through receive_upload into the
 * UploadPool, and are handed to the builder's ipc_handler; their answers come back on the main
 * loop through a Responder. attach must precede run, which blocks in the backend's loop until
 * exit.
 */
#include "platform/core.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/debug_log.h"
#include "platform/ipc_timing.h"
#include "platform/page_api.h"
#include "platform/runtime.h"

namespace platform {

using nlohmann::json;

// ---------------------------------------------------------------- shared types

std::string WindowEvent::debug() const {
  // Renders the event as fixed debug text: a Moved event at x 10, y 20 gives
  // "Moved(PhysicalPosition { x: 10, y: 20 })".
  switch (kind) {
    case Kind::Moved:
      return "Moved(PhysicalPosition { x: " + std::to_string(x) + ", y: " + std::to_string(y) + " })";
    case Kind::Resized:
      return "Resized(PhysicalSize { width: " + std::to_string(width) + ", height: " + std::to_string(height) + " })";
    case Kind::Focused:
      return std::string("Focused(") + (focused ? "true" : "false") + ")";
    case Kind::CloseRequested:
      return "CloseRequested";
    case Kind::Destroyed:
      return "Destroyed";
    case Kind::ScaleFactorChanged:
      return "ScaleFactorChanged";
    case Kind::ContentGone:
      return "ContentGone(" + detail + ")";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "Unknown";
}

// Every copy of a Responder shares this state, so the done flag settles a call only once, however
// many copies have been made.
struct IpcCall::Responder::State {
  std::function<void(bool, json)> send;
  SendBytes send_bytes;
  SendOrdered send_ordered;
  std::atomic<bool> done{false};
};

// send is required; the bytes and ordered senders may be empty, and the resolve methods then fall
// back to send.
IpcCall::Responder::Responder(std::function<void(bool, json)> send, SendBytes send_bytes, SendOrdered send_ordered)
    : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
  state_->send_bytes = std::move(send_bytes);
  state_->send_ordered = std::move(send_ordered);
}

void IpcCall::Responder::resolve_ordered(nlohmann::ordered_json value) const {
  // The exchange lets only the first of resolve, resolve_bytes, resolve_ordered and reject
  // through; any later call, and any call on a default Responder without state, does nothing.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->send_ordered) return state_->send_ordered(std::move(value));
  // Without an ordered sender the value is converted to plain json, whose objects do not keep
  // insertion order.
  state_->send(true, json(std::move(value)));
}

void IpcCall::Responder::resolve_bytes(std::vector<std::uint8_t> bytes) const {
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->send_bytes) return state_->send_bytes(std::move(bytes));
  // Without a byte sender the bytes go out as a JSON array of numbers, so {1, 255} becomes
  // [1,255].
  json arr = json::array();
  for (auto b : bytes) arr.push_back(b);
  state_->send(true, std::move(arr));
}

void IpcCall::Responder::resolve(json value) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->send(true, std::move(value));
}

void IpcCall::Responder::reject(const std::string& error_text) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->send(false, json(error_text));
}

// ---------------------------------------------------------------- core

namespace {
common::Status no_window(const std::string& label) { return common::err("window not found: " + label); }
}  // namespace

// The constructing thread becomes the main thread that every window operation is checked against,
// and an empty clock falls back to UploadPool::Clock::now.
Core::Core(Builder builder, Paths paths, unsigned workers, unsigned blocking, UploadPool::Limits uploads,
           std::function<UploadPool::Clock::time_point()> clock)
    : builder_(std::move(builder)),
      paths_(std::move(paths)),
      main_thread_(std::this_thread::get_id()),
      uploads_(uploads),
      clock_(clock ? std::move(clock) : std::function<UploadPool::Clock::time_point()>(UploadPool::Clock::now)),
      runtime_(workers, blocking) {}

Core::~Core() {
  // The worker runtime stops first, so that no pending task can still touch the members released
  // below.
  runtime_.shutdown();
  // The shell's state goes only now: no task can reach it any more.
  kept_.store(nullptr);
  states_.clear();
}

// kept_ points at the latest state passed in, while states_ owns every one of them, so a pointer
// taken earlier stays valid until destruction.
void Core::keep_state(std::shared_ptr<void> state) {
  std::lock_guard lk(state_mu_);
  kept_.store(state.get());
  states_.push_back(std::move(state));
}

void Core::attach(Backend& backend) { backend_ = &backend; }

int Core::run() {
  // Each of these signals goes to exit_request, which run-event handlers can still prevent.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) backend_->on_signal(sig, [this] { exit_request(); });
  // Setup runs from the loop's first turn, on the main thread; a failing setup prints its error
  // and ends the process with status 101, without any unwinding.
  backend_->post([this] {
    if (!builder_.setup) return;
    auto st = builder_.setup(*this);
    if (!st.ok()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
      std::fflush(stdout);
      std::_Exit(101);
    }
  });
  backend_->run_loop();
  // The Exit event fires after the loop returns; the result is 0 when exit_request quit the loop,
  // otherwise exit_code_'s initial value.
  fire_run_event(RunEvent{RunEvent::Kind::Exit});
  std::fflush(stdout);
  return exit_code_;
}

// Each refusal is counted in thread_faults_ and logged, and callers turn a false answer into an
// error or an empty result.
bool Core::main_thread(const char* what, const std::string& label) const {
  if (on_main_thread()) return true;
  ++thread_faults_;
  debug_log(std::string("[platform] ") + what + " " + label + " refused: window work belongs to the main thread");
  return false;
}

template <class F>
common::Status Core::window_work(const char* what, const std::string& label, F&& f) {
  if (!main_thread(what, label)) return common::err(std::string(what) + " must run on the main thread");
  {
    std::lock_guard lk(windows_mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    f(it->second);
  }
  return common::ok_status();
}

// ---- windows

common::Status Core::create_window(WindowSpec spec) {
  if (!main_thread("create_window", spec.label)) return common::err("create_window must run on the main thread");
  const std::string label = spec.label;
  std::vector<std::string> scripts, private_scripts;
  {
    std::lock_guard lk(windows_mu_);
    if (windows_.count(label)) return common::err("a window with label " + label + " already exists");
    Window w;
    // Serials only grow, so a window reopened under the same label never matches a serial captured
    // for its predecessor; serial_of gives 0 when no window exists.
    w.serial = next_serial_++;
    w.key = envelope::new_key();
    w.channel = envelope::new_upload_key();
    w.upload_key = envelope::new_upload_key();
    w.visible = spec.visible;
    w.fullscreen = spec.simple_fullscreen;
    w.always_on_top = spec.always_on_top;
    w.spec = spec;
    // The page scripts and the private relay script are built from the same three secrets, and the
    // scheme is passed only when a scheme handler exists.
    const PageSecrets secrets{w.key, w.channel, w.upload_key};
    scripts.push_back(page_api_script(secrets, builder_.scheme_handler ? builder_.scheme : ""));
    private_scripts.push_back(page_relay_script(kIpcHandler, secrets));
    if (spec.init_script) scripts.push_back(*spec.init_script);
    windows_.emplace(label, std::move(w));
    order_.push_back(label);
  }
  // The backend opens the window outside the lock; if that fails, the entry is removed again so
  // the label stays free.
  if (auto st = backend_->open_window(spec, scripts, private_scripts); !st.ok()) {
    std::lock_guard lk(windows_mu_);
    windows_.erase(label);
    std::erase(order_, label);
    return st;
  }
  // A window opened under a non-regular policy starts off the taskbar, just like those that
  // set_activation_policy has already changed.
  if (activation_policy_ != ActivationPolicy::Regular) change(label, {WindowChange::Kind::SkipTaskbar, true});
  return common::ok_status();
}

bool Core::has_window(const std::string& label) const {
  std::lock_guard lk(windows_mu_);
  return windows_.count(label) != 0;
}

std::vector<std::string> Core::window_labels() const {
  std::lock_guard lk(windows_mu_);
  return order_;
}

common::Status Core::show(const std::string& label) {
  // Overlays are raised after the show, so that kiosk overlays stay above the window just shown.
  auto st = window_work("show", label, [](Window& w) { w.visible = true; });
  if (st.ok()) {
    change(label, {WindowChange::Kind::Show});
    raise_overlays();
  }
  return st;
}

common::Status Core::hide(const std::string& label) {
  auto st = window_work("hide", label, [](Window& w) { w.visible = false; });
  if (st.ok()) change(label, {WindowChange::Kind::Hide});
  return st;
}

common::Status Core::set_focus(const std::string& label) {
  auto st = window_work("set_focus", label, [](Window&) {});
  if (st.ok()) {
    change(label, {WindowChange::Kind::Focus});
    raise_overlays();
  }
  return st;
}

common::Status Core::unminimize(const std::string& label) {
  auto st = window_work("unminimize", label, [](Window&) {});
  if (st.ok()) change(label, {WindowChange::Kind::Unminimize});
  return st;
}

common::Status Core::close(const std::string& label) {
  auto st = window_work("close", label, [](Window&) {});
  if (!st.ok()) return st;
  // now asks the close handlers first, and a CloseRequested they prevent keeps the window open.
  const auto now = [this, label] {
    if (!close_requested(label)) change(label, {WindowChange::Kind::Destroy});
  };
  // Closed by its own call: the answer goes first, while the page is still there to get it.
  if (label == calling_) {
    // The serial is captured so that a window reopened under the same label in the meantime is not
    // closed by mistake.
    after_call_.push_back([this, label, serial = serial_of(label), now] {
      if (serial_of(label) == serial) close_once_answered(label, serial, now);
    });
  } else {
    now();
  }
  return st;
}

// Sending the answer does not wait for the page to take it: a window closed
// right after could go before its page ran what it does with the answer. A
// script run behind the answer comes back once the page has taken it; a page
// that never comes back is closed after a bound all the same.
void Core::close_once_answered(const std::string& label, std::uint64_t serial, std::function<void()> close) {
  // The shared function runs at most once: whichever comes first, the script's completion or the
  // bound timer, takes it and leaves null for the other.
  auto once = std::make_shared<std::function<void()>>(
      [this, label, serial, close = std::move(close)] { if (serial_of(label) == serial) close(); });
  auto run = [once] {
    if (auto fn = std::exchange(*once, nullptr)) fn();
  };
  // "void 0" does nothing in the page; its completion only shows that the page has worked through
  // everything sent before it.
  backend_->run_script(label, "void 0", run);
  backend_->post_after(kCloseAfterAnswerBound, run);
}

common::Status Core::destroy(const std::string& label) {
  auto st = window_work("destroy", label, [](Window&) {});
  if (!st.ok()) return st;
  // Same deferral as close, but the CloseRequested handlers are skipped, so nothing can prevent
  // the destroy.
  if (label == calling_) {
    after_call_.push_back([this, label, serial = serial_of(label)] {
      if (serial_of(label) == serial)
        close_once_answered(label, serial, [this, label] { change(label, {WindowChange::Kind::Destroy}); });
    });
  } else {
    change(label, {WindowChange::Kind::Destroy});
  }
  return st;
}

std::uint64_t Core::serial_of(const std::string& label) const {
  std::lock_guard lk(windows_mu_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.serial;
}

bool Core::is_visible(const std::string& label) const {
  std::lock_guard lk(windows_mu_);
  const auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

bool Core::is_focused(const std::string& label) const {
  std::lock_guard lk(windows_mu_);
  const auto it = windows_.find(label);
  return it != windows_.end() && it->second.focused;
}

// Geometry reads go to the backend only on the main thread; elsewhere they return nothing, and
// scale_factor returns 1.0.
std::optional<std::pair<int, int>> Core::outer_position(const std::string& label) const {
  if (!main_thread("outer_position", label)) return std::nullopt;
  const auto g = backend_->geometry(label);
  if (!g) return std::nullopt;
  return std::pair{g->x, g->y};
}

std::optional<std::pair<int, int>> Core::outer_size(const std::string& label) const {
  if (!main_thread("outer_size", label)) return std::nullopt;
  const auto g = backend_->geometry(label);
  if (!g) return std::nullopt;
  return std::pair{g->width, g->height};
}

double Core::scale_factor(const std::string& label) const {
  if (!main_thread("scale_factor", label)) return 1.0;
  const auto g = backend_->geometry(label);
  return g ? g->scale : 1.0;
}

common::Status Core::set_position(const std::string& label, int x, int y) {
  auto st = window_work("set_position", label, [](Window&) {});
  if (st.ok()) change(label, {WindowChange::Kind::Move, false, x, y});
  return st;
}

void Core::raise_overlays() {
  std::vector<std::string> overlays;
  {
    std::lock_guard lk(windows_mu_);
    // Labels are collected under the lock in creation order and raised after it is released, each
    // one in that same order.
    for (const auto& label : order_)
      if (const auto w = windows_.find(label); w != windows_.end() && w->second.visible &&
                                                w->second.placement.layer == WindowLayer::KioskOverlay)
        overlays.push_back(label);
  }
  for (const auto& label : overlays) change(label, {WindowChange::Kind::Raise});
}

std::vector<MonitorInfo> Core::monitors() const {
  if (!main_thread("monitors", "")) return {};
  return backend_->monitors();
}

std::optional<std::pair<int, int>> Core::content_size(const std::string& label) const {
  if (!main_thread("content_size", label)) return std::nullopt;
  const auto g = backend_->geometry(label);
  if (!g) return std::nullopt;
  return std::pair{g->content_width, g->content_height};
}

common::Status Core::set_content_size(const std::string& label, int width, int height) {
  // The size check comes before the thread and window checks, so a zero width fails from any
  // thread.
  if (width <= 0 || height <= 0) return common::err("a window's size must be positive");
  auto st = window_work("set_content_size", label, [](Window&) {});
  if (st.ok()) change(label, {WindowChange::Kind::Resize, false, width, height});
  return st;
}

common::Status Core::set_size_limits(const std::string& label, std::optional<std::pair<int, int>> min,
                                     std::optional<std::pair<int, int>> max) {
  auto st = window_work("set_size_limits", label, [](Window&) {});
  if (!st.ok()) return st;
  WindowChange c{WindowChange::Kind::SizeLimits};
  c.min = min;
  c.max = max;
  change(label, std::move(c));
  return st;
}

common::Status Core::set_focusable(const std::string& label, bool on) {
  auto st = window_work("set_focusable", label, [](Window&) {});
  if (st.ok()) change(label, {WindowChange::Kind::Focusable, on});
  return st;
}

common::Status Core::set_maximizable(const std::string& label, bool on) {
  auto st = window_work("set_maximizable", label, [](Window&) {});
  if (st.ok()) change(label, {WindowChange::Kind::Maximizable, on});
  return st;
}

common::Status Core::set_minimizable(const std::string& label, bool on) {
  auto st = window_work("set_minimizable", label, [](Window&) {});
  if (st.ok()) change(label, {WindowChange::Kind::Minimizable, on});
  return st;
}

common::Status Core::add_message_handler(const std::string& label, const std::string& name,
                                         std::function<void(App&, std::optional<std::string>)> handler) {
  // kIpcHandler is kept for the relay channel, and an empty name is refused as well.
  if (name.empty() || name == kIpcHandler) return common::err("the handler name " + name + " is not free");
  auto st = window_work("add_message_handler", label, [](Window&) {});
  if (!st.ok()) return st;
  // The backend's handler calls back with this Core as the App.
  return backend_->add_message_handler(label, name, [this, h = std::move(handler)](std::optional<std::string> body) {
    h(*this, std::move(body));
  });
}

void Core::apply_keep_above(const std::string& label) {
  bool above = false;
  {
    std::lock_guard lk(windows_mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // A window is kept above when it asks for it itself or sits on any layer other than Normal, so
    // clearing always_on_top leaves a layered window above.
    above = it->second.always_on_top || it->second.placement.layer != WindowLayer::Normal;
  }
  change(label, {WindowChange::Kind::KeepAbove, above});
}

common::Status Core::set_always_on_top(const std::string& label, bool on) {
  auto st = window_work("set_always_on_top", label, [on](Window& w) { w.always_on_top = on; });
  if (st.ok()) apply_keep_above(label);
  return st;
}

common::Status Core::set_simple_fullscreen(const std::string& label, bool on) {
  bool changed = false;
  auto st = window_work("set_simple_fullscreen", label, [&](Window& w) {
    changed = w.fullscreen != on;
    w.fullscreen = on;
  });
  // Only a real change reaches the backend; setting the current state again sends nothing.
  if (st.ok() && changed) change(label, {WindowChange::Kind::Fullscreen, on});
  return st;
}

common::Status Core::navigate(const std::string& label, const std::string& url) {
  // The document on its way out keeps no rights from here, whatever the engine makes of the navigation.
  auto st = window_work("navigate", label, [&url](Window& w) {
    // leaving withdraws the current document's rights until the load finishes. asked remembers the
    // url, so that navigation() can restore those rights if its filter refuses that exact address.
    w.leaving = true;
    w.asked = url;
  });
  if (st.ok()) change(label, {WindowChange::Kind::Navigate, false, 0, 0, url});
  return st;
}

common::Status Core::eval(const std::string& label, const std::string& script) {
  auto st = window_work("eval", label, [](Window&) {});
  // The script's completion is not waited for.
  if (st.ok()) backend_->run_script(label, script, [] {});
  return st;
}

common::Status Core::start_dragging(const std::string& label) {
  auto st = window_work("start_dragging", label, [](Window&) {});
  if (st.ok()) change(label, {WindowChange::Kind::StartDragging});
  return st;
}

std::string Core::current_url(const std::string& label) const {
  std::lock_guard lk(windows_mu_);
  const auto it = windows_.find(label);
  // An unknown window, or one with no committed document yet, gives an empty string.
  return it == windows_.end() || !it->second.document ? std::string() : it->second.document->url;
}

void Core::on_window_event(const std::string& label, std::function<void(App&, const WindowEvent&)> handler) {
  std::lock_guard lk(windows_mu_);
  // This replaces any earlier handler; an unknown label is ignored.
  if (const auto it = windows_.find(label); it != windows_.end()) it->second.event_handler = std::move(handler);
}

// ---- placement and presentation

common::Status Core::set_window_layer(const std::string& label, WindowLayer layer) {
  auto st = window_work("set_window_layer", label, [layer](Window& w) { w.placement.layer = layer; });
  if (st.ok()) apply_keep_above(label);
  // A window just moved onto the overlay layer is raised at once, together with the other visible
  // overlays.
  if (st.ok() && layer == WindowLayer::KioskOverlay) raise_overlays();
  return st;
}

common::Status Core::set_every_workspace(const std::string& label, bool on) {
  auto st = window_work("set_every_workspace", label, [on](Window& w) { w.placement.every_workspace = on; });
  if (st.ok()) change(label, {WindowChange::Kind::EveryWorkspace, on});
  return st;
}

WindowPlacement Core::window_placement(const std::string& label) const {
  std::lock_guard lk(windows_mu_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? WindowPlacement{} : it->second.placement;
}

// The desktop here has no dock or application switcher of the shell's to hide;
// the keyboard grab of the writing phase keeps the window manager's switching keys away.
void Core::set_kiosk_presentation(bool on) { kiosk_ = on; }
bool Core::kiosk_presentation() const { return kiosk_; }

void Core::set_activation_policy(ActivationPolicy policy) {
  if (!main_thread("set_activation_policy", "")) return;
  activation_policy_ = policy;
  // window_labels copies the labels under the lock, so change can then run for each one without
  // holding it.
  for (const auto& label : window_labels())
    change(label, {WindowChange::Kind::SkipTaskbar, policy != ActivationPolicy::Regular});
}

ActivationPolicy Core::activation_policy() const { return activation_policy_; }

bool Core::keyboard_grab_available() const { return backend_->keyboard_grab_available(); }

common::Status Core::grab_keyboard(const std::string& label, std::function<void(const std::string&)> on_broken) {
  if (!main_thread("grab_keyboard", label)) return common::err("grab_keyboard must run on the main thread");
  if (!has_window(label)) return no_window(label);
  auto st = backend_->grab_keyboard(label);
  // on_broken is stored only when the grab succeeded.
  if (st.ok()) grab_broken_ = std::move(on_broken);
  return st;
}

void Core::release_keyboard() {
  if (!main_thread("release_keyboard", "")) return;
  grab_broken_ = nullptr;
  backend_->release_keyboard();
}

void Core::keyboard_grab_broken(const std::string& reason) {
  // The callback is taken out so that a broken grab is reported only once; it then runs from the
  // loop, not inside the backend's report.
  auto cb = std::move(grab_broken_);
  grab_broken_ = nullptr;
  if (cb) backend_->post([cb, reason] { cb(reason); });
}

// ---- events to pages

void Core::emit(const std::string& event, const json& payload) {
  // No target means every window that listens for the event.
  deliver(std::nullopt, event, envelope::event_script(event, payload));
}

void Core::emit_to(const std::string& label, const std::string& event, const json& payload) {
  deliver(label, event, envelope::event_script(event, payload));
}

void Core::emit_ordered_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
  deliver(label, event, envelope::ordered_event_script(event, payload));
}

void Core::listen(const std::string& label, const std::string& event) {
  std::lock_guard lk(windows_mu_);
  if (const auto it = windows_.find(label); it != windows_.end()) it->second.listened.insert(event);
}

bool Core::listens(const std::string& label, const std::string& event) const {
  std::lock_guard lk(windows_mu_);
  const auto it = windows_.find(label);
  return it != windows_.end() && it->second.listened.count(event) > 0;
}

// The pending count gets one for the send itself and one per script, and each completion calls
// delivery_done. With two listening windows it rises to 3 and falls back to 0 only after both
// scripts and the send have finished, which is what flush_events waits for.
void Core::deliver(std::optional<std::string> target, const std::string& event, std::string script) {
  {
    std::lock_guard lk(events_mu_);
    ++events_pending_;
  }
  auto send = [this, target = std::move(target), event, script = std::move(script)] {
    std::vector<std::string> labels;
    {
      std::lock_guard lk(windows_mu_);
      for (const auto& label : order_) {
        // Listeners are read when send runs, not at emit time, so a document that has committed
        // since then, which clears the window's listened set, gets nothing meant for its
        // predecessor.
        if (target && label != *target) continue;
        // order_ and windows_ change together under this lock, so at() finds every label listed.
        if (windows_.at(label).listened.count(event)) labels.push_back(label);
      }
    }
    for (const auto& label : labels) {
      {
        std::lock_guard lk(events_mu_);
        ++events_pending_;
      }
      backend_->run_script(label, script, [this] { delivery_done(); });
    }
    delivery_done();
  };
  // On the main thread with nothing of ours still queued, the event goes at once:
  // a main-loop pass per event is what a clock fed four times a second pays for.
  // Anything queued before it (an event or an answer) keeps it waiting its turn.
  if (on_main_thread() && queued_.load() == 0) return send();
  post_in_turn(std::move(send));
}

// queued_ counts this Core's posted tasks that have not run yet, so deliver can tell whether
// sending at once would overtake one of them.
void Core::post_in_turn(std::function<void()> fn) {
  ++queued_;
  backend_->post([this, fn = std::move(fn)] {
    --queued_;
    fn();
  });
}

void Core::delivery_done() {
  {
    std::lock_guard lk(events_mu_);
    // The guard keeps the count from wrapping below zero.
    if (events_pending_ > 0) --events_pending_;
  }
  events_cv_.notify_all();
}

bool Core::flush_events(std::chrono::milliseconds bound) {
  std::unique_lock lk(events_mu_);
  // The main loop delivers them: waiting on it here would only hold them back.
  if (on_main_thread()) return events_pending_ == 0;
  // Returns true once everything has been delivered within the bound, and false on timeout.
  return events_cv_.wait_for(lk, bound, [this] { return events_pending_ == 0; });
}

// ---- threads and process

void Core::run_on_main(std::function<void()> fn) { backend_->post(std::move(fn)); }

void Core::run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  backend_->post_after(delay, std::move(fn));
}

bool Core::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void Core::request_exit() {
  backend_->post([this] { exit_request(); });
}

void Core::exit_now(int code) {
  // Both streams are flushed first, so that output written so far reaches them before the process
  // ends.
  std::fflush(stdout);
  std::fflush(stderr);
  backend_->exit_process(code);
  std::abort();  // exit_process does not return
}

common::Status Core::restart() { return backend_->restart_process(); }

common::Status Core::hand_over(const std::filesystem::path& program,
                               std::function<std::vector<std::string>(const std::vector<std::string>& links)> args_for,
                               const std::vector<std::string>& unset_env, std::function<void()> before_exit) {
  return backend_->hand_over_process(program, std::move(args_for), unset_env, std::move(before_exit));
}

std::vector<std::string> Core::links_received() const { return backend_->links_received(); }

void Core::on_unix_signal(int signum, std::function<void()> fn) { backend_->on_signal(signum, std::move(fn)); }

void Core::exit_request() {
  RunEvent e{RunEvent::Kind::ExitRequested};
  e.prevented = std::make_shared<std::atomic<bool>>(false);
  // ExitRequested handlers can set prevented to keep the app running; otherwise the loop quits and
  // run returns 0.
  fire_run_event(e);
  if (e.prevented->load()) return;
  exit_code_ = 0;
  backend_->quit_loop();
}

void Core::fire_run_event(const RunEvent& event) {
  if (builder_.run_event_handler) builder_.run_event_handler(*this, event);
}

void Core::fire_window_event(const std::string& label, const WindowEvent& event) {
  // The handler is copied under the lock and run without it. The window's own handler goes first,
  // then the run-event handler sees the same event as RunEvent::Window.
  std::function<void(App&, const WindowEvent&)> handler;
  {
    std::lock_guard lk(windows_mu_);
    if (const auto it = windows_.find(label); it != windows_.end()) handler = it->second.event_handler;
  }
  if (handler) handler(*this, event);
  RunEvent re{RunEvent::Kind::Window};
  re.label = label;
  re.window_event = event;
  fire_run_event(re);
}

// ---- menu and shortcuts

common::Status Core::set_menu(Menu menu) {
  std::vector<std::pair<Accelerator, std::string>> accels;
  // Every custom accelerator is parsed, disabled ones included, so a single invalid text rejects
  // the whole menu and leaves the old one in place; only items enabled within an enabled submenu
  // become active.
  for (const auto& sub : menu.submenus)
    for (const auto& item : sub.items) {
      if (item.kind != MenuItem::Kind::Custom || item.accelerator.empty()) continue;
      auto a = parse_accelerator(item.accelerator);
      if (!a) return common::err("invalid accelerator " + item.accelerator);
      if (item.enabled && sub.enabled) accels.emplace_back(*a, item.id);
    }
  std::lock_guard lk(keys_mu_);
  menu_ = std::move(menu);
  menu_accels_ = std::move(accels);
  return common::ok_status();
}

const Menu& Core::menu() const { return menu_; }

common::Status Core::register_shortcut(const std::string& text) {
  auto a = parse_accelerator(text);
  if (!a) return common::err("invalid accelerator " + text);
  std::lock_guard lk(keys_mu_);
  // The duplicate check compares parsed accelerators, not their text.
  for (const auto& s : shortcuts_)
    if (s == *a) return common::err("the shortcut " + text + " is already registered");
  shortcuts_.push_back(*a);
  return common::ok_status();
}

common::Status Core::unregister_shortcut(const std::string& text) {
  auto a = parse_accelerator(text);
  if (!a) return common::err("invalid accelerator " + text);
  std::lock_guard lk(keys_mu_);
  for (auto it = shortcuts_.begin(); it != shortcuts_.end(); ++it)
    if (*it == *a) {
      shortcuts_.erase(it);
      return common::ok_status();
    }
  return common::err("the shortcut " + text + " is not registered");
}

bool Core::is_shortcut_registered(const std::string& text) const {
  auto a = parse_accelerator(text);
  if (!a) return false;
  std::lock_guard lk(keys_mu_);
  for (const auto& s : shortcuts_)
    if (s == *a) return true;
  return false;
}

bool Core::key(const std::string&, const KeyPress& k) {
  std::optional<ShortcutEvent> shortcut;
  std::optional<std::string> menu_id;
  {
    std::lock_guard lk(keys_mu_);
    // A match needs the same key and exactly the same physical modifiers, and entries without a
    // key never match. Shortcuts react to both presses and releases, menu accelerators only to
    // presses, and when several match the last one wins.
    for (const auto& s : shortcuts_)
      if (s.key && s.key == k.key && s.physical_modifiers() == k.modifiers)
        shortcut = ShortcutEvent{s, k.pressed ? ShortcutState::Pressed : ShortcutState::Released};
    if (!shortcut && k.pressed)
      for (const auto& [a, id] : menu_accels_)
        if (a.key && a.key == k.key && a.physical_modifiers() == k.modifiers) menu_id = id;
  }
  // Registered shortcuts come before the menu's accelerators, as global hot keys do.
  if (shortcut) {
    if (builder_.shortcut_handler) builder_.shortcut_handler(*this, *shortcut);
    // Returning true tells the backend that the key was consumed.
    return true;
  }
  if (menu_id) {
    if (builder_.menu_handler) builder_.menu_handler(*this, *menu_id);
    return true;
  }
  return false;
}

// ---- what the toolkit reports

bool Core::navigation(const std::string& label, const std::string& url) {
  std::function<bool(App&, const std::string&)> filter;
  {
    std::lock_guard lk(windows_mu_);
    if (const auto it = windows_.find(label); it != windows_.end()) filter = it->second.spec.navigation_filter;
  }
  // The filter is copied under the lock and run without it, and a window without a filter allows
  // every navigation.
  if (!filter || filter(*this, url)) return true;
  // The shell's own navigation refused: no load starts, and the document stays with its rights.
  std::lock_guard lk(windows_mu_);
  // Rights come back only when the refused url is the one the shell itself asked for, and only
  // while no load is under way, since a started load has already withdrawn them.
  if (const auto it = windows_.find(label); it != windows_.end() && it->second.asked == url) {
    it->second.asked.clear();
    if (!it->second.loading) it->second.leaving = false;
  }
  return false;
}

void Core::document(const std::string& label, const DocumentEvent& event) {
  using K = DocumentEvent::Kind;
  // A document is classified once, as it commits; its calls carry that answer.
  PageClass page_class = 0;
  // Classification runs before the lock is taken, and only on commit; every other kind leaves
  // page_class at 0, which is not used.
  if (event.kind == K::Committed && builder_.classify_page) page_class = builder_.classify_page(event.url, event.origin);
  std::function<void(App&, const std::string&, const std::string&, PageLoad)> on_load;
  std::function<void(App&, const std::string&, const std::string&, const std::string&)> on_failed;
  std::optional<PageLoad> report;
  std::string url;
  {
    std::lock_guard lk(windows_mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& w = it->second;
    on_load = w.spec.on_page_load;
    switch (event.kind) {
      case K::LoadStarted:
        // The document on its way out keeps no rights from here, whatever becomes of the load.
        w.leaving = true;
        w.loading = true;
        // Once a load has really started, the shell's request no longer matters for restoring
        // rights.
        w.asked.clear();
        w.load_committed = false;
        w.load_failed = false;
        break;
      case K::Committed:
        // From here on the new document is the one calls come from; its listeners are its own.
        w.document = Window::Document{event.url, event.origin, page_class};
        w.leaving = false;
        w.load_committed = true;
        w.listened.clear();
        report = PageLoad::Started;
        url = event.url;
        break;
      case K::AddressChanged:
        // Within a document (history, fragment) only the address moves: the origin and
        // class stay those it committed with. During a navigation the engine names the
        // address being loaded while the old document still runs: that is not its address.
        if (w.document && !w.leaving) w.document->url = event.url;
        break;
      case K::Failed:
        w.load_failed = true;
        on_failed = w.spec.on_load_failed;
        break;
      case K::Finished:
        // A load that failed did not finish (its page never arrived), and one that never
        // committed left the old document in place: neither is a page load.
        if (w.load_committed && !w.load_failed && w.document) {
          report = PageLoad::Finished;
          url = w.document->url;
        }
        w.loading = false;
        w.load_committed = false;
        w.load_failed = false;
        // Whichever document now shows may call again, unless the shell has asked for another.
        if (w.asked.empty()) w.leaving = false;
        break;
    }
  }
  // What the old document uploaded is no use to the new one.
  if (event.kind == K::Committed) uploads_.document_replaced(label);
  // Handlers run after the lock is released, so they may call back into the Core.
  if (report && on_load) on_load(*this, label, url, *report);
  if (on_failed) on_failed(*this, label, event.url, event.error);
}

void Core::window_event(const std::string& label, const WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::Focused) {
    {
      std::lock_guard lk(windows_mu_);
      // The focus flag is recorded for is_focused before any handler sees the event.
      if (const auto it = windows_.find(label); it != windows_.end()) it->second.focused = event.focused;
    }
    // The window manager raises what it focuses.
    if (event.focused) raise_overlays();
  }
  fire_window_event(label, event);
  if (event.kind != WindowEvent::Kind::Destroyed) return;
  // On Destroyed, the window's uploads are dropped and its entry leaves both the table and order_.
  uploads_.window_gone(label);
  bool any_visible = false;
  {
    std::lock_guard lk(windows_mu_);
    windows_.erase(label);
    std::erase(order_, label);
    for (const auto& [l, w] : windows_) any_visible = any_visible || w.visible;
  }
  // The last visible window gone: the app is asked to exit, as a desktop app would be.
  if (!any_visible) backend_->post([this] { exit_request(); });
}

bool Core::close_requested(const std::string& label) {
  WindowEvent e{WindowEvent::Kind::CloseRequested};
  e.prevented = std::make_shared<std::atomic<bool>>(false);
  fire_window_event(label, e);
  // True when a handler prevented the close.
  return e.prevented->load();
}

namespace {

// Reads on until `out` holds `limit` bytes or the body ends.
void read_up_to(const BodyReader& body, envelope::Bytes& out, std::size_t limit) {
  if (!body) return;
  std::uint8_t chunk[64 * 1024];
  while (out.size() < limit) {
    // Each read asks for no more than the room left, so out never grows past limit: with limit
    // 100000 and an empty out, it asks for 65536, then 34464. A read of 0 ends the body.
    const std::size_t n = body(chunk, std::min(sizeof chunk, limit - out.size()));
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
}

}  // namespace

UriResponse Core::scheme_request(UriRequest request, const BodyReader& body) {
  const std::string upload = builder_.scheme + std::string(envelope::kUploadPath);
  // Only a POST whose uri starts with the scheme followed by the upload path counts as an upload.
  if (request.method == "POST" && request.uri.rfind(upload, 0) == 0) return receive_upload(request, body);
  // Other requests get the body whole, as far as any call could carry one.
  read_up_to(body, request.body, envelope::kMaxPackedBytes + 1);
  if (!builder_.scheme_handler) return UriResponse{404, "text/plain", ""};
  return builder_.scheme_handler(request);
}

// ---- uploads: the byte arrays of calls, sent ahead of them on the shell's scheme

bool Core::may_upload(const std::string& label, std::optional<PageClass> page) const {
  return builder_.allow_upload && builder_.allow_upload(label, page);
}

UriResponse Core::receive_upload(const UriRequest& request, const BodyReader& body) {
  // An upload carries no right of its own: only a call with the window's key can
  // claim it, by a token the page made up and told no one. Before any of its bytes
  // are read it must come from a window that takes bytes at all, and from the
  // top-level document, the only one holding the window's upload key.
  const std::string& label = request.label;
  // The token is whatever follows the scheme and the upload path in the uri.
  const std::string token = request.uri.substr(builder_.scheme.size() + envelope::kUploadPath.size());
  const auto refuse = [&](int status, const std::string& why) {
    debug_log("[IPC] refused an upload in window " + (label.empty() ? std::string("(none)") : label) + ": " + why);
    return UriResponse{status, "", ""};
  };
  std::string upload_key;
  std::optional<PageClass> page;  // none while the window's document has no rights
  {
    std::lock_guard lk(windows_mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return refuse(400, "no window of the shell sent it");
    upload_key = it->second.upload_key;
    // page stays empty while the document is leaving, and may_upload is then asked without a page
    // class.
    if (it->second.document && !it->second.leaving) page = it->second.document->page_class;
  }
  if (!envelope::is_upload_token(token)) return refuse(400, "its token is not one");
  if (!may_upload(label, page)) return refuse(403, "no command of the page takes bytes");
  envelope::Bytes head;
  // The head's first half must hold the window's upload key and its second half the document's
  // name, both read before any payload.
  read_up_to(body, head, envelope::kUploadHeaderBytes);
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  const std::size_t half = envelope::kUploadHeaderBytes / 2;
  // A head shorter than the full header is refused before any key is compared.
  if (head.size() < envelope::kUploadHeaderBytes || !envelope::key_matches(text.substr(0, half), upload_key))
    return refuse(403, "without the window's upload key");
  const std::string document(text.substr(half));
  if (!envelope::is_upload_token(document)) return refuse(400, "its document's name is not one");
  envelope::Bytes bytes;
  // One byte past the maximum is read so that a body that is too large shows itself.
  read_up_to(body, bytes, envelope::kMaxPackedBytes + 1);
  ipc_timing("upload-read");
  if (bytes.size() > envelope::kMaxPackedBytes) return refuse(413, "larger than a call carries");
  const auto now = clock_();
  // The pool files the bytes under window, document and token; a kept upload schedules a sweep for
  // when its lifetime ends.
  switch (uploads_.put(label, document, token, std::move(bytes), now)) {
    case UploadPool::Put::Kept:
      schedule_upload_sweep(now + uploads_.limits().lifetime);
      return UriResponse{204, "", ""};
    case UploadPool::Put::Spoiled:
      return refuse(409, "its token came twice");
    case UploadPool::Put::Gone:
      return refuse(410, "from a document the window no longer shows");
    case UploadPool::Put::Full:
      return refuse(507, "no room left for the window's uploads");
  }
  return UriResponse{500, "", ""};
}

// Stale uploads go on time, not only when a later upload comes.
void Core::schedule_upload_sweep(UploadPool::Clock::time_point when) {
  // Only a sooner sweep replaces the pending one; a later one is not needed, since each sweep
  // reschedules itself for the pool's next deadline.
  if (sweep_at_ && *sweep_at_ <= when) return;
  sweep_at_ = when;
  // The timer is captured in its own handler, which keeps it alive until it fires.
  auto timer = std::make_shared<asio::steady_timer>(runtime_.io());
  // Never sooner than a moment from now: a sweep never spins on a clock that has not moved.
  timer->expires_after(std::max<UploadPool::Clock::duration>(when - clock_(), std::chrono::milliseconds(20)));
  timer->async_wait([this, timer, when](const std::error_code& ec) {
    // An error code means the wait was cancelled, as happens when the runtime shuts down.
    if (ec) return;
    // The sweep itself runs on the main loop.
    backend_->post([this, when] {
      if (sweep_at_ != when) return;  // a sooner sweep took its place
      sweep_at_.reset();
      const std::size_t before = uploads_.held();
      const auto next = uploads_.sweep(clock_());
      if (uploads_.held() < before)
        debug_log("[IPC] dropped " + std::to_string(before - uploads_.held()) + " bytes of uploads no call claimed in time");
      if (next) schedule_upload_sweep(*next);
    });
  });
}

// ---- IPC

namespace {

void log_refusal(const std::string& label, const envelope::Read& read) {
  if (read.refusal == envelope::kNoKey)
    debug_log("[IPC] refused a call without the top-level document's key in window " + label);
  else
    debug_log("[IPC] refused an unreadable call in window " + label + ": " + read.why);
}

}  // namespace

std::optional<std::string> Core::message_head(const std::string& label, std::string_view head,
                                              std::size_t text_chars, std::size_t packed_chars) {
  std::string key;
  {
    std::lock_guard lk(windows_mu_);
    const auto it = windows_.find(label);
    if (it == windows_.end())
      return envelope::reply_value(false, std::string(envelope::kUnreadable) + " (no such window)");
    key = it->second.key;
  }
  const auto refused = envelope::precheck(head, text_chars, packed_chars, key);
  if (!refused) return std::nullopt;
  log_refusal(label, *refused);
  return envelope::reply_value(false, refused->refusal);
}

void Core::page_message(const std::string& label, envelope::Message message,
                        std::function<void(std::optional<std::string>)> reply) {
  // Answers leave from the main loop, whichever thread settles the call, and only
  // to the window that asked: one that went away meanwhile gets nothing.
  const std::uint64_t serial = serial_of(label);
  // An answer is posted in turn with events, and it goes out only if the window still has the
  // serial captured at the start; an unknown window's serial is 0, so its caller always gets
  // nothing.
  auto post_reply = [this, reply, label, serial](std::string text) {
    post_in_turn([this, reply, label, serial, text = std::move(text)]() mutable {
      if (serial != 0 && serial_of(label) == serial)
        reply(std::move(text));
      else
        reply(std::nullopt);
    });
  };
  IpcCall call;
  call.label = label;
  call.responder = IpcCall::Responder(
      [post_reply](bool ok, json v) { post_reply(envelope::reply_value(ok, v)); },
      [post_reply](std::vector<std::uint8_t> bytes) { post_reply(envelope::reply_bytes(bytes)); },
      [post_reply](nlohmann::ordered_json v) { post_reply(envelope::reply_ordered(v)); });
  // A copy is kept because the call itself is moved into dispatch.
  const auto responder = call.responder;
  // What the call closes waits for its answer; it is posted after it.
  const std::string outer = std::exchange(calling_, label);
  // The destructor restores calling_ on every exit path, including exceptions and nested calls,
  // and posts the work the call deferred after any answer already posted.
  struct AfterCall {
    Core& core;
    std::string outer;
    ~AfterCall() {
      core.calling_ = outer;
      for (auto& fn : std::exchange(core.after_call_, {})) core.backend_->post(std::move(fn));
    }
  } after_call{*this, outer};
  // Nothing a page sends may end the shell: whatever goes wrong below is the page's error.
  try {
    std::string key;
    {
      std::lock_guard lk(windows_mu_);
      const auto it = windows_.find(label);
      if (it == windows_.end()) return responder.reject(std::string(envelope::kUnreadable) + " (no such window)");
      key = it->second.key;
      // Without a committed document the call carries no url or origin; while the window is
      // leaving, it carries no page class either.
      if (const auto& doc = it->second.document) {
        call.url = doc->url;
        call.origin = doc->origin;
        if (!it->second.leaving) call.page_class = doc->page_class;
      }
    }
    auto read = envelope::read(std::move(message), key);
    // A window that may not upload has nothing to claim: its call goes on to be judged without them.
    if (read.call && !read.call->uploaded.empty() && may_upload(label, call.page_class) &&
        !uploads_.claim(label, read.call->uploaded, read.call->byte_args)) {
      read.why = "a packed byte array never arrived";
      read.refusal = std::string(envelope::kUnreadable) + " (" + read.why + ")";
      read.call.reset();
    }
    if (!read.call) {
      log_refusal(label, read);
      return responder.reject(read.refusal);
    }
    ipc_timing("envelope");
    call.command = std::move(read.call->command);
    call.args = std::move(read.call->args);
    call.raw_bytes = read.call->raw_bytes;
    call.byte_args = std::move(read.call->byte_args);
    dispatch(std::move(call));
  } catch (const std::exception& e) {
    debug_log("[IPC] a call in window " + label + " failed: " + e.what());
    responder.reject(std::string("IPC call failed: ") + e.what());
  } catch (...) {
    debug_log("[IPC] a call in window " + label + " failed");
    responder.reject("IPC call failed");
  }
}

void Core::dispatch(IpcCall call) {
  const std::string name = call.command;
  const auto responder = call.responder;
  // A handler returns false for a command it does not know; once it returns true, answering
  // through the responder is up to it.
  const bool handled = builder_.ipc_handler && builder_.ipc_handler(*this, std::move(call));
  if (!handled) responder.reject("Command " + name + " not found");
}

}  // namespace platform
