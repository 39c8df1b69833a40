// Small file helpers the tests share, and the one way a test gets a folder of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// A new, empty folder below the system's temporary folder for the caller alone: its name joins `name`, the process
// id and a count of the folders this process made, so neither tests that ctest runs side by side nor two callers in
// one process ever share one. Returned without symbolic links (as the code under test resolves its paths), and
// removed with all it holds when the process that made it ends. Keep `name` short where a socket goes inside: a
// socket's path must fit in about 100 bytes.
inline std::filesystem::path fresh_dir(const std::string& name) {
    struct Made {
        const pid_t owner = ::getpid();
        std::mutex mu;
        std::vector<std::filesystem::path> dirs;
        ~Made() {
            if (::getpid() != owner) return;  // a forked child that ends leaves its parent's folders alone
            std::error_code ec;
            for (const auto& dir : dirs) std::filesystem::remove_all(dir, ec);
        }
    };
    static Made made;
    static std::atomic<unsigned> count{0};
    auto dir = std::filesystem::temp_directory_path() /
               ("quorvel-test-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    std::filesystem::remove_all(dir);  // left by an earlier process of the same id that did not end normally
    std::filesystem::create_directories(dir);
    dir = std::filesystem::canonical(dir);
    std::lock_guard lock(made.mu);
    made.dirs.push_back(dir);
    return dir;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The permission bits of what `p` names (0 when it does not exist), e.g. 0600.
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// Sets the umask of the process for the life of this object: files and folders made under the usual 022 would be
// open to others, so a test of what is private sets it rather than relying on the runner's.
class Umask {
public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t saved_;
};

// This process's standard error goes into a file while this lives, and can be read at any moment while other
// threads go on writing (gtest's capture of it is read once, at its end). One at a time, and not beside gtest's.
class StderrFile {
public:
    StderrFile() : path_(fresh_dir("stderr") / "stderr") {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
    }
    ~StderrFile() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    StderrFile(const StderrFile&) = delete;
    StderrFile& operator=(const StderrFile&) = delete;

    // All that has been written so far.
    std::string text() const { return read_file(path_); }
    // Whether one of the whole lines written so far is `line`.
    bool has_line(const std::string& line) const {
        return ("\n" + text()).find("\n" + line + "\n") != std::string::npos;
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

}  // namespace test_support
