// GTK 3 + WebKitGTK 4.1 implementation of the desktop layer.
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <sodium.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "common/text.h"
#include "platform/app.h"
#include "platform/page_api.h"
#include "platform/process.h"


namespace platform {

// ---------------------------------------------------------------- helpers

std::string WindowEvent::debug() const {
  // Builds a readable text for the event in which only the fields of its own kind appear; a
  // Resized event with width 800 and height 600 gives "Resized(PhysicalSize { width: 800, height:
  // 600 })".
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
  }
  // Reached only when kind holds a value outside the listed enumerators, since every case above
  // returns.
  return "Unknown";
}

// Shared by every copy of a Responder through the shared_ptr, so whichever copy answers first
// decides the call and all the others become no-ops.
struct IpcCall::Responder::State {
  std::function<void(bool, nlohmann::json)> send;
  SendBytes send_bytes;
  // The first resolve, resolve_bytes or reject flips this with exchange, which returns the earlier
  // value, so a second answer from any copy or thread finds true and is dropped.
  std::atomic<bool> done{false};
};

// Each answering method returns at once when state_ is empty; otherwise both senders live in this
// one State and outlive the call that created them.
IpcCall::Responder::Responder(std::function<void(bool, nlohmann::json)> send, SendBytes send_bytes)
    : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
  state_->send_bytes = std::move(send_bytes);
}

// With a byte sender the bytes go out untouched; without one they fall back to a JSON array of
// numbers through send, so the bytes {1, 2} answer [1,2].
void IpcCall::Responder::resolve_bytes(std::vector<std::uint8_t> bytes) const {
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->send_bytes) return state_->send_bytes(std::move(bytes));
  nlohmann::json arr = nlohmann::json::array();
  for (auto b : bytes) arr.push_back(b);
  state_->send(true, std::move(arr));
}

void IpcCall::Responder::resolve(nlohmann::json value) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->send(true, std::move(value));
}

// The text travels as a JSON string with ok false, which on_ipc_message wraps as {"err": text}.
void IpcCall::Responder::reject(const std::string& error_text) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->send(false, nlohmann::json(error_text));
}

namespace {

// Name of the script-message handler; the page script is built with it, and the reply signal's
// detail is derived from it, so all three must agree.
constexpr const char* kIpcHandler = "ostrelinIpc";

// Lets a unique_ptr own one GObject reference and drop it with g_object_unref; a null pointer is
// skipped.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// 24 random bytes from libsodium as hexadecimal, so 48 characters; create_window makes a fresh one
// for each window.
std::string random_secret() {
  unsigned char buf[24];
  randombytes_buf(buf, sizeof buf);
  return common::to_hex(buf, sizeof buf);
}

// Runs fn once on the GLib main loop, from any thread. The callable moves to the heap because the
// idle source outlives this call; G_SOURCE_REMOVE ends the source after one run and the destroy
// notify then deletes the callable.
void post_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// libsodium's encoded length counts the terminating NUL, so the string is sized to it and then cut
// at the first NUL: 3 bytes give a size of 5 that shrinks to 4 characters.
std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The buffer gets 3 bytes per 4 characters plus 3 spare, so "AAAA" reserves 6 and decodes to len
// 3. No characters are passed as ignorable, so whitespace makes the decode fail, and on failure
// out keeps its oversized contents.
bool base64_decode(const std::string& text, std::vector<std::uint8_t>& out) {
  out.resize(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  out.resize(len);
  return true;
}

// Super, Meta and Hyper all count as kSuper, so any of them matches a shortcut that asks for
// Super; lock bits such as Caps Lock are not mapped and never affect a match.
std::uint8_t physical_mods(guint state) {
  std::uint8_t m = 0;
  if (state & GDK_SHIFT_MASK) m |= kShift;
  if (state & GDK_CONTROL_MASK) m |= kControl;
  if (state & GDK_MOD1_MASK) m |= kAlt;
  if (state & (GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK)) m |= kSuper;
  return m;
}

// One window's native objects and bookkeeping, owned by windows_ under its label; every signal
// handler holds a raw pointer to it, which stays valid because on_destroy deletes it only a loop
// turn later.
struct Win {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GPtr<WebKitUserContentManager> ucm;
  // The key the injected page script must send as "s" for a call to be accepted.
  std::string secret;
  WindowSpec spec;
  std::function<void(App&, const WindowEvent&)> event_handler;
  NativeWindowState native;
  // Event names the current page listens for; deliver_event sends only these, and each new load
  // empties the set.
  std::set<std::string> listened;
  // Set by on_load_failed and cleared when a load starts, so a failed load is not reported as
  // finished.
  bool load_failed = false;
  bool focused = false;
  bool simple_fullscreen = false;
  // Last geometry seen in configure events, in logical units; the starting values make the first
  // configure event report both Moved and Resized.
  int x = INT32_MIN, y = INT32_MIN, w = -1, h = -1;
};

class GtkApp;
// The one app the static GTK callbacks reach; run_app sets it and never deletes it.
GtkApp* g_app = nullptr;

class GtkApp final : public App {
 public:
  // Keeps argv for restart and records the constructing thread as the main thread; run_app builds
  // the app on the thread that then runs gtk_main.
  GtkApp(int argc, char** argv, Builder b)
      : builder_(std::move(b)), paths_(Paths::detect(builder_.bundle_id, builder_.resources)) {
    for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
    main_thread_ = std::this_thread::get_id();
  }

  // The web context must exist before any window is made, so it comes first. SIGTERM, SIGINT and
  // SIGHUP become exit requests, and setup is queued so it runs inside the loop; a failed setup
  // prints the error and ends the process with code 101, skipping destructors.
  int run() {
    make_context();
    g_unix_signal_add(SIGTERM, on_signal, this);
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGHUP, on_signal, this);
    post_main([this] {
      if (builder_.setup) {
        auto st = builder_.setup(*this);
        if (!st.ok()) {
          std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
          std::fflush(stdout);
          std::_Exit(101);
        }
      }
    });
    // Returns only after exit_request calls gtk_main_quit; the Exit run event then fires and the
    // code exit_request recorded is returned.
    gtk_main();
    fire_run_event(RunEvent{RunEvent::Kind::Exit});
    std::fflush(stdout);
    return exit_code_;
  }

  // ---- windows
  common::Status create_window(WindowSpec spec) override {
    // Labels are unique keys of windows_, so a second window with the same label is refused before
    // anything is built.
    if (find(spec.label)) return common::err("a window with label " + spec.label + " already exists");
    auto win = std::make_unique<Win>();
    Win* w = win.get();
    w->label = spec.label;
    w->secret = random_secret();
    w->ucm.reset(webkit_user_content_manager_new());
    // Registered with reply, so each message the page posts carries a WebKitScriptMessageReply
    // that on_ipc_message answers later.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm.get(), kIpcHandler, nullptr);
    // The label goes to the handler as a heap copy freed with the signal's closure; the handler
    // looks the window up again by it instead of holding a Win pointer.
    g_signal_connect_data(w->ucm.get(), (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(),
                          G_CALLBACK(on_ipc_message), new std::string(spec.label),
                          [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
    // The page API, which carries this window's secret, is added before the spec's init script;
    // both are injected at document start into the top frame only.
    add_script(w->ucm.get(), page_api_script(kIpcHandler, w->secret));
    if (spec.init_script) add_script(w->ucm.get(), *spec.init_script);

    // Developer tools and script-opened windows are off in every window; the view keeps its own
    // reference to the settings, so this one is dropped right after.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
    // Every view shares context_, hence one data manager, one download policy and one scheme
    // handler for all windows.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                           "user-content-manager", w->ucm.get(), "settings", settings, nullptr));
    g_object_unref(settings);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_title(gw, spec.title.c_str());
    if (spec.inner_size) gtk_window_set_default_size(gw, spec.inner_size->first, spec.inner_size->second);
    // Hints are set only when a bound is given, and each bound sets just its own flag: a minimum
    // alone gives GDK_HINT_MIN_SIZE and no maximum.
    if (spec.min_inner_size || spec.max_inner_size) {
      GdkGeometry g{};
      int hints = 0;
      if (spec.min_inner_size) {
        g.min_width = spec.min_inner_size->first;
        g.min_height = spec.min_inner_size->second;
        hints |= GDK_HINT_MIN_SIZE;
      }
      if (spec.max_inner_size) {
        g.max_width = spec.max_inner_size->first;
        g.max_height = spec.max_inner_size->second;
        hints |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(gw, nullptr, &g, GdkWindowHints(hints));
    }
    // An explicit position wins over centring; with neither, the window manager places the window.
    if (spec.position)
      gtk_window_move(gw, spec.position->first, spec.position->second);
    else if (spec.centered)
      gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    // GTK pins a non-resizable window to its natural size, and window managers then
    // refuse to maximise it or make it full screen; such a window keeps GTK's resizing
    // and has no frame to resize it by.
    gtk_window_set_resizable(gw, spec.resizable || spec.maximized || spec.simple_fullscreen);
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_accept_focus(gw, spec.focusable);
    gtk_window_set_focus_on_map(gw, spec.focusable && spec.focused);
    if (spec.maximized) gtk_window_maximize(gw);
    if (spec.simple_fullscreen) {
      gtk_window_fullscreen(gw);
      w->simple_fullscreen = true;
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    // Each handler receives the raw Win pointer, which on_destroy keeps alive until the loop's
    // next turn.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(w->view, "print", G_CALLBACK(on_print), w);
    g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w);
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_key), w);
    g_signal_connect(w->window, "key-release-event", G_CALLBACK(on_key), w);
    g_signal_connect(w->window, "grab-broken-event", G_CALLBACK(on_grab_broken), w);

    // The spec moves only after its fields have been read above; from here on it is reached as
    // w->spec.
    w->spec = std::move(spec);
    {
      // Registered under the lock before the window is shown or its page loads, so find already
      // sees it when that page first posts a call.
      std::lock_guard lk(windows_mu_);
      windows_[w->label] = std::move(win);
      order_.push_back(w->label);
    }
    // The view is always shown, the window only when the spec asks for it, and a page loads only
    // for a non-empty URL.
    gtk_widget_show(GTK_WIDGET(w->view));
    if (w->spec.visible) gtk_widget_show(w->window);
    if (!w->spec.url.empty()) webkit_web_view_load_uri(w->view, w->spec.url.c_str());
    return common::ok_status();
  }

  bool has_window(const std::string& label) const override {
    std::lock_guard lk(windows_mu_);
    return windows_.count(label) != 0;
  }
  // A copy in creation order, which windows_, being keyed by label, does not keep.
  std::vector<std::string> window_labels() const override {
    std::lock_guard lk(windows_mu_);
    return order_;
  }
  // These go through with, which answers "window not found" for an unknown label; they call GTK
  // directly, so they belong on the main thread.
  common::Status show(const std::string& label) override {
    return with(label, [](Win& w) { gtk_widget_show(w.window); });
  }
  common::Status hide(const std::string& label) override {
    return with(label, [](Win& w) { gtk_widget_hide(w.window); });
  }
  common::Status set_focus(const std::string& label) override {
    return with(label, [](Win& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }
  common::Status unminimize(const std::string& label) override {
    return with(label, [](Win& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  // Unlike destroy, close first fires CloseRequested and destroys only when no handler prevented
  // it.
  common::Status close(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    if (!close_requested(*w)) gtk_widget_destroy(w->window);
    return common::ok_status();
  }
  common::Status destroy(const std::string& label) override {
    return with(label, [](Win& w) { gtk_widget_destroy(w.window); });
  }
  bool is_visible(const std::string& label) const override {
    Win* w = find(label);
    return w && gtk_widget_get_visible(w->window);
  }
  bool is_focused(const std::string& label) const override {
    Win* w = find(label);
    return w && w->focused;
  }
  // GTK reports logical units; multiplying by the integer scale factor gives physical pixels, so
  // (100, 50) at scale 2 becomes (200, 200/2 doubled as) (200, 100).
  std::optional<std::pair<int, int>> outer_position(const std::string& label) const override {
    Win* w = find(label);
    if (!w) return std::nullopt;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    const int s = gtk_widget_get_scale_factor(w->window);
    return std::pair{x * s, y * s};
  }
  std::optional<std::pair<int, int>> outer_size(const std::string& label) const override {
    Win* w = find(label);
    if (!w) return std::nullopt;
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &cw, &ch);
    const int s = gtk_widget_get_scale_factor(w->window);
    return std::pair{cw * s, ch * s};
  }
  // An unknown window reports 1.
  double scale_factor(const std::string& label) const override {
    Win* w = find(label);
    return w ? gtk_widget_get_scale_factor(w->window) : 1.0;
  }
  // Physical pixels become logical by integer division, so at scale 2 an x of 201 moves the window
  // to logical 100, physical 200.
  common::Status set_position(const std::string& label, int x, int y) override {
    return with(label, [x, y](Win& w) {
      const int s = gtk_widget_get_scale_factor(w.window);
      gtk_window_move(GTK_WINDOW(w.window), x / s, y / s);
    });
  }
  common::Status set_always_on_top(const std::string& label, bool on) override {
    return with(label, [on](Win& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }
  // Nothing happens when the state is unchanged. Entering makes the window resizable first, for
  // the reason given in create_window; leaving does not make it non-resizable again.
  common::Status set_simple_fullscreen(const std::string& label, bool on) override {
    return with(label, [on](Win& w) {
      if (w.simple_fullscreen == on) return;
      w.simple_fullscreen = on;
      if (on) {
        gtk_window_set_resizable(GTK_WINDOW(w.window), TRUE);
        gtk_window_fullscreen(GTK_WINDOW(w.window));
      } else
        gtk_window_unfullscreen(GTK_WINDOW(w.window));
    });
  }
  common::Status navigate(const std::string& label, const std::string& url) override {
    return with(label, [url](Win& w) { webkit_web_view_load_uri(w.view, url.c_str()); });
  }
  // The length is passed explicitly and no callback is given, so the script's result and any error
  // it throws are discarded.
  common::Status eval(const std::string& label, const std::string& script) override {
    return with(label, [script](Win& w) {
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  // Empty for an unknown window or when the view has no URI yet.
  std::string current_url(const std::string& label) const override {
    Win* w = find(label);
    if (!w) return {};
    const char* u = webkit_web_view_get_uri(w->view);
    return u ? u : "";
  }
  // Replaces any earlier handler; for an unknown label the handler is dropped without an error.
  void on_window_event(const std::string& label, std::function<void(App&, const WindowEvent&)> handler) override {
    if (Win* w = find(label)) w->event_handler = std::move(handler);
  }

  // ---- events
  void emit(const std::string& event, const nlohmann::json& payload) override {
    // No target means every window whose page listens for the event.
    deliver_event(std::nullopt, event, payload);
  }
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    deliver_event(label, event, payload);
  }

  // ---- threads and process
  void run_on_main(std::function<void()> fn) override { post_main(std::move(fn)); }
  // Compares with the thread recorded in the constructor.
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  // Queued so exit_request runs on the main loop, where a run-event handler can still prevent the
  // exit.
  void request_exit() override {
    post_main([this] { exit_request(std::nullopt); });
  }
  // Both streams are flushed by hand because _Exit skips stdio cleanup and destructors.
  [[noreturn]] void exit_now(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  // Starts the executable path recorded in run_app with the original arguments minus argv[0], then
  // ends this process with code 0; when spawning fails the app keeps running and gets the error.
  common::Status restart() override {
    const auto& exe = executable_path();
    if (!exe) return common::err("the executable's path is unknown");
    auto st = spawn_program(*exe, std::vector<std::string>(argv_.begin() + (argv_.empty() ? 0 : 1), argv_.end()));
    if (!st.ok()) return common::err(exe->string() + ": " + st.error());
    exit_now(0);
  }
  // The callable stays on the heap until the source is removed, and G_SOURCE_CONTINUE keeps the
  // source for every later delivery of the signal.
  void on_unix_signal(int signum, std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signum,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_CONTINUE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  const Paths& paths() const override { return paths_; }
  Runtime& runtime() override { return runtime_; }

  // ---- menu and shortcuts
  common::Status set_menu(Menu menu) override {
    // Every custom item's accelerator is parsed before anything changes, so one bad accelerator
    // leaves the current menu in place. Accelerators of disabled items must still parse, but only
    // enabled items inside enabled submenus become live keys.
    std::vector<std::pair<Accelerator, std::string>> accels;
    for (const auto& sub : menu.submenus)
      for (const auto& item : sub.items) {
        if (item.kind != MenuItem::Kind::Custom || item.accelerator.empty()) continue;
        auto a = parse_accelerator(item.accelerator);
        if (!a) return common::err("invalid accelerator " + item.accelerator);
        if (item.enabled && sub.enabled) accels.emplace_back(*a, item.id);
      }
    // Menu and live accelerators change together under keys_mu_, the lock on_key takes to match
    // keys.
    std::lock_guard lk(keys_mu_);
    menu_ = std::move(menu);
    menu_accels_ = std::move(accels);
    return common::ok_status();
  }
  const Menu& menu() const override { return menu_; }
  common::Status register_shortcut(const std::string& text) override {
    auto a = parse_accelerator(text);
    if (!a) return common::err("invalid accelerator " + text);
    std::lock_guard lk(keys_mu_);
    // Compared after parsing, so two texts that parse to equal accelerators count as the same
    // shortcut.
    for (const auto& s : shortcuts_)
      if (s == *a) return common::err("the shortcut " + text + " is already registered");
    shortcuts_.push_back(*a);
    return common::ok_status();
  }
  common::Status unregister_shortcut(const std::string& text) override {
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
  // A text that does not parse is reported as not registered.
  bool is_shortcut_registered(const std::string& text) const override {
    auto a = parse_accelerator(text);
    if (!a) return false;
    std::lock_guard lk(keys_mu_);
    for (const auto& s : shortcuts_)
      if (s == *a) return true;
    return false;
  }

  // ---- native stand-ins
  void set_window_level(const std::string& label, int level) override {
    (void)with(label, [level](Win& w) {
      // A level of 0 or below falls back to the spec's always_on_top for the keep-above state.
      w.native.level = level;
      // Any level above normal keeps the window above ordinary windows.
      gtk_window_set_keep_above(GTK_WINDOW(w.window), level > 0 || w.spec.always_on_top);
    });
  }
  void set_collection_behavior(const std::string& label, std::uint64_t behavior) override {
    (void)with(label, [behavior](Win& w) {
      // Only bit 1 changes anything here; the other bits are just stored in the window's state.
      w.native.collection_behavior = behavior;
      // "Can join all spaces": shown on every workspace.
      if (behavior & 1)
        gtk_window_stick(GTK_WINDOW(w.window));
      else
        gtk_window_unstick(GTK_WINDOW(w.window));
    });
  }
  // An unknown label gives a default-constructed state.
  NativeWindowState native_window_state(const std::string& label) const override {
    Win* w = find(label);
    return w ? w->native : NativeWindowState{};
  }
  bool has_native_handle(const std::string& label) const override { return find(label) != nullptr; }
  // Only stored and read back; nothing else in this class uses it.
  void set_presentation_options(std::uint64_t options) override { presentation_options_ = options; }
  std::uint64_t presentation_options() const override { return presentation_options_; }
  // Any policy other than Regular hides from the taskbar the windows that exist at the time of the
  // call.
  void set_activation_policy(ActivationPolicy policy) override {
    activation_policy_ = policy;
    std::lock_guard lk(windows_mu_);
    for (auto& [label, w] : windows_)
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), policy != ActivationPolicy::Regular);
  }
  ActivationPolicy activation_policy() const override { return activation_policy_; }

  bool keyboard_grab_available() const override {
    // By type name: the X11 headers' macros (Status, None) would clash with ours.
    GdkDisplay* d = gdk_display_get_default();
    // Only an X11 display counts, so with any other backend every keyboard grab is refused.
    return d && std::string_view(G_OBJECT_TYPE_NAME(d)) == "GdkX11Display";
  }
  // The window must exist and be realised and viewable before a grab is tried; each grab status
  // maps to its own error text.
  common::Status grab_keyboard(const std::string& label, std::function<void(const std::string&)> on_broken) override {
    if (!keyboard_grab_available()) return common::err("no X11 display: keyboard grab not possible");
    Win* w = find(label);
    if (!w) return no_window(label);
    GdkWindow* gdkw = gtk_widget_get_window(w->window);
    if (!gdkw || !gdk_window_is_viewable(gdkw)) return common::err("window " + label + " is not viewable");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    // owner_events TRUE, so key events still reach this app's own windows and their key handlers.
    const GdkGrabStatus st =
        gdk_seat_grab(seat, gdkw, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr);
    switch (st) {
      case GDK_GRAB_SUCCESS:
        grab_label_ = label;
        grab_broken_ = std::move(on_broken);
        grab_suspended_ = false;
        return common::ok_status();
      case GDK_GRAB_ALREADY_GRABBED:
        return common::err("the keyboard is grabbed by another client");
      case GDK_GRAB_NOT_VIEWABLE:
        return common::err("window " + label + " is not viewable");
      case GDK_GRAB_FROZEN:
        return common::err("the keyboard is frozen by another grab");
      default:
        return common::err("keyboard grab failed");
    }
  }
  // State is cleared before the ungrab, so a grab-broken event caused by the ungrab finds no label
  // and is ignored.
  void release_keyboard() override {
    if (grab_label_.empty()) return;
    grab_label_.clear();
    grab_broken_ = nullptr;
    grab_suspended_ = false;
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
  }

 private:
  // ---------------------------------------------------------------- internals
  void make_context() {
    // With an app data directory, WebKit storage and cache persist under webkit and webkit-cache
    // there; without one, the data manager is ephemeral and nothing is written to disk.
    WebKitWebsiteDataManager* dm = nullptr;
    if (paths_.app_data) {
      const auto data = (*paths_.app_data / "webkit").string();
      const auto cache = (*paths_.app_data / "webkit-cache").string();
      dm = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
    } else {
      dm = webkit_website_data_manager_new_ephemeral();
    }
    // The context keeps its own reference to the data manager, so the local one is dropped.
    context_.reset(webkit_web_context_new_with_website_data_manager(dm));
    g_object_unref(dm);
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    // Connected once on the shared context, so it sees every download started by any view.
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
    // The scheme exists only when both its name and a handler are given; no destroy notify is
    // needed because the app lives until the process ends.
    if (!builder_.scheme.empty() && builder_.scheme_handler)
      webkit_web_context_register_uri_scheme(context_.get(), builder_.scheme.c_str(), on_scheme_request, this,
                                             nullptr);
  }

  // Top frame only, at document start; the content manager keeps its own reference to the script.
  static void add_script(WebKitUserContentManager* ucm, const std::string& source) {
    WebKitUserScript* s =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }

  // The lock covers only the lookup and the pointer is used afterwards; that holds because windows
  // leave the map only in on_destroy, whose delete waits a loop turn.
  Win* find(const std::string& label) const {
    std::lock_guard lk(windows_mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  static common::Status no_window(const std::string& label) { return common::err("window not found: " + label); }
  template <class F>
  common::Status with(const std::string& label, F f) {
    Win* w = find(label);
    if (!w) return no_window(label);
    f(*w);
    return common::ok_status();
  }

  void fire_run_event(const RunEvent& e) {
    if (builder_.run_event_handler) builder_.run_event_handler(*this, e);
  }

  // The window's own handler runs first, then the app-wide run event carrying the window's label.
  void fire_window_event(Win& w, const WindowEvent& e) {
    if (w.event_handler) w.event_handler(*this, e);
    RunEvent re{RunEvent::Kind::Window};
    re.label = w.label;
    re.window_event = e;
    fire_run_event(re);
  }

  // True when the close was refused.
  bool close_requested(Win& w) {
    // The flag is shared, so any handler can set it through its copy of the event; it is read
    // after both handlers return.
    WindowEvent e{WindowEvent::Kind::CloseRequested};
    e.prevented = std::make_shared<std::atomic<bool>>(false);
    fire_window_event(w, e);
    return e.prevented->load();
  }

  // A prevented request changes nothing; otherwise a missing code exits with 0.
  void exit_request(std::optional<int> code) {
    RunEvent e{RunEvent::Kind::ExitRequested};
    e.exit_code = code;
    e.prevented = std::make_shared<std::atomic<bool>>(false);
    fire_run_event(e);
    if (e.prevented->load()) return;
    exit_code_ = code.value_or(0);
    gtk_main_quit();
  }

  // The event name and payload are JSON-encoded, so they arrive as script literals, with invalid
  // UTF-8 replaced instead of throwing. The call is guarded, so a page without the delivery
  // function ignores it.
  void deliver_event(std::optional<std::string> target, const std::string& event, const nlohmann::json& payload) {
    const std::string script = "window.__OSTRELIN_DELIVER__ && window.__OSTRELIN_DELIVER__(" +
                               nlohmann::json(event).dump() + "," + payload.dump(-1, ' ', false,
                                                                                 nlohmann::json::error_handler_t::replace) +
                               ");";
    // The views are collected under the lock and the scripts run after it is released, so the lock
    // is not held while WebKit evaluates.
    post_main([this, target, event, script] {
      std::vector<WebKitWebView*> views;
      {
        std::lock_guard lk(windows_mu_);
        for (auto& [label, w] : windows_) {
          if (target && label != *target) continue;
          if (!w->listened.count(event)) continue;
          views.push_back(w->view);
        }
      }
      for (auto* v : views)
        webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
  }

  // ---- IPC
  struct PendingReply {
    // Both references are held until the answer is sent, which lets the reply come later, from any
    // thread.
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
  };

  // Each exit path answers through the responder: refusals at once, accepted calls when a command
  // answers. The responder's done flag ensures post_reply runs at most once, so pending is freed
  // once.
  static gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    const std::string label = *static_cast<std::string*>(data);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // The answer reaches the page on the main loop as a JavaScript string; the references are
    // dropped and pending deleted right after it is returned.
    auto post_reply = [pending](std::shared_ptr<std::string> text) {
      post_main([pending, text] {
        JSCValue* jv = jsc_value_new_string(pending->ctx, text->c_str());
        webkit_script_message_reply_return_value(pending->reply, jv);
        g_object_unref(jv);
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->ctx);
        delete pending;
      });
    };
    // Wraps the value as {"ok": v} or {"err": v}, replacing invalid UTF-8 instead of throwing.
    auto send = [post_reply](bool ok, nlohmann::json v) {
      nlohmann::json env = nlohmann::json::object();
      env[ok ? "ok" : "err"] = std::move(v);
      post_reply(std::make_shared<std::string>(env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    };
    // Bytes answer as {"okb": base64 text}.
    auto send_bytes = [post_reply](std::vector<std::uint8_t> bytes) {
      post_reply(std::make_shared<std::string>("{\"okb\":\"" + base64_encode(bytes) + "\"}"));
    };
    IpcCall call;
    call.label = label;
    call.responder = IpcCall::Responder(send, send_bytes);
    // The window is looked up again by label; a missing window or a message that is not a string
    // is refused as malformed.
    Win* w = g_app->find(label);
    if (!w || !jsc_value_is_string(value)) {
      call.responder.reject("IPC refused: malformed call");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    // Parsed without exceptions; text that is not JSON becomes a discarded value, which is not an
    // object and is refused below.
    nlohmann::json msg = nlohmann::json::parse(raw, nullptr, false);
    g_free(raw);
    // Only the script injected into the top-level document holds the secret;
    // frames and pages that post to the handler directly are refused.
    if (!msg.is_object() || !msg.contains("s") || !msg["s"].is_string() ||
        sodium_memcmp(msg["s"].get_ref<const std::string&>().data(), w->secret.data(), w->secret.size()) != 0 ||
        msg["s"].get_ref<const std::string&>().size() != w->secret.size() || !msg.contains("c") ||
        !msg["c"].is_string()) {
      std::printf("[IPC] refused a call without the top-level document's key in window %s\n", label.c_str());
      std::fflush(stdout);
      call.responder.reject("IPC refused: not from the top-level document");
      return TRUE;
    }
    // A missing "a" gives a null args value.
    call.command = msg["c"].get<std::string>();
    call.args = msg.contains("a") ? std::move(msg["a"]) : nlohmann::json();
    call.raw_bytes = msg.value("r", false);
    // "b" maps names to base64 text; one entry that is not a string or does not decode refuses the
    // whole call, and a "b" that is not an object is ignored.
    if (auto b = msg.find("b"); b != msg.end() && b->is_object()) {
      for (auto& [key, packed] : b->items()) {
        std::vector<std::uint8_t> bytes;
        if (!packed.is_string() || !base64_decode(packed.get_ref<const std::string&>(), bytes)) {
          call.responder.reject("IPC refused: malformed call");
          return TRUE;
        }
        call.byte_args.emplace(key, std::move(bytes));
      }
    }
    g_app->dispatch_ipc(*w, std::move(call));
    return TRUE;
  }

  // Commands starting with "plugin:" are handled here; all others go to the builder's handler, and
  // if it declines or is absent the call is rejected as not found.
  void dispatch_ipc(Win& w, IpcCall call) {
    static const std::string kPlugin = "plugin:";
    if (call.command.rfind(kPlugin, 0) == 0) {
      framework_command(w, call);
      return;
    }
    const std::string name = call.command;
    // Copied before the call moves into the handler, so "not found" can still be sent; since
    // copies share one State, an answer the handler already gave wins.
    auto responder = call.responder;
    const bool handled = builder_.ipc_handler && builder_.ipc_handler(*this, std::move(call));
    if (!handled) responder.reject("Command " + name + " not found");
  }

  // Without an allow hook every framework command is denied; otherwise the hook decides from the
  // label, the current URL and the permission.
  bool allowed(Win& w, const std::string& permission) {
    if (!builder_.allow_framework_command) return false;
    const char* u = webkit_web_view_get_uri(w.view);
    return builder_.allow_framework_command(w.label, u ? u : "", permission);
  }

  // Each command checks its permission before its arguments; a denial names it in dotted form,
  // e.g. "event.listen not allowed on window main".
  void framework_command(Win& w, const IpcCall& call) {
    const auto& c = call.command;
    const auto denied = [&](const std::string& perm) {
      call.responder.reject(perm + " not allowed on window " + w.label);
    };
    if (c == "plugin:event|listen") {
      if (!allowed(w, "event:listen")) return denied("event.listen");
      if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string())
        return call.responder.reject("invalid args `event` for command `plugin:event|listen`");
      // Inserting a name already in the set changes nothing.
      w.listened.insert(call.args["event"].get<std::string>());
      return call.responder.resolve(nullptr);
    }
    if (c == "plugin:event|unlisten") {
      if (!allowed(w, "event:listen")) return denied("event.unlisten");
      return call.responder.resolve(nullptr);
    }
    if (c == "plugin:event|emit") {
      if (!allowed(w, "event:emit")) return denied("event.emit");
      if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string())
        return call.responder.reject("invalid args `event` for command `plugin:event|emit`");
      // An event emitted by a page goes to every window listening for it, the sender included; a
      // missing payload is sent as null.
      emit(call.args["event"].get<std::string>(), call.args.value("payload", nlohmann::json()));
      return call.responder.resolve(nullptr);
    }
    if (c == "plugin:window|start_dragging") {
      if (!allowed(w, "window:start-dragging")) return denied("window.start_dragging");
      // The drag starts from the pointer's current position with button 1, so the window follows
      // the pointer.
      GdkDisplay* d = gdk_display_get_default();
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
      return call.responder.resolve(nullptr);
    }
    call.responder.reject("Command " + c + " not found");
  }

  // ---- scheme
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // req.label stays empty when the request has no view or its view belongs to no known window.
    auto* self = static_cast<GtkApp*>(data);
    UriRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(request)) {
      std::lock_guard lk(self->windows_mu_);
      for (auto& [label, w] : self->windows_)
        if (w->view == v) req.label = label;
    }
    // The handler runs synchronously on the main loop, and the whole body is held in memory.
    UriResponse resp = self->builder_.scheme_handler(req);
    // The body moves to the heap and GBytes frees it when its last reference goes, so it is never
    // copied.
    auto* body = new std::string(std::move(resp.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, and the response its own to the stream.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(resp.status), nullptr);
    if (!resp.content_type.empty()) webkit_uri_scheme_response_set_content_type(r, resp.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(stream);
  }

  // ---- web view signals
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    Win* w = static_cast<Win*>(data);
    // Returning TRUE means the decision has been taken here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No window opens unless the shell opens it.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Other decisions, such as responses, keep WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // A null URI is passed to the filter as an empty string.
    if (w->spec.navigation_filter && !w->spec.navigation_filter(*g_app, uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    Win* w = static_cast<Win*>(data);
    const char* u = webkit_web_view_get_uri(view);
    const std::string url = u ? u : "";
    // A new page starts without listeners and without the previous load's failure flag.
    if (ev == WEBKIT_LOAD_STARTED) {
      w->load_failed = false;
      w->listened.clear();  // the new page registers its own listeners
      if (w->spec.on_page_load) w->spec.on_page_load(*g_app, w->label, url, PageLoad::Started);
    } else if (ev == WEBKIT_LOAD_FINISHED) {
      // A load that failed did not finish: its page never arrived.
      if (!w->load_failed && w->spec.on_page_load) w->spec.on_page_load(*g_app, w->label, url, PageLoad::Finished);
    }
  }

  // WebKit's own error page would be a second load that finishes; the failed page
  // never arrived, so the shell shows nothing and the load does not count as finished.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    // Set for every error, so the finished load that follows is not reported.
    static_cast<Win*>(data)->load_failed = true;
    // A navigation the shell cancelled (a refused link) is not a failure worth hiding.
    if (error && error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) return FALSE;
    // Policy errors are not hidden either.
    if (error && error->domain == WEBKIT_POLICY_ERROR) return FALSE;
    // TRUE suppresses WebKit's own error page.
    return TRUE;
  }

  // Returning null creates no view, so no new window opens.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  // TRUE marks printing as handled, so nothing is printed.
  static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

  // A kiosk's context menu edits text; it neither navigates (back, reload), opens
  // windows, downloads nor inspects.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    // Iterates over a copy because removing items changes the menu's own list.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
          break;
        default:
          webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    // TRUE when no item is left, so an empty menu is never shown.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  // Pages cannot download files in the shell; the copies go through the shell's commands.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  // ---- window signals
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // TRUE stops GTK from destroying the window when a handler prevented the close.
    return g_app->close_requested(*static_cast<Win*>(data)) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    Win* w = static_cast<Win*>(data);
    const std::string label = w->label;
    // A grab held by this window is released first, so grab state never names a window that is
    // gone.
    if (g_app->grab_label_ == label) g_app->release_keyboard();
    // Fired while the window is still in the map, so handlers can still find it.
    g_app->fire_window_event(*w, WindowEvent{WindowEvent::Kind::Destroyed});
    std::unique_ptr<Win> owned;
    {
      std::lock_guard lk(g_app->windows_mu_);
      auto it = g_app->windows_.find(label);
      if (it != g_app->windows_.end()) {
        owned = std::move(it->second);
        g_app->windows_.erase(it);
      }
      std::erase(g_app->order_, label);
    }
    // The last visible window gone: the app is asked to exit, as a platform app would be.
    bool any_visible = false;
    {
      // Hidden windows that remain do not keep the app running.
      std::lock_guard lk(g_app->windows_mu_);
      for (auto& [l, other] : g_app->windows_)
        if (gtk_widget_get_visible(other->window)) any_visible = true;
    }
    // Queued, so the exit request runs after this signal has finished.
    if (!any_visible) post_main([] { g_app->exit_request(std::nullopt); });
    // Win (and its content manager) outlives the signal emission by a turn of the loop.
    post_main([p = owned.release()] { delete p; });
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    Win* w = static_cast<Win*>(data);
    // Values are stored in logical units and reported in physical pixels: a width of 400 at scale
    // 2 is reported as 800.
    const int s = gtk_widget_get_scale_factor(w->window);
    if (ev->x != w->x || ev->y != w->y) {
      w->x = ev->x;
      w->y = ev->y;
      WindowEvent e{WindowEvent::Kind::Moved};
      e.x = ev->x * s;
      e.y = ev->y * s;
      g_app->fire_window_event(*w, e);
    }
    if (ev->width != w->w || ev->height != w->h) {
      w->w = ev->width;
      w->h = ev->height;
      WindowEvent e{WindowEvent::Kind::Resized};
      e.width = ev->width * s;
      e.height = ev->height * s;
      g_app->fire_window_event(*w, e);
    }
    // FALSE lets GTK process the configure event as usual.
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    Win* w = static_cast<Win*>(data);
    w->focused = true;
    WindowEvent e{WindowEvent::Kind::Focused};
    e.focused = true;
    g_app->fire_window_event(*w, e);
    // A grab suspended by one of this app's popups is taken back when the window regains focus.
    if (g_app->grab_suspended_ && g_app->grab_label_ == w->label) g_app->regrab();
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    Win* w = static_cast<Win*>(data);
    w->focused = false;
    WindowEvent e{WindowEvent::Kind::Focused};
    e.focused = false;
    g_app->fire_window_event(*w, e);
    return FALSE;
  }

  static gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer) {
    const bool press = ev->type == GDK_KEY_PRESS;
    // Lowering the keyval lets Shift+A match an accelerator whose key is a; a key without a
    // Unicode character maps to 0, which the key checks below exclude.
    const guint lower = gdk_keyval_to_lower(ev->keyval);
    const char32_t ch = static_cast<char32_t>(gdk_keyval_to_unicode(lower));
    const std::uint8_t mods = physical_mods(ev->state);
    std::optional<ShortcutEvent> shortcut;
    std::optional<std::string> menu_id;
    {
      std::lock_guard lk(g_app->keys_mu_);
      // Shortcuts match on both press and release; when several match, the last one in the list
      // wins.
      for (const auto& s : g_app->shortcuts_)
        if (s.key && s.key == ch && s.physical_modifiers() == mods)
          shortcut = ShortcutEvent{s, press ? ShortcutState::Pressed : ShortcutState::Released};
      // Menu accelerators fire on press only and are tried only when no shortcut matched.
      if (!shortcut && press)
        for (const auto& [a, id] : g_app->menu_accels_)
          if (a.key && a.key == ch && a.physical_modifiers() == mods) menu_id = id;
    }
    // Registered shortcuts come before the menu's accelerators, as global hot keys do.
    if (shortcut) {
      if (g_app->builder_.shortcut_handler) g_app->builder_.shortcut_handler(*g_app, *shortcut);
      // TRUE consumes the key, so the page never sees it.
      return TRUE;
    }
    if (menu_id) {
      if (g_app->builder_.menu_handler) g_app->builder_.menu_handler(*g_app, *menu_id);
      return TRUE;
    }
    return FALSE;
  }

  // Ignored unless it concerns the keyboard and the current grab, and is not already being
  // retried.
  static gboolean on_grab_broken(GtkWidget*, GdkEventGrabBroken* ev, gpointer data) {
    Win* w = static_cast<Win*>(data);
    if (!ev->keyboard || g_app->grab_label_ != w->label || g_app->grab_suspended_) return FALSE;
    if (ev->grab_window != nullptr) {
      // One of our own popups (a select menu) took the keyboard: take it back when it is done.
      g_app->grab_suspended_ = true;
      // Retries every 300 ms until regrab reports that no retry is needed.
      g_timeout_add(300, [](gpointer) -> gboolean { return g_app->regrab() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; },
                    nullptr);
      return FALSE;
    }
    // Otherwise the grab is gone for good: its state is cleared and the callback runs once, queued
    // on the main loop.
    auto cb = std::move(g_app->grab_broken_);
    g_app->grab_label_.clear();
    g_app->grab_broken_ = nullptr;
    if (cb) post_main([cb] { cb("the keyboard grab was broken"); });
    return FALSE;
  }

  // True when no retry is needed any more.
  bool regrab() {
    // True also when there is nothing left to retry (no suspension, no grab, window gone or not
    // realised); false only when the grab attempt itself fails.
    if (!grab_suspended_ || grab_label_.empty()) return true;
    Win* w = find(grab_label_);
    if (!w) return true;
    GdkWindow* gdkw = gtk_widget_get_window(w->window);
    if (!gdkw) return true;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (gdk_seat_grab(seat, gdkw, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr) ==
        GDK_GRAB_SUCCESS) {
      grab_suspended_ = false;
      return true;
    }
    return false;
  }

  static gboolean on_signal(gpointer data) {
    static_cast<GtkApp*>(data)->exit_request(std::nullopt);
    // The source stays, so a later signal asks again, for instance after a handler prevented the
    // first request.
    return G_SOURCE_CONTINUE;
  }

  Builder builder_;
  Paths paths_;
  Runtime runtime_{2, 4};
  std::vector<std::string> argv_;
  std::thread::id main_thread_;
  GPtr<WebKitWebContext> context_;
  mutable std::mutex windows_mu_;
  std::map<std::string, std::unique_ptr<Win>> windows_;
  std::vector<std::string> order_;
  mutable std::mutex keys_mu_;
  Menu menu_;
  std::vector<std::pair<Accelerator, std::string>> menu_accels_;
  std::vector<Accelerator> shortcuts_;
  std::atomic<std::uint64_t> presentation_options_{0};
  std::atomic<ActivationPolicy> activation_policy_{ActivationPolicy::Regular};
  std::string grab_label_;
  std::function<void(const std::string&)> grab_broken_;
  bool grab_suspended_ = false;
  // Set by exit_request just before gtk_main_quit; run returns it.
  int exit_code_ = 0;
};

}  // namespace

// libsodium is set up first because window secrets and base64 use it.
int run_app(int argc, char** argv, Builder builder) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium failed to initialise\n");
    return 1;
  }
  // gtk_init_check may remove its own options from argc and argv before GtkApp copies them.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open a display (set DISPLAY or run under xvfb-run)\n");
    return 1;
  }
  // Before anything can replace the bundle: a restart starts the binary by this path.
  (void)executable_path();
  // Lives until the process ends: windows and threads may still use it during exit.
  g_app = new GtkApp(argc, argv, std::move(builder));
  return g_app->run();
}

}  // namespace platform
