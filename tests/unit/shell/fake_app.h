// A desktop layer for the unit tests: the real platform core (windows by label,
// the IPC envelope and keys, framework commands, event delivery, shortcuts, exit
// prevention) over a backend that only records what it is asked. Main-thread work
// waits in a queue that the test drains, acting as the main loop; pages are
// played by the test through the same envelope a web view would carry.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core.h"

namespace shell_test {

using namespace std::chrono_literals;

class FakeBackend final : public platform::Backend {
 public:
  // What the toolkit was asked to do with one window.
  struct Window {
    platform::WindowSpec spec;
    std::vector<std::string> init_scripts;     // run at the start of each document
    std::vector<std::string> private_scripts;  // the same, in the shell's private world
    bool visible = true;
    bool focus_requested = false;
    bool simple_fullscreen = false;
    bool always_on_top = false;  // keep-above, as the toolkit was last told
    bool every_workspace = false;
    bool skip_taskbar = false;
    std::vector<std::string> navigations;
    std::vector<std::string> scripts;  // scripts run in its pages later (events, notices, probes)
    bool focusable = true;
    bool maximizable = true;
    bool minimizable = true;
    int raises = 0;
    std::optional<std::pair<int, int>> content_size;  // set after build (physical)
    std::optional<std::pair<int, int>> min_size, max_size;
    std::map<std::string, std::function<void(std::optional<std::string>)>> message_handlers;
  };

  explicit FakeBackend(platform::BackendHost& host) : host_(host) {}

  // ---- test side
  std::optional<Window> window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  // In order: every event asked for ("emit:<name>", "emit_to:<label>:<name>"),
  // every event run in a page that listens ("event:<label>:<name>"), restarts
  // and process ends ("restart", "exit:<code>").
  void note(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      timeline_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  std::vector<std::string> timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
  }
  // false: pages never finish the scripts they are given (a page that hangs).
  void set_pages_answer(bool on) {
    std::lock_guard lock(mutex_);
    pages_answer_ = on;
  }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      drain();
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lock, 5ms, [this] { return !queue_.empty(); });
    }
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(exit_->mutex);
    return exit_->code;
  }

  // ---- Backend
  common::Status open_window(const platform::WindowSpec& spec, const std::vector<std::string>& scripts,
                             const std::vector<std::string>& private_scripts) override {
    std::lock_guard lock(mutex_);
    Window w;
    w.spec = spec;
    w.init_scripts = scripts;
    w.private_scripts = private_scripts;
    w.visible = spec.visible;
    w.focusable = spec.focusable;
    w.always_on_top = spec.always_on_top;
    w.simple_fullscreen = spec.simple_fullscreen;
    if (!spec.url.empty()) w.navigations.push_back(spec.url);
    windows_[spec.label] = std::move(w);
    return common::ok_status();
  }

  void change_window(const std::string& label, const platform::WindowChange& c) override {
    using K = platform::WindowChange::Kind;
    if (c.kind == K::Destroy) {
      // As a toolkit does: the window reports its end while it goes.
      host_.window_event(label, platform::WindowEvent{platform::WindowEvent::Kind::Destroyed});
      std::lock_guard lock(mutex_);
      windows_.erase(label);
      return;
    }
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& w = it->second;
    switch (c.kind) {
      case K::Show: w.visible = true; break;
      case K::Hide: w.visible = false; break;
      case K::Focus: w.focus_requested = true; break;
      case K::Move: w.spec.position = {{c.x, c.y}}; break;
      case K::KeepAbove: w.always_on_top = c.on; break;
      case K::EveryWorkspace: w.every_workspace = c.on; break;
      case K::Fullscreen: w.simple_fullscreen = c.on; break;
      case K::SkipTaskbar: w.skip_taskbar = c.on; break;
      case K::Navigate: w.navigations.push_back(c.url); break;
      case K::Resize: w.content_size = {{c.x, c.y}}; break;
      case K::SizeLimits: w.min_size = c.min; w.max_size = c.max; break;
      case K::Focusable: w.focusable = c.on; break;
      case K::Maximizable: w.maximizable = c.on; break;
      case K::Minimizable: w.minimizable = c.on; break;
      case K::Raise: ++w.raises; break;
      default: break;
    }
  }

  std::optional<platform::WindowGeometry> geometry(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    const auto pos = it->second.spec.position.value_or(std::pair{0, 0});
    const auto size = it->second.content_size.value_or(it->second.spec.inner_size.value_or(std::pair{800, 600}));
    return platform::WindowGeometry{pos.first, pos.second, size.first, size.second, size.first, size.second, 1.0};
  }

  std::vector<platform::MonitorInfo> monitors() const override {
    std::lock_guard lock(mutex_);
    return monitors_;
  }
  void set_monitors(std::vector<platform::MonitorInfo> m) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(m);
  }
  common::Status add_message_handler(const std::string& label, const std::string& name,
                                     std::function<void(std::optional<std::string>)> handler) override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return common::err("window not found: " + label);
    it->second.message_handlers[name] = std::move(handler);
    return common::ok_status();
  }
  // A page of the window posts `body` to the named handler; false when the window has none of that name.
  bool post_to_handler(const std::string& label, const std::string& name, std::optional<std::string> body) {
    std::function<void(std::optional<std::string>)> h;
    {
      std::lock_guard lock(mutex_);
      const auto it = windows_.find(label);
      if (it == windows_.end()) return false;
      const auto hit = it->second.message_handlers.find(name);
      if (hit == it->second.message_handlers.end()) return false;
      h = hit->second;
    }
    h(std::move(body));
    return true;
  }

  void run_script(const std::string& label, const std::string& script, std::function<void()> done) override {
    bool answer = false;
    {
      std::lock_guard lock(mutex_);
      const auto it = windows_.find(label);
      if (it != windows_.end()) it->second.scripts.push_back(script);
      if (const auto name = event_name(script)) timeline_.push_back("event:" + label + ":" + *name);
      answer = pages_answer_ || it == windows_.end();
      if (!answer) held_.push_back(std::move(done));
    }
    cv_.notify_all();
    if (answer) done();
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  // Timers wait until the test fires them: the delays asked are kept to be read.
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    timers_.emplace_back(delay, std::move(fn));
  }
  std::vector<std::chrono::milliseconds> timer_delays() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& t : timers_) out.push_back(t.first);
    return out;
  }
  // The timers waiting now run, on the main loop, shortest delay first.
  void fire_timers() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(timers_);
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& t : due) t.second();
  }
  void on_signal(int, std::function<void()>) override {}
  void run_loop() override {}
  void quit_loop() override {
    std::lock_guard lock(mutex_);
    ++quit_loops_;
  }
  int quit_loops() const {
    std::lock_guard lock(mutex_);
    return quit_loops_;
  }
  // Records the code and then holds the calling thread for good, as a real
  // process end would: whatever follows the call must never run.
  [[noreturn]] void exit_process(int code) override {
    {
      std::lock_guard lock(mutex_);
      timeline_.push_back("exit:" + std::to_string(code));
    }
    // The test may destroy the fake as soon as it sees the code: this thread
    // keeps its own share of what it still touches.
    const auto state = exit_;
    {
      std::lock_guard lock(state->mutex);
      if (!state->code) state->code = code;
    }
    state->cv.notify_all();
    cv_.notify_all();
    block_forever();
  }
  // Records the restart and holds the thread as a process end would, or answers
  // the failure set with fail_restart().
  common::Status restart_process() override {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      failure = restart_failure_;
      timeline_.push_back(failure ? "restart failed" : "restart");
    }
    if (failure) return common::err(*failure);
    block_forever();
  }
  void fail_restart(std::string error) {
    std::lock_guard lock(mutex_);
    restart_failure_ = std::move(error);
  }
  // Records "hand over: <program> <args…>" with the links set by receive_links;
  // then either answers the failure set with fail_hand_over() or ends as a process would.
  common::Status hand_over_process(
      const std::filesystem::path& program,
      std::function<std::vector<std::string>(const std::vector<std::string>& links)> args_for,
      const std::vector<std::string>&, std::function<void()> before_exit) override {
    std::optional<std::string> failure;
    std::vector<std::string> links;
    {
      std::lock_guard lock(mutex_);
      failure = hand_over_failure_;
      links = links_;
    }
    std::string entry = "hand over: " + program.string();
    for (const auto& a : args_for(links)) entry += " " + a;
    {
      std::lock_guard lock(mutex_);
      timeline_.push_back(entry);
    }
    if (failure) return common::err(*failure);
    if (before_exit) before_exit();
    exit_process(0);
  }
  void fail_hand_over(std::string error) {
    std::lock_guard lock(mutex_);
    hand_over_failure_ = std::move(error);
  }
  std::vector<std::string> links_received() const override {
    std::lock_guard lock(mutex_);
    return links_;
  }
  void receive_links(std::vector<std::string> links) {
    std::lock_guard lock(mutex_);
    links_.insert(links_.end(), links.begin(), links.end());
  }
  bool keyboard_grab_available() const override { return false; }
  common::Status grab_keyboard(const std::string&) override { return common::err("no keyboard grab in tests"); }
  void release_keyboard() override {}

 private:
  [[noreturn]] static void block_forever() {
    for (;;) std::this_thread::sleep_for(24h);
  }
  // The event an event script hands to a page, if it is one.
  static std::optional<std::string> event_name(const std::string& script) {
    static const std::string call = "__OSTRELIN_DELIVER__(";
    const auto at = script.rfind(call);
    if (at == std::string::npos) return std::nullopt;
    const auto v = nlohmann::json::parse(script.substr(at + call.size(), script.find(',', at) - at - call.size()),
                                         nullptr, false);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }

  platform::BackendHost& host_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Window> windows_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
  std::vector<std::function<void()>> held_;
  std::vector<std::string> timeline_;
  std::vector<platform::MonitorInfo> monitors_{platform::MonitorInfo{0, 0, 1920, 1080, 0, 0, 1920, 1080, 1.0, true}};
  bool pages_answer_ = true;
  int quit_loops_ = 0;
  struct ExitState {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::optional<int> code;
  };
  const std::shared_ptr<ExitState> exit_ = std::make_shared<ExitState>();
  std::optional<std::string> restart_failure_;
  std::optional<std::string> hand_over_failure_;
  std::vector<std::string> links_;
};

// A fresh temporary folder, made before the core that takes its paths from it.
struct TempRoot {
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "shell_unit_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = tmpl;
    for (const char* d : {"data", "config", "documents", "downloads", "home", "tmp", "resources"})
      std::filesystem::create_directories(folder / d);
  }
  platform::Paths folder_paths() const {
    platform::Paths p;
    p.app_data = folder / "data";
    p.app_config = folder / "config";
    p.documents = folder / "documents";
    p.downloads = folder / "downloads";
    p.home = folder / "home";
    p.temp = folder / "tmp";
    p.resources = folder / "resources";
    return p;
  }
  std::filesystem::path folder;
};

// The real core over the recording backend, with its folders in a fresh temporary root.
class FakeApp final : private TempRoot, public platform::Core {
 public:
  // What the fake knows about one window: what the toolkit was told, and the core's placement.
  struct Window : FakeBackend::Window {
    platform::WindowPlacement placement;
  };

  explicit FakeApp(platform::Builder builder = {}, platform::UploadPool::Limits uploads = {})
      : TempRoot(), Core(std::move(builder), folder_paths(), 2, 2, uploads), backend_(*this) {
    attach(backend_);
  }

  ~FakeApp() override {
    // Tasks still on the runtime may reach back into the fake: stop them first.
    stop_runtime();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  FakeBackend& backend() { return backend_; }
  // Its threads start with the first task (see runtime.h): the windows already built when
  // the runtime was first asked for, none while it has not been.
  platform::Runtime& runtime() override {
    std::call_once(first_runtime_use_, [this] { windows_at_first_runtime_use_ = window_labels(); });
    return Core::runtime();
  }
  std::optional<std::vector<std::string>> windows_when_runtime_first_used() const {
    return windows_at_first_runtime_use_;
  }
  const std::filesystem::path& root() const { return folder; }
  // How often the app was asked to exit (request_exit); the loop's own count is backend().quit_loops().
  int exit_requests() const { return exit_requests_.load(); }
  void request_exit() override {
    ++exit_requests_;
    Core::request_exit();
  }
  void emit(const std::string& event, const nlohmann::json& payload) override {
    backend_.note("emit:" + event);
    Core::emit(event, payload);
  }
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    backend_.note("emit_to:" + label + ":" + event);
    Core::emit_to(label, event, payload);
  }
  void emit_ordered_to(const std::string& label, const std::string& event,
                       const nlohmann::ordered_json& payload) override {
    backend_.note("emit_to:" + label + ":" + event);
    Core::emit_ordered_to(label, event, payload);
  }

  Window window(const std::string& label) const {
    Window w;
    if (auto b = backend_.window(label)) static_cast<FakeBackend::Window&>(w) = *b;
    w.placement = window_placement(label);
    return w;
  }
  void add_window(const std::string& label, bool visible = true) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.visible = visible;
    if (auto st = create_window(std::move(spec)); !st.ok()) throw std::runtime_error(st.error());
  }
  // The window now shows this document, as the engine reports a committed load.
  void show_document(const std::string& label, const std::string& url, const std::string& origin) {
    document(label, {platform::DocumentEvent::Kind::Committed, url, origin});
  }
  std::vector<std::string> timeline() const { return backend_.timeline(); }
  // The next restart fails with this text instead of ending the process.
  void fail_restart(std::string error) { backend_.fail_restart(std::move(error)); }
  void fail_hand_over(std::string error) { backend_.fail_hand_over(std::move(error)); }
  // Links as if this process had been started with them, or been handed them by later launches.
  void receive_links(std::vector<std::string> links) { backend_.receive_links(std::move(links)); }
  std::size_t queued() const { return backend_.queued(); }
  void drain() { backend_.drain(); }
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    return backend_.pump_until(done, timeout);
  }
  // The exit code once the process has ended, acting as the main loop meanwhile.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    pump_until([this] { return backend_.exit_code().has_value(); }, timeout);
    return backend_.exit_code();
  }

  // ---- pages

  // The key the window's page-side script holds.
  std::string key_of(const std::string& label) const { return secret_of(label, "var key = '"); }
  // The key its uploads begin with.
  std::string upload_key_of(const std::string& label) const { return secret_of(label, "UPLOAD_KEY = '"); }
  // A request on the shell's scheme, its body read as the toolkit would hand it over.
  platform::UriResponse scheme_request(platform::UriRequest request) {
    auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(request.body));
    request.body.clear();
    auto at = std::make_shared<std::size_t>(0);
    return Core::scheme_request(std::move(request), [body, at](std::uint8_t* into, std::size_t n) {
      n = std::min(n, body->size() - *at);
      std::copy_n(body->data() + *at, n, into);
      *at += n;
      return n;
    });
  }
  // The envelope text the page-side script builds for a call.
  std::string envelope(const std::string& label, const std::string& command, const nlohmann::json& args,
                       const std::vector<std::string>& packed_names = {}) const {
    // The key first, where the page side writes it.
    nlohmann::ordered_json e = {{"s", key_of(label)}, {"c", command}, {"a", args}, {"r", false}};
    if (!packed_names.empty()) e["b"] = packed_names;
    return e.dump();
  }
  // Posts a message as the window's page would and acts as the main loop until
  // it is answered; the answer text, or nothing after `timeout`.
  std::optional<std::string> post_message(const std::string& label, platform::envelope::Message message,
                                          std::chrono::milliseconds timeout = 5s) {
    const auto r = send_message(label, std::move(message));
    pump_until([&] { return r->settled; }, timeout);
    return r->answer;
  }
  // What became of one message: answered with a text, or dropped (settled without one).
  struct Reply {
    bool settled = false;
    std::optional<std::string> answer;
  };
  // Posts a message and returns at once; the main loop (drain, pump_until) settles it.
  std::shared_ptr<Reply> send_message(const std::string& label, platform::envelope::Message message) {
    auto r = std::make_shared<Reply>();
    page_message(label, std::move(message), [r](std::optional<std::string> text) {
      r->settled = true;
      r->answer = std::move(text);
    });
    return r;
  }
  std::optional<std::string> page_call(const std::string& label, const std::string& command,
                                       const nlohmann::json& args = nlohmann::json::object()) {
    return post_message(label, {envelope(label, command, args), {}, {}});
  }

 private:
  std::string secret_of(const std::string& label, const std::string& mark) const {
    const auto w = backend_.window(label);
    if (!w || w->init_scripts.empty()) return {};
    const auto& s = w->init_scripts.front();
    const auto at = s.find(mark);
    if (at == std::string::npos) return {};
    return s.substr(at + mark.size(), s.find('\'', at + mark.size()) - at - mark.size());
  }

  FakeBackend backend_;
  std::atomic<int> exit_requests_{0};
  std::once_flag first_runtime_use_;
  std::optional<std::vector<std::string>> windows_at_first_runtime_use_;
};

}  // namespace shell_test
