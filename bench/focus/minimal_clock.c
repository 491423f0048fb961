/* The floor of a focus session's clock: the smallest WebKitGTK program with a main
   window (a static page) and, on request, a small clock window whose page rewrites its
   time once a second by itself. It reads commands from standard input, one a line:
     open   shows the clock window (176 x 133, undecorated, kept above, no focus)
     close  destroys it
   and ends at the end of its input. Its web processes run in the sandbox, as the
   shell's do. The bench measures its CPU with and without the clock window. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* const kMain =
    "<!doctype html><html><head><meta charset='utf-8'><title>main</title></head>"
    "<body><h1>Stand-in student page</h1><p>Nothing moves here.</p></body></html>";

/* The same look as the shell's clock, without the shell: a dark box with the time left
   and the time written, both rewritten once a second. */
static const char* const kClock =
    "<!doctype html><html><head><meta charset='utf-8'><title>clock</title><style>"
    "html,body{height:100%}body{margin:0;display:flex;flex-direction:column;align-items:center;"
    "justify-content:center;gap:2px;background:#1c1917;color:#fafaf9;border-radius:12px;overflow:hidden;"
    "font-family:system-ui,sans-serif;user-select:none}"
    ".m{text-transform:uppercase;letter-spacing:.04em;font-size:10px;opacity:.55}"
    "#g{font-size:44px;font-weight:700;font-variant-numeric:tabular-nums;line-height:1}"
    "#b{font-size:17px;font-weight:600;font-variant-numeric:tabular-nums;opacity:.85}"
    "</style></head><body><div class='m'>Igjen</div><div id='g'>25:00</div><div id='b'>Skrevet 00:00</div>"
    "<script>"
    "var g=document.getElementById('g'),b=document.getElementById('b'),s=0;"
    "function t(n){var m=Math.floor(n/60),x=n%60;return (m<10?'0':'')+m+':'+(x<10?'0':'')+x;}"
    "setInterval(function(){s++;g.textContent=t(Math.max(1500-s,0));b.textContent='Skrevet '+t(s);},1000);"
    "</script></body></html>";

static WebKitWebContext* context;
static GtkWidget* clock_window;

static GtkWidget* open_window(const char* html, int w, int h, gboolean small) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  if (small) {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  }
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "about:blank");
  return window;
}

static gboolean on_input(GIOChannel* in, GIOCondition cond, gpointer data) {
  (void)cond;
  (void)data;
  gchar* line = NULL;
  if (g_io_channel_read_line(in, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (g_str_has_prefix(line, "open") && !clock_window) {
    clock_window = open_window(kClock, 176, 133, TRUE);
  } else if (g_str_has_prefix(line, "close") && clock_window) {
    gtk_widget_destroy(clock_window);
    clock_window = NULL;
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  open_window(kMain, 1024, 700, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_input, NULL);
  printf("ready\n");
  fflush(stdout);
  gtk_main();
  return 0;
}
