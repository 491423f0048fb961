// The backend-neutral core of the desktop layer: it implements App over a
// toolkit Backend and holds the protocol that the toolkit must not decide:
// windows by label with their keys and the document each shows, the IPC
// envelope, event listeners and delivery, shortcut and menu accelerators, close
// and exit prevention, and the rule that window work happens on the main thread.
//
// Window work called from another thread is refused, logged and counted (see
// thread_faults()): the toolkit is not thread-safe, and a caller that needs the
// work hands it to run_on_main().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/backend.h"
#include "platform/uploads.h"

namespace platform {

class Core : public App, public BackendHost {
 public:
  Core(Builder builder, Paths paths, unsigned workers = 2, unsigned blocking = 4, UploadPool::Limits uploads = {},
       std::function<UploadPool::Clock::time_point()> clock = UploadPool::Clock::now);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Once, before anything else; the backend lives as long as the core.
  void attach(Backend& backend);
  // Runs the setup step and the event loop; returns the exit code.
  int run();

  // Window work refused because it came from a thread other than the main one.
  int thread_faults() const { return thread_faults_.load(); }
  // Bytes of uploads the window's pages made that no call has claimed yet (main thread).
  std::size_t uploads_held(const std::string& label) const { return uploads_.held(label); }

  // ---- App ----
  common::Status create_window(WindowSpec spec) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  common::Status show(const std::string& label) override;
  common::Status hide(const std::string& label) override;
  common::Status set_focus(const std::string& label) override;
  common::Status unminimize(const std::string& label) override;
  common::Status close(const std::string& label) override;
  common::Status destroy(const std::string& label) override;
  bool is_visible(const std::string& label) const override;
  bool is_focused(const std::string& label) const override;
  std::optional<std::pair<int, int>> outer_position(const std::string& label) const override;
  std::optional<std::pair<int, int>> outer_size(const std::string& label) const override;
  double scale_factor(const std::string& label) const override;
  common::Status set_position(const std::string& label, int x, int y) override;
  common::Status set_always_on_top(const std::string& label, bool on) override;
  common::Status set_simple_fullscreen(const std::string& label, bool on) override;
  common::Status navigate(const std::string& label, const std::string& url) override;
  common::Status eval(const std::string& label, const std::string& script) override;
  common::Status start_dragging(const std::string& label) override;
  std::string current_url(const std::string& label) const override;
  void on_window_event(const std::string& label, std::function<void(App&, const WindowEvent&)> handler) override;

  void emit(const std::string& event, const nlohmann::json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override;
  void emit_ordered_to(const std::string& label, const std::string& event,
                       const nlohmann::ordered_json& payload) override;
  void listen(const std::string& label, const std::string& event) override;
  bool listens(const std::string& label, const std::string& event) const override;
  bool flush_events(std::chrono::milliseconds bound) override;

  void run_on_main(std::function<void()> fn) override;
  void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool on_main_thread() const override;
  void request_exit() override;
  [[noreturn]] void exit_now(int code) override;
  common::Status restart() override;
  common::Status hand_over(const std::filesystem::path& program,
                           std::function<std::vector<std::string>(const std::vector<std::string>& links)> args_for,
                           const std::vector<std::string>& unset_env, std::function<void()> before_exit) override;
  std::vector<std::string> links_received() const override;
  void on_unix_signal(int signum, std::function<void()> fn) override;
  const Paths& paths() const override { return paths_; }
  Runtime& runtime() override { return runtime_; }

  common::Status set_menu(Menu menu) override;
  const Menu& menu() const override;
  common::Status register_shortcut(const std::string& accelerator) override;
  common::Status unregister_shortcut(const std::string& accelerator) override;
  bool is_shortcut_registered(const std::string& accelerator) const override;

  common::Status set_window_layer(const std::string& label, WindowLayer layer) override;
  common::Status set_every_workspace(const std::string& label, bool on) override;
  WindowPlacement window_placement(const std::string& label) const override;
  void set_kiosk_presentation(bool on) override;
  bool kiosk_presentation() const override;
  void set_activation_policy(ActivationPolicy policy) override;
  ActivationPolicy activation_policy() const override;

  std::vector<MonitorInfo> monitors() const override;
  std::optional<std::pair<int, int>> content_size(const std::string& label) const override;
  common::Status set_content_size(const std::string& label, int width, int height) override;
  common::Status set_size_limits(const std::string& label, std::optional<std::pair<int, int>> min,
                                 std::optional<std::pair<int, int>> max) override;
  common::Status set_focusable(const std::string& label, bool on) override;
  common::Status set_maximizable(const std::string& label, bool on) override;
  common::Status set_minimizable(const std::string& label, bool on) override;
  common::Status add_message_handler(const std::string& label, const std::string& name,
                                     std::function<void(App&, std::optional<std::string>)> handler) override;

  bool keyboard_grab_available() const override;
  common::Status grab_keyboard(const std::string& label, std::function<void(const std::string&)> on_broken) override;
  void release_keyboard() override;

  void keep_state(std::shared_ptr<void> state) override;
  void* kept_state() const override { return kept_.load(); }

  // ---- BackendHost ----
  std::optional<std::string> message_head(const std::string& label, std::string_view head, std::size_t text_chars,
                                          std::size_t packed_chars) override;
  void page_message(const std::string& label, envelope::Message message,
                    std::function<void(std::optional<std::string>)> reply) override;
  bool navigation(const std::string& label, const std::string& url) override;
  void document(const std::string& label, const DocumentEvent& event) override;
  void window_event(const std::string& label, const WindowEvent& event) override;
  bool close_requested(const std::string& label) override;
  bool key(const std::string& label, const KeyPress& key) override;
  void keyboard_grab_broken(const std::string& reason) override;
  UriResponse scheme_request(UriRequest request, const BodyReader& body) override;

 protected:
  // Stops the runtime's threads; a subclass whose members tasks may use calls it first.
  void stop_runtime() { runtime_.shutdown(); }

 private:
  struct Window {
    WindowSpec spec;
    std::uint64_t serial = 0;  // tells this window from a later one of the same label
    std::string key, channel, upload_key;
    std::function<void(App&, const WindowEvent&)> event_handler;
    std::set<std::string> listened;
    // The document the window shows, from its commit on: what its calls are judged by.
    struct Document {
      std::string url, origin;
      PageClass page_class = 0;  // the shell's answer when it committed; fixed for its life
    };
    std::optional<Document> document;
    // A navigation away has begun (the shell's, or a load the engine started): the
    // document has no rights until a new one commits or the load ends without one.
    bool leaving = false;
    std::string asked;            // the shell's navigation, until the engine starts loading it
    bool loading = false;         // from the start of a load to its end, whatever its outcome
    bool load_committed = false;  // the load under way has replaced the document
    bool load_failed = false;
    bool visible = false;
    bool focused = false;
    bool fullscreen = false;
    bool always_on_top = false;
    WindowPlacement placement;
  };

  // False (and the fault logged and counted) off the main thread.
  bool main_thread(const char* what, const std::string& label) const;
  template <class F>
  common::Status window_work(const char* what, const std::string& label, F&& f);
  void change(const std::string& label, WindowChange c) { backend_->change_window(label, std::move(c)); }
  void apply_keep_above(const std::string& label);
  // Keep-above is one layer to the window manager: the overlay windows are put
  // back on top whenever another window may have been raised over them.
  void raise_overlays();

  UriResponse receive_upload(const UriRequest& request, const BodyReader& body);
  bool may_upload(const std::string& label, std::optional<PageClass> page) const;
  void schedule_upload_sweep(UploadPool::Clock::time_point when);
  // The window's serial while it exists, else 0.
  std::uint64_t serial_of(const std::string& label) const;

  void dispatch(IpcCall call);
  void deliver(std::optional<std::string> target, const std::string& event, std::string script);
  void delivery_done();
  // Posts an event or an answer to a page; counted until it runs, so that an
  // event sent at once on the main thread never overtakes one.
  void post_in_turn(std::function<void()> fn);
  // Runs `close` once the window's page has taken what was sent to it before, or after a bound.
  void close_once_answered(const std::string& label, std::uint64_t serial, std::function<void()> close);
  static constexpr std::chrono::milliseconds kCloseAfterAnswerBound{2000};
  void fire_run_event(const RunEvent& event);
  void fire_window_event(const std::string& label, const WindowEvent& event);
  void exit_request();

  Builder builder_;
  Paths paths_;
  Backend* backend_ = nullptr;
  const std::thread::id main_thread_;
  mutable std::atomic<int> thread_faults_{0};

  mutable std::mutex windows_mu_;
  std::map<std::string, Window> windows_;
  std::vector<std::string> order_;

  mutable std::mutex keys_mu_;
  Menu menu_;
  std::vector<std::pair<Accelerator, std::string>> menu_accels_;
  std::vector<Accelerator> shortcuts_;

  std::uint64_t next_serial_ = 1;

  // Byte arrays uploaded for calls still to come (main thread only), freed by a
  // timer once stale; at most one timer waits at a time.
  UploadPool uploads_;
  std::function<UploadPool::Clock::time_point()> clock_;
  std::optional<UploadPool::Clock::time_point> sweep_at_;

  // The window whose call runs in place now, and what closes it once that call is
  // answered: a window that closes itself through a command still gets the answer.
  std::string calling_;
  std::vector<std::function<void()>> after_call_;

  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::size_t events_pending_ = 0;
  std::atomic<int> queued_{0};

  std::atomic<bool> kiosk_{false};
  std::atomic<ActivationPolicy> activation_policy_{ActivationPolicy::Regular};
  std::function<void(const std::string&)> grab_broken_;  // main thread only
  int exit_code_ = 0;

  // The application's own state: released after the runtime has stopped (see ~Core).
  std::mutex state_mu_;
  std::vector<std::shared_ptr<void>> states_;
  std::atomic<void*> kept_{nullptr};

  // Last, so it stops first: its tasks may still reach into the core.
  Runtime runtime_;
};

}  // namespace platform
