// The GTK 3 + WebKitGTK 4.1 backend of the desktop layer: windows, web views and
// the main loop. Policy and protocol live in the core (core.h); this file only
// carries out what the core asks and reports what the toolkit sees.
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
#include <algorithm>
#include <future>
#include <thread>
#include <map>
#include <memory>

#include "platform/backend.h"
#include "platform/core.h"
#include "platform/gtk_test_network.h"
#include "platform/gtk_window_ops.h"
#include "platform/ipc_timing.h"
#include "platform/process.h"
#include "platform/script_message.h"
#include "platform/single_instance.h"
#include "platform/x11_lock.h"
#include "platform/x11_stack.h"
#include "common/debug_log.h"

namespace platform {
namespace {

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

std::uint8_t physical_mods(guint state) {
  std::uint8_t m = 0;
  if (state & GDK_SHIFT_MASK) m |= kShift;
  if (state & GDK_CONTROL_MASK) m |= kControl;
  if (state & GDK_MOD1_MASK) m |= kAlt;
  if (state & (GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK)) m |= kSuper;
  return m;
}

// Nothing thrown may cross back into GLib: the process would end. A fault in the
// shell's code under a toolkit callback is logged, and the callback gives its
// safe answer instead (a refused navigation, a refused close, an error page).
template <class R, class F>
R guarded(const char* where, R fallback, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[platform] %s failed: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "[platform] %s failed\n", where);
  }
  return fallback;
}
template <class F>
void guarded(const char* where, F&& f) noexcept {
  guarded(where, 0, [&] {
    f();
    return 0;
  });
}

// The engine's own serialisation of a document's origin.
std::string origin_of(const char* uri) {
  if (!uri || !*uri) return {};
  WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(uri);
  if (!o) return {};
  gchar* s = webkit_security_origin_to_string(o);
  std::string out = s ? s : "";
  g_free(s);
  webkit_security_origin_unref(o);
  return out;
}

class GtkBackend;

struct Win {
  GtkBackend* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GPtr<WebKitUserContentManager> ucm;
  // What was wrong with the certificate of the load that is failing, for its failure report.
  GTlsCertificateFlags tls_errors = GTlsCertificateFlags(0);
  bool fullscreen = false;  // the core asked for full screen
  int x = INT32_MIN, y = INT32_MIN, w = -1, h = -1;
};

// How long a started successor (a restart, a hand-over between copies) has to show up.
constexpr std::chrono::seconds kSuccessorBound{10};

class GtkBackend final : public Backend {
 public:
  GtkBackend(BackendHost& host, const std::string& scheme, const Paths& paths, int argc, char** argv)
      : host_(host), main_thread_(std::this_thread::get_id()) {
    for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
    make_context(scheme, paths);
    // Without a window manager nobody carries out full screen (it goes when the
    // window manager ends): the backend then covers the screen itself.
    g_timeout_add(kNoManagerLookMs, [](gpointer p) -> gboolean {
      static_cast<GtkBackend*>(p)->cover_without_manager();
      return G_SOURCE_CONTINUE;
    }, this);
  }

  // ---- windows
  common::Status open_window(const WindowSpec& spec, const std::vector<std::string>& scripts,
                             const std::vector<std::string>& private_scripts) override {
    if (find(spec.label)) return common::err("a window with label " + spec.label + " already exists");
    auto owned = std::make_unique<Win>();
    Win* w = owned.get();
    w->owner = this;
    w->label = spec.label;
    w->ucm.reset(webkit_user_content_manager_new());
    // In the private world only: page scripts and frames cannot post to it (the relay
    // there carries the page-side script's calls).
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm.get(), kIpcHandler, kPrivateWorld);
    g_signal_connect(w->ucm.get(), (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(),
                     G_CALLBACK(on_message), w);
    for (const auto& s : scripts) add_script(w->ucm.get(), s, nullptr);
    for (const auto& s : private_scripts) add_script(w->ucm.get(), s, kPrivateWorld);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                           "user-content-manager", w->ucm.get(), "settings", settings, nullptr));
    g_object_unref(settings);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_title(gw, spec.title.c_str());
    if (spec.inner_size) gtk_window_set_default_size(gw, spec.inner_size->first, spec.inner_size->second);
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
    if (spec.position)
      gtk_window_move(gw, spec.position->first, spec.position->second);
    else if (spec.centered)
      gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    // GTK pins a non-resizable window to its natural size, and window managers then
    // refuse to maximise it or make it full screen; such a window keeps GTK's resizing
    // and has no frame to resize it by.
    gtk_window_set_resizable(gw, spec.resizable || spec.maximized || spec.simple_fullscreen);
    // A fixed window takes its content's size: the web view asks for the size given.
    if (!spec.resizable && spec.inner_size && !spec.maximized && !spec.simple_fullscreen)
      gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.inner_size->first, spec.inner_size->second);
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    if (Win* parent = spec.stacked_with.empty() ? nullptr : find(spec.stacked_with))
      gtk_window_set_transient_for(gw, GTK_WINDOW(parent->window));
    gtk_window_set_accept_focus(gw, spec.focusable);
    gtk_window_set_focus_on_map(gw, spec.focusable && spec.focused);
    if (spec.maximized) gtk_window_maximize(gw);
    if (spec.simple_fullscreen) {
      gtk_window_fullscreen(gw);
      w->fullscreen = true;
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
    g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_with_tls_errors), w);
    g_signal_connect(w->view, "notify::uri", G_CALLBACK(on_uri_changed), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(w->view, "print", G_CALLBACK(on_print), w);
    g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
    g_signal_connect(w->view, "run-file-chooser", G_CALLBACK(on_file_chooser), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_gone), w);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w);
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_key), w);
    g_signal_connect(w->window, "key-release-event", G_CALLBACK(on_key), w);

    if (!spec.maximizable || !spec.minimizable) {
      // The window manager's function hints, as the list of what the window allows
      // (some window managers, openbox among them, ignore the "all but" form).
      gtk_widget_realize(w->window);
      int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
      if (spec.resizable) functions |= GDK_FUNC_RESIZE;
      if (spec.maximizable) functions |= GDK_FUNC_MAXIMIZE;
      if (spec.minimizable) functions |= GDK_FUNC_MINIMIZE;
      gdk_window_set_functions(gtk_widget_get_window(w->window), GdkWMFunction(functions));
    }

    windows_[w->label] = std::move(owned);
    gtk_widget_show(GTK_WIDGET(w->view));
    if (spec.visible) gtk_widget_show(w->window);
    if (!spec.url.empty()) webkit_web_view_load_uri(w->view, spec.url.c_str());
    return common::ok_status();
  }

  void change_window(const std::string& label, const WindowChange& c) override {
    Win* w = find(label);
    if (!w) return;
    GtkWindow* gw = GTK_WINDOW(w->window);
    using K = WindowChange::Kind;
    switch (c.kind) {
      case K::Show:
        gtk_widget_show(w->window);
        break;
      case K::Hide:
        gtk_widget_hide(w->window);
        break;
      case K::Focus:
        gtk_window_present(gw);
        break;
      case K::Unminimize:
        gtk_window_deiconify(gw);
        break;
      case K::Destroy:
        gtk_widget_destroy(w->window);
        break;
      case K::Move: {
        const int s = gtk_widget_get_scale_factor(w->window);
        gtk_window_move(gw, c.x / s, c.y / s);
        break;
      }
      case K::KeepAbove:
        gtk_window_set_keep_above(gw, c.on);
        break;
      case K::EveryWorkspace:
        if (c.on)
          gtk_window_stick(gw);
        else
          gtk_window_unstick(gw);
        break;
      case K::Fullscreen:
        w->fullscreen = c.on;
        if (c.on) {
          gtk_window_set_resizable(gw, TRUE);
          gtk_window_fullscreen(gw);
        } else {
          gtk_window_unfullscreen(gw);
        }
        break;
      case K::SkipTaskbar:
        gtk_window_set_skip_taskbar_hint(gw, c.on);
        break;
      case K::Navigate:
        webkit_web_view_load_uri(w->view, c.url.c_str());
        break;
      case K::StartDragging: {
        GdkDisplay* d = gdk_display_get_default();
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // A press already released (a quick tap) starts no drag: the window
        // manager would hold the move until the next click.
        GdkModifierType mask{};
        if (GdkWindow* gdkw = gtk_widget_get_window(w->window)) gdk_device_get_state(pointer, gdkw, nullptr, &mask);
        if (!(mask & GDK_BUTTON1_MASK)) break;
        // The window manager's move grab takes the keyboard from the focused
        // window until the button goes up: that is no focus change of the shell's.
        dragging_ = true;
        g_timeout_add(50, [](gpointer p) -> gboolean {
          auto* self = static_cast<GtkBackend*>(p);
          GdkDevice* ptr = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
          GdkModifierType m{};
          gdk_device_get_state(ptr, gdk_get_default_root_window(), nullptr, &m);
          if (m & GDK_BUTTON1_MASK) return G_SOURCE_CONTINUE;
          self->dragging_ = false;
          return G_SOURCE_REMOVE;
        }, this);
        gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
        break;
      }
      default:
        gtk_ops::apply(gw, c);
        break;
    }
  }

  std::optional<WindowGeometry> geometry(const std::string& label) const override {
    Win* w = find(label);
    if (!w) return std::nullopt;
    WindowGeometry g;
    const int s = gtk_widget_get_scale_factor(w->window);
    gtk_window_get_position(GTK_WINDOW(w->window), &g.x, &g.y);
    gtk_window_get_size(GTK_WINDOW(w->window), &g.width, &g.height);
    g.content_width = g.width * s;
    g.content_height = g.height * s;
    g.x *= s;
    g.y *= s;
    g.width *= s;
    g.height *= s;
    g.scale = s;
    return g;
  }

  std::vector<MonitorInfo> monitors() const override { return gtk_ops::monitors(); }

  common::Status add_message_handler(const std::string& label, const std::string& name,
                                     std::function<void(std::optional<std::string>)> handler) override {
    Win* w = find(label);
    if (!w) return common::err("window not found: " + label);
    return gtk_ops::add_message_handler(w->ucm.get(), name, std::move(handler));
  }

  void run_script(const std::string& label, const std::string& script, std::function<void()> done) override {
    Win* w = find(label);
    if (!w) return post(std::move(done));
    webkit_web_view_evaluate_javascript(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
          GError* error = nullptr;
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(v);
          g_clear_error(&error);
          (*done)();
        },
        new std::function<void()>(std::move(done)));
  }

  // ---- loop and process
  void post(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          guarded("main-thread work", [p] { (*static_cast<std::function<void()>*>(p))(); });
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count())),
        [](gpointer p) -> gboolean {
          guarded("main-thread timer", [p] { (*static_cast<std::function<void()>*>(p))(); });
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void on_signal(int signum, std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signum,
        [](gpointer p) -> gboolean {
          guarded("signal handler", [p] { (*static_cast<std::function<void()>*>(p))(); });
          return G_SOURCE_CONTINUE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void run_loop() override { gtk_main(); }
  void quit_loop() override { gtk_main_quit(); }

  [[noreturn]] void exit_process(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }

  common::Status restart_process() override {
    return on_main_and_wait([this]() -> common::Status {
      const auto& exe = executable_path();
      if (!exe) return common::err("the executable's path is unknown");
      setenv(single_instance::kRestartedEnv, "1", 1);
      std::vector<std::string> args(argv_.begin() + (argv_.empty() ? 0 : 1), argv_.end());
      // Links later launches handed over go along; the restarted process handles them as its own.
      for (const auto& link : single_instance::handed_over_links())
        if (std::find(args.begin(), args.end(), link) == args.end()) args.push_back(link);
      int pid = 0;
      auto st = spawn_program(*exe, args, {}, &pid);
      if (!st.ok()) return common::err(exe->string() + ": " + st.error());
      // Held until the new process queues for the name, so that no launch meanwhile finds it free.
      (void)single_instance::watch_successor(pid, kSuccessorBound);
      single_instance::flush_bus();
      exit_process(0);
    });
  }

  common::Status hand_over_process(
      const std::filesystem::path& program,
      std::function<std::vector<std::string>(const std::vector<std::string>& links)> args_for,
      const std::vector<std::string>& unset_env, std::function<void()> before_exit) override {
    return on_main_and_wait([this, program, args_for, unset_env, before_exit]() -> common::Status {
      int pid = 0;
      auto st = spawn_program(program, args_for(single_instance::received_links()), unset_env, &pid);
      if (!st.ok()) return common::err(program.string() + ": " + st.error());
      const auto seen = single_instance::watch_successor(pid, kSuccessorBound);
      if (!seen.seen) return common::err(seen.detail);
      if (before_exit) before_exit();
      single_instance::flush_bus();
      exit_process(0);
    });
  }

  std::vector<std::string> links_received() const override { return single_instance::received_links(); }

  // ---- keyboard grab
  bool keyboard_grab_available() const override { return x11::Lock::available(); }

  common::Status grab_keyboard(const std::string& label) override {
    if (!x11::Lock::available()) return common::err("no X11 display: keyboard grab not possible");
    Win* w = find(label);
    if (!w) return common::err("window not found: " + label);
    auto st = lock_.begin(w->window);
    if (!st.ok() && st.error() == "the window is not viewable") return common::err("window " + label + " is not viewable");
    if (st.ok()) {
      grab_label_ = label;
      watch_active_window();
    }
    return st;
  }

  void release_keyboard() override {
    lock_.end();
    if (grab_label_.empty()) return;
    // Focus changes come as toolkit events again; one the watch reported as lost comes back now.
    if (away_while_grabbed_) report_focus(grab_label_, true);
    away_while_grabbed_ = false;
    grab_label_.clear();
  }

 private:
  void make_context(const std::string& scheme, const Paths& paths) {
    WebKitWebsiteDataManager* dm = nullptr;
    if (paths.app_data) {
      const auto data = (*paths.app_data / "webkit").string();
      const auto cache = (*paths.app_data / "webkit-cache").string();
      dm = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
    } else {
      dm = webkit_website_data_manager_new_ephemeral();
    }
    apply_test_network(dm);
    context_.reset(webkit_web_context_new_with_website_data_manager(dm));
    g_object_unref(dm);
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
    if (!scheme.empty()) {
      webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), on_scheme_request, this, nullptr);
      // A secure scheme: https pages may send their byte arrays to it (see envelope.h).
      webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_.get()),
                                                            scheme.c_str());
    }
  }

  static constexpr guint kNoManagerLookMs = 500;

  void cover_without_manager() {
    GdkScreen* screen = gdk_screen_get_default();
    if (x11_stack::window_manager_running(screen)) {
      managerless_ = false;
      return;
    }
    if (!managerless_) debug_log("[platform] no window manager: full-screen windows cover their screen themselves");
    managerless_ = true;
    for (auto& [label, w] : windows_) {
      GdkWindow* g = gtk_widget_get_window(w->window);
      if (!w->fullscreen || !g || !gtk_widget_get_mapped(w->window)) continue;
      GdkRectangle r{};
      gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_display_get_default(), g), &r);
      // Both read from the X server: the toolkit's own size may lag behind it.
      int x = 0, y = 0, gx = 0, gy = 0, width = 0, height = 0;
      gdk_window_get_origin(g, &x, &y);
      gdk_window_get_geometry(g, &gx, &gy, &width, &height);
      if (x == r.x && y == r.y && width == r.width && height == r.height) continue;
      // Past the toolkit's window: the departed manager leaves the full-screen state
      // on the window, and the toolkit may then keep its current size over any resize
      // asked of it (the window stayed at its old size for good).
      gdk_window_move_resize(g, r.x, r.y, r.width, r.height);
    }
  }

  static void add_script(WebKitUserContentManager* ucm, const std::string& source, const char* world) {
    WebKitUserScript* s =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }

  Win* find(const std::string& label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // ---- IPC
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    ipc_timing("message");
    Win* w = static_cast<Win*>(data);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // The core answers once, on the main thread; the reply goes back as one string,
    // or not at all when the window went away meanwhile.
    auto answer = [pending](std::optional<std::string> text) {
      if (text) {
        ipc_timing("reply");
        if (const auto jv = script_message::answer_value(pending->ctx, *text))
          webkit_script_message_reply_return_value(pending->reply, jv.get());
      }
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->ctx);
      delete pending;
    };
    // Sizes and the key first: a message refused on them is never copied out of the script's value.
    script_message::Posted posted;
    posted.unreadable = "not readable";
    std::optional<std::string> refusal;
    guarded("measuring a message", [&] {
      posted = script_message::measure(value);
      if (posted.unreadable.empty())
        refusal = w->owner->host_.message_head(w->label, posted.head(), posted.text_chars, posted.packed_chars);
    });
    if (refusal) {
      answer(std::move(refusal));
      return TRUE;
    }
    envelope::Message message;
    message.unreadable = "not readable";
    guarded("reading a message", [&] { message = script_message::read(posted); });
    posted.parts.clear();
    ipc_timing("message-read");
    w->owner->host_.page_message(w->label, std::move(message), std::move(answer));
    return TRUE;
  }

  // ---- scheme
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    UriRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(request))
      for (auto& [label, w] : self->windows_)
        if (w->view == v) req.label = label;
    if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
    const bool post = req.method == "POST";
    // The core reads as much of the body as it wants: an upload it refuses is not read on.
    GInputStream* in = post ? webkit_uri_scheme_request_get_http_body(request) : nullptr;
    const BodyReader read = [in](std::uint8_t* into, std::size_t n) -> std::size_t {
      if (!in) return 0;
      const gssize got = g_input_stream_read(in, into, n, nullptr, nullptr);
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    };
    if (post) ipc_timing("upload-begin");
    UriResponse resp = guarded("a request on the scheme", UriResponse{500, "text/plain", ""},
                               [&] { return self->host_.scheme_request(std::move(req), read); });
    if (in) g_object_unref(in);
    if (post) ipc_timing("upload-stored");
    auto* body = new std::string(std::move(resp.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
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
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No window opens unless the shell opens it.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!guarded("a navigation filter", false, [&] { return w->owner->host_.navigation(w->label, uri ? uri : ""); })) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void report(Win* w, const DocumentEvent& e) {
    guarded("a page-load handler", [&] { w->owner->host_.document(w->label, e); });
  }

  // At the start of a load the web view may still name the old document or already
  // the new address; the core takes neither as the document's until it commits.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    Win* w = static_cast<Win*>(data);
    const char* u = webkit_web_view_get_uri(view);
    DocumentEvent e{DocumentEvent::Kind::LoadStarted, u ? u : ""};
    switch (ev) {
      case WEBKIT_LOAD_STARTED:
        break;
      case WEBKIT_LOAD_COMMITTED:
        e.kind = DocumentEvent::Kind::Committed;
        e.origin = origin_of(u);
        break;
      case WEBKIT_LOAD_FINISHED:
        e.kind = DocumentEvent::Kind::Finished;
        break;
      default:
        return;
    }
    report(w, e);
  }

  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    const char* u = webkit_web_view_get_uri(view);
    report(static_cast<Win*>(data), {DocumentEvent::Kind::AddressChanged, u ? u : ""});
  }

  // WebKit's own error page would be a second load that finishes; the failed page
  // never arrived, so the shell shows nothing and the load does not count as finished.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    Win* w = static_cast<Win*>(data);
    DocumentEvent e{DocumentEvent::Kind::Failed, uri ? uri : ""};
    e.error = load_error_text(error, w->tls_errors);
    w->tls_errors = GTlsCertificateFlags(0);
    report(w, e);
    // A navigation the shell cancelled (a refused link) is not a failure worth hiding.
    if (error && error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) return FALSE;
    if (error && error->domain == WEBKIT_POLICY_ERROR) return FALSE;
    return TRUE;
  }

  // Only noted: the load then fails (load-failed follows), and its report names
  // what was wrong with the certificate, the usual mark of a school's TLS proxy.
  static gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags errors,
                                                 gpointer data) {
    static_cast<Win*>(data)->tls_errors = errors;
    return FALSE;
  }

  // The engine's message, where it comes from (error domain and code) and, for a
  // refused certificate, its faults.
  static std::string load_error_text(const GError* error, GTlsCertificateFlags tls) {
    std::string text = error && error->message ? error->message : "no error reported";
    if (error) text += " (" + std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code) + ")";
    if (tls) {
      gchar* flags = g_flags_to_string(G_TYPE_TLS_CERTIFICATE_FLAGS, tls);
      text += std::string("; certificate: ") + flags;
      g_free(flags);
    }
    return text;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

  // The process behind the view ended (a crash, its memory limit, a kill): the
  // page is frozen. The shell decides what to load again; an end the shell
  // asked for itself is no news.
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    Win* w = static_cast<Win*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    WindowEvent e{WindowEvent::Kind::ContentGone};
    e.detail = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit" : "crashed or killed";
    guarded("an ended web process", [&] { w->owner->host_.window_event(w->label, e); });
  }

  // The toolkit's file chooser as the engine would show it, less the action that
  // opens a folder in the desktop's file manager: nothing the shell shows may
  // start another program.
  static gboolean on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    const bool many = webkit_file_chooser_request_get_select_multiple(request);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(many ? "Velg filer" : "Velg fil",
                                                    GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Avbryt", GTK_RESPONSE_CANCEL,
                                                    "_Åpne", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, many);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
      gtk_file_chooser_set_filter(chooser, filter);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    drop_file_manager_action(dialog);
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                            auto* req = WEBKIT_FILE_CHOOSER_REQUEST(data);
                            GSList* names = response == GTK_RESPONSE_ACCEPT
                                                ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d))
                                                : nullptr;
                            if (names) {
                              std::vector<const gchar*> files;
                              for (GSList* l = names; l; l = l->next) files.push_back(static_cast<gchar*>(l->data));
                              files.push_back(nullptr);
                              webkit_file_chooser_request_select_files(req, files.data());
                              g_slist_free_full(names, g_free);
                            } else {
                              webkit_file_chooser_request_cancel(req);
                            }
                            gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          g_object_ref(request), [](gpointer data, GClosure*) { g_object_unref(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
    return TRUE;
  }

  // The file list keeps its item actions under "item"; "open" hands the folder
  // to the desktop's default program for folders. An action of that name that
  // does nothing takes its place, so the toolkit's own updates of it still work.
  static void drop_file_manager_action(GtkWidget* widget) {
    if (GActionGroup* items = gtk_widget_get_action_group(widget, "item"); items && G_IS_ACTION_MAP(items)) {
      g_action_map_remove_action(G_ACTION_MAP(items), "open");
      GSimpleAction* inert = g_simple_action_new("open", nullptr);
      g_simple_action_set_enabled(inert, FALSE);
      g_action_map_add_action(G_ACTION_MAP(items), G_ACTION(inert));
      g_object_unref(inert);
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = kids; l; l = l->next) drop_file_manager_action(GTK_WIDGET(l->data));
    g_list_free(kids);
  }

  // A kiosk's context menu edits text; it neither navigates (back, reload), opens
  // windows, downloads nor inspects.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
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
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  // Pages cannot download files in the shell; the copies go through the shell's commands.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  // ---- window signals
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    Win* w = static_cast<Win*>(data);
    // A close whose handler failed is refused: during a test that is the safe side.
    return guarded("a close request", true, [w] { return w->owner->host_.close_requested(w->label); }) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    Win* w = static_cast<Win*>(data);
    GtkBackend* self = w->owner;
    const std::string label = w->label;
    if (self->lock_.window() == w->window) self->release_keyboard();
    g_signal_handlers_disconnect_by_data(w->ucm.get(), w);
    guarded("a window's end", [&] { self->host_.window_event(label, WindowEvent{WindowEvent::Kind::Destroyed}); });
    const auto it = self->windows_.find(label);
    if (it == self->windows_.end()) return;
    // The Win (and its content manager) outlives the signal emission by a turn of the loop.
    self->post([p = it->second.release()] { delete p; });
    self->windows_.erase(it);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    Win* w = static_cast<Win*>(data);
    const int s = gtk_widget_get_scale_factor(w->window);
    if (ev->x != w->x || ev->y != w->y) {
      w->x = ev->x;
      w->y = ev->y;
      WindowEvent e{WindowEvent::Kind::Moved};
      e.x = ev->x * s;
      e.y = ev->y * s;
      guarded("a move", [&] { w->owner->host_.window_event(w->label, e); });
    }
    if (ev->width != w->w || ev->height != w->h) {
      w->w = ev->width;
      w->h = ev->height;
      WindowEvent e{WindowEvent::Kind::Resized};
      e.width = ev->width * s;
      e.height = ev->height * s;
      guarded("a resize", [&] { w->owner->host_.window_event(w->label, e); });
    }
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) { return on_focus(data, true); }
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) { return on_focus(data, false); }
  static gboolean on_focus(gpointer data, bool in) {
    Win* w = static_cast<Win*>(data);
    if (!in && w->owner->dragging_) return FALSE;
    WindowEvent e{WindowEvent::Kind::Focused};
    e.focused = in;
    guarded("a focus change", [&] { w->owner->host_.window_event(w->label, e); });
    return FALSE;
  }

  static gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
    Win* w = static_cast<Win*>(data);
    KeyPress k;
    k.pressed = ev->type == GDK_KEY_PRESS;
    k.key = static_cast<char32_t>(gdk_keyval_to_unicode(gdk_keyval_to_lower(ev->keyval)));
    k.modifiers = physical_mods(ev->state);
    // A key whose handler failed is swallowed rather than passed on.
    return guarded("a key", true, [&] { return w->owner->host_.key(w->label, k); }) ? TRUE : FALSE;
  }

  // While the shell holds the keyboard the toolkit reports no focus change
  // (X11 sends them as "while grabbed", which GTK leaves out), yet the window
  // manager still activates another program's window when the pupil clicks it.
  // The active window is watched instead, for as long as the grab lasts.
  void watch_active_window() {
    if (active_watch_) return;
    active_watch_ = g_timeout_add(200, [](gpointer p) -> gboolean {
      auto* self = static_cast<GtkBackend*>(p);
      if (self->grab_label_.empty()) {
        self->active_watch_ = 0;
        return G_SOURCE_REMOVE;
      }
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GdkWindow* active = gdk_screen_get_active_window(gdk_screen_get_default());
      G_GNUC_END_IGNORE_DEPRECATIONS
      if (!active) return G_SOURCE_CONTINUE;  // the window manager does not say
      bool ours = false;
      for (const auto& [label, w] : self->windows_)
        ours = ours || (w->window && gtk_widget_get_window(w->window) == active);
      g_object_unref(active);
      if (ours == !self->away_while_grabbed_) return G_SOURCE_CONTINUE;
      self->away_while_grabbed_ = !ours;
      self->report_focus(self->grab_label_, ours);
      return G_SOURCE_CONTINUE;
    }, this);
  }

  // Runs `fn` on the main loop and answers what it answers (at once on the main thread).
  // Starting a successor and ending there keeps a later launch's links from being
  // taken between the look at them and the end of this process.
  common::Status on_main_and_wait(std::function<common::Status()> fn) {
    if (std::this_thread::get_id() == main_thread_) return fn();
    auto answer = std::make_shared<std::promise<common::Status>>();
    auto future = answer->get_future();
    post([fn = std::move(fn), answer] { answer->set_value(fn()); });
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
      return common::err("the main loop did not run the hand-over");
    return future.get();
  }

  void report_focus(const std::string& label, bool in) {
    WindowEvent e{WindowEvent::Kind::Focused};
    e.focused = in;
    guarded("a focus change", [&] { host_.window_event(label, e); });
  }

  BackendHost& host_;
  const std::thread::id main_thread_;
  std::vector<std::string> argv_;
  GPtr<WebKitWebContext> context_;
  std::map<std::string, std::unique_ptr<Win>> windows_;
  x11::Lock lock_{[this](const std::string& why) {
    guarded("a broken grab", [&] { host_.keyboard_grab_broken(why); });
  }};
  bool dragging_ = false;  // a window is being moved by the pointer
  bool managerless_ = false;  // no window manager holds the screen
  std::string grab_label_;  // the window the writing phase's grab was taken for
  guint active_watch_ = 0;
  bool away_while_grabbed_ = false;  // the watch reported the grab window's focus lost
};

}  // namespace

int run_app(int argc, char** argv, Builder builder) {
  // Before anything can replace the bundle: a restart starts the binary by this path.
  (void)executable_path();
  // A second launch only hands over its links and ends, so nothing of the shell runs
  // before the claim has its answer. The claim waits on the session bus for several
  // round trips; it does so on its own thread while the toolkit starts here.
  Core* core = nullptr;
  std::future<single_instance::Outcome> claimed;
  if (!builder.bundle_id.empty()) {
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const bool restarted = std::getenv(single_instance::kRestartedEnv) != nullptr;
    // Before any other thread runs: the environment is not safe to change beside readers.
    unsetenv(single_instance::kRestartedEnv);
    const bool wait = restarted || (builder.takes_over && builder.takes_over(args));
    auto links = single_instance::links_in(args, builder.link_scheme);
    // Links of later launches arrive on the main loop, which runs only once `core` is set.
    claimed = std::async(std::launch::async, [app_id = builder.bundle_id, links = std::move(links), wait, &core,
                                              on_open = builder.open_handler] {
      return single_instance::claim(app_id, links, wait, [&core, on_open](std::vector<std::string> later) {
        if (core && on_open) guarded("a later launch's links", [&] { on_open(*core, std::move(later)); });
      });
    });
  }
  // True when this launch handed its links over and must end.
  const auto handed_over = [&claimed] {
    if (!claimed.valid()) return false;
    const auto outcome = claimed.get();
    using R = single_instance::Role;
    std::printf("[single-instance] %s: %s\n",
                outcome.role == R::Primary ? "first instance" : outcome.role == R::HandedOver ? "handed over" : "on its own",
                outcome.detail.c_str());
    std::fflush(stdout);
    return outcome.role == R::HandedOver;
  };
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium failed to initialise\n");
    return handed_over() ? 0 : 1;
  }
  // The window class (WM_CLASS, which the desktop entry's StartupWMClass names)
  // and the Wayland application id (matched to the entry's file name) are the
  // bundle identifier, so that a desktop ties the windows to the entry.
  if (!builder.bundle_id.empty()) g_set_prgname(builder.bundle_id.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open a display (set DISPLAY or run under xvfb-run)\n");
    return handed_over() ? 0 : 1;
  }
  if (!builder.bundle_id.empty()) gdk_set_program_class(builder.bundle_id.c_str());
  const Paths paths = Paths::detect(builder.bundle_id, builder.resources);
  const std::string scheme = builder.scheme_handler ? builder.scheme : std::string();
  if (handed_over()) return 0;
  // Both live until the process ends: windows and threads may still use them during exit.
  core = new Core(std::move(builder), paths);
  auto* backend = new GtkBackend(*core, scheme, paths, argc, argv);
  core->attach(*backend);
  return core->run();
}

}  // namespace platform
