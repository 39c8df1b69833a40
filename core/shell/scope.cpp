#include "scope.hpp"

#include <glib.h>

#include <fmt/format.h>

namespace shell {

namespace fs = std::filesystem;

bool url_matches(const std::string& pattern, const std::string& url) {
    // Iterative wildcard match with one backtrack point: linear enough for short patterns.
    size_t p = 0, u = 0, star = std::string::npos, mark = 0;
    while (u < url.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = u;
        } else if (p < pattern.size() && pattern[p] == url[u]) {
            ++p;
            ++u;
        } else if (star != std::string::npos) {
            p = star + 1;
            u = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool url_allowed(const Scope& scope, const std::string& url) {
    for (const auto& d : scope.deny)
        if (url_matches(d, url)) return false;
    for (const auto& a : scope.allow)
        if (url_matches(a, url)) return true;
    return false;
}

fs::path normalise_path(const fs::path& p) {
    // The system reads a path only up to a NUL, so whatever follows one would be checked but never used.
    if (p.empty() || !p.is_absolute() || p.native().find('\0') != std::string::npos) return {};
    // weakly_canonical resolves links along the part that exists and cleans the rest lexically. That cleaning can
    // climb from a missing directory back into existing ones ("/home/u/missing/../link/x") and leaves their links
    // as they are, and a path too long for the system as written is not resolved at all. So its lexically clean
    // result, or else the path cleaned lexically, is resolved once more.
    std::error_code ec;
    fs::path clean = fs::weakly_canonical(p, ec);
    if (ec) clean = p.lexically_normal();
    fs::path out = fs::weakly_canonical(clean, ec);
    // A clean path the system cannot resolve (no permission, a link loop) fails there too when the operation uses it.
    if (ec) return clean;
    return out.lexically_normal();
}

namespace {

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        if (j > i) parts.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

bool hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// As in a shell's globs, a name that starts with a dot is matched only by a pattern component that writes the dot:
// neither "*" nor "**" reaches the hidden files and folders (the desktop's start-up entries, file associations,
// the shell's start files) where a written file becomes a command.
bool match_parts(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& path, size_t xi) {
    if (pi == pat.size()) return xi == path.size();
    if (pat[pi] == "**") {
        for (size_t k = xi; k <= path.size(); ++k) {
            if (match_parts(pat, pi + 1, path, k)) return true;
            if (k < path.size() && hidden(path[k])) return false;  // "**" stops before a hidden component
        }
        return false;
    }
    if (xi == path.size()) return false;
    if (hidden(path[xi]) && !hidden(pat[pi])) return false;
    // Within one component "*" must not cross a "/", which cannot occur inside a component anyway.
    if (!url_matches(pat[pi], path[xi])) return false;
    return match_parts(pat, pi + 1, path, xi + 1);
}

// `path` lies in `dir` or is `dir`, and the part below it has no hidden component.
bool below_picked_dir(const std::string& path, const std::string& dir) {
    if (path == dir) return true;
    if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
    const bool root = dir == "/";
    if (!root && path[dir.size()] != '/') return false;
    for (const auto& part : split(path.substr(dir.size())))
        if (hidden(part)) return false;
    return true;
}

}  // namespace

bool path_matches(const std::string& pattern, const std::string& path) {
    if (pattern.empty() || path.empty() || pattern[0] != '/' || path[0] != '/') return false;
    return match_parts(split(pattern), 0, split(path), 0);
}

void FileScope::configure(const Scope& scope, const std::map<std::string, fs::path>& dirs) {
    auto expand = [&](const std::string& pattern, std::vector<std::string>& out) {
        if (pattern.empty() || pattern[0] != '$') {
            out.push_back(pattern);
            return;
        }
        size_t end = pattern.find('/');
        const std::string var = pattern.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        auto it = dirs.find(var);
        if (it == dirs.end() || it->second.empty()) return;
        const fs::path base = normalise_path(it->second);
        if (base.empty()) return;
        std::string b = base.string();
        if (b.size() > 1 && b.back() == '/') b.pop_back();
        out.push_back(end == std::string::npos ? b : b + pattern.substr(end));
    };
    std::lock_guard lock(mu_);
    allow_.clear();
    deny_.clear();
    for (const auto& a : scope.allow) expand(a, allow_);
    for (const auto& d : scope.deny) expand(d, deny_);
}

void FileScope::allow_picked(const fs::path& p, bool directory) {
    const fs::path n = normalise_path(p);
    if (n.empty()) return;
    std::lock_guard lock(mu_);
    (directory ? picked_dirs_ : picked_files_).insert(n.string());
}

bool FileScope::allows(const fs::path& normalised) const {
    if (normalised.empty()) return false;
    const std::string s = normalised.string();
    std::lock_guard lock(mu_);
    for (const auto& d : deny_)
        if (path_matches(d, s)) return false;
    if (picked_files_.count(s)) return true;
    for (const auto& d : picked_dirs_)
        if (below_picked_dir(s, d)) return true;
    for (const auto& a : allow_)
        if (path_matches(a, s)) return true;
    return false;
}

fs::path well_known_dir(const fs::path& home, const char* named, const fs::path& fallback) {
    if (!named) return {};
    // The desktop's reader cuts the final "/" off a folder it is given, so the root comes as the empty text.
    const fs::path dir = fs::path(named).lexically_normal();
    const fs::path h = home.lexically_normal();
    auto under_home = [&h](const fs::path& p) {
        const auto rel = p.lexically_relative(h);
        return !rel.empty() && *rel.begin() != "..";
    };
    // A link to another disk is the user's own doing; a link to the root is refused like the root itself.
    const bool root = dir == dir.root_path() || normalise_path(dir) == dir.root_path();
    if (dir.empty() || !dir.is_absolute() || root || !under_home(dir)) return fallback;
    return dir;
}

fs::path user_dir(UserDir which) {
    const fs::path home = g_get_home_dir();
    switch (which) {
        case UserDir::desktop:
            return well_known_dir(home, g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP), home / "Desktop");
        case UserDir::documents:
            return well_known_dir(home, g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS), home / "Documents");
        case UserDir::downloads:
            return well_known_dir(home, g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), home / "Downloads");
    }
    return {};
}

std::map<std::string, fs::path> user_scope_dirs() {
    std::map<std::string, fs::path> dirs;
    auto put = [&](const char* name, const fs::path& dir) {
        if (!dir.empty()) dirs[name] = dir;
    };
    const char* home = g_get_home_dir();
    put("HOME", home ? home : "");
    put("DESKTOP", user_dir(UserDir::desktop));
    put("DOCUMENT", user_dir(UserDir::documents));
    put("DOWNLOAD", user_dir(UserDir::downloads));
    put("TEMP", g_get_tmp_dir());
    return dirs;
}

std::string forbidden_path(const fs::path& p) { return fmt::format("forbidden path: {}", p.string()); }

}  // namespace shell
