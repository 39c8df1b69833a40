// Child processes and this process's own identity.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <filesystem>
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

long process_id();
unsigned user_id();

}  // namespace platform
