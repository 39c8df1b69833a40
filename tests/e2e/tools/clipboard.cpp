// The desktop's clipboard as another program uses it. Usage:
//   clipboard set TEXT   owns the clipboard with TEXT, prints "ready" and serves it until it is killed;
//   clipboard get        prints the clipboard's text (exit status 1 when it holds none).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (argc == 3 && std::strcmp(argv[1], "set") == 0) {
        gtk_clipboard_set_text(clipboard, argv[2], -1);
        std::printf("ready\n");
        std::fflush(stdout);
        gtk_main();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "get") == 0) {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (!text) return 1;
        std::fputs(text, stdout);
        g_free(text);
        return 0;
    }
    std::fprintf(stderr, "usage: clipboard set TEXT | clipboard get\n");
    return 2;
}
