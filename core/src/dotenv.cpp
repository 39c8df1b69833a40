/*
 * Loads the nearest `.env` file into the process environment. It walks from a start directory up
 * through its parents to find the file, then parses it line by line. Variables that are already
 * set are never replaced. The parser accepts blank and comment lines, an optional `export `
 * prefix, quoted values and bare values with a trailing ` #` comment. The first malformed line
 * stops the load, and the lines before it stay applied.
 */
#include "dotenv.hpp"

#include "platform/process.hpp"

#include <cctype>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel {

namespace {

// A key is made of letters, digits, '_' and '.'; in "APP-PORT=1" the key stops at '-', and the
// line then fails the '=' check.
bool is_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// One line of a .env file. Returns false when the line is malformed; `key` stays empty for blank and comment lines.
bool parse_env_line(std::string line, std::string& key, std::string& value) {
    key.clear();
    value.clear();
    // Strips the carriage return left by CRLF line endings, so Windows-edited files parse the
    // same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') return true;
    if (line.compare(i, 7, "export ") == 0) i = line.find_first_not_of(" \t", i + 7);
    size_t k = i;
    while (k < line.size() && is_key_char(line[k])) ++k;
    if (k == i) return false;
    key = line.substr(i, k - i);
    size_t eq = line.find_first_not_of(" \t", k);
    if (eq == std::string::npos || line[eq] != '=') return false;
    size_t v = line.find_first_not_of(" \t", eq + 1);
    if (v == std::string::npos) return true;  // KEY= means empty
    const char q = line[v];
    if (q == '"' || q == '\'') {
        size_t end = v + 1;
        std::string out;
        for (; end < line.size() && line[end] != q; ++end) {
            // Only double quotes take escapes: \n and \t become newline and tab, and any other
            // escaped character is kept as is, so "a\"b" reads a"b; single-quoted text is literal.
            if (q == '"' && line[end] == '\\' && end + 1 < line.size()) {
                const char n = line[++end];
                out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
            } else {
                out += line[end];
            }
        }
        // The loop ran to the end of the line without meeting the closing quote.
        if (end >= line.size()) return false;  // unterminated quote
        size_t rest = line.find_first_not_of(" \t", end + 1);
        // After the closing quote only white space or a comment may follow; KEY="a" b is
        // malformed.
        if (rest != std::string::npos && line[rest] != '#') return false;
        value = std::move(out);
        return true;
    }
    // An unquoted value ends at the first " #", so "v # note" gives "v" while "a#b" keeps "a#b";
    // the trailing white space is then trimmed.
    size_t end = line.find(" #", v);
    value = line.substr(v, end == std::string::npos ? std::string::npos : end - v);
    value.erase(value.find_last_not_of(" \t") + 1);
    return true;
}

}  // namespace

void load_dotenv(const std::filesystem::path& start) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(start, ec);
    if (ec) return;
    for (;;) {
        const auto candidate = dir / ".env";
        // Only the first `.env` found is read, even when it is empty, so files further up are
        // ignored.
        if (std::filesystem::is_regular_file(candidate, ec)) {
            std::ifstream in(candidate);
            std::string line, key, value;
            while (std::getline(in, line)) {
                // Variables set by earlier lines stay set.
                if (!parse_env_line(line, key, value)) return;
                if (!key.empty()) platform::set_environment_variable(key, value, /*replace=*/false);
            }
            return;
        }
        // Stops at the filesystem root, where the parent path equals the path itself.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return;
        dir = dir.parent_path();
    }
}

}  // namespace quorvel
