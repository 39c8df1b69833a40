#include "instance.hpp"

#include "file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace platform {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "shown\n";

std::string system_error(int error) { return std::strerror(error); }

// A stable digest of a text (FNV-1a, 64 bits): the same profile gives the same name in every build.
std::uint64_t digest(const std::string& text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

bool fill_address(sockaddr_un& addr, const fs::path& path) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

void set_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = time_t(timeout.count() / 1000);
    tv.tv_usec = suseconds_t((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

// Reads one line of at most a few bytes; empty when the peer ended, failed or timed out first.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < 16) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        line += c;
        if (c == '\n') return line;
    }
    return {};
}

// Asks the holder of the socket to show itself; the error says what went wrong this time.
shell::Result<void> ask_to_show(const fs::path& socket_path, std::chrono::milliseconds timeout) {
    sockaddr_un addr;
    if (!fill_address(addr, socket_path))
        return shell::err(fmt::format("{} is too long for a socket", socket_path.string()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return shell::err(fmt::format("socket: {}", system_error(errno)));
    set_timeout(fd, timeout);
    shell::Result<void> out;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        out = shell::err(fmt::format("could not reach {}: {}", socket_path.string(), system_error(errno)));
    else if (!write_all(fd, kRequest) || read_line(fd) != kAnswer)
        out = shell::err(fmt::format("{} did not answer", socket_path.string()));
    ::close(fd);
    return out;
}

shell::Result<int> listen_on(const fs::path& socket_path) {
    sockaddr_un addr;
    if (!fill_address(addr, socket_path))
        return shell::err(fmt::format("{} is too long for a socket", socket_path.string()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return shell::err(fmt::format("socket: {}", system_error(errno)));
    // Whatever is there was left by an instance that ended: the lock says none other runs.
    ::unlink(socket_path.c_str());
    // Made for the user alone from the start, so no one else can reach it even for a moment.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        const int error = bound != 0 ? bind_error : errno;
        ::close(fd);
        return shell::err(fmt::format("could not listen on {}: {}", socket_path.string(), system_error(error)));
    }
    return fd;
}

}  // namespace

fs::path instance_socket_path(const fs::path& runtime_dir, const std::string& identifier, const std::string& profile) {
    return runtime_dir / fmt::format("{}-{:016x}.sock", identifier, digest(profile));
}

shell::Result<InstanceClaim> claim_instance(const fs::path& lock_file, const fs::path& socket_path,
                                            std::chrono::milliseconds timeout) {
    // The lock lies in the application's data folder, which is the user's alone from its first write; a folder
    // that cannot be made shows in the lock's error below.
    (void)ensure_private_dir(lock_file.parent_path());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    for (;;) {
        const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0)
            return InstanceClaim{true, -1,
                                 fmt::format("could not open {}: {}", lock_file.string(), system_error(errno))};
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            // The lock stays held until the process ends: its descriptor is never closed.
            auto fd = listen_on(socket_path);
            return fd ? InstanceClaim{true, *fd, {}} : InstanceClaim{true, -1, fd.error()};
        }
        const int lock_error = errno;
        ::close(lock);
        if (lock_error != EWOULDBLOCK && lock_error != EINTR)
            return InstanceClaim{true, -1,
                                 fmt::format("could not lock {}: {}", lock_file.string(), system_error(lock_error))};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The holder may still be starting (no socket yet) or ending (its lock about to go): ask again, then claim
        // again, until the time is up.
        auto asked = ask_to_show(socket_path, std::max(left, 100ms));
        if (asked) return InstanceClaim{false, -1, {}};
        last = asked.error();
        if (std::chrono::steady_clock::now() >= deadline)
            return shell::err(
                fmt::format("another instance holds {} and did not answer: {}", lock_file.string(), last));
        std::this_thread::sleep_for(50ms);
    }
}

bool answer_show_request(int listen_fd, const std::function<void()>& show) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    ucred peer{};
    socklen_t len = sizeof peer;
    bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
    if (ok) {
        // A launch that connects and says nothing must not hold the window's loop for long.
        set_timeout(fd, 1s);
        ok = read_line(fd) == kRequest;
    }
    if (ok) {
        show();
        write_all(fd, kAnswer);
    }
    ::close(fd);
    return ok;
}

}  // namespace platform
