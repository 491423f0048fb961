// A desktop layer for the shell's unit tests: windows, shortcuts, native calls,
// events and navigations are recorded; main-thread work waits in a queue the test drains.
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
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app.h"

namespace shell_test {

using namespace std::chrono_literals;

class FakeApp final : public platform::App {
 public:
  // What the fake knows about one window.
  struct Window {
    platform::WindowSpec spec;
    bool visible = true;
    bool focus_requested = false;
    bool simple_fullscreen = false;
    bool always_on_top = false;
    bool native_handle = true;
    platform::NativeWindowState native{};
    std::vector<std::string> navigations;
    std::vector<std::string> scripts;
    std::function<void(platform::App&, const platform::WindowEvent&)> on_event;
  };

  FakeApp() : main_thread_(std::this_thread::get_id()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "shell_unit_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* d : {"data", "config", "documents", "downloads", "home", "tmp", "resources"})
      std::filesystem::create_directories(root_ / d);
    paths_.app_data = root_ / "data";
    paths_.app_config = root_ / "config";
    paths_.documents = root_ / "documents";
    paths_.downloads = root_ / "downloads";
    paths_.home = root_ / "home";
    paths_.temp = root_ / "tmp";
    paths_.resources = root_ / "resources";
  }

  ~FakeApp() override {
    // Tasks still on the runtime may reach back into the fake: stop them first.
    runtime_.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // ---- test side ----

  const std::filesystem::path& root() const { return root_; }
  Window window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it == windows_.end() ? Window{} : it->second;
  }
  void add_window(const std::string& label, bool visible = true) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.visible = visible;
    (void)create_window(std::move(spec));
  }
  void set_native_handle(const std::string& label, bool has) {
    std::lock_guard lock(mutex_);
    windows_[label].native_handle = has;
  }
  // Every emit and process end, in order: "emit:<event>", "emit_to:<label>:<event>", "exit:<code>".
  std::vector<std::string> timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
  }
  std::vector<std::string> shortcut_calls() const {
    std::lock_guard lock(mutex_);
    return shortcut_calls_;
  }
  int exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
  }
  // Window changes made from threads other than the main one.
  std::vector<std::string> off_main_calls() const {
    std::lock_guard lock(mutex_);
    return off_main_;
  }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  // Runs what waits for the main thread, on the calling thread, until nothing is left.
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

  // Acts as the main loop until `done` answers true or the time runs out.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      drain();
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lock, 5ms, [this] { return !queue_.empty(); });
    }
  }

  // The exit code once exit_now has been called, waiting at most `timeout` for it.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(exit_->mutex);
    exit_->cv.wait_for(lock, timeout, [this] { return exit_->code.has_value(); });
    return exit_->code;
  }

  // ---- windows ----
  common::Status create_window(platform::WindowSpec spec) override {
    std::lock_guard lock(mutex_);
    note_thread_locked(spec.label);
    if (windows_.count(spec.label)) return common::err("a window labelled " + spec.label + " already exists");
    Window w;
    w.visible = spec.visible;
    w.always_on_top = spec.always_on_top;
    w.simple_fullscreen = spec.simple_fullscreen;
    if (!spec.url.empty()) w.navigations.push_back(spec.url);
    const std::string label = spec.label;
    w.spec = std::move(spec);
    windows_.emplace(label, std::move(w));
    return common::ok_status();
  }
  bool has_window(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    return windows_.count(label) != 0;
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  common::Status show(const std::string& label) override {
    return with_window(label, [](Window& w) { w.visible = true; });
  }
  common::Status hide(const std::string& label) override {
    return with_window(label, [](Window& w) { w.visible = false; });
  }
  common::Status set_focus(const std::string& label) override {
    return with_window(label, [](Window& w) { w.focus_requested = true; });
  }
  common::Status unminimize(const std::string& label) override { return with_window(label, [](Window&) {}); }
  common::Status close(const std::string& label) override {
    std::function<void(platform::App&, const platform::WindowEvent&)> handler;
    {
      std::lock_guard lock(mutex_);
      const auto it = windows_.find(label);
      if (it == windows_.end()) return common::err("no window " + label);
      handler = it->second.on_event;
    }
    platform::WindowEvent e{platform::WindowEvent::Kind::CloseRequested};
    e.prevented = std::make_shared<std::atomic<bool>>(false);
    if (handler) handler(*this, e);
    if (e.prevented->load()) return common::ok_status();
    return destroy(label);
  }
  common::Status destroy(const std::string& label) override {
    std::lock_guard lock(mutex_);
    note_thread_locked(label);
    return windows_.erase(label) ? common::ok_status() : common::err("no window " + label);
  }
  bool is_visible(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
  }
  bool is_focused(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it != windows_.end() && it->second.focus_requested;
  }
  std::optional<std::pair<int, int>> outer_position(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.spec.position.value_or(std::pair{0, 0});
  }
  std::optional<std::pair<int, int>> outer_size(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.spec.inner_size.value_or(std::pair{800, 600});
  }
  double scale_factor(const std::string&) const override { return 1.0; }
  common::Status set_position(const std::string& label, int x, int y) override {
    return with_window(label, [x, y](Window& w) { w.spec.position = {{x, y}}; });
  }
  common::Status set_always_on_top(const std::string& label, bool on) override {
    return with_window(label, [on](Window& w) { w.always_on_top = on; });
  }
  common::Status set_simple_fullscreen(const std::string& label, bool on) override {
    return with_window(label, [on](Window& w) { w.simple_fullscreen = on; });
  }
  common::Status navigate(const std::string& label, const std::string& url) override {
    return with_window(label, [&url](Window& w) { w.navigations.push_back(url); });
  }
  common::Status eval(const std::string& label, const std::string& script) override {
    return with_window(label, [&script](Window& w) { w.scripts.push_back(script); });
  }
  std::string current_url(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second.navigations.empty()) return {};
    return it->second.navigations.back();
  }
  void on_window_event(const std::string& label,
                       std::function<void(platform::App&, const platform::WindowEvent&)> handler) override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it != windows_.end()) it->second.on_event = std::move(handler);
  }

  // ---- events to pages ----
  void emit(const std::string& event, const nlohmann::json&) override { note("emit:" + event); }
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json&) override {
    note("emit_to:" + label + ":" + event);
  }

  // ---- threads and process ----
  void run_on_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void request_exit() override {
    std::lock_guard lock(mutex_);
    ++exit_requests_;
  }
  // Records the code and then holds the calling thread for good, as a real
  // process end would: whatever follows the call must never run.
  [[noreturn]] void exit_now(int code) override {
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
    block_forever();
  }
  // Records the restart and holds the thread as a process end would, or answers
  // the failure set with fail_restart().
  common::Status restart() override {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      failure = restart_failure_;
    }
    note(failure ? "restart failed" : "restart");
    if (failure) return common::err(*failure);
    block_forever();
  }
  void fail_restart(std::string error) {
    std::lock_guard lock(mutex_);
    restart_failure_ = std::move(error);
  }
  void on_unix_signal(int, std::function<void()>) override {}

  const platform::Paths& paths() const override { return paths_; }
  platform::Runtime& runtime() override { return runtime_; }

  // ---- menu and shortcuts ----
  common::Status set_menu(platform::Menu menu) override {
    std::lock_guard lock(mutex_);
    menu_ = std::move(menu);
    return common::ok_status();
  }
  const platform::Menu& menu() const override { return menu_; }
  common::Status register_shortcut(const std::string& text) override {
    std::lock_guard lock(mutex_);
    shortcut_calls_.push_back("register " + text);
    if (!platform::parse_accelerator(text)) return common::err("invalid accelerator " + text);
    if (!shortcuts_.insert(canonical(text)).second) return common::err("the shortcut " + text + " is already registered");
    return common::ok_status();
  }
  common::Status unregister_shortcut(const std::string& text) override {
    std::lock_guard lock(mutex_);
    shortcut_calls_.push_back("unregister " + text);
    if (!platform::parse_accelerator(text)) return common::err("invalid accelerator " + text);
    if (shortcuts_.erase(canonical(text)) == 0) return common::err("the shortcut " + text + " is not registered");
    return common::ok_status();
  }
  bool is_shortcut_registered(const std::string& text) const override {
    std::lock_guard lock(mutex_);
    return platform::parse_accelerator(text) && shortcuts_.count(canonical(text)) != 0;
  }

  // ---- native stand-ins ----
  void set_window_level(const std::string& label, int level) override {
    (void)with_window(label, [level](Window& w) { w.native.level = level; });
  }
  void set_collection_behavior(const std::string& label, std::uint64_t behavior) override {
    (void)with_window(label, [behavior](Window& w) { w.native.collection_behavior = behavior; });
  }
  platform::NativeWindowState native_window_state(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it == windows_.end() ? platform::NativeWindowState{} : it->second.native;
  }
  bool has_native_handle(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it != windows_.end() && it->second.native_handle;
  }
  void set_presentation_options(std::uint64_t options) override {
    std::lock_guard lock(mutex_);
    note_thread_locked("presentation options");
    presentation_options_ = options;
  }
  std::uint64_t presentation_options() const override {
    std::lock_guard lock(mutex_);
    return presentation_options_;
  }
  void set_activation_policy(platform::ActivationPolicy policy) override {
    std::lock_guard lock(mutex_);
    activation_policy_ = policy;
  }
  platform::ActivationPolicy activation_policy() const override {
    std::lock_guard lock(mutex_);
    return activation_policy_;
  }

  bool keyboard_grab_available() const override { return false; }
  common::Status grab_keyboard(const std::string&, std::function<void(const std::string&)>) override {
    return common::err("no keyboard grab in tests");
  }
  void release_keyboard() override {}

 private:
  [[noreturn]] static void block_forever() {
    for (;;) std::this_thread::sleep_for(24h);
  }

  // "Cmd+Q" and "cmd+q" are one shortcut.
  static std::string canonical(const std::string& text) {
    const auto a = platform::parse_accelerator(text);
    return std::to_string(a->modifiers) + ":" + a->code;
  }

  // The main thread owns every window: a change from elsewhere is a fault the tests look for.
  void note_thread_locked(const std::string& what) {
    if (!on_main_thread()) off_main_.push_back(what);
  }

  void note(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      timeline_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }

  template <class F>
  common::Status with_window(const std::string& label, F&& f) {
    std::lock_guard lock(mutex_);
    note_thread_locked(label);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return common::err("no window " + label);
    f(it->second);
    return common::ok_status();
  }

  const std::thread::id main_thread_;
  std::filesystem::path root_;
  platform::Paths paths_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Window> windows_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> timeline_;
  std::vector<std::string> shortcut_calls_;
  std::vector<std::string> off_main_;
  std::set<std::string> shortcuts_;
  struct ExitState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<int> code;
  };
  const std::shared_ptr<ExitState> exit_ = std::make_shared<ExitState>();
  int exit_requests_ = 0;
  std::optional<std::string> restart_failure_;
  platform::Menu menu_;
  std::uint64_t presentation_options_ = 0;
  platform::ActivationPolicy activation_policy_ = platform::ActivationPolicy::Regular;

  // Last, so it is destroyed first; the destructor stops it before anything else anyway.
  platform::Runtime runtime_{2, 2};
};

}  // namespace shell_test
