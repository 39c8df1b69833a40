/*
 * Turns files dropped on a window into a "drag-drop" event carrying local paths. take_file_drops
 * moves drop handling from the web view to the window, and each drop's URI list goes through
 * dropped_file_path one by one. Accepted paths are collected and refused ones are logged, and a
 * drop with no accepted path emits nothing.
 */
#include "drops.hpp"

#include "app.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <iostream>
#include <memory>

namespace shell {

Result<std::string> dropped_file_path(const std::string& uri) {
    gchar* host = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> path(g_filename_from_uri(uri.c_str(), &host, nullptr), g_free);
    // GLib allocates the host separately; wrapping it here frees it on every return, including
    // when no path came back.
    std::unique_ptr<gchar, decltype(&g_free)> owned_host(host, g_free);
    if (!path) return err("not a local file URI");
    if (host && *host && g_ascii_strcasecmp(host, "localhost") != 0) return err("a file of another machine");
    if (!g_utf8_validate(path.get(), -1, nullptr)) return err("the file name is not UTF-8 text");
    return std::string(path.get());
}

void take_file_drops(GtkWidget* window, GtkWidget* view, AppHandle& app) {
    gtk_drag_dest_unset(view);
    static const GtkTargetEntry kFiles[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(window, GtkDestDefaults(GTK_DEST_DEFAULT_MOTION | GTK_DEST_DEFAULT_DROP), kFiles, 1,
                      GDK_ACTION_COPY);
    g_signal_connect(
        window, "drag-data-received",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer app) {
            OJson paths = OJson::array();
            gchar** uris = gtk_selection_data_get_uris(data);
            for (gchar** u = uris; u && *u; ++u) {
                if (auto path = dropped_file_path(*u)) paths.push_back(std::move(*path));
                else std::cerr << fmt::format("[shell] drop of {} not reported: {}\n", *u, path.error()) << std::flush;
            }
            g_strfreev(uris);
            if (!paths.empty()) static_cast<AppHandle*>(app)->emit("drag-drop", OJson{{"paths", std::move(paths)}});
        }),
        &app);
}

}  // namespace shell
