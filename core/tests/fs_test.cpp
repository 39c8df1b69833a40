#include "support/files.hpp"
#include "support/plugin_harness.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

using namespace shell;
using shell::fixtures::Harness;
using test_support::read_file;

namespace fs = std::filesystem;

namespace {

struct FsHarness : Harness {
    FsHarness() : Harness(test_support::fresh_dir("fs")), root(app_config_dir_base()) {
        files = std::make_shared<FileScope>();
        add(fs_plugin(files));
        home = root / "home";
        docs = home / "Documents";
        outside = root / "tmp";
        fs::create_directories(docs);
        fs::create_directories(outside);
        files->configure(capability.scopes.at("fs"), {{"HOME", home}, {"DOCUMENT", docs}});
    }
    fs::path app_config_dir_base() { return app.app_config_dir().value().parent_path(); }

    Result<OJson> write(const fs::path& p, const std::string& data) {
        return call("plugin:fs|write_text_file", {{"path", p.string()}, {"data", data}});
    }
    Result<OJson> op(const std::string& name, const fs::path& p, Json extra = Json::object()) {
        extra["path"] = p.string();
        return call("plugin:fs|" + name, extra);
    }

    std::shared_ptr<FileScope> files;
    fs::path root, home, docs, outside;
};

}  // namespace

TEST(FsPlugin, WritesInsideTheScopeAndRefusesEverythingThatLeavesIt) {
    FsHarness h;
    fs::create_symlink(h.outside, h.home / "link");

    ASSERT_TRUE(h.write(h.docs / "notes.txt", "héllo\n").ok());
    EXPECT_EQ(read_file(h.docs / "notes.txt"), "héllo\n");

    std::string climbs;  // longer than the system takes as a path, yet lexically nothing
    for (int i = 0; i < 1000; ++i) climbs += "a/../";
    const fs::path refused[] = {
        h.outside / "x.txt",                                     // outside the home tree
        h.home / ".." / "tmp" / "x.txt",                         // ".." climbing out
        h.home / "link" / "x.txt",                               // a link inside pointing outside
        h.home / "missing" / ".." / "link" / "x.txt",            // the same link, reached past a missing directory
        h.home.string() + "/missing/.." + std::string(1, '\0'),  // a NUL: the system would read less
        h.home.string() + "/" + climbs + "link/x.txt",           // the same link, behind a path too long to resolve
        "relative.txt",                                          // not absolute
        "/etc/passwd",
    };
    for (const auto& p : refused) {
        auto r = h.write(p, "x");
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error(), shell::clip_text("forbidden path: " + p.string()));  // the long one cut, as every error
    }
    EXPECT_FALSE(fs::exists(h.outside / "x.txt"));
    for (const char* name : {"exists", "read_text_file", "read_dir", "mkdir"})
        EXPECT_EQ(h.op(name, h.outside).error(), "forbidden path: " + h.outside.string()) << name;

    // A path the user picked in a dialog is allowed for the rest of the run; its neighbours stay refused.
    h.files->allow_picked(h.outside / "x.txt", false);
    ASSERT_TRUE(h.write(h.outside / "x.txt", "picked").ok());
    EXPECT_EQ(read_file(h.outside / "x.txt"), "picked");
    EXPECT_FALSE(h.write(h.outside / "y.txt", "x").ok());
}

// One read takes at most kMaxFileRead bytes: a file of that size is read whole, a longer one is refused by every
// read, and the read of a far longer one stops at the limit (a sparse file: the reader would take its gigabytes).
TEST(FsPlugin, OneReadTakesAtMostItsLimit) {
    FsHarness h;
    const fs::path at_limit = h.home / "at-limit.bin", over = h.home / "over.txt", huge = h.home / "huge.txt";
    std::ofstream(at_limit, std::ios::binary) << std::string(kMaxFileRead, 'a');
    std::ofstream(over, std::ios::binary) << std::string(kMaxFileRead + 1, 'a');
    std::ofstream(huge, std::ios::binary).close();
    fs::resize_file(huge, std::uintmax_t(8) << 30);

    const auto whole = h.op("read_file", at_limit);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->size(), kMaxFileRead);
    for (const char* name : {"read_file", "read_text_file", "read_text_file_lines"})
        for (const fs::path& p : {over, huge}) {
            SCOPED_TRACE(std::string(name) + " " + p.filename().string());
            const auto r = h.op(name, p, Json::object());
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), fmt::format("failed to read file at path: {} with error: it is longer than the {} "
                                             "bytes one call may read",
                                             p.string(), kMaxFileRead));
        }
}

TEST(FsPlugin, ReadsListsAndMakesDirectories) {
    FsHarness h;
    ASSERT_TRUE(h.write(h.home / "a.txt", "one\r\ntwo\n\nfour").ok());
    EXPECT_EQ(h.op("read_text_file", h.home / "a.txt").value(), "one\r\ntwo\n\nfour");
    EXPECT_EQ(h.op("read_text_file_lines", h.home / "a.txt").value(), (OJson{"one", "two", "", "four"}));
    EXPECT_EQ(h.op("read_file", h.home / "a.txt").value()[0], int('o'));
    EXPECT_EQ(h.op("exists", h.home / "a.txt").value(), OJson(true));
    EXPECT_EQ(h.op("exists", h.home / "b.txt").value(), OJson(false));

    EXPECT_FALSE(h.op("mkdir", h.home / "x" / "y").ok());  // parent missing, not recursive
    ASSERT_TRUE(h.op("mkdir", h.home / "x" / "y", {{"options", {{"recursive", true}}}}).ok());
    EXPECT_TRUE(fs::is_directory(h.home / "x" / "y"));
    auto dup = h.op("mkdir", h.home / "x");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().rfind("failed to create directory at path: " + (h.home / "x").string(), 0), 0u);

    auto listed = h.op("read_dir", h.home);
    ASSERT_TRUE(listed.ok());
    std::map<std::string, OJson> by_name;
    for (const auto& e : *listed) by_name[e["name"].get<std::string>()] = e;
    EXPECT_EQ(by_name["a.txt"],
              (OJson{{"name", "a.txt"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}));
    EXPECT_EQ(by_name["x"]["isDirectory"], true);

    auto missing = h.op("read_text_file", h.home / "none.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "failed to open file at path: " + (h.home / "none.txt").string() +
                                   " with error: No such file or directory");
}

TEST(FsPlugin, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryBehind) {
    FsHarness h;
    ASSERT_TRUE(h.write(h.home / "keep.txt", "old").ok());
    ASSERT_TRUE(h.write(h.home / "keep.txt", "new").ok());  // replacing, not appending
    EXPECT_EQ(read_file(h.home / "keep.txt"), "new");

    fs::create_directories(h.home / "ro");
    ASSERT_TRUE(h.write(h.home / "ro" / "f.txt", "old").ok());
    fs::permissions(h.home / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = h.write(h.home / "ro" / "f.txt", "new");
    fs::permissions(h.home / "ro", fs::perms::owner_all);
    if (::geteuid() != 0) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("failed to open file at path: " + (h.home / "ro" / "f.txt").string(), 0), 0u);
        EXPECT_EQ(read_file(h.home / "ro" / "f.txt"), "old");
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(h.home / "ro")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"f.txt"}));

    auto no_parent = h.write(h.home / "absent" / "f.txt", "x");
    ASSERT_FALSE(no_parent.ok());
}

// Hidden files and folders below the home are where a written file becomes a command: the desktop's start-up
// entries and file associations, the shell's start files, an environment file. The wildcards do not reach them.
TEST(FsPlugin, TheWildcardsStopAtHiddenNamesAndAPickedPathIsAllowedHiddenOrNot) {
    FsHarness h;
    const fs::path refused[] = {
        h.home / ".bashrc",
        h.home / ".env",
        h.home / ".config" / "autostart" / "x.desktop",
        h.home / ".config" / "mimeapps.list",
        h.home / ".local" / "share" / "applications" / "x.desktop",
        h.docs / ".hidden.txt",
        h.home / "project" / ".git" / "config",
    };
    for (const auto& p : refused) {
        fs::create_directories(p.parent_path());
        auto r = h.write(p, "x");
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error(), "forbidden path: " + p.string());
        EXPECT_FALSE(fs::exists(p)) << p;
    }
    EXPECT_FALSE(h.op("mkdir", h.home / ".config" / "new").ok());
    EXPECT_FALSE(h.op("read_dir", h.home / ".config").ok());
    for (const auto& p : {h.home / "notes.txt", h.home / "project" / "a.b.txt", h.docs / "x.md"})
        EXPECT_TRUE(h.write(p, "x").ok()) << p;

    // The user picks a hidden path in the save dialog: that file is allowed.
    const fs::path picked = h.home / ".exports" / "session.md";
    fs::create_directories(picked.parent_path());
    h.files->allow_picked(picked, false);
    ASSERT_TRUE(h.write(picked, "turns").ok());
    EXPECT_EQ(read_file(picked), "turns");
    EXPECT_FALSE(h.write(h.home / ".exports" / "other.md", "x").ok());

    // A picked folder allows what lies below it, hidden names again excepted; a hidden folder picked itself counts.
    fs::create_directories(h.outside / "a" / ".b");
    h.files->allow_picked(h.outside, true);
    EXPECT_TRUE(h.write(h.outside / "a" / "c.txt", "x").ok());
    EXPECT_FALSE(h.write(h.outside / "a" / ".b" / "c.txt", "x").ok());
    EXPECT_FALSE(h.write(h.outside / ".d.txt", "x").ok());
    h.files->allow_picked(h.outside / "a" / ".b", true);
    EXPECT_TRUE(h.write(h.outside / "a" / ".b" / "c.txt", "x").ok());
}

TEST(FileScope, AWildcardMatchesAHiddenNameOnlyWhenThePatternWritesTheDot) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/h/**", "/h", true},         {"/h/**", "/h/a/b", true},     {"/h/**", "/h/.a", false},
        {"/h/**", "/h/a/.b/c", false}, {"/h/*", "/h/.a", false},      {"/h/*", "/h/a.b", true},
        {"/h/.*", "/h/.a", true},      {"/h/.a/**", "/h/.a/b", true}, {"/h/.a/**", "/h/.a/.b", false},
        {"/h/**/x", "/h/a/b/x", true}, {"/h/**/x", "/h/.a/x", false}, {"/h/**/.x", "/h/a/.x", true},
        {"/.h/**", "/.h/a", true},
    };
    for (const auto& [pattern, path, matches] : cases)
        EXPECT_EQ(path_matches(pattern, path), matches) << pattern << " " << path;
}

// The desktop's names for the user's folders come from a file inside the file scope; a name that widens the scope
// past the home falls back to the usual folder.
TEST(FileScope, AWellKnownFolderThatIsTheRootOrOutsideTheHomeFallsBack) {
    const fs::path dir = test_support::fresh_dir("well-known");
    const fs::path home = dir / "home";
    fs::create_directories(home);
    fs::create_directory_symlink("/", home / "root");
    fs::create_directories(dir / "disk");
    fs::create_directory_symlink(dir / "disk", home / "disk");
    const fs::path fallback = home / "Documents";
    const std::pair<std::string, fs::path> cases[] = {
        {(home / "Docs").string(), home / "Docs"},
        {home.string(), home},
        {(home / "disk").string(), home / "disk"},  // a link to another disk, made by the user
        {"/", fallback},
        {"", fallback},
        {"//", fallback},
        {(home / ".." / "..").string(), fallback},
        {(home / "root").string(), fallback},
        {"/etc", fallback},
        {(dir / "home2").string(), fallback},
        {(home / ".." / "home2").string(), fallback},
    };
    for (const auto& [named, expected] : cases)
        EXPECT_EQ(well_known_dir(home, named.c_str(), fallback), expected) << named;
    EXPECT_EQ(well_known_dir(home, nullptr, fallback), fs::path());
}
