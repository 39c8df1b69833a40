/*
 * Runs the repository's check scripts as child processes and checks which lines they report.
 * run_check finds the script under scripts/ beside the source directory, runs it through popen
 * with stderr merged into stdout, and keeps the exit status and all output. expect_flagged writes
 * each case line into its own m<i>.cpp, runs the check once over the directory, and looks for each
 * file's "m<i>.cpp:1:" report. The same helpers serve the OS-header check, its run over the real
 * sources, and the include check.
 */
#include "support/files.hpp"
#include "support/plugin_harness.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <span>

namespace os_headers_test {

namespace fs = std::filesystem;

// A status of -1 means popen failed or the script did not exit normally, for example because a
// signal killed it.
struct Checked {
    int status = -1;
    std::string output;
};

// Runs scripts/<check> over `dir`.
Checked run_check(const fs::path& dir, const char* check = "check-os-headers") {
    // The scripts directory sits beside QUORVEL_SOURCE_DIR, so its parent directory is taken
    // first.
    const fs::path script = fs::path(QUORVEL_SOURCE_DIR).parent_path() / "scripts" / check;
    Checked out;
    // Both paths are single-quoted for the shell, and "2>&1" folds the script's stderr into the
    // captured text so reports on either stream are seen.
    FILE* p = ::popen(fmt::format("'{}' '{}' 2>&1", script.string(), dir.string()).c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.output.append(buf, n);
    const int status = ::pclose(p);
    // Only a normal exit yields a status; a signal-terminated run stays at -1 and fails any status
    // expectation.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// line is written to the file verbatim; flagged says whether the check must report that file.
struct Case {
    const char* line;
    bool flagged;
};

// Writes each case's line into a file of its own, runs scripts/<check> over them and expects it to fail, naming
// exactly the files of the flagged lines.
void expect_flagged(const char* check, std::span<const Case> cases) {
    const fs::path dir = test_support::fresh_dir(check);
    // One file per case lets a report's file name identify the line. The "m" prefix and ".cpp:1:"
    // suffix keep names like m1 and m11 from matching each other's reports.
    for (size_t i = 0; i < cases.size(); ++i) std::ofstream(dir / fmt::format("m{}.cpp", i)) << cases[i].line << "\n";

    const Checked r = run_check(dir, check);
    // Each table holds at least one flagged line, so the check as a whole must fail with status 1.
    EXPECT_EQ(r.status, 1) << r.output;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(r.output.find(fmt::format("m{}.cpp:1:", i)) != std::string::npos, cases[i].flagged) << r.output;
    }
    // Only EXPECTs come before this, and they never return early, so the directory is removed even
    // when a case fails.
    fs::remove_all(dir);
}

}  // namespace os_headers_test

TEST(OsHeaderCheck, FlagsEachSystemHeaderOrCallAndPassesTheRest) {
    using namespace os_headers_test;
    // Directives are flagged even with spaces around '#'. Mentions inside comments or strings are
    // not, nor are calls reached through a member or a longer name (cfg.getenv, my_getenv).
    // "/proc" is flagged only as the path itself, not as the start of "/procedures/".
    const Case cases[] = {
        {"#include <unistd.h>", true},
        {"#include <sys/stat.h>", true},
        {"  #  include <sys/wait.h>", true},
        {"#include <spawn.h>", true},
        {"#include <pthread.h>", true},
        {"#include <glib.h>", true},
        {"#include <curl/curl.h>", true},
        {"#include <cstdio>", false},
        {"#include <sodium.h>", false},
        {"#include <fmt/format.h>", false},
        {"#include \"../platform/file.hpp\"", false},
        {"#include \"sys_clock.hpp\"", false},
        {"// callers once used #include <unistd.h> here", false},
        // The environment and /proc, called past the platform layer.
        {"    if (const char* v = std::getenv(\"HOME\")) use(v);", true},
        {"    ::setenv(key.c_str(), value.c_str(), 0);", true},
        {"    setenv(\"A\", \"b\", 1);", true},
        {"    unsetenv (\"A\");", true},
        {"    const auto p = fs::read_symlink(\"/proc/self/exe\");", true},
        {"    auto v = platform::environment_variable(\"HOME\");", false},
        {"    my_getenv(\"HOME\");", false},
        {"    cfg.getenv(\"HOME\");", false},
        {"// set by setenv(3) before the loop starts", false},
        {"    const char* folder = \"/procedures/\";", false},
    };
    expect_flagged("check-os-headers", cases);
}

TEST(OsHeaderCheck, TheApplicationModulesReachNoSystemHeaderOrCall) {
    using namespace os_headers_test;
    // The real sources must pass the same check: status 0, with the script's output shown if they
    // do not.
    const Checked r = run_check(fs::path(QUORVEL_SOURCE_DIR) / "src");
    EXPECT_EQ(r.status, 0) << r.output;
}

// The include check the build runs: a relative or absolute include would reach past the layer's include root.
TEST(IncludeCheck, FlagsEachIncludeThatGoesPastTheRoot) {
    using namespace os_headers_test;
    // Flagged forms are "../" or "./" at the start, an absolute path, ".." anywhere in the path,
    // in quotes or angle brackets. Plain paths under the root, library includes and commented-out
    // lines pass.
    const Case cases[] = {
        {"#include \"../shell/app.hpp\"", true},
        {"  #  include \"../../core/src/lib.hpp\"", true},
        {"#include \"./app.hpp\"", true},
        {"#include \"/work/core/shell/app.hpp\"", true},
        {"#include \"shell/../src/lib.hpp\"", true},
        {"#include <../shell/app.hpp>", true},
        {"#include \"platform/file.hpp\"", false},
        {"#include \"app.hpp\"", false},
        {"#include \"support/headless.hpp\"", false},
        {"#include <boost/asio/io_context.hpp>", false},
        {"// was #include \"../shell/app.hpp\"", false},
    };
    expect_flagged("check-includes", cases);
}
