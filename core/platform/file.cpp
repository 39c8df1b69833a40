#include "file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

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

FileReplacement::FileReplacement(std::filesystem::path target, ReplaceOptions options, const FileCalls& calls)
    : target_(std::move(target)), calls_(calls) {
    mode_ = static_cast<unsigned>(options.new_mode);
    struct stat st {};
    if (options.keep_existing_mode && ::stat(target_.c_str(), &st) == 0) {
        mode_ = st.st_mode & 07777;
        exact_mode_ = true;
    }
    // A name left by a crashed process of the same id is passed over, not reused.
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
        tmp_ = temp_path_beside(target_);
        do fd_ = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode_));
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) status_ = Replaced{errno, Replaced::Stage::open};
}

FileReplacement::~FileReplacement() {
    if (fd_ >= 0) (void)give_up(0, true);
}

Replaced FileReplacement::give_up(int e, bool open) {
    if (open) ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
    if (e) status_ = Replaced{e, Replaced::Stage::write};
    return status_;
}

bool FileReplacement::write(std::string_view bytes) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const std::int64_t n = calls_.write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            (void)give_up(n < 0 ? errno : EIO, true);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

Replaced FileReplacement::commit() {
    if (fd_ < 0) return status_.error ? status_ : Replaced{EBADF, Replaced::Stage::write};
    // The umask may have narrowed the bits of the new file; an existing file's bits are kept as they were.
    if (exact_mode_ && ::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) return give_up(errno, true);
    if (sync_retrying(calls_, fd_) != 0) return give_up(errno, true);
    // Not retried on EINTR: on Linux the descriptor is released whatever close reports.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return give_up(errno, false);
    if (calls_.rename(tmp_.c_str(), target_.c_str()) != 0) return give_up(errno, false);

    // The rename lives in the directory: until the directory is synced, a power cut can bring the old file back.
    // The replacement itself has happened by now, so a directory that cannot be synced does not undo it.
    const std::filesystem::path dir = target_.parent_path().empty() ? "." : target_.parent_path();
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        sync_retrying(calls_, dfd);
        ::close(dfd);
    }
    return Replaced{};
}

Replaced replace_file(const std::filesystem::path& target, std::string_view bytes, ReplaceOptions options,
                      const FileCalls& calls) {
    FileReplacement r(target, options, calls);
    r.write(bytes);
    return r.commit();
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
