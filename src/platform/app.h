// The desktop layer the shell stands on: application handle, windows and web
// views by label, events, IPC, menus, shortcuts, run events and window placement.
// Nothing above src/platform/ includes a GTK or WebKit header. `App` is what the
// shell calls; platform::Core (core.h) implements it over a toolkit Backend.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/accelerator.h"
#include "platform/paths.h"
#include "platform/runtime.h"

namespace platform {

class App;

// A page load as the shell hears of it: Started when the new document has
// replaced the old one (committed), Finished when it has loaded. A navigation
// that never commits (refused, failed, a download, an answer without content) is
// no page load at all.
enum class PageLoad { Started, Finished };

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // loaded at creation; empty loads nothing
  std::optional<std::pair<int, int>> inner_size, min_inner_size, max_inner_size;
  std::optional<std::pair<int, int>> position;
  bool centered = false;
  bool resizable = true;
  bool maximized = false;
  bool decorations = true;
  bool always_on_top = false;
  bool visible = true;
  bool focusable = true;
  bool focused = true;
  bool simple_fullscreen = false;
  bool maximizable = true;
  bool minimizable = true;
  // Stacked with this window, above it, also when that one fills the screen
  // (a window manager puts a full-screen window above every keep-above one).
  std::string stacked_with;
  std::optional<std::string> user_agent;
  // Runs in the top-level document of every page, before the page's scripts.
  std::optional<std::string> init_script;
  // Top-level navigations: answer false to refuse. Unset allows all.
  std::function<bool(App&, const std::string& url)> navigation_filter;
  // `url`: the address of the document that committed.
  std::function<void(App&, const std::string& label, const std::string& url, PageLoad)> on_page_load;
  // A top-level load that will not finish, with the engine's account of why.
  std::function<void(App&, const std::string& label, const std::string& url, const std::string& error)> on_load_failed;
};

struct WindowEvent {
  // ContentGone: the process behind the window's web view ended (detail says how);
  // the page shown is frozen until the window loads again.
  enum class Kind { Moved, Resized, Focused, CloseRequested, Destroyed, ScaleFactorChanged, ContentGone };
  Kind kind;
  bool focused = false;
  std::string detail{};
  int x = 0, y = 0, width = 0, height = 0;
  // A close request's handler refuses it with prevent().
  std::shared_ptr<std::atomic<bool>> prevented{};
  void prevent() const {
    if (prevented) prevented->store(true);
  }
  std::string debug() const;
};

struct RunEvent {
  enum class Kind { ExitRequested, Exit, Window };
  Kind kind;
  std::string label{};  // Window
  WindowEvent window_event{WindowEvent::Kind::Moved};
  std::optional<int> exit_code{};  // ExitRequested: set when the app asked to exit with a code
  std::shared_ptr<std::atomic<bool>> prevented{};
  void prevent_exit() const {
    if (prevented) prevented->store(true);
  }
};

// The shell's classes of a committed document (a bit set the shell defines; see
// Builder::classify_page).
using PageClass = unsigned;

// One IPC call from a page. Who sent it comes from the web view, never from the
// page's own words: the window's label, and the top-level document it showed when
// the call arrived.
struct IpcCall {
  std::string label;
  std::string origin;  // that document's origin as the web engine serialises it ("https://host[:port]")
  std::string url;     // that document's address
  // The classes the shell gave that document when it committed; none while the
  // window has no document that may call: before its first commit, and from the
  // moment a navigation away starts until a new document commits or the load ends.
  std::optional<PageClass> page_class;
  std::string command;
  nlohmann::json args;     // object (or null when none given)
  bool raw_bytes = false;  // the page passed a byte buffer instead of an object
  // Named arguments that were arrays of byte values, carried apart from `args`
  // (the page side packs them; a JSON array of millions of numbers is slow to parse).
  std::map<std::string, std::vector<std::uint8_t>> byte_args;
  class Responder {
   public:
    Responder() = default;
    using SendBytes = std::function<void(std::vector<std::uint8_t>)>;
    using SendOrdered = std::function<void(nlohmann::ordered_json)>;
    explicit Responder(std::function<void(bool ok, nlohmann::json value)> send, SendBytes send_bytes = nullptr,
                       SendOrdered send_ordered = nullptr);
    // Exactly one answer is sent; later calls are ignored. Any thread.
    void resolve(nlohmann::json value) const;
    // Answers bytes; the page receives them as an array of numbers.
    void resolve_bytes(std::vector<std::uint8_t> bytes) const;
    // Answers a record whose keys keep the order they were written in.
    void resolve_ordered(nlohmann::ordered_json value) const;
    void reject(const std::string& error_text) const;

   private:
    struct State;
    std::shared_ptr<State> state_;
  } responder;
};

struct UriRequest {
  std::string uri;
  std::string label;  // window asking, empty when unknown
  std::string method = "GET";
  std::vector<std::uint8_t> body;  // POST: the body, read up to one byte past what the layer accepts
};
struct UriResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Application menu, mapped on Linux to accelerators on the shell's windows.
struct MenuItem {
  enum class Kind { Custom, Separator, Undo, Redo, Cut, Copy, Paste, SelectAll };
  Kind kind = Kind::Custom;
  std::string id, text, accelerator;
  bool enabled = true;
};
struct Submenu {
  std::string text;
  bool enabled = true;
  std::vector<MenuItem> items;
};
struct Menu {
  std::vector<Submenu> submenus;
};

enum class ShortcutState { Pressed, Released };
struct ShortcutEvent {
  Accelerator shortcut;
  ShortcutState state;
};

enum class ActivationPolicy { Regular, Accessory, Prohibited };

// Where a window stands among the desktop's windows. What each means on a given
// desktop is decided inside this layer: on macOS the window levels 25 (status)
// and 26, collection behaviour 257 and presentation options 42; on Linux
// keep-above and sticky (the window manager orders keep-above windows itself).
enum class WindowLayer {
  Normal,
  Kiosk,         // above ordinary windows and the desktop's bars: the main window, popups, dictionaries
  KioskOverlay,  // above the Kiosk layer: the focus clock
};
// One monitor, in physical pixels: its whole area and the part the desktop's
// panels leave free.
struct MonitorInfo {
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale = 1.0;
  bool primary = false;
};

struct WindowPlacement {
  WindowLayer layer = WindowLayer::Normal;
  bool every_workspace = false;  // shown on every workspace, also beside a full-screen window
};

class App {
 public:
  virtual ~App() = default;

  // ---- windows ----
  virtual common::Status create_window(WindowSpec spec) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual common::Status show(const std::string& label) = 0;
  virtual common::Status hide(const std::string& label) = 0;
  virtual common::Status set_focus(const std::string& label) = 0;
  virtual common::Status unminimize(const std::string& label) = 0;
  // Asks the window to close: a close request its handler may refuse.
  virtual common::Status close(const std::string& label) = 0;
  virtual common::Status destroy(const std::string& label) = 0;
  virtual bool is_visible(const std::string& label) const = 0;
  virtual bool is_focused(const std::string& label) const = 0;
  virtual std::optional<std::pair<int, int>> outer_position(const std::string& label) const = 0;
  virtual std::optional<std::pair<int, int>> outer_size(const std::string& label) const = 0;
  virtual double scale_factor(const std::string& label) const = 0;
  virtual common::Status set_position(const std::string& label, int x, int y) = 0;
  virtual common::Status set_always_on_top(const std::string& label, bool on) = 0;
  virtual common::Status set_simple_fullscreen(const std::string& label, bool on) = 0;
  // From this call on the window's document has no rights (see IpcCall::page_class).
  virtual common::Status navigate(const std::string& label, const std::string& url) = 0;
  virtual common::Status eval(const std::string& label, const std::string& script) = 0;
  // The window follows the pointer while its button is held (a press already let go starts nothing).
  virtual common::Status start_dragging(const std::string& label) = 0;
  // The address of the document the window shows (the last committed one, followed
  // through history and fragment changes); empty before the first commit.
  virtual std::string current_url(const std::string& label) const = 0;
  virtual void on_window_event(const std::string& label, std::function<void(App&, const WindowEvent&)> handler) = 0;

  // ---- events to pages ----
  // Any thread; the pages that listen for the event get it on the main loop's next turn.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;
  // As emit_to, for a payload whose keys must reach the page in the order they
  // were inserted (a plain json object sorts them).
  virtual void emit_ordered_to(const std::string& label, const std::string& event,
                               const nlohmann::ordered_json& payload) = 0;
  // The document the window shows listens for the event from now on; a new
  // document starts without listeners.
  virtual void listen(const std::string& label, const std::string& event) = 0;
  // Whether the document the window shows listens for the event now. Any thread.
  // A new document starts without listeners, so events sent before its page
  // listened are gone: a sender whose page needs them sends again on this turning true.
  virtual bool listens(const std::string& label, const std::string& event) const = 0;
  // Waits until every event emitted so far has run in the pages that listen for it,
  // at most `bound`; true when all did. Off the main thread only (the main loop
  // delivers them): on it, answers at once whether nothing is outstanding.
  virtual bool flush_events(std::chrono::milliseconds bound) = 0;

  // ---- threads and process ----
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs `fn` once on the main thread, no sooner than `delay` from now, from the
  // main loop's own timer: no other thread wakes for it. Any thread.
  virtual void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  // Asks to leave the event loop: an exit request the run-event handler may refuse.
  virtual void request_exit() = 0;
  // Ends the process at once with the code.
  [[noreturn]] virtual void exit_now(int code) = 0;
  // Starts the executable again by its path (same arguments, this process's
  // environment) and ends this process. After an update swapped the bundle, the
  // path names the new binary. Returns only when the new process could not start.
  // The new process also gets the links later launches handed over to this one.
  virtual common::Status restart() = 0;
  // Starts `program` as this process's successor, with the arguments `args_for`
  // makes of the links received so far, and ends this process (code 0, after
  // `before_exit`) once the successor is seen running. On the main loop, so that
  // no later launch's links arrive between the look and the end. Returns only
  // when the successor could not start, ended at once or was not seen in time.
  virtual common::Status hand_over(const std::filesystem::path& program,
                                   std::function<std::vector<std::string>(const std::vector<std::string>& links)> args_for,
                                   const std::vector<std::string>& unset_env, std::function<void()> before_exit) = 0;
  // Links of the application's scheme this process received so far: those it was
  // started with, then those later launches handed over. Any thread.
  virtual std::vector<std::string> links_received() const = 0;

  // Runs `fn` on the main thread whenever the process receives the signal.
  virtual void on_unix_signal(int signum, std::function<void()> fn) = 0;

  virtual const Paths& paths() const = 0;
  virtual Runtime& runtime() = 0;

  // ---- menu and shortcuts ----
  virtual common::Status set_menu(Menu menu) = 0;
  virtual const Menu& menu() const = 0;
  virtual common::Status register_shortcut(const std::string& accelerator) = 0;
  virtual common::Status unregister_shortcut(const std::string& accelerator) = 0;
  virtual bool is_shortcut_registered(const std::string& accelerator) const = 0;

  // ---- placement and presentation ----
  virtual common::Status set_window_layer(const std::string& label, WindowLayer layer) = 0;
  virtual common::Status set_every_workspace(const std::string& label, bool on) = 0;
  virtual WindowPlacement window_placement(const std::string& label) const = 0;
  // Kiosk presentation: the desktop's dock and menu bar hidden, no switching to other applications.
  virtual void set_kiosk_presentation(bool on) = 0;
  virtual bool kiosk_presentation() const = 0;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;
  virtual ActivationPolicy activation_policy() const = 0;

  // ---- monitors, size and window abilities after a window is built ----
  // Empty when the desktop gives no monitor list.
  virtual std::vector<MonitorInfo> monitors() const = 0;
  // Physical pixels, without any frame.
  virtual std::optional<std::pair<int, int>> content_size(const std::string& label) const = 0;
  virtual common::Status set_content_size(const std::string& label, int width, int height) = 0;
  // Limits of the content size in physical pixels; none lifts a limit.
  virtual common::Status set_size_limits(const std::string& label, std::optional<std::pair<int, int>> min,
                                         std::optional<std::pair<int, int>> max) = 0;
  // Whether the window may take keyboard focus at all (clicks included).
  virtual common::Status set_focusable(const std::string& label, bool on) = 0;
  virtual common::Status set_maximizable(const std::string& label, bool on) = 0;
  virtual common::Status set_minimizable(const std::string& label, bool on) = 0;
  // Receives what the window's own pages post to window.webkit.messageHandlers[name]:
  // the text when a page posted a string, none for anything else. Other windows'
  // pages cannot reach it. Replaces an earlier handler of that name on the window.
  virtual common::Status add_message_handler(const std::string& label, const std::string& name,
                                             std::function<void(App&, std::optional<std::string>)> handler) = 0;

  // Keyboard grab for one window (X11); unavailable on Wayland or without a display.
  virtual bool keyboard_grab_available() const = 0;
  virtual common::Status grab_keyboard(const std::string& label, std::function<void(const std::string&)> on_broken) = 0;
  virtual void release_keyboard() = 0;

  // ---- the application's own state ----
  // Hands the application the one object its handlers and commands share: it is
  // kept until the application is gone, after the runtime's tasks have stopped,
  // so no task outlives it. Once, at setup, before any handler reads it; a later
  // object takes its place for readers, and the earlier one is kept as long.
  virtual void keep_state(std::shared_ptr<void> state) = 0;
  // What keep_state was given; null before. Any thread.
  virtual void* kept_state() const = 0;
};

// How the application is put together before the event loop starts.
struct Builder {
  std::string scheme;
  std::function<UriResponse(const UriRequest&)> scheme_handler;
  std::function<void(App&, const std::string& menu_id)> menu_handler;
  std::function<void(App&, const ShortcutEvent&)> shortcut_handler;
  std::function<common::Status(App&)> setup;
  // Every call a page makes, the framework's own page commands ("plugin:event|listen",
  // "plugin:event|emit", "plugin:window|start_dragging") among them. Answers true when
  // it handled (or will answer) the call; false: "Command {} not found".
  std::function<bool(App&, IpcCall)> ipc_handler;
  std::function<void(App&, const RunEvent&)> run_event_handler;
  // The classes of a document that has just committed in a window, from its
  // address and origin as the engine reports them. Asked once per document; its
  // calls carry the answer (IpcCall::page_class). Unset: every document is class 0.
  std::function<PageClass(const std::string& url, const std::string& origin)> classify_page;
  // Byte arrays uploaded to the scheme ahead of a call: may this window, showing a
  // document of this class, upload at all (that is, call a command that takes
  // bytes)? Asked with no class while the window's document has no rights. Unset: none may.
  std::function<bool(const std::string& label, std::optional<PageClass> page)> allow_upload;
  std::string bundle_id;
  std::string product_name;
  // One instance per user, named by bundle_id. Arguments that begin with
  // link_scheme + ":" are this launch's links: a later launch hands its links
  // to the running one (open_handler, on the main thread; an empty list for a
  // launch without links) and ends. A launch for which takes_over answers true
  // follows an instance that is ending and waits for it to let go of the name.
  std::string link_scheme;
  std::function<void(App&, std::vector<std::string> links)> open_handler;
  std::function<bool(const std::vector<std::string>& args)> takes_over;
  std::optional<std::filesystem::path> resources;
};

// Builds the application and runs the event loop; returns the exit code.
int run_app(int argc, char** argv, Builder builder);

}  // namespace platform
