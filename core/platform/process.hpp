// Child processes, and this process's own identity and environment.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// How a child ended.
struct ChildExit {
    bool success = false;     // exited with status 0
    std::string description;  // as the platform describes it: "exit status: 1", "signal: 9 (SIGKILL)"
};

// Starts `program` with `args` (its argv, the program's name first) in this process's environment, without waiting.
// The error is the system's description of why it could not start.
shell::Result<void> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts `program` and waits for it to end. The error says why it could not start or could not be waited for.
shell::Result<ChildExit> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args);

// Keeps this process's memory from core files and from other processes of the same user, as a process that holds
// secrets must: it becomes non-dumpable (no core file, no debugger attach, its /proc memory and environment readable
// only by the superuser) and its core size limit becomes 0, which its children inherit. Call before any secret is
// read. The error is the system's description.
shell::Result<void> keep_memory_private();

long process_id();
unsigned user_id();

// This process's executable file as the system names it now; empty when it cannot say. Once the file has been
// replaced (an update), the name is that of the deleted old file, so a caller that needs it takes it at start.
std::filesystem::path executable_path();

// The value of the environment variable `name`; none when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

// Sets the environment variable `name` to `value`; one already set keeps its value unless `replace`. False when the
// system refuses the name (empty, or with "=").
bool set_environment_variable(const std::string& name, const std::string& value, bool replace);

}  // namespace platform
