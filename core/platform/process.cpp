/*
 * Starts child programs with posix_spawn in this process's environment, either leaving them
 * running or waiting for them and turning the wait status into a ChildExit. It also wraps the
 * system calls for this process's identity, executable path, environment variables and memory
 * privacy. spawn and run_to_end both go through start_child, and every failure comes back as the
 * system's error text.
 */
#include "process.hpp"

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

// Declared for posix_spawn, which is handed this process's current environment, including whatever
// set_environment_variable changed.
extern char** environ;

namespace platform {

namespace {

// The wait status as the platform describes it: "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        // sigabbrev_np gives the name without its SIG prefix (e.g. "KILL" for 9), or null for an
        // unknown number, which then shows as the bare number.
        std::string out = name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) out += " (core dumped)";
        return out;
    }
    return fmt::format("unknown wait status: {}", status);
}

shell::Result<pid_t> start_child(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The const_cast only fits posix_spawn's signature, since it does not write to argv; the
    // pointers stay valid because `args` outlives the call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    if (const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
        return shell::err(std::strerror(rc));
    return pid;
}

}  // namespace

shell::Result<void> spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto pid = start_child(program, args);
    if (!pid) return shell::err(pid.error());
    return {};
}

shell::Result<ChildExit> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto pid = start_child(program, args);
    if (!pid) return shell::err(pid.error());
    int status = 0;
    // A wait cut short by a signal is repeated; `status` is read only after a wait succeeds.
    while (::waitpid(*pid, &status, 0) < 0)
        if (errno != EINTR) return shell::err(std::strerror(errno));
    return ChildExit{WIFEXITED(status) && WEXITSTATUS(status) == 0, describe_wait_status(status)};
}

shell::Result<void> keep_memory_private() {
    // Both the soft and the hard limit are 0, so an unprivileged process cannot raise the core
    // limit again.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) return shell::err(std::strerror(errno));
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return shell::err(std::strerror(errno));
    return {};
}

long process_id() { return static_cast<long>(::getpid()); }

unsigned user_id() { return static_cast<unsigned>(::getuid()); }

std::filesystem::path executable_path() {
    std::error_code ec;
    // The kernel's link to the running executable; any error gives an empty path.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

std::optional<std::string> environment_variable(const std::string& name) {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

bool set_environment_variable(const std::string& name, const std::string& value, bool replace) {
    return ::setenv(name.c_str(), value.c_str(), replace ? 1 : 0) == 0;
}

}  // namespace platform
