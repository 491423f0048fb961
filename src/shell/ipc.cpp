#include "shell/ipc.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>

#include "common/debug_log.h"
#include "common/text.h"
#include "delivery/commands.h"
#include "guard/guard.h"
#include "shell/command_table.h"
#include "shell/environment.h"
#include "shell/fokus_shell.h"
#include "shell/lockdown.h"
#include "shell/state.h"
#include "windows/kinds.h"
#include "windows/popups.h"
#include "windows/seb_gateway.h"
#include "windows/vendor_windows.h"

namespace shell {

using nlohmann::json;
using platform::App;
using platform::IpcCall;

namespace {

using namespace commands;

// The bodies that live here; the others belong to their modules.
[[noreturn]] void exit_app_command(App& app) { exit_app(app); }
void log_to_terminal_command(App&, std::string msg) { log_to_terminal(msg); }
// Read and left alone: the main window keeps setup's presentation.
void set_main_fullscreen(App&, bool) {}

common::Result<json> deliver_offline(App& app, json payload) { return delivery::deliver_offline(app.paths(), payload); }
common::Result<Bytes> convert_docx_to_pdf(App&, Bytes docx) { return delivery::convert_docx_to_pdf(docx); }
common::Result<std::string> save_text_copy(App& app, std::string filename, std::string content) {
  return delivery::save_text_copy(app.paths(), filename, content);
}
common::Result<std::string> save_file_copy(App& app, std::string filename, Bytes bytes) {
  return delivery::save_file_copy(app.paths(), filename, bytes);
}
common::Status save_recovery(App& app, std::string data) { return delivery::save_recovery(app.paths(), data); }
common::Result<std::string> load_recovery(App& app) { return delivery::load_recovery(app.paths()); }
void clear_recovery(App& app) { delivery::clear_recovery(app.paths()); }
common::Status save_resource(App& app, std::string name, Bytes bytes) {
  return delivery::save_resource(app.paths(), name, bytes);
}
common::Result<Bytes> load_resource(App& app, std::string name) { return delivery::load_resource(app.paths(), name); }
common::Result<nlohmann::ordered_json> attest_session(App&, std::string code, std::string participant) {
  return delivery::attest_session(code, participant);
}

// The secondary windows' commands: their bodies live in src/windows/.
common::Status open_popup(App& app, std::string url, std::string label) {
  return windows::open_popup(app, focus_link(app), std::move(url), std::move(label));
}
void close_vexo_auth_popup(App& app) { windows::close_vexo_auth_popup(app); }
common::Result<json> open_vendor_window(App& app, std::string id) {
  return windows::open_vendor_window(app, std::move(id));
}
void close_vendor_windows(App& app) { windows::close_vendor_windows(app, focus_link(app)); }
// A record: its keys keep their order on the wire.
nlohmann::ordered_json seb_status(App&) { return windows::seb_gateway::to_json(windows::seb_gateway::seb_status()); }
common::Status launch_seb(App&, std::string url) { return windows::seb_gateway::launch_seb(url); }

// The framework's own page commands: listening for events and sending them, and
// moving the caller's window with the pointer.
void event_listen(App& app, Caller caller, std::string event) { app.listen(caller.label, event); }
// Listeners are the page's own: it lets go of them itself.
void event_unlisten(App&) {}
void event_emit(App& app, std::string event, json payload) { app.emit(event, payload); }
common::Status start_dragging(App& app, Caller caller) { return app.start_dragging(caller.label); }

// The framework's rights by the names its capability table gives them. A name it
// does not know would be a right no grant holds: the command stays refused.
unsigned right(std::string_view name) { return windows::permission_named(name).value_or(1u << 31); }

// "plugin:event|listen" -> "event.listen": how the framework names a command it refuses.
std::string framework_name(std::string_view command) {
  std::string name(command.substr(command.find(':') + 1));
  std::replace(name.begin(), name.end(), '|', '.');
  return name;
}

// The shell's 28 commands and the framework's own beside them.
const std::map<std::string_view, Command>& command_table() {
  static const std::map<std::string_view, Command> table = [] {
    std::map<std::string_view, Command> t;
    for (Command c : {
             framework(right("event:listen"), command("plugin:event|listen", event_listen, caller(), text("event"))),
             framework(right("event:listen"), command("plugin:event|unlisten", event_unlisten)),
             framework(right("event:emit"),
                       command("plugin:event|emit", event_emit, text("event"), any_or_null("payload"))),
             framework(right("window:start-dragging"),
                       command("plugin:window|start_dragging", start_dragging, caller())),
             command("begin_lockdown", begin_lockdown),
             command("end_lockdown", end_lockdown),
             command("exit_app", exit_app_command),
             command("log_to_terminal", log_to_terminal_command, text("msg")),
             command("set_main_fullscreen", set_main_fullscreen, flag("full")),
             command("open_popup", open_popup, text("url"), text("label")),
             command("close_vexo_auth_popup", close_vexo_auth_popup),
             command("open_vendor_window", open_vendor_window, text("id")),
             command("close_vendor_windows", close_vendor_windows),
             command("app_has_focus", app_has_focus),
             command("seb_status", seb_status),
             command("launch_seb", launch_seb, text("url")),
             command("fokus_clock_start", fokus_clock_start, u32("durationMinutes"), clock_labels("labels")),
             command("fokus_clock_stop", fokus_clock_stop),
             command("fokus_clock_state", fokus_clock_state),
             command("fokus_clock_extend", fokus_clock_extend),
             command("fokus_clock_move", fokus_clock_move, f64("x"), f64("y")),
             command("fokus_clock_panel_strip", fokus_clock_panel_strip, f64("x"), f64("y"), f64("width"),
                     f64("height")),
             // The converter program may take seconds (or its whole time limit):
             // off the main thread, and never two at once or out of order.
             serial_command("deliver_offline", deliver_offline, any("payload")),
             serial_command("convert_docx_to_pdf", convert_docx_to_pdf, bytes("bytes", kMaxDocumentBytes)),
             command("save_text_copy", save_text_copy, text("filename"), text("content", kMaxTextCopyBytes)),
             command("save_file_copy", save_file_copy, text("filename"),
                     bytes("bytes", kMaxFileCopyBytes, "file too large")),
             command("save_recovery", save_recovery, text("data", kMaxRecoveryBytes)),
             command("load_recovery", load_recovery),
             command("clear_recovery", clear_recovery),
             command("save_resource", save_resource, text("name"), bytes("bytes", kMaxResourceBytes)),
             command("load_resource", load_resource, text("name")),
             command("attest_session", attest_session, text("testCode"), text("participantId")),
         })
      t.emplace(c.name, std::move(c));
    return t;
  }();
  return table;
}

}  // namespace

bool marker_may_be_cleared() {
  return !WRITING_LOCKED.load() && !SKRIVEPROVE_OPEN.load() && !guard::GUARDED_LAUNCH.load();
}

// The window-kind table decides, by the window and by the class its document got
// when it committed; a window whose document has no rights (none yet, or one on
// its way out) is refused. The arguments are never looked at before the call is let through.
bool ipc_gate(App& app, IpcCall call) {
  const auto& table = command_table();
  const auto it = table.find(call.command);
  // The framework's own commands go by the window's grants, and are refused in the framework's words.
  if (it != table.end() && it->second.permission) {
    if (call.page_class && windows::may_use(call.label, it->second.permission, *call.page_class))
      return dispatch_command(app, std::move(call));
    call.responder.reject(framework_name(call.command) + " not allowed on window " + call.label);
    return true;
  }
  // A framework command it does not have: "not found", from any window.
  if (it == table.end() && call.command.rfind("plugin:", 0) == 0) return false;
  if (call.page_class && windows::may_call(call.label, call.command, *call.page_class))
    return dispatch_command(app, std::move(call));
  // The name comes from a page that is not the shell's: it must not start a log line of its own.
  debug_log("[IPC gate] REFUSED " + common::escape_controls(call.command) + " from window " + call.label);
  call.responder.reject("Command " + call.command + " not allowed from this window");
  return true;
}

bool may_upload(const std::string& label, std::optional<platform::PageClass> page) {
  if (!page) return false;
  for (const auto& [name, c] : command_table())
    if (c.takes_bytes && !c.permission && windows::may_call(label, name, *page)) return true;
  return false;
}

bool dispatch_command(App& app, IpcCall call) {
  const auto& table = command_table();
  const auto it = table.find(call.command);
  if (it == table.end()) return false;
  it->second.run(app, std::move(call));
  return true;
}

void exit_app(App& app) {
  debug_log("[CMD] exit_app called");
  if (marker_may_be_cleared()) guard::clear(app.paths(), "exit_app");
  app.exit_now(0);
  std::abort();  // exit_now does not return
}

void log_to_terminal(const std::string& msg) { debug_log("[JS LOG] " + msg); }

}  // namespace shell
