#include "plugin_harness.hpp"
#include "support/files.hpp"

#include "platform/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::read_file;

namespace file_test {

// What the fake calls saw, in order: "write", "fsync file", "rename", "fsync dir".
std::vector<std::string> g_seen;
int g_interruptions = 0;  // writes and syncs still to fail with EINTR
int g_write_error = 0;    // when set, every write fails with it

ssize_t fake_write(int fd, const void* data, size_t size) {
    g_seen.push_back("write");
    if (g_interruptions > 0) {
        --g_interruptions;
        errno = EINTR;
        return -1;
    }
    if (g_write_error) {
        errno = g_write_error;
        return -1;
    }
    return ::write(fd, data, std::min<size_t>(size, 3));  // short writes: the rest must follow
}

int fake_fsync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    g_seen.push_back(S_ISDIR(st.st_mode) ? "fsync dir" : "fsync file");
    if (g_interruptions > 0) {
        --g_interruptions;
        errno = EINTR;
        return -1;
    }
    return ::fsync(fd);
}

int fake_rename(const char* from, const char* to) {
    g_seen.push_back("rename");
    return ::rename(from, to);
}

const platform::FileCalls kFakeCalls{fake_write, fake_fsync, fake_rename};

void reset() {
    g_seen.clear();
    g_interruptions = 0;
    g_write_error = 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace file_test

TEST(ReplaceFile, RetriesInterruptedCallsAndSyncsTheFileBeforeAndTheDirectoryAfterTheRename) {
    using namespace file_test;
    reset();
    const fs::path dir = shell::fixtures::fresh_dir("replace-eintr");
    const fs::path target = dir / "state.json";
    g_interruptions = 1;  // the first write is interrupted
    ASSERT_TRUE(platform::replace_file(target, "0123456789", {}, kFakeCalls));
    EXPECT_EQ(read_file(target), "0123456789");

    reset();
    ASSERT_TRUE(platform::replace_file(target, "ab", {}, kFakeCalls));
    EXPECT_EQ(g_seen, (std::vector<std::string>{"write", "fsync file", "rename", "fsync dir"}));

    // With nothing to write, the first call is the file's sync: interrupted, it is made again.
    reset();
    g_interruptions = 1;
    ASSERT_TRUE(platform::replace_file(target, "", {}, kFakeCalls));
    EXPECT_EQ(g_seen, (std::vector<std::string>{"fsync file", "fsync file", "rename", "fsync dir"}));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.json"});
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoFileBesideIt) {
    using namespace file_test;
    reset();
    const fs::path dir = shell::fixtures::fresh_dir("replace-fail");
    const fs::path target = dir / "keys.json";
    std::ofstream(target) << "old";

    g_write_error = ENOSPC;
    const platform::Replaced full = platform::replace_file(target, "new", {}, kFakeCalls);
    EXPECT_FALSE(full);
    EXPECT_EQ(full.error, ENOSPC);
    EXPECT_EQ(full.stage, platform::Replaced::Stage::write);
    EXPECT_EQ(full.reason(), "No space left on device");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keys.json"});

    const platform::Replaced nowhere = platform::replace_file(dir / "missing" / "keys.json", "new");
    EXPECT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error, ENOENT);
    EXPECT_EQ(nowhere.stage, platform::Replaced::Stage::open);
}

TEST(ReplaceFile, PermissionBits) {
    struct Case {
        const char* name;
        std::optional<fs::perms> existing;
        platform::ReplaceOptions options;
        fs::perms expected;
    };
    using P = fs::perms;
    const Case cases[] = {
        {"a new file gets the new mode", std::nullopt, {.new_mode = 0600}, P::owner_read | P::owner_write},
        {"an existing file keeps its bits, the umask notwithstanding",
         P::owner_all | P::group_all | P::others_read,
         {},
         P::owner_all | P::group_all | P::others_read},
        {"an existing file can be narrowed",
         P::owner_read | P::owner_write | P::group_read | P::others_read,
         {.new_mode = 0600, .keep_existing_mode = false},
         P::owner_read | P::owner_write},
    };
    const mode_t old_umask = ::umask(022);
    const fs::path dir = shell::fixtures::fresh_dir("replace-mode");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / "f";
        fs::remove(target);
        if (c.existing) {
            std::ofstream(target) << "old";
            fs::permissions(target, *c.existing);
        }
        ASSERT_TRUE(platform::replace_file(target, "new", c.options));
        EXPECT_EQ(fs::status(target).permissions(), c.expected);
    }
    ::umask(old_umask);
}
