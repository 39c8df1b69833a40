// The capability's scopes: which files the page may touch and which URLs it may open.
#pragma once

#include "capability.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace shell {

// Glob match where "*" stands for any run of characters, "/" included. Used for URL patterns.
bool url_matches(const std::string& pattern, const std::string& url);
bool url_allowed(const Scope& scope, const std::string& url);

// Lexically clean, absolute, with the symlinks of its existing prefix resolved, so ".." or a link cannot make a
// path look as if it lay somewhere else. Relative paths and paths holding a NUL are refused (empty result).
std::filesystem::path normalise_path(const std::filesystem::path& p);

// Path glob: "*" matches within one component, "**" any number of components (also none). Neither matches a
// component that starts with a dot; a pattern component that starts with one does.
bool path_matches(const std::string& pattern, const std::string& path);

// The file scope: the capability's fs patterns with their variables ($HOME, $DESKTOP, $DOCUMENT, $DOWNLOAD, ...)
// replaced, plus the paths picked in the dialogs during this run. Shared by the dialog, file and opener plug-ins;
// thread-safe (the file plug-in checks on the blocking pool, the dialogs add on the main thread).
class FileScope {
public:
    // `dirs` maps a variable name without "$" to its directory; missing variables make their patterns inert.
    void configure(const Scope& scope, const std::map<std::string, std::filesystem::path>& dirs);
    // A picked file is allowed itself, hidden or not; a picked directory with everything below it that is not
    // hidden.
    void allow_picked(const std::filesystem::path& p, bool directory);
    bool allows(const std::filesystem::path& normalised) const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> allow_, deny_;
    std::set<std::string> picked_files_, picked_dirs_;
};

// A well-known folder as the desktop's settings name it (`named`, null when they name none: empty result). The
// settings are a file in the user's own folders, so a folder that is the root (the empty text included), or lies
// outside `home` (the home itself is allowed), gives `fallback` instead; the check is on the path as written, cleaned
// of "..", and on where it leads.
std::filesystem::path well_known_dir(const std::filesystem::path& home, const char* named,
                                     const std::filesystem::path& fallback);

// The user's Desktop, Documents and Downloads folders from the XDG user directories, checked as above; empty when
// the desktop names none.
enum class UserDir { desktop, documents, downloads };
std::filesystem::path user_dir(UserDir which);

// The variables of the fs patterns on this desktop: the home folder, the user directories above and the temporary
// folder.
std::map<std::string, std::filesystem::path> user_scope_dirs();

std::string forbidden_path(const std::filesystem::path& p);

}  // namespace shell
