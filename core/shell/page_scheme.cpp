/*
 * Registers a custom URI scheme on a WebKit context whose requests are answered from a span of
 * embedded assets, marks the scheme secure and CORS-enabled, and builds the localhost URI a page
 * is loaded from.
 */
#include "page_scheme.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace shell {

namespace {

// A request with no path is looked up as "/"; an unknown path finishes the request with
// G_IO_ERROR_NOT_FOUND.
void answer_asset_request(WebKitURISchemeRequest* req, std::span<const EmbeddedAsset> assets) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    auto asset = load_asset(assets, path ? path : "/");
    if (!asset) {
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded asset %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(req, e);
        g_error_free(e);
        return;
    }
    // The asset's bytes move into a heap vector that the GBytes owns and deletes in its free
    // function, once every reference, including the stream's, is dropped.
    auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
    GBytes* gb = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gssize(g_bytes_get_size(gb)));
    webkit_uri_scheme_response_set_content_type(resp, asset->mime.c_str());
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(gb);
}

}  // namespace

void serve_page_scheme(WebKitWebContext* context, const std::string& scheme, std::span<const EmbeddedAsset> assets) {
    using Assets = std::span<const EmbeddedAsset>;
    // The span is copied to the heap as the handler's data and deleted by the destroy notify; only
    // the span is copied, not the assets it views.
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        [](WebKitURISchemeRequest* req, gpointer data) { answer_asset_request(req, *static_cast<Assets*>(data)); },
        new Assets(assets), [](gpointer data) { delete static_cast<Assets*>(data); });
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
}

std::string embedded_page_uri(const std::string& scheme, const std::string& page) {
    return fmt::format("{}://localhost/{}", scheme, page);
}

}  // namespace shell
