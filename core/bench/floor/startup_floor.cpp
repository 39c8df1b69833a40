// The start-up floor of the window stack: a GTK 3 window with one WebKitGTK view showing a one-line page, and
// nothing else. It notes its process start and the page's first frame the way the shell does and prints
// "[floor] first paint N ms"; scripts/bench-startup.mjs times it beside the app. `--no-compositing` sets the view's
// hardware-acceleration policy to NEVER, as the shell does where GL renders in software.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Two animation frames after the document is parsed, as the shell's page bridge reports its first frame.
constexpr const char* kPage =
    "<!doctype html><html><body><p>floor</p><script>requestAnimationFrame(() => requestAnimationFrame(() => "
    "webkit.messageHandlers.floor.postMessage('painted')));</script></body></html>";

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    static bool reported = false;
    if (reported) return;
    reported = true;
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kProcessStart).count();
    std::printf("[floor] first paint %.1f ms\n", ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool composited = true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--no-compositing") == 0) composited = false;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "[floor] no display\n");
        return 1;
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 640, 760);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::floor", G_CALLBACK(on_painted), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "floor");
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
    g_object_unref(ucm);
    if (!composited)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show_all(win);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_main();
    return 0;
}
