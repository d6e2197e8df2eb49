/* Prints GLib's per-user data folder for the environment it runs in: the folder the desktop
 * program's data folder was resolved from before the shared function took its place. */
#include <glib.h>
#include <stdio.h>

int main(void) {
  fputs(g_get_user_data_dir(), stdout);
  return 0;
}
