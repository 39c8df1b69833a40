#include "file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

std::int64_t system_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int system_fsync(int fd) { return ::fsync(fd); }
int system_rename(const char* from, const char* to) { return ::rename(from, to); }

// Hidden, and unique within the process, so that two replacements of one file never share the file beside it.
std::filesystem::path temp_path_beside(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() /
           fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
}

int sync_retrying(const FileCalls& calls, int fd) {
    int rc;
    do rc = calls.fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

const FileCalls& system_file_calls() {
    static const FileCalls calls{system_write, system_fsync, system_rename};
    return calls;
}

std::string Replaced::reason() const { return std::strerror(error); }

Replaced replace_file(const std::filesystem::path& target, std::string_view bytes, ReplaceOptions options,
                      const FileCalls& calls) {
    mode_t mode = static_cast<mode_t>(options.new_mode);
    bool exact_mode = false;
    struct stat st {};
    if (options.keep_existing_mode && ::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        exact_mode = true;
    }
    std::filesystem::path tmp;
    int fd = -1;
    // A name left by a crashed process of the same id is passed over, not reused.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        tmp = temp_path_beside(target);
        do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Replaced{errno, Replaced::Stage::open};

    auto give_up = [&](int e, bool open) {
        if (open) ::close(fd);
        ::unlink(tmp.c_str());
        return Replaced{e, Replaced::Stage::write};
    };
    size_t done = 0;
    while (done < bytes.size()) {
        const std::int64_t n = calls.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return give_up(n < 0 ? errno : EIO, true);
        done += size_t(n);
    }
    // The umask may have narrowed the bits of the new file; an existing file's bits are kept as they were.
    if (exact_mode && ::fchmod(fd, mode) != 0) return give_up(errno, true);
    if (sync_retrying(calls, fd) != 0) return give_up(errno, true);
    // Not retried on EINTR: on Linux the descriptor is released whatever close reports.
    if (::close(fd) != 0) return give_up(errno, false);
    if (calls.rename(tmp.c_str(), target.c_str()) != 0) return give_up(errno, false);

    // The rename lives in the directory: until the directory is synced, a power cut can bring the old file back.
    // The replacement itself has happened by now, so a directory that cannot be synced does not undo it.
    const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        sync_retrying(calls, dfd);
        ::close(dfd);
    }
    return Replaced{};
}

shell::Result<std::string> read_file(const std::filesystem::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return shell::err(std::strerror(errno));
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return shell::err(std::strerror(e));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool is_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

shell::Result<void> make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return shell::err(std::strerror(errno));
    return {};
}

namespace {

// chmod of what `path` names (a link's target) when it is this user's and open to others.
shell::Result<void> take_others_access(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? shell::Result<void>{} : shell::err(std::strerror(errno));
    if (st.st_uid != ::getuid() || (st.st_mode & 077) == 0) return {};
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return shell::err(std::strerror(errno));
    return {};
}

}  // namespace

shell::Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    // Created top down, each 0700 (the umask can only narrow that); an existing folder above is not changed.
    struct stat st {};
    std::filesystem::path at;
    for (const auto& part : dir.lexically_normal()) {
        at /= part;
        if (part.empty() || ::stat(at.c_str(), &st) == 0) continue;
        if (errno != ENOENT || (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST))
            return shell::err(std::strerror(errno));
    }
    if (::stat(dir.c_str(), &st) != 0) return shell::err(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return shell::err(std::strerror(ENOTDIR));
    return take_others_access(dir);
}

shell::Result<void> make_file_private(const std::filesystem::path& file) { return take_others_access(file); }

void make_tree_private(const std::filesystem::path& dir) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it){};
         it.increment(ec)) {
        if (it->is_symlink(ec)) continue;
        (void)take_others_access(it->path());
    }
}

}  // namespace platform
