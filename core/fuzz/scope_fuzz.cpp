// Paths and URLs the page hands to the file and opener plug-ins, checked against the shipped capability's scopes.
// The file scope is given a small home directory under /tmp with a link that leads out of it, so that a path which
// only looks as if it lay inside can be told from one that does, and hidden files in it that no wildcard reaches.
#include "check.hpp"

#include "shell/capability.hpp"
#include "shell/scope.hpp"

#include "quorvel_build.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Fixed names, so that the seeds can point into it; every fuzzing process makes the same tree.
const fs::path kRoot = "/tmp/qfz";
const fs::path kHome = kRoot / "home";

struct Fixture {
    shell::Capability cap;
    shell::FileScope files;

    Fixture() {
        std::error_code ec;
        fs::create_directories(kHome / "docs", ec);
        fs::create_directories(kRoot / "private", ec);
        std::ofstream(kHome / "docs" / "note.txt") << "note";
        std::ofstream(kRoot / "private" / "key") << "key";
        fs::create_directories(kHome / ".config", ec);
        std::ofstream(kHome / ".config" / "mimeapps.list") << "list";
        fs::create_directory_symlink(kRoot / "private", kHome / "out", ec);
        auto parsed = shell::parse_capability(quorvel::build::kCapabilityJson);
        FUZZ_CHECK(bool(parsed));
        cap = std::move(*parsed);
        files.configure(cap.scopes.at("fs"), {{"HOME", kHome}, {"DOCUMENT", kHome / "docs"}});
    }
};

bool lexically_clean(const fs::path& p) {
    for (const auto& part : p)
        if (part == "." || part == "..") return false;
    return true;
}

bool under(const std::string& path, const std::string& dir) {
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// A component below `dir` that starts with a dot: no pattern of the shipped capability writes one.
bool hidden_below(const fs::path& path, const fs::path& dir) {
    for (const auto& part : path.lexically_relative(dir))  // "." for the folder itself
        if (part != "." && !part.empty() && part.native()[0] == '.') return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fx;
    const std::string raw(reinterpret_cast<const char*>(data), size);

    const fs::path p(raw);
    const fs::path n = shell::normalise_path(p);
    if (p.empty() || !p.is_absolute()) FUZZ_CHECK(n.empty());
    if (!n.empty()) {
        FUZZ_CHECK(n.is_absolute());
        FUZZ_CHECK(lexically_clean(n));
        // The plug-ins check `n` and then work on it as the system reads it (up to its first NUL): that path must
        // name the same place, with no link left in the part that exists.
        FUZZ_CHECK(shell::normalise_path(fs::path(n.c_str())) == n);
    }
    // Every fs pattern of the capability lies in the home directory here, and none reaches a hidden name.
    if (fx.files.allows(n)) {
        FUZZ_CHECK(under(n.string(), kHome.string()));
        FUZZ_CHECK(!hidden_below(n, kHome));
    }

    // URLs: a pattern without "*" matches exactly itself, and a prefix followed by "*" matches what it begins.
    if (raw.find('*') == std::string::npos) {
        FUZZ_CHECK(shell::url_matches(raw, raw));
        FUZZ_CHECK(shell::url_matches(raw.substr(0, raw.size() / 2) + "*", raw));
    }
    (void)shell::url_allowed(fx.cap.scopes.at("opener"), raw);
    return 0;
}
