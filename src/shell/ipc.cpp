#include "shell/ipc.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include "common/debug_log.h"
#include "common/text.h"
#include "delivery/commands.h"
#include "guard/guard.h"
#include "shell/environment.h"
#include "shell/lockdown.h"
#include "shell/state.h"
#include "windows/kinds.h"

namespace shell {

using nlohmann::json;
using platform::App;
using platform::IpcCall;

namespace {

// Argument decoding happens here, once, for every command. A failure carries
// the framework's invalid-argument text naming the key and the command.
class Args {
 public:
  Args(const IpcCall& call) : call_(call) {}

  const json* find(const char* key) {
    if (call_.raw_bytes || !call_.args.is_object()) {
      fail(key, "expected named arguments, got " + std::string(call_.raw_bytes ? "raw bytes" : "no object"));
      return nullptr;
    }
    const auto it = call_.args.find(key);
    if (it != call_.args.end()) return &*it;
    // A byte array the page side packed: the same array of numbers.
    if (const auto b = call_.byte_args.find(key); b != call_.byte_args.end()) {
      unpacked_ = json::array();
      for (auto v : b->second) unpacked_.push_back(v);
      return &unpacked_;
    }
    fail(key, std::string("missing required key ") + key);
    return nullptr;
  }
  std::string str(const char* key) {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return fail(key, "invalid type: " + type_name(*v) + ", expected a string"), std::string();
    return v->get<std::string>();
  }
  bool boolean(const char* key) {
    const json* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) return fail(key, "invalid type: " + type_name(*v) + ", expected a boolean"), false;
    return v->get<bool>();
  }
  std::uint32_t u32(const char* key) {
    const json* v = find(key);
    if (!v) return 0;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
        v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(v->get<std::int64_t>());
    fail(key, "invalid value: " + v->dump() + ", expected u32");
    return 0;
  }
  double f64(const char* key) {
    const json* v = find(key);
    if (!v) return 0;
    if (!v->is_number()) return fail(key, "invalid type: " + type_name(*v) + ", expected f64"), 0.0;
    return v->get<double>();
  }
  delivery::Bytes bytes(const char* key) {
    if (!call_.raw_bytes && call_.args.is_object() && !call_.args.contains(key))
      if (const auto b = call_.byte_args.find(key); b != call_.byte_args.end()) return b->second;
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return fail(key, "invalid type: " + type_name(*v) + ", expected a sequence"), delivery::Bytes();
    delivery::Bytes out;
    out.reserve(v->size());
    for (const auto& e : *v) {
      std::int64_t n = -1;
      if (e.is_number_unsigned())
        n = e.get<std::uint64_t>() > 255 ? 256 : static_cast<std::int64_t>(e.get<std::uint64_t>());
      else if (e.is_number_integer())
        n = e.get<std::int64_t>();
      if (n < 0 || n > 255) {
        fail(key, "invalid value: " + e.dump() + ", expected u8");
        return {};
      }
      out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
  }
  json any(const char* key) {
    const json* v = find(key);
    return v ? *v : json();
  }
  // A clock-label set, null or left out; other kinds are refused.
  json labels(const char* key) {
    if (call_.raw_bytes || !call_.args.is_object()) return fail(key, "expected named arguments"), json();
    if (call_.byte_args.count(key)) return fail(key, "invalid type: array, expected clock labels"), json();
    const auto it = call_.args.find(key);
    if (it == call_.args.end() || it->is_null()) return json();
    if (!it->is_object()) return fail(key, "invalid type: " + type_name(*it) + ", expected clock labels"), json();
    return *it;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  static std::string type_name(const json& v) {
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_number()) return "integer `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    return v.type_name();
  }
  void fail(const char* key, const std::string& why) {
    if (error_.empty())
      error_ = "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + why;
  }
  const IpcCall& call_;
  std::string error_;
  json unpacked_;
};

template <class T>
void answer(const IpcCall& call, const common::Result<T>& r) {
  if (!r.ok()) return call.responder.reject(r.error());
  if constexpr (std::is_same_v<T, delivery::Bytes>)
    call.responder.resolve_bytes(*r);
  else if constexpr (std::is_same_v<T, common::Unit>)
    call.responder.resolve(nullptr);
  else
    call.responder.resolve(json(*r));
}

using Body = void (*)(App&, const IpcCall&, Args&);

// Commands whose owners have not landed in this build: their arguments are
// still checked, and the page gets a plain error instead of silence.
void not_available(App&, const IpcCall& call, Args&) {
  call.responder.reject(call.command + " is not available in this build");
}

struct Command {
  Body body;
  bool task = false;
};

const std::map<std::string, Command>& command_table() {
  static const std::map<std::string, Command> table = {
      {"begin_lockdown", {nullptr, true}},
      {"end_lockdown", {nullptr, true}},
      {"exit_app", {[](App& app, const IpcCall&, Args&) { exit_app(app); }}},
      {"log_to_terminal",
       {[](App&, const IpcCall& call, Args& a) {
          const auto msg = a.str("msg");
          if (!a.ok()) return call.responder.reject(a.error());
          log_to_terminal(msg);
          call.responder.resolve(nullptr);
        }}},
      {"set_main_fullscreen",
       {[](App&, const IpcCall& call, Args& a) {
          (void)a.boolean("full");  // read and left alone: the main window keeps setup's presentation
          if (!a.ok()) return call.responder.reject(a.error());
          call.responder.resolve(nullptr);
        }}},
      {"open_popup",
       {[](App& app, const IpcCall& call, Args& a) {
          (void)a.str("url");
          (void)a.str("label");
          if (!a.ok()) return call.responder.reject(a.error());
          not_available(app, call, a);
        }}},
      {"close_vexo_auth_popup", {not_available}},
      {"open_vendor_window",
       {[](App& app, const IpcCall& call, Args& a) {
          (void)a.str("id");
          if (!a.ok()) return call.responder.reject(a.error());
          not_available(app, call, a);
        }}},
      {"close_vendor_windows", {not_available}},
      {"app_has_focus", {not_available}},
      {"seb_status", {not_available}},
      {"launch_seb",
       {[](App& app, const IpcCall& call, Args& a) {
          (void)a.str("url");
          if (!a.ok()) return call.responder.reject(a.error());
          not_available(app, call, a);
        }}},
      {"fokus_clock_start",
       {[](App& app, const IpcCall& call, Args& a) {
          (void)a.u32("durationMinutes");
          (void)a.labels("labels");
          if (!a.ok()) return call.responder.reject(a.error());
          not_available(app, call, a);
        }}},
      {"fokus_clock_stop", {not_available}},
      {"fokus_clock_state", {not_available}},
      {"fokus_clock_extend", {not_available}},
      {"fokus_clock_move",
       {[](App& app, const IpcCall& call, Args& a) {
          (void)a.f64("x");
          (void)a.f64("y");
          if (!a.ok()) return call.responder.reject(a.error());
          not_available(app, call, a);
        }}},
      {"fokus_clock_panel_strip",
       {[](App& app, const IpcCall& call, Args& a) {
          (void)a.f64("x");
          (void)a.f64("y");
          (void)a.f64("width");
          (void)a.f64("height");
          if (!a.ok()) return call.responder.reject(a.error());
          not_available(app, call, a);
        }}},
      {"deliver_offline",
       {[](App& app, const IpcCall& call, Args& a) {
          const auto payload = a.any("payload");
          if (!a.ok()) return call.responder.reject(a.error());
          answer(call, delivery::deliver_offline(app.paths(), payload));
        }}},
      {"convert_docx_to_pdf",
       {[](App& app, const IpcCall& call, Args& a) {
          const auto bytes = a.bytes("bytes");
          if (!a.ok()) return call.responder.reject(a.error());
          answer(call, delivery::convert_docx_to_pdf(app.paths(), bytes));
        }}},
      {"save_text_copy",
       {[](App& app, const IpcCall& call, Args& a) {
          const auto filename = a.str("filename");
          const auto content = a.str("content");
          if (!a.ok()) return call.responder.reject(a.error());
          answer(call, delivery::save_text_copy(app.paths(), filename, content));
        }}},
      {"save_file_copy",
       {[](App& app, const IpcCall& call, Args& a) {
          const auto filename = a.str("filename");
          const auto bytes = a.bytes("bytes");
          if (!a.ok()) return call.responder.reject(a.error());
          answer(call, delivery::save_file_copy(app.paths(), filename, bytes));
        }}},
      {"save_recovery",
       {[](App& app, const IpcCall& call, Args& a) {
          const auto data = a.str("data");
          if (!a.ok()) return call.responder.reject(a.error());
          answer(call, delivery::save_recovery(app.paths(), data));
        }}},
      {"load_recovery",
       {[](App& app, const IpcCall& call, Args&) { answer(call, delivery::load_recovery(app.paths())); }}},
      {"clear_recovery",
       {[](App& app, const IpcCall& call, Args&) {
          delivery::clear_recovery(app.paths());
          call.responder.resolve(nullptr);
        }}},
      {"save_resource",
       {[](App& app, const IpcCall& call, Args& a) {
          const auto name = a.str("name");
          const auto bytes = a.bytes("bytes");
          if (!a.ok()) return call.responder.reject(a.error());
          answer(call, delivery::save_resource(app.paths(), name, bytes));
        }}},
      {"load_resource",
       {[](App& app, const IpcCall& call, Args& a) {
          const auto name = a.str("name");
          if (!a.ok()) return call.responder.reject(a.error());
          answer(call, delivery::load_resource(app.paths(), name));
        }}},
      {"attest_session",
       {[](App&, const IpcCall& call, Args& a) {
          const auto code = a.str("testCode");
          const auto participant = a.str("participantId");
          if (!a.ok()) return call.responder.reject(a.error());
          answer(call, delivery::attest_session(code, participant));
        }}},
  };
  return table;
}

}  // namespace

bool marker_may_be_cleared() {
  return !WRITING_LOCKED.load() && !SKRIVEPROVE_OPEN.load() && !guard::GUARDED_LAUNCH.load();
}

// The window-kind table decides, by the window and by the page it shows; the
// arguments are never looked at before the call is let through.
bool ipc_gate(App& app, IpcCall call) {
  if (windows::may_call(call.label, call.command, page_classes(call.url, call.origin)))
    return dispatch_command(app, std::move(call));
  // The name comes from a page that is not the shell's: it must not start a log line of its own.
  debug_log("[IPC gate] REFUSED " + common::escape_controls(call.command) + " from window " + call.label);
  call.responder.reject("Command " + call.command + " not allowed from this window");
  return true;
}

bool dispatch_command(App& app, IpcCall call) {
  const auto& table = command_table();
  const auto it = table.find(call.command);
  if (it == table.end()) return false;
  if (it->second.task) {
    if (call.command == "begin_lockdown")
      start_begin_lockdown(app, std::move(call));
    else
      start_end_lockdown(app, std::move(call));
    return true;
  }
  Args args(call);
  it->second.body(app, call, args);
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
