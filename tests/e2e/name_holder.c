/* A program that is not the shell but takes the shell's name on the session bus
   first, as any process of the same user may: it answers hand-overs as the shell
   would and prints each link it is given, so that a test sees what it swallowed. */
#include <gio/gio.h>
#include <stdio.h>

static void on_open(GApplication *app, GFile **files, gint n, gchar *hint, gpointer data) {
  (void)app; (void)hint; (void)data;
  for (gint i = 0; i < n; ++i) {
    gchar *uri = g_file_get_uri(files[i]);
    printf("swallowed %s\n", uri);
    g_free(uri);
  }
  fflush(stdout);
}

static void on_activate(GApplication *app, gpointer data) {
  (void)app; (void)data;
  printf("knocked\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  const char *id = argc > 1 ? argv[1] : "com.ostrelin.lumeravik";
  GApplication *app = g_application_new(id, G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app, "open", G_CALLBACK(on_open), NULL);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  GError *error = NULL;
  if (!g_application_register(app, NULL, &error) || g_application_get_is_remote(app)) {
    fprintf(stderr, "could not take %s: %s\n", id, error ? error->message : "taken");
    return 1;
  }
  printf("holding %s\n", id);
  fflush(stdout);
  g_application_hold(app);
  return g_application_run(app, 1, argv);
}
