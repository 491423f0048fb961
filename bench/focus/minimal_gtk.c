/* The smallest GTK 3 program: it opens the display and ends. The deep-link
   hand-over is measured beside its exec-to-exit time. */
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  return 0;
}
