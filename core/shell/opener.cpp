// URL opener: hands URLs within the capability's opener scope, and folders of files within the file scope, to
// the desktop's default handlers.
#include "op_table.hpp"
#include "plugins.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

namespace shell {

namespace {

// Links that would open a new window go to the desktop instead: target "_blank", or Ctrl or Shift held (never
// with Meta or Alt, which the desktop keeps for itself). Runs after the page's own handlers, so a click the page
// already handled (defaultPrevented) is left alone.
constexpr const char* kLinkScript = R"JS(
(function () {
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var newWindow = (a.getAttribute('target') || '') === '_blank' || e.ctrlKey || e.shiftKey;
    if (!newWindow) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__shell.invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
  });
})();
)JS";

Result<void> launch_uri(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string message = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return err(fmt::format("failed to open {}: {}", uri, message));
}

class OpenerPlugin : public OpTablePlugin {
public:
    explicit OpenerPlugin(std::shared_ptr<FileScope> files) : files_(std::move(files)) {
        op("open_url", [this](Invocation& inv, AppHandle& app) {
            auto url = text_arg(inv, "url");
            if (!url) return inv.responder.reject(url.error());
            if (!url_allowed(urls_, *url)) return inv.responder.reject(fmt::format("Not allowed to open url {}", *url));
            // Launching may start a program or wait on D-Bus: keep it off the main thread.
            answer_blocking(app, inv, [u = *url]() -> Result<OJson> {
                auto r = launch_uri(u);
                if (!r) return Error{r.error()};
                return OJson(nullptr);
            });
        });
        op("reveal_item_in_dir", [this](Invocation& inv, AppHandle& app) {
            auto path = text_arg(inv, "path");
            if (!path) return inv.responder.reject(path.error());
            const auto p = normalise_path(*path);
            if (!files_->allows(p)) return inv.responder.reject(forbidden_path(*path));
            answer_blocking(app, inv, [p]() -> Result<OJson> {
                std::error_code ec;
                if (!std::filesystem::exists(p, ec)) return err(fmt::format("path not found: {}", p.string()));
                if (show_in_file_manager(p)) return OJson(nullptr);
                char* uri = g_filename_to_uri(p.parent_path().c_str(), nullptr, nullptr);
                if (!uri) return err(fmt::format("failed to reveal {}", p.string()));
                auto r = launch_uri(uri);
                g_free(uri);
                if (!r) return Error{r.error()};
                return OJson(nullptr);
            });
        });
    }

    std::string family() const override { return "opener"; }
    void configure(const Capability& cap) override {
        auto it = cap.scopes.find("opener");
        if (it != cap.scopes.end()) urls_ = it->second;
    }
    std::string page_script() const override { return kLinkScript; }

    // Test seam: the URL scope without a capability.
    void set_url_scope(Scope s) { urls_ = std::move(s); }

private:
    // The file manager's own "show this item" call selects the file in its folder; absent on many desktops.
    static bool show_in_file_manager(const std::filesystem::path& p) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return false;
        char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        bool ok = false;
        if (uri) {
            const char* uris[] = {uri, nullptr};
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr,
                nullptr);
            ok = reply != nullptr;
            if (reply) g_variant_unref(reply);
            g_free(uri);
        }
        g_object_unref(bus);
        return ok;
    }

    std::shared_ptr<FileScope> files_;
    Scope urls_;
};

}  // namespace

std::unique_ptr<Plugin> opener_plugin(std::shared_ptr<FileScope> files) {
    return std::make_unique<OpenerPlugin>(std::move(files));
}

}  // namespace shell
