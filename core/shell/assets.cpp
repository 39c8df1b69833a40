/*
 * Serves the interface compiled into the executable. load_asset finds a path in the embedded
 * table, inflates its Brotli bytes through brotli_decompress, and tags the result with the MIME
 * type that mime_for_path picks from the extension. A corrupt entry gives nullopt, the same answer
 * as a path the table lacks.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <array>

namespace shell {

std::string mime_for_path(std::string_view path) {
    struct Entry {
        std::string_view ext, mime;
    };
    static constexpr std::array<Entry, 12> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    // Case-sensitive suffix match in table order; for example "/assets/app.JS" matches no entry
    // and falls through to application/octet-stream.
    for (const auto& t : kTypes)
        if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) return std::string(t.mime);
    return "application/octet-stream";
}

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> in) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return err("brotli: out of memory");
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 16384> buf{};
    size_t avail_in = in.size();
    const uint8_t* next_in = in.data();
    BrotliDecoderResult r;
    // Each call fills at most the 16 KiB buffer, and NEEDS_MORE_OUTPUT means the buffer is full,
    // so its bytes are appended and the call repeats. All input is given at once, so a truncated
    // stream stops with NEEDS_MORE_INPUT and fails below like a corrupt one, dropping any partial
    // output.
    do {
        size_t avail_out = buf.size();
        uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.insert(out.end(), buf.data(), next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return err("brotli: corrupt asset");
    return out;
}

std::optional<Asset> load_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
    // Only the empty path and "/" are mapped; other directory paths such as "/docs/" are matched
    // literally.
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& a : table) {
        if (a.path != path) continue;
        auto bytes = brotli_decompress(a.brotli);
        if (!bytes) return std::nullopt;
        return Asset{std::move(bytes).value(), mime_for_path(path)};
    }
    return std::nullopt;
}

}  // namespace shell
