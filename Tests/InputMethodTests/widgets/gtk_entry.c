/* A window with one GtkEntry; every change of its text is written to the file named by argv[1].
 * With --password the entry hides its text and says it takes a password, as a login form's does
 * (the window is then named "fennow-gtk-password-field"). SIGUSR1 moves the cursor to the end, as a
 * user's click or a chat program would: the entry resets its input method. */

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <string.h>

static gboolean moveCursorToEnd(gpointer entry) {
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
    gtk_entry_reset_im_context(GTK_ENTRY(entry));
    return G_SOURCE_CONTINUE;
}

static void changed(GtkEditable* editable, gpointer path) {
    const gchar* text = gtk_entry_get_text(GTK_ENTRY(editable));
    g_file_set_contents((const gchar*)path, text, -1, NULL);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    const gboolean password = argc > 2 && strcmp(argv[2], "--password") == 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), password ? "fennow-gtk-password-field" : "fennow-gtk-field");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 40);
    GtkWidget* entry = gtk_entry_new();
    if (password) {
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    }
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(changed), argv[1]);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_unix_signal_add(SIGUSR1, moveCursorToEnd, entry);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
