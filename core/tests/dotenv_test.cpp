/*
 * Tests how load_dotenv reads environment variables from a .env file, starting in a given folder.
 * Each test starts the search in root/a/b and reads the results through env(). SetUp builds a
 * fresh root holding a/b and unsets every QV_ variable the tests use, so each test starts with
 * them absent. TearDown deletes the folder tree.
 */
#include "src/dotenv.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class DotenvTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = test_support::fresh_dir("dotenv");
        fs::create_directories(root / "a" / "b");
        // Environment variables belong to the whole process, so a value set by one test would
        // otherwise still be there in the next.
        for (const char* k : {"QV_ONE", "QV_TWO", "QV_PRESET", "QV_AFTER", "QV_CHILD"}) ::unsetenv(k);
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    static std::string env(const char* k) {
        const char* v = std::getenv(k);
        // "<unset>" lets a missing variable be told apart from one set to an empty string.
        return v ? v : "<unset>";
    }
    fs::path root;
};

TEST_F(DotenvTest, FileInAParentDirectoryIsLoadedAndPresetVariablesWin) {
    // The file mixes a comment, a blank line and a quoted value containing a space. The quotes
    // must be stripped, so QV_TWO reads as two words.
    write(root / ".env", "QV_ONE=1\n# comment\n\nQV_TWO=\"two words\"\nQV_PRESET=from-file\n");
    ::setenv("QV_PRESET", "from-env", 1);
    quorvel::load_dotenv(root / "a" / "b");
    EXPECT_EQ(env("QV_ONE"), "1");
    EXPECT_EQ(env("QV_TWO"), "two words");
    // A variable that was already set keeps its value; the file's value for it is ignored.
    EXPECT_EQ(env("QV_PRESET"), "from-env");
}

TEST_F(DotenvTest, NearestFileWinsAndMalformedLineEndsLoading) {
    write(root / ".env", "QV_ONE=outer\n");
    // a/.env is one level closer to a/b than root/.env, so it is the file that gets read.
    write(root / "a" / ".env", "QV_CHILD=inner\nthis line is not an assignment\nQV_AFTER=never\n");
    quorvel::load_dotenv(root / "a" / "b");
    EXPECT_EQ(env("QV_CHILD"), "inner");
    // Loading stops at the malformed line: the assignment before it is applied and the one after
    // it is not.
    EXPECT_EQ(env("QV_AFTER"), "<unset>");
    EXPECT_EQ(env("QV_ONE"), "<unset>");  // only the first file found is read
}

TEST_F(DotenvTest, NoFileAnywhereChangesNothing) {
    // Walks from root's parent up to the file system root, which is the point where parent_path
    // returns the same path. Any .env found up there would be loaded, so the test could not show
    // that nothing changes.
    for (fs::path dir = root.parent_path();; dir = dir.parent_path()) {
        if (fs::exists(dir / ".env"))
            GTEST_SKIP() << dir / ".env"
                         << " lies above the test's folders";
        if (dir == dir.parent_path()) break;
    }
    // Files that only look like one, and a folder of that name: none of them is read.
    write(root / "a" / "b" / ".env.example", "QV_ONE=example\n");
    write(root / "a" / "env", "QV_TWO=plain\n");
    // A folder named .env sits on the search path and must not be read as a file.
    fs::create_directories(root / ".env");
    ::setenv("QV_PRESET", "from-env", 1);
    // The environment is sorted so that order makes no difference. Comparing the list before and
    // after the call proves that no variable was added or changed.
    const auto environment = [] {
        std::vector<std::string> all;
        for (char** e = environ; *e; ++e) all.emplace_back(*e);
        std::sort(all.begin(), all.end());
        return all;
    };
    const auto before = environment();
    quorvel::load_dotenv(root / "a" / "b");
    EXPECT_EQ(environment(), before);
    EXPECT_EQ(env("QV_PRESET"), "from-env");
}

}  // namespace
