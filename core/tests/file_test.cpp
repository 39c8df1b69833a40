/*
 * Tests platform::replace_file and the private-folder helpers against real files in a fresh
 * temporary folder. The write, fsync and rename calls are handed to replace_file through a
 * FileCalls value built from the functions below. Each of those functions logs its name in g_seen
 * and can be made to fail through g_interruptions or g_write_error. Writes are also cut to at most
 * three bytes. That state is global and shared by every test, so reset() runs before each
 * scenario.
 */
#include "support/files.hpp"
#include "support/plugin_harness.hpp"

#include "platform/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::read_file;

namespace file_test {

// What the fake calls saw, in order: "write", "fsync file", "rename", "fsync dir".
std::vector<std::string> g_seen;
// One counter serves both writes and syncs, so an interruption goes to whichever of the two calls
// comes first.
int g_interruptions = 0;  // writes and syncs still to fail with EINTR
int g_write_error = 0;    // when set, every write fails with it

// Fails before touching the file, first with EINTR and then with g_write_error. Otherwise it
// writes at most 3 bytes, so "0123456789" takes four calls (3, 3, 3, 1) and the caller has to loop
// on the returned count.
std::int64_t fake_write(int fd, const void* data, std::size_t size) {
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

// With st zero-initialised, a failed fstat reads as not a directory and is logged as "fsync file".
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

// Passed as the last argument of replace_file; calls that leave it out use the calls replace_file
// takes by default.
const platform::FileCalls kFakeCalls{fake_write, fake_fsync, fake_rename};

void reset() {
    g_seen.clear();
    g_interruptions = 0;
    g_write_error = 0;
}

// Lists only the entries directly in dir. Comparing against a one-name vector therefore shows that
// no temporary file was left beside the target.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace file_test

TEST(ReplaceFile, RetriesInterruptedCallsAndSyncsTheFileBeforeAndTheDirectoryAfterTheRename) {
    using namespace file_test;
    reset();
    const fs::path dir = test_support::fresh_dir("replace-eintr");
    const fs::path target = dir / "state.json";
    // With the interruption spent on the first write, the 10 bytes then arrive as 3+3+3+1. Reading
    // them back whole shows both the retry and the short-write loop ran.
    g_interruptions = 1;  // the first write is interrupted
    ASSERT_TRUE(platform::replace_file(target, "0123456789", {}, kFakeCalls));
    EXPECT_EQ(read_file(target), "0123456789");

    reset();
    // Two bytes fit in one 3-byte write, so each step is logged once and the list fixes the order:
    // write, sync the file, rename over the target, sync its folder.
    ASSERT_TRUE(platform::replace_file(target, "ab", {}, kFakeCalls));
    EXPECT_EQ(g_seen, (std::vector<std::string>{"write", "fsync file", "rename", "fsync dir"}));

    // With nothing to write, the first call is the file's sync: interrupted, it is made again.
    reset();
    g_interruptions = 1;
    ASSERT_TRUE(platform::replace_file(target, "", {}, kFakeCalls));
    // No write is logged for empty content, and the interrupted sync shows up twice. The single
    // name left in the folder shows the temporary was renamed, not left behind.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"fsync file", "fsync file", "rename", "fsync dir"}));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.json"});
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoFileBesideIt) {
    using namespace file_test;
    reset();
    const fs::path dir = test_support::fresh_dir("replace-fail");
    const fs::path target = dir / "keys.json";
    std::ofstream(target) << "old";

    // Every write fails, so no retry can succeed. The result must carry ENOSPC, the write stage
    // and the strerror text, with the old content and the folder listing unchanged.
    g_write_error = ENOSPC;
    const platform::Replaced full = platform::replace_file(target, "new", {}, kFakeCalls);
    EXPECT_FALSE(full);
    EXPECT_EQ(full.error, ENOSPC);
    EXPECT_EQ(full.stage, platform::Replaced::Stage::write);
    EXPECT_EQ(full.reason(), "No space left on device");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keys.json"});

    // No kFakeCalls here: the parent folder does not exist, so the failure is expected at the open
    // stage with ENOENT, before any write.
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
    // A 022 umask lets the first case show that new_mode 0600 is applied. It also lets the second
    // case show that group write survives even though the umask would strip it.
    const mode_t old_umask = ::umask(022);
    const fs::path dir = test_support::fresh_dir("replace-mode");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / "f";
        // Every case reuses the name "f", so whether a file exists before the call is set by the
        // case alone.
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

TEST(PrivateFolders, AreCreatedForTheUserAloneAndTightenedWhenLeftOpen) {
    using test_support::mode_of;
    test_support::Umask umask(022);
    const fs::path dir = test_support::fresh_dir("private-dirs");

    // Missing folders, nested: each one is made 0700; a folder above that exists already is not changed.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(platform::ensure_private_dir(dir / "a" / "b" / "c").ok());
    for (const fs::path& p : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_EQ(mode_of(dir), 0755u);

    // An older install's open folder is tightened; the owner's own bits are kept.
    const struct {
        const char* name;
        mode_t before;
        unsigned after;
    } existing[] = {
        {"open to all", 0755, 0700},
        {"writable by all", 0777, 0700},
        {"private already", 0700, 0700},
        {"owner read-only, group readable", 0540, 0500},
    };
    // Per the table, group and other bits are cleared and the owner's are kept as they are: 0540
    // becomes 0500, so an owner without write permission is not given it.
    for (const auto& c : existing) {
        const fs::path d = dir / c.name;
        fs::create_directory(d);
        ASSERT_EQ(::chmod(d.c_str(), c.before), 0);
        ASSERT_TRUE(platform::ensure_private_dir(d).ok()) << c.name;
        EXPECT_EQ(mode_of(d), c.after) << c.name;
        ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
    }

    // A file in the way is an error, and is left as it was.
    std::ofstream(dir / "file") << "x";
    ASSERT_EQ(::chmod((dir / "file").c_str(), 0644), 0);
    auto blocked = platform::ensure_private_dir(dir / "file");
    ASSERT_FALSE(blocked.ok());
    // The file keeps its 0644 mode after the refusal, so the error leaves it untouched.
    EXPECT_EQ(blocked.error(), std::strerror(ENOTDIR));
    EXPECT_EQ(mode_of(dir / "file"), 0644u);

    // A file: tightened when open, a missing one is not an error.
    ASSERT_TRUE(platform::make_file_private(dir / "file").ok());
    // 0644 becomes 0600: as with folders, group and other bits go and the owner's bits stay.
    EXPECT_EQ(mode_of(dir / "file"), 0600u);
    EXPECT_TRUE(platform::make_file_private(dir / "missing").ok());

    // A tree: every folder and file below, but not what a link inside points to.
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "sub" / "data") << "x";
    std::ofstream(dir / "outside") << "x";
    ASSERT_EQ(::chmod((dir / "outside").c_str(), 0644), 0);
    // The link inside the tree points at a 0644 file outside it. That file still being 0644
    // afterwards shows the walk does not change a link's target.
    fs::create_symlink(dir / "outside", tree / "link");
    ASSERT_EQ(::chmod((tree / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((tree / "sub" / "data").c_str(), 0664), 0);
    platform::make_tree_private(tree);
    EXPECT_EQ(mode_of(tree / "sub"), 0700u);
    EXPECT_EQ(mode_of(tree / "sub" / "data"), 0600u);
    EXPECT_EQ(mode_of(dir / "outside"), 0644u);
}
