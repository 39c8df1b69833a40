// One running instance per profile: a lock file that the instance holds for as long as it lives (the system lets go
// of it when the process ends, however it ends), and a local socket through which a later launch on the same
// profile asks the instance to show itself.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace platform {

// What claiming a profile came to.
struct InstanceClaim {
    // True: this process now holds the profile. False: the process holding it was asked to show itself and said it
    // did.
    bool first = false;
    // The holder's socket, to be watched for readability and served with `answer_show_request`; -1 when it could
    // not be made (then `problem` says why, and later launches cannot reach this one).
    int listen_fd = -1;
    // Why this process goes on without the guard it asked for (a lock file that cannot be opened, a socket that
    // cannot be made); empty when all went well.
    std::string problem;
};

// The socket of the profile named by `profile` (any text that tells profiles apart, e.g. its folders) for the
// application `identifier`, in the user's runtime folder `runtime_dir`. The name carries a digest of `profile`, so
// profiles never share a socket, and stays short enough for a socket address.
std::filesystem::path instance_socket_path(const std::filesystem::path& runtime_dir, const std::string& identifier,
                                           const std::string& profile);

// Claims the profile whose lock file is `lock_file`: takes the lock and listens on `socket_path` (replacing what an
// instance that ended left there), or, when another process holds the lock, asks it through the socket to show
// itself and waits for its answer. A holder that is still starting or just ending is tried again until `timeout`;
// the error is for a holder that never answered by then.
shell::Result<InstanceClaim> claim_instance(const std::filesystem::path& lock_file,
                                            const std::filesystem::path& socket_path,
                                            std::chrono::milliseconds timeout);

// Takes one waiting connection from `listen_fd` (never blocks for it). When it is a request to show from this same
// user, runs `show` and answers the request. False when there was nothing to take or the request was not one.
bool answer_show_request(int listen_fd, const std::function<void()>& show);

}  // namespace platform
