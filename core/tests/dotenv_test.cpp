#include "src/lib.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class DotenvTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("quorvel-dotenv-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "a" / "b");
        for (const char* k : {"QV_ONE", "QV_TWO", "QV_PRESET", "QV_AFTER", "QV_CHILD"}) ::unsetenv(k);
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    static std::string env(const char* k) {
        const char* v = std::getenv(k);
        return v ? v : "<unset>";
    }
    fs::path root;
};

TEST_F(DotenvTest, FileInAParentDirectoryIsLoadedAndPresetVariablesWin) {
    write(root / ".env", "QV_ONE=1\n# comment\n\nQV_TWO=\"two words\"\nQV_PRESET=from-file\n");
    ::setenv("QV_PRESET", "from-env", 1);
    quorvel::load_dotenv(root / "a" / "b");
    EXPECT_EQ(env("QV_ONE"), "1");
    EXPECT_EQ(env("QV_TWO"), "two words");
    EXPECT_EQ(env("QV_PRESET"), "from-env");
}

TEST_F(DotenvTest, NearestFileWinsAndMalformedLineEndsLoading) {
    write(root / ".env", "QV_ONE=outer\n");
    write(root / "a" / ".env", "QV_CHILD=inner\nthis line is not an assignment\nQV_AFTER=never\n");
    quorvel::load_dotenv(root / "a" / "b");
    EXPECT_EQ(env("QV_CHILD"), "inner");
    EXPECT_EQ(env("QV_AFTER"), "<unset>");
    EXPECT_EQ(env("QV_ONE"), "<unset>");  // only the first file found is read
}

TEST_F(DotenvTest, NoFileAnywhereChangesNothing) {
    quorvel::load_dotenv(root / "a" / "b");
    EXPECT_EQ(env("QV_ONE"), "<unset>");
}

}  // namespace
