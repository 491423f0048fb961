// The baseline for the secondary windows: the smallest WebKitGTK program that, once its
// first window has loaded, opens a second window with a web view on another page.
//
//   second_window FIRST_URL SECOND_URL [PROXY_URL]
//
// Prints {"event":"opening","at_ms":...} (wall clock, Unix milliseconds with fractions) just
// before it creates the second window; the page there reports its own first paint to the
// server. With PROXY_URL all traffic goes through that proxy and TLS errors are accepted,
// as the shell's test build does, so both load the same page the same way. Its web context
// is set up as the shell's is: web processes in the sandbox, website data and cache on disk
// under the XDG data folder, the document-browser cache model.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::string g_second;
WebKitWebContext* g_context = nullptr;
bool g_opened = false;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

GtkWidget* open_window(const char* url, int w, int h) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  GtkWidget* view = webkit_web_view_new_with_context(g_context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  return view;
}

void on_first_loaded(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED || g_opened) return;
  g_opened = true;
  std::printf("{\"event\":\"opening\",\"at_ms\":%.3f}\n", now_ms());
  std::fflush(stdout);
  open_window(g_second.c_str(), 900, 650);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FIRST_URL SECOND_URL [PROXY_URL]\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) return 1;
  g_second = argv[2];
  const std::string base = std::string(g_get_user_data_dir()) + "/second_window";
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", (base + "/webkit").c_str(), "base-cache-directory",
                                      (base + "/webkit-cache").c_str(), nullptr);
  if (argc > 3) {
    WebKitNetworkProxySettings* p = webkit_network_proxy_settings_new(argv[3], nullptr);
    webkit_website_data_manager_set_network_proxy_settings(dm, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, p);
    webkit_network_proxy_settings_free(p);
    webkit_website_data_manager_set_tls_errors_policy(dm, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  }
  g_context = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_set_sandbox_enabled(g_context, TRUE);
  webkit_web_context_set_cache_model(g_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  GtkWidget* first = open_window(argv[1], 1024, 700);
  g_signal_connect(first, "load-changed", G_CALLBACK(on_first_loaded), nullptr);
  gtk_main();
  return 0;
}
