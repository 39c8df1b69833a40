// A small window at the given position that offers one file for dragging, as a file manager does: a press and
// a drag that starts on it carries the file's URI (text/uri-list), followed by any further URIs given as they
// stand. Usage: drag_file FILE X Y [URI...]
// The window is titled "drag source"; it runs until it is killed.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

static void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uris) {
    gtk_selection_data_set_uris(data, static_cast<gchar**>(uris));
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: drag_file FILE X Y [URI...]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(win), 160, 160);
    gtk_window_move(GTK_WINDOW(win), std::atoi(argv[2]), std::atoi(argv[3]));
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), box);
    static const GtkTargetEntry kFiles[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, kFiles, 1, GDK_ACTION_COPY);
    auto** uris = g_new0(gchar*, argc - 2);
    uris[0] = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (!uris[0]) return 2;
    for (int i = 4; i < argc; ++i) uris[i - 3] = argv[i];
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uris), uris);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(win);
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
