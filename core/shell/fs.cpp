// File access within the file scope. Every path is normalised (links of its existing part resolved, ".." removed)
// before the scope is asked, and the operation then works on that normalised path. I/O runs on the blocking pool.
#include "op_table.hpp"
#include "plugins.hpp"

#include "platform/file.hpp"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace shell {

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, or fails with a message naming the path and the C library's
// reason.
Result<std::string> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return err(fmt::format("failed to open file at path: {} with error: {}", p.string(), std::strerror(errno)));
    std::string data;
    std::vector<char> piece(64 * 1024);
    // Reading on past the limit (by one piece at most) tells a longer file, or one that grows or never ends, from
    // one of the limit's size.
    while (data.size() <= kMaxFileRead && in.read(piece.data(), std::streamsize(piece.size())).gcount() > 0)
        data.append(piece.data(), std::size_t(in.gcount()));
    // Only a stream failure counts here; the failbit set by the last short read at end of file is
    // the normal stop.
    if (in.bad()) return err(fmt::format("failed to read file at path: {}", p.string()));
    // E.g. a file one byte over the limit reaches kMaxFileRead + 1 bytes and is refused, while one
    // of exactly the limit's size ends on a zero-byte read and is returned.
    if (data.size() > kMaxFileRead)
        return err(
            fmt::format("failed to read file at path: {} with error: it is longer than the {} bytes one call "
                        "may read",
                        p.string(), kMaxFileRead));
    return data;
}

Result<void> write_replacing(const fs::path& p, const std::string& data) {
    const platform::Replaced r = platform::replace_file(p, data);
    if (r) return {};
    // Every failure stage other than open is reported as a write failure.
    const char* what = r.stage == platform::Replaced::Stage::open ? "open" : "write";
    return err(fmt::format("failed to {} file at path: {} with error: {}", what, p.string(), r.reason()));
}

// Splits on '\n' and drops one trailing '\r' per line, so CRLF text reads like LF text. A final
// newline adds no empty line: "a\r\nb\n" gives ["a", "b"], and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        std::string line = text.substr(i, j - i);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        i = j + 1;
    }
    return lines;
}

class FsPlugin : public OpTablePlugin {
public:
    explicit FsPlugin(std::shared_ptr<FileScope> files) : files_(std::move(files)) {
        on("exists", [](const fs::path& p, const Json&) -> Result<OJson> {
            std::error_code ec;
            // An error while checking, such as a parent that cannot be searched, reports false
            // rather than failing the call.
            return OJson(fs::exists(p, ec));
        });
        on("mkdir", [](const fs::path& p, const Json& args) -> Result<OJson> {
            const bool recursive =
                args.contains("options") && args["options"].is_object() && args["options"].value("recursive", false);
            std::error_code ec;
            if (recursive) fs::create_directories(p, ec);
            else if (!fs::create_directory(p, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
            if (ec)
                return err(
                    fmt::format("failed to create directory at path: {} with error: {}", p.string(), ec.message()));
            return OJson(nullptr);
        });
        on("read_dir", [](const fs::path& p, const Json&) -> Result<OJson> {
            std::error_code ec;
            OJson entries = OJson::array();
            // The first error ends the loop and fails the whole call; no partial listing is
            // returned.
            for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
                // symlink_status describes the entry itself, so isSymlink is true for a link,
                // while isDirectory and isFile follow it to its target.
                const auto status = it->symlink_status(ec);
                entries.push_back(OJson{{"name", it->path().filename().string()},
                                        {"isDirectory", it->is_directory(ec)},
                                        {"isFile", it->is_regular_file(ec)},
                                        {"isSymlink", fs::is_symlink(status)}});
            }
            if (ec)
                return err(
                    fmt::format("failed to read directory at path: {} with error: {}", p.string(), ec.message()));
            return entries;
        });
        on("read_file", [](const fs::path& p, const Json&) -> Result<OJson> {
            auto data = read_all(p);
            if (!data) return Error{data.error()};
            // The bytes go out as a byte array; the text variants below send the same bytes as a
            // string.
            return OJson(std::vector<std::uint8_t>(data->begin(), data->end()));
        });
        on("read_text_file", [](const fs::path& p, const Json&) -> Result<OJson> {
            auto data = read_all(p);
            if (!data) return Error{data.error()};
            return OJson(std::move(*data));
        });
        on("read_text_file_lines", [](const fs::path& p, const Json&) -> Result<OJson> {
            auto data = read_all(p);
            if (!data) return Error{data.error()};
            return OJson(split_lines(*data));
        });
        on("write_text_file", [](const fs::path& p, const Json& args) -> Result<OJson> {
            // The string is written as given, replacing any existing content, with no line-ending
            // conversion.
            if (!args.contains("data") || !args["data"].is_string())
                return err(invalid_args("data", "plugin:fs|write_text_file", "expected a string"));
            auto r = write_replacing(p, args["data"].get<std::string>());
            if (!r) return Error{r.error()};
            return OJson(nullptr);
        });
    }

    std::string family() const override { return "fs"; }
    void configure(const Capability& cap) override {
        auto it = cap.scopes.find("fs");
        // Without an "fs" scope in the capability, the file scope is configured from an empty
        // Scope together with user_scope_dirs().
        files_->configure(it == cap.scopes.end() ? Scope{} : it->second, user_scope_dirs());
    }

private:
    using Body = std::function<Result<OJson>(const fs::path&, const Json&)>;

    // Every fs operation goes through this wrapper: the required "path" argument is read first,
    // then normalising, the scope check and the body run together in one answer_blocking job.
    void on(const std::string& name, Body body) {
        op(name, [this, body = std::move(body)](Invocation& inv, AppHandle& app) {
            auto path = text_arg(inv, "path");
            if (!path) return inv.responder.reject(path.error());
            // The arguments are copied into the job so the body can read them without the
            // invocation.
            Json args = inv.payload.json();
            answer_blocking(app, inv, [this, raw = *path, args = std::move(args), body]() -> Result<OJson> {
                // Normalising touches the disk (it resolves links), so it runs here with the operation.
                const fs::path p = normalise_path(raw);
                // The scope judges the normalised path, so ".." segments or a link leading out of
                // an allowed folder are judged by where they end up; the error still quotes the
                // path as the caller gave it.
                if (!files_->allows(p)) return err(forbidden_path(raw));
                return body(p, args);
            });
        });
    }

    std::shared_ptr<FileScope> files_;
};

}  // namespace

std::unique_ptr<Plugin> fs_plugin(std::shared_ptr<FileScope> files) {
    return std::make_unique<FsPlugin>(std::move(files));
}

}  // namespace shell
