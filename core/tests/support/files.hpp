// Small file helpers the tests share.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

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
    StderrFile() : path_(std::filesystem::temp_directory_path() / ("quorvel-stderr-" + std::to_string(::getpid()))) {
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
