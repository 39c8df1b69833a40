// Whole files: read at once, and replaced in one step so that a crash or a full disk leaves either the old file or
// the new one, never a torn one.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The calls a replacement makes that can be interrupted or fail halfway; tests hand in their own.
struct FileCalls {
    std::int64_t (*write)(int fd, const void* data, std::size_t size);  // as write(2): bytes written, or -1
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
};

const FileCalls& system_file_calls();

struct ReplaceOptions {
    // Permission bits of a file that does not exist yet (the umask applies).
    std::uint32_t new_mode = 0644;
    // An existing file's bits are carried over exactly; when false, `new_mode` is used for it too.
    bool keep_existing_mode = true;
};

// How a replacement ended. On failure the target is as it was and the file written beside it is gone.
struct Replaced {
    enum class Stage { open, write };
    int error = 0;              // errno of the failing call; 0 when the target was replaced
    Stage stage = Stage::open;  // open: the file beside the target could not be created; write: anything after
    explicit operator bool() const { return error == 0; }
    std::string reason() const;  // the system's description of `error`
};

// Writes `bytes` to a new file beside `target`, syncs it, renames it over `target` and syncs the directory, so the
// replacement survives a power cut. Interrupted calls are retried.
Replaced replace_file(const std::filesystem::path& target, std::string_view bytes, ReplaceOptions options = {},
                      const FileCalls& calls = system_file_calls());

// The same replacement written piece by piece, for contents too large to hold: the file beside `target` is made at
// once, filled by `write` and put in place by `commit`. Dropped before `commit`, or after a failure, that file is
// removed and the target stays as it was.
class FileReplacement {
public:
    explicit FileReplacement(std::filesystem::path target, ReplaceOptions options = {},
                             const FileCalls& calls = system_file_calls());
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Appends; false once any step has failed (`status` says which).
    bool write(std::string_view bytes);
    // The file being written, open for reading too; -1 after a failure or the commit.
    int fd() const { return fd_; }
    const Replaced& status() const { return status_; }
    Replaced commit();

private:
    Replaced give_up(int error, bool open);

    std::filesystem::path target_, tmp_;
    const FileCalls& calls_;
    unsigned mode_ = 0;
    bool exact_mode_ = false;
    int fd_ = -1;
    Replaced status_;
};

// The whole file; the error is the system's description of why it could not be opened or read.
shell::Result<std::string> read_file(const std::filesystem::path& path);

// A directory that is ours alone: not a link, owned by this user, nobody else may write or list it.
bool is_private_dir(const std::filesystem::path& dir);

// Creates `dir` (its parent must exist) with access for this user only; an existing one is left as it is.
// The error is the system's description.
shell::Result<void> make_private_dir(const std::filesystem::path& dir);

// The application's own folders: creates `dir` and each missing folder above it with access for this user only
// (0700), and takes group and other access away from `dir` when it exists already (an older install's). A folder
// of another user is left as it is. The error is the system's description.
shell::Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Takes group and other access away from `file` when it exists and is this user's; a missing file is not an error.
shell::Result<void> make_file_private(const std::filesystem::path& file);

// The same for every folder and file below `dir` (links are not followed); what cannot be changed is passed over.
void make_tree_private(const std::filesystem::path& dir);

}  // namespace platform
