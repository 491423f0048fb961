// Commands registered by signature. A command is one typed function and one row
// of the table in ipc.cpp:
//
//   command("save_text_copy", save_text_copy_body, text("filename"), text("content", kMaxTextCopyBytes))
//
// The row names the command and its arguments in the order they are read (key,
// cap, and for a type the built-in decoders do not read, a decoder of its own);
// the function's parameter types say how each argument is decoded, and its
// return type how the page is answered and where the command runs:
// platform::Task<T> runs as a task on the asynchronous runtime and answers when
// it ends; anything else runs in place, on the main thread, before the IPC
// handler returns, unless its row is a serial_command: that one runs on the
// runtime's serial lane, off the main thread, one such command at a time in
// the order called, and answers when it ends. Results: void or common::Status answer null; common::Result<T>
// answers T or its error text; Result<Bytes> answers an array of byte values;
// an ordered_json (or a Result of one) keeps its keys in the order written.
//
// Decoding happens here, once, for every command: the first argument that
// cannot be read, or that is larger than its cap, ends the call with the
// invalid-argument text "invalid args `{key}` for command `{command}`: {why}"
// (or the row's own text for the cap) and the function never runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/debug_log.h"
#include "common/result.h"
#include "fokus/labels.h"
#include "platform/app.h"
#include "platform/ipc_timing.h"

namespace shell::commands {

using Bytes = std::vector<std::uint8_t>;
// The clock-face words of a focus session, or none.
using ClockLabels = std::optional<fokus::ClockLabels>;

// The named arguments of one call, read once each; decoding moves values out.
class ArgReader {
 public:
  explicit ArgReader(platform::IpcCall& call) : call_(call) {}

  // The value under `key` in the named arguments, if there is one; no error either way.
  nlohmann::json* find(const char* key);
  // The value under `key`; nothing (and the error recorded) when the call has
  // no named arguments or lacks the key. A packed byte array reads as the array.
  nlohmann::json* value(const char* key);
  // The packed byte array under `key`, if the page packed one.
  Bytes* packed(const char* key);
  bool named() const { return !call_.raw_bytes && call_.args.is_object(); }

  void fail(const char* key, const std::string& why);
  // Fails with `text` as the whole answer (a cap's own wording).
  void fail_with(const std::string& text);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& command() const { return call_.command; }
  // The label of the window the call came from.
  const std::string& label() const { return call_.label; }

  static std::string type_name(const nlohmann::json& v);

 private:
  platform::IpcCall& call_;
  std::string error_;
  nlohmann::json unpacked_;
};

template <class T>
struct Arg {
  const char* key;
  std::size_t max = 0;                // strings (UTF-8 bytes) and byte arrays: the most accepted; 0 means no cap
  const char* too_large = nullptr;    // the answer past the cap, instead of the invalid-argument text
  std::optional<T> (*decode)(ArgReader&, const Arg<T>&) = nullptr;  // a decoder of its own
};

// The window a call came from, for the commands that act on the caller's own window.
struct Caller {
  std::string label;
};

// The built-in decoders.
std::optional<std::string> read_text(ArgReader& r, const Arg<std::string>& a);
std::optional<bool> read_flag(ArgReader& r, const Arg<bool>& a);
std::optional<std::uint32_t> read_u32(ArgReader& r, const Arg<std::uint32_t>& a);
std::optional<double> read_f64(ArgReader& r, const Arg<double>& a);
std::optional<Bytes> read_bytes(ArgReader& r, const Arg<Bytes>& a);
std::optional<nlohmann::json> read_any(ArgReader& r, const Arg<nlohmann::json>& a);
// Any value, and null when the key is left out.
std::optional<nlohmann::json> read_any_or_null(ArgReader& r, const Arg<nlohmann::json>& a);
std::optional<Caller> read_caller(ArgReader& r, const Arg<Caller>& a);
// A clock-label set in any form the focus session reads (fokus::decode_labels),
// null or left out; any other kind is refused with the focus session's reason.
std::optional<ClockLabels> read_clock_labels(ArgReader& r, const Arg<ClockLabels>& a);

inline Arg<std::string> text(const char* key, std::size_t max = 0) { return {key, max, nullptr, read_text}; }
inline Arg<bool> flag(const char* key) { return {key, 0, nullptr, read_flag}; }
inline Arg<std::uint32_t> u32(const char* key) { return {key, 0, nullptr, read_u32}; }
inline Arg<double> f64(const char* key) { return {key, 0, nullptr, read_f64}; }
inline Arg<Bytes> bytes(const char* key, std::size_t max = 0, const char* too_large = nullptr) {
  return {key, max, too_large, read_bytes};
}
inline Arg<nlohmann::json> any(const char* key) { return {key, 0, nullptr, read_any}; }
inline Arg<nlohmann::json> any_or_null(const char* key) { return {key, 0, nullptr, read_any_or_null}; }
// Not an argument the page gives: the calling window.
inline Arg<Caller> caller() { return {"", 0, nullptr, read_caller}; }
inline Arg<ClockLabels> clock_labels(const char* key) { return {key, 0, nullptr, read_clock_labels}; }

struct Command {
  std::string_view name;
  std::function<void(platform::App&, platform::IpcCall)> run;
  bool takes_bytes = false;  // an argument is a byte array, which the page may upload ahead of the call
  // The framework's own page commands: the right a window's grant must hold
  // (windows::Permissions). 0 for the shell's commands, which the window's
  // command rights govern.
  unsigned permission = 0;
};

// A framework command: the row with the right it needs.
inline Command framework(unsigned permission, Command c) {
  c.permission = permission;
  return c;
}

namespace detail {

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<platform::Task<T>> : std::true_type {
  using value_type = T;
};

template <class R>
void answer(const platform::IpcCall& call, R&& r) {
  using V = std::decay_t<R>;
  if constexpr (std::is_same_v<V, common::Result<Bytes>>) {
    if (!r.ok()) return call.responder.reject(r.error());
    call.responder.resolve_bytes(std::move(r).value());
  } else if constexpr (std::is_same_v<V, nlohmann::ordered_json>) {
    call.responder.resolve_ordered(std::forward<R>(r));
  } else if constexpr (std::is_same_v<V, common::Result<nlohmann::ordered_json>>) {
    if (!r.ok()) return call.responder.reject(r.error());
    call.responder.resolve_ordered(std::move(r).value());
  } else if constexpr (std::is_same_v<V, common::Status>) {
    if (!r.ok()) return call.responder.reject(r.error());
    call.responder.resolve(nullptr);
  } else if constexpr (requires { r.ok(); r.error(); r.value(); }) {
    if (!r.ok()) return call.responder.reject(r.error());
    call.responder.resolve(nlohmann::json(std::move(r).value()));
  } else {
    call.responder.resolve(nlohmann::json(std::forward<R>(r)));
  }
}

template <class R, class... P, class Tuple>
void run_in_place(platform::App& app, const platform::IpcCall& call, R (*body)(platform::App&, P...), Tuple&& args) {
  platform::ipc_timing("command-begin");
  if constexpr (std::is_void_v<R>) {
    std::apply([&](auto&&... a) { body(app, std::move(a)...); }, std::forward<Tuple>(args));
    platform::ipc_timing("command-end");
    call.responder.resolve(nullptr);
  } else {
    auto r = std::apply([&](auto&&... a) { return body(app, std::move(a)...); }, std::forward<Tuple>(args));
    platform::ipc_timing("command-end");
    answer(call, std::move(r));
  }
}

// A coroutine of its own, so that the call and the arguments live in its frame.
// A body that throws still answers, as a fault in place does: the page's promise
// never waits for good.
template <class T, class... P, class Tuple>
platform::Task<void> run_task(platform::App& app, platform::IpcCall call, platform::Task<T> (*body)(platform::App&, P...),
                              Tuple args) {
  std::string fault;
  try {
    auto task = std::apply([&](auto&&... a) { return body(app, std::move(a)...); }, std::move(args));
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      call.responder.resolve(nullptr);
    } else {
      answer(call, co_await std::move(task));
    }
    co_return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  debug_log("[IPC] a call in window " + call.label + " failed: " + fault);
  call.responder.reject("IPC call failed: " + fault);
}

template <class T>
std::optional<T> read(ArgReader& r, const Arg<T>& a) {
  return a.decode(r, a);
}

// Reads the arguments in the order listed and hands them to `then`; the first
// that cannot be read answers the call with its error instead.
template <class... P, class Then>
void with_args(platform::IpcCall& call, Then&& then, const Arg<P>&... args) {
  ArgReader reader(call);
  // Braces: read in the order listed.
  std::tuple<std::optional<P>...> read{detail::read(reader, args)...};
  if (!reader.ok()) return call.responder.reject(reader.error());
  then(std::apply([](auto&... v) { return std::tuple<P...>(std::move(*v)...); }, read));
}

}  // namespace detail

template <class R, class... P>
Command command(std::string_view name, R (*body)(platform::App&, P...), Arg<std::decay_t<P>>... args) {
  return {name, [body, args...](platform::App& app, platform::IpcCall call) {
            detail::with_args<std::decay_t<P>...>(call, [&](auto values) {
              if constexpr (detail::is_task<R>::value) {
                app.runtime().spawn([&app, call, body, values]() mutable {
                  return detail::run_task(app, std::move(call), body, std::move(values));
                });
              } else {
                detail::run_in_place(app, call, body, std::move(values));
              }
            }, args...);
          },
          (std::is_same_v<std::decay_t<P>, Bytes> || ...)};
}

template <class R, class... P>
Command serial_command(std::string_view name, R (*body)(platform::App&, P...), Arg<std::decay_t<P>>... args) {
  return {name, [body, args...](platform::App& app, platform::IpcCall call) {
            detail::with_args<std::decay_t<P>...>(call, [&](auto values) {
              app.runtime().post_serial([&app, call = std::move(call), body, values = std::move(values)]() mutable {
                try {
                  detail::run_in_place(app, call, body, std::move(values));
                } catch (const std::exception& e) {
                  call.responder.reject(e.what());
                }
              });
            }, args...);
          },
          (std::is_same_v<std::decay_t<P>, Bytes> || ...)};
}

// A command whose owner is not part of this build: its arguments are still
// checked, and the page gets a plain error instead of silence.
template <class... T>
Command unavailable(std::string_view name, Arg<T>... args) {
  return {name, [name, args...](platform::App&, platform::IpcCall call) {
            ArgReader reader(call);
            (void)std::tuple<std::optional<T>...>{detail::read(reader, args)...};
            if (!reader.ok()) return call.responder.reject(reader.error());
            call.responder.reject(std::string(name) + " is not available in this build");
          },
          (std::is_same_v<T, Bytes> || ...)};
}

}  // namespace shell::commands
