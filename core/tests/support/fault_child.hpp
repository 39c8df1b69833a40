// Processes of the fault tests. `run` runs one test of this binary again in a child process of its own, for faults
// that must not touch the test process itself (a file-size limit, dropped privileges, a private session bus); the
// child test is an ordinary TEST that skips unless it runs as that child, and its assertions decide the child's exit
// status. `spawn` and `stop` start and end the private servers the faults are played on, by process id only.
#pragma once

#include "support/files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fault_child {

inline constexpr const char* kRoleVariable = "QUORVEL_FAULT_CHILD";

// True inside the child started for `role`.
inline bool is(const std::string& role) {
    const char* v = std::getenv(kRoleVariable);
    return v && role == v;
}

#define SKIP_UNLESS_CHILD(role) \
    if (!fault_child::is(role)) GTEST_SKIP() << "runs only as the child of its fault test"

struct Outcome {
    bool exited = false;
    int status = -1;     // the exit status when `exited`
    std::string output;  // standard output and error together
};

// Our environment with `env` over it: "NAME=value" replaces or adds a variable, a bare "NAME" removes it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& env) {
    std::vector<std::string> vars;
    for (const auto& v : env)
        if (v.find('=') != std::string::npos) vars.push_back(v);
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
        bool overridden = false;
        for (const auto& v : env) overridden = overridden || v == name || v.rfind(name + "=", 0) == 0;
        if (!overridden) vars.emplace_back(*e);
    }
    return vars;
}

// Starts `args` (the program looked up in PATH) with `env` over our environment, standard input from `input` and
// both outputs into `log`; the process id, or -1. With `new_group` it leads a process group of its own, which the
// processes it starts join.
inline pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, const std::filesystem::path& log,
                   const std::filesystem::path& input = "/dev/null", bool new_group = false) {
    std::vector<std::string> vars = environment_with(env);
    std::vector<char*> envp, argv;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (new_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits up to `limit` for `pid` to end, then kills it (with `group`, the process group it leads); its wait status.
inline int wait_or_kill(pid_t pid, std::chrono::milliseconds limit, bool group = false) {
    int status = 0;
    const bool ended = test_support::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, limit,
                                                std::chrono::milliseconds(20));
    if (!ended) {
        ::kill(group ? -pid : pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return status;
}

// Ends a process this test started: SIGTERM, then SIGKILL after a second.
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    wait_or_kill(pid, std::chrono::seconds(1));
}

// Runs `test` (a full "Suite.Name") of this binary as `role` with `env` over ours. A child still running after
// `limit` is killed together with the servers it started.
inline Outcome run(const std::string& test, const std::string& role, const std::vector<std::string>& env,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    Outcome out;
    const auto log = test_support::fresh_dir("fault-child") / (role + ".log");
    std::vector<std::string> vars{std::string(kRoleVariable) + "=" + role};
    vars.insert(vars.end(), env.begin(), env.end());
    const pid_t pid =
        spawn({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test, "--gtest_color=no"},
              vars, log, "/dev/null", /*new_group=*/true);
    if (pid <= 0) {
        out.output = "the child could not be started";
        return out;
    }
    const int status = wait_or_kill(pid, limit, /*group=*/true);
    out.exited = WIFEXITED(status);
    out.status = out.exited ? WEXITSTATUS(status) : -1;
    std::ifstream in(log);
    out.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(log);
    return out;
}

// The child ran its test and every assertion held (a child that skipped or ran nothing fails).
inline ::testing::AssertionResult passed(const Outcome& o) {
    if (o.exited && o.status == 0 && o.output.find("[  PASSED  ] 1 test") != std::string::npos &&
        o.output.find("[  SKIPPED ]") == std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "child " << (o.exited ? fmt::format("exited {}", o.status) : "was killed")
                                         << ":\n"
                                         << o.output;
}

}  // namespace fault_child
