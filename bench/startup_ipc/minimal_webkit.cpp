// The smallest WebKitGTK program that does what the shell does at start-up and per IPC call:
// one window, one web view, one script message handler with reply, JSON both ways, byte
// arrays uploaded as bytes ahead of their call. It is the baseline the shell's start-up and round trips are compared against.
//
//   minimal_webkit URL [--sandbox]
//
// Prints one JSON object per line on standard output:
//   {"event":"load_finished","url":...,"exec_to_load_ms":...,"main_to_load_ms":...,"t0":...}
//   {"event":"ipc", ...}   whatever the page reports with the "report" command; then the program exits.
// When MINIMAL_WEBKIT_T0_NS holds a CLOCK_MONOTONIC reading taken just before exec, the
// start-up time counts from it; otherwise from the process start time in /proc/self/stat.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* kHandler = "benchIpc";

std::int64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Nanoseconds between exec and now, and where the exec time came from.
struct ExecClock {
  std::int64_t t0_ns = 0;
  clockid_t clock = CLOCK_MONOTONIC;
  const char* source = "main";
};

ExecClock exec_clock() {
  ExecClock c;
  if (const char* v = std::getenv("MINIMAL_WEBKIT_T0_NS"); v && *v) {
    c.t0_ns = std::strtoll(v, nullptr, 10);
    c.source = "parent";
    return c;
  }
  // Field 22 of /proc/self/stat: start time in clock ticks since boot (10 ms steps on most kernels).
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i)
      if (i == 22) {
        c.t0_ns = std::stoll(field) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
        c.clock = CLOCK_BOOTTIME;
        c.source = "proc";
        return c;
      }
  }
  c.t0_ns = clock_ns(CLOCK_MONOTONIC);
  return c;
}

struct Bench {
  ExecClock exec;
  std::int64_t main_ns = 0;
  bool loaded = false;
  bool failed = false;
};

void print_line(const json& j) {
  std::fputs((j.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Replies leave from the main loop, as the shell's do. Answering inside the signal handler
// costs several milliseconds per call with WebKitGTK 2.50, which would flatter the shell.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  std::string text;
};

void reply_json(WebKitScriptMessageReply* reply, JSCContext* ctx, const json& envelope) {
  auto* p = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(ctx)), envelope.dump()};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* p = static_cast<PendingReply*>(data);
        JSCValue* v = jsc_value_new_string(p->ctx, p->text.c_str());
        webkit_script_message_reply_return_value(p->reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->ctx);
        delete p;
        return G_SOURCE_REMOVE;
      },
      p);
}

void reply_error(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
  reply_json(reply, ctx, json{{"err", text}});
}

// Same decoding as the shell does for byte arguments: every element a whole number 0..255.
std::optional<std::vector<std::uint8_t>> decode_bytes(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_number_integer() && !e.is_number_unsigned()) return std::nullopt;
    const auto n = e.get<std::int64_t>();
    if (n < 0 || n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// The shell's save_file_copy without the shell: the bytes go to a temporary file that is
// flushed and renamed into ~/Downloads. The name is fixed; the page's one is not used for paths.
std::optional<std::string> save_copy(const std::vector<std::uint8_t>& bytes) {
  const std::string folder = std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(folder.c_str(), 0755);
  const std::string final_path = folder + "/tindrase-bench.docx";
  const std::string temp_path = folder + "/.tindrase-bench.docx.part";
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    ::unlink(temp_path.c_str());
    return std::nullopt;
  }
  return final_path;
}

// The bytes of a "save", sent ahead of it as the body of a POST to this program's own
// scheme, as the shell's page-side script sends byte arrays; the call then names them.
constexpr const char* kUploadScheme = "benchup";
std::vector<std::uint8_t> g_upload;
std::string g_upload_token;

void on_upload(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  guint status = 400;
  if (method && std::strcmp(method, "POST") == 0 && path) {
    g_upload.clear();
    g_upload_token = path;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      std::uint8_t chunk[64 * 1024];
      for (gssize n; (n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr)) > 0;)
        g_upload.insert(g_upload.end(), chunk, chunk + n);
      g_object_unref(body);
    }
    status = 204;
  }
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(r, status, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(empty);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* ctx = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    reply_error(reply, ctx, "malformed call");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  json msg = json::parse(raw, nullptr, false);
  g_free(raw);
  if (!msg.is_object() || !msg.contains("c") || !msg["c"].is_string()) {
    reply_error(reply, ctx, "malformed call");
    return TRUE;
  }
  const std::string cmd = msg["c"].get<std::string>();
  const json args = msg.value("a", json());
  if (cmd == "log") {
    // Like the shell's log_to_terminal: one line on standard output.
    if (!args.is_object() || !args.contains("msg") || !args["msg"].is_string()) {
      reply_error(reply, ctx, "log needs msg");
      return TRUE;
    }
    std::printf("[JS LOG] %s\n", args["msg"].get_ref<const std::string&>().c_str());
    std::fflush(stdout);
    reply_json(reply, ctx, json{{"ok", nullptr}});
  } else if (cmd == "echo") {
    auto bytes = args.is_object() && args.contains("bytes") ? decode_bytes(args["bytes"]) : std::nullopt;
    if (!bytes) {
      reply_error(reply, ctx, "echo needs bytes");
      return TRUE;
    }
    reply_json(reply, ctx, json{{"ok", *bytes}});
  } else if (cmd == "save") {
    // The bytes went ahead as an upload under the token the call names.
    const bool named = args.is_object() && args.contains("u") && args["u"].is_string() &&
                       args["u"].get_ref<const std::string&>() == g_upload_token;
    auto path = named ? save_copy(g_upload) : std::nullopt;
    g_upload.clear();
    g_upload_token.clear();
    if (!path) {
      reply_error(reply, ctx, named ? "could not write the copy" : "save needs its upload");
      return TRUE;
    }
    reply_json(reply, ctx, json{{"ok", *path}});
  } else if (cmd == "save-json") {
    // The same save with the bytes as a JSON array of numbers in the text: the page then
    // sends about four bytes of text per byte, which no program that cares about speed does.
    auto bytes = args.is_object() && args.contains("bytes") ? decode_bytes(args["bytes"]) : std::nullopt;
    auto path = bytes ? save_copy(*bytes) : std::nullopt;
    if (!path) {
      reply_error(reply, ctx, bytes ? "could not write the copy" : "save needs bytes");
      return TRUE;
    }
    reply_json(reply, ctx, json{{"ok", *path}});
  } else if (cmd == "report") {
    json line = args.is_object() ? args : json::object();
    line["event"] = "ipc";
    print_line(line);
    reply_json(reply, ctx, json{{"ok", nullptr}});
    // Let the reply reach the page before the loop ends.
    g_timeout_add(50, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  } else {
    reply_error(reply, ctx, "Command " + cmd + " not found");
  }
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  // A failed load also ends in "finished": its page never arrived, so it does not count.
  if (ev == WEBKIT_LOAD_STARTED) b->failed = false;
  if (ev != WEBKIT_LOAD_FINISHED || b->loaded || b->failed) return;
  b->loaded = true;
  const std::int64_t now_exec = clock_ns(b->exec.clock);
  const std::int64_t now_mono = clock_ns(CLOCK_MONOTONIC);
  const char* uri = webkit_web_view_get_uri(view);
  print_line(json{{"event", "load_finished"},
                  {"url", uri ? uri : ""},
                  {"exec_to_load_ms", static_cast<double>(now_exec - b->exec.t0_ns) / 1e6},
                  {"main_to_load_ms", static_cast<double>(now_mono - b->main_ns) / 1e6},
                  {"t0", b->exec.source}});
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  static_cast<Bench*>(data)->failed = true;
  print_line(json{{"event", "load_failed"}, {"url", uri ? uri : ""}, {"error", error ? error->message : ""}});
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  bench.main_ns = clock_ns(CLOCK_MONOTONIC);
  bench.exec = exec_clock();

  const char* url = nullptr;
  bool sandbox = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sandbox") == 0)
      sandbox = true;
    else
      url = argv[i];
  }
  if (!url) {
    std::fprintf(stderr, "usage: %s URL [--sandbox]\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open a display (set DISPLAY or run under xvfb-run)\n");
    return 1;
  }
  // The shell runs its web processes in the sandbox; this switch shows what that costs.
  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), kUploadScheme, on_upload, nullptr, nullptr);
  // Secure, as the shell's scheme is: pages may post to it.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(webkit_web_context_get_default()), kUploadScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(on_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal_webkit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  // The view holds its own reference to the content manager.
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &bench);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &bench);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);

  gtk_main();
  return 0;
}
