#include "drops.hpp"

#include <glib.h>

#include <memory>

namespace shell {

Result<std::string> dropped_file_path(const std::string& uri) {
    gchar* host = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> path(g_filename_from_uri(uri.c_str(), &host, nullptr), g_free);
    std::unique_ptr<gchar, decltype(&g_free)> owned_host(host, g_free);
    if (!path) return err("not a local file URI");
    if (host && *host && g_ascii_strcasecmp(host, "localhost") != 0) return err("a file of another machine");
    if (!g_utf8_validate(path.get(), -1, nullptr)) return err("the file name is not UTF-8 text");
    return std::string(path.get());
}

}  // namespace shell
