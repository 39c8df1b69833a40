/*
 * These tests check how settings are read, derived, saved and kept apart from the device token,
 * using an in-memory secret store and a HeadlessApp rooted in a fresh folder. The file
 * base/data/keys.json holds backend_url and a device_token field. Writes always leave that field
 * empty, and load uses the file's value only while the store holds no token. Each load or save
 * reports one "[settings]" line on stderr, which the tests capture and compare or discard. The
 * fixture puts its FakeStore into `platform`, so the get_settings and save_settings commands sent
 * through call() see the same store as the direct calls.
 */
#include "src/settings.hpp"
#include "app_names.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"

#include "support/headless.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using quorvel::settings::Settings;

// A secret store in memory; `fail` makes every operation fail with that text, as a locked keyring does.
struct FakeStore : platform::SecretStore {
    // When this is empty, get_device_token answers with a successful empty optional rather than an
    // error.
    std::optional<std::string> token;
    std::string origin;  // of `token`; empty as an older version stored it
    // When set, this is checked before anything else, so no call changes state while it fails.
    std::optional<std::string> fail;
    // This counts set and remove calls that succeed, including a remove with nothing stored. Tests
    // assert it stays 0 to show a path never writes to the store.
    int writes = 0;

    shell::Result<std::optional<platform::StoredToken>> get_device_token() override {
        if (fail) return shell::err(*fail);
        // A missing token is a successful result holding nullopt, which differs from the error
        // returned when `fail` is set.
        if (!token) return std::optional<platform::StoredToken>();
        return std::optional(platform::StoredToken{*token, origin});
    }
    shell::Result<void> set_device_token(const std::string& t, const std::string& o) override {
        if (fail) return shell::err(*fail);
        ++writes;
        token = t;
        origin = o;
        return {};
    }
    shell::Result<void> remove_device_token() override {
        if (fail) return shell::err(*fail);
        ++writes;
        // Only the token is cleared. The origin stays, but it is unreachable because
        // get_device_token checks `token` first.
        token.reset();
        return {};
    }
};

// The parent folders are created, and the bytes go out unchanged, which the NUL and invalid-UTF-8
// cases depend on.
void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// This returns the exact text that save produces: two-space indent, a newline after each line but
// the last, and an always-empty token. `url_json` must already be JSON-quoted. For example,
// layout("\"q\"") gives {\n  "backend_url": "q",\n  "device_token": ""\n}.
std::string layout(const std::string& url_json) {
    return "{\n  \"backend_url\": " + url_json + ",\n  \"device_token\": \"\"\n}";
}

const platform::HttpOrigin kIssuer{"https", "a.test", 443};

class SettingsTest : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so `store` and `platform` already exist here.
    // Linking them makes commands sent through call() reach this same FakeStore.
    SettingsTest() {
        fs::remove_all(base);
        platform.secret_store = store;
    }
    ~SettingsTest() override { fs::remove_all(base); }

    fs::path base = test_support::fresh_dir("settings");
    fs::path keys = base / "data" / "keys.json";
    shell::HeadlessApp app{base};
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    quorvel::Platform platform = desktop_platform();

    // This dispatches the command as a page would, with the fixture's app and platform.
    CommandAnswer call(const std::string& cmd, shell::Json payload) {
        return call_command(app, cmd, std::move(payload), platform);
    }
};

TEST_F(SettingsTest, ReadsTheFileByTheRulesAndDerivesTheBase) {
    const std::string kDefault = QUORVEL_BACKEND_URL;
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file
        std::string url, token, base;
        std::string diagnostic;  // what follows "[settings] " on stderr, with {} for the path; empty: nothing
    };
    const Case cases[] = {
        {"no file", std::nullopt, "", "", kDefault, ""},
        {"trailing slash and an extra numeric key", R"({"backend_url": "https://a.test/", "retries": 3})",
         "https://a.test/", "", "https://a.test", "loaded {}"},
        {"blanks and two slashes", R"({"backend_url": "  https://a.test//  "})", "  https://a.test//  ", "",
         "https://a.test", "loaded {}"},
        {"white space only", "{\"backend_url\": \" \\t \"}", " \t ", "", kDefault, "loaded {}"},
        {"Unicode white space around", "{\"backend_url\": \"\u00a0https://a.test/\u3000\"}",
         "\xc2\xa0https://a.test/\xe3\x80\x80", "", "https://a.test", "loaded {}"},
        {"three slashes", R"({"backend_url": "///"})", "///", "", "", "loaded {}"},
        {"array of two", "[\"https://b.test\", \"tok\"]\n", "https://b.test", "tok", "https://b.test", "loaded {}"},
        {"array of one", R"(["https://b.test"])", "https://b.test", "", "https://b.test", "loaded {}"},
        {"empty object", "{}", "", "", kDefault, "loaded {}"},
        {"escapes and non-ASCII", R"({"backend_url": "https://\u00fc.test/\"x\"", "device_token": "t\u00e9"})",
         "https://\xc3\xbc.test/\"x\"", "t\xc3\xa9", "https://\xc3\xbc.test/\"x\"", "loaded {}"},
        {"array of three", R"(["a", "b", "c"])", "", "", kDefault,
         "malformed {}: invalid length, expected struct Settings with at most 2 elements at line 1 column 12"},
        {"duplicate key", "{\n  \"backend_url\": \"a\",\n  \"backend_url\": \"b\"\n}", "", "", kDefault,
         "malformed {}: duplicate field `backend_url` at line 3 column 15"},
        {"null", "null", "", "", kDefault,
         "malformed {}: invalid type: null, expected struct Settings at line 1 column 4"},
        {"a string", R"("https://a.test")", "", "", kDefault,
         "malformed {}: invalid type: string \"https://a.test\", expected struct Settings at line 1 column 16"},
        {"number as backend_url", R"({"backend_url": 5})", "", "", kDefault,
         "malformed {}: invalid type: integer `5`, expected a string at line 1 column 17"},
        {"null as device_token", R"({"device_token": null})", "", "", kDefault,
         "malformed {}: invalid type: null, expected a string at line 1 column 21"},
        {"number in the array", R"(["a", 1.5])", "", "", kDefault,
         "malformed {}: invalid type: floating point `1.5`, expected a string at line 1 column 9"},
        {"trailing garbage", "{\"backend_url\": \"a\"}\n x", "", "", kDefault,
         "malformed {}: trailing characters at line 2 column 2"},
        {"truncated", "{\"backend_url\": \"a", "", "", kDefault,
         "malformed {}: EOF while parsing a string at line 1 column 18"},
        {"empty file", "", "", "", kDefault, "malformed {}: EOF while parsing a value at line 1 column 0"},
        {"broken ignored value", R"({"other": [1, tru], "backend_url": "a"})", "", "", kDefault,
         "malformed {}: expected ident at line 1 column 18"},
        {"trailing comma", R"({"backend_url": "a",})", "", "", kDefault,
         "malformed {}: trailing comma at line 1 column 21"},
        {"lone surrogate", R"({"backend_url": "\ud800"})", "", "", kDefault,
         "malformed {}: lone leading surrogate in hex escape at line 1 column 23"},
        {"deep nesting in an ignored key", "{\"x\": " + std::string(100000, '[') + "}", "", "", kDefault,
         "malformed {}: recursion limit exceeded at line 1 column 135"},
        {"invalid UTF-8", "{\"backend_url\": \"\xff\"}", "", "", kDefault,
         "read failed {}: stream did not contain valid UTF-8 (byte 17)"},
        {"a sequence cut short after a valid one", "{\"backend_url\": \"\xc3\xa9\xe2\x82\"}", "", "", kDefault,
         "read failed {}: stream did not contain valid UTF-8 (byte 19)"},
        // Valid UTF-8: the reader, not the text check, refuses it.
        {"a NUL byte", std::string("{\"backend_url\": \"a\0\"}", 21), "", "", kDefault,
         "malformed {}: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
        {"a NUL byte outside a string", std::string("{\0\"backend_url\": \"a\"}", 21), "", "", kDefault,
         "malformed {}: key must be a string at line 1 column 2"},
    };
    // The folder is cleared for each case, so a file from the previous row never leaks in. The "no
    // file" row writes nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        if (c.file) write_bytes(keys, *c.file);
        testing::internal::CaptureStderr();
        const Settings s = quorvel::settings::load(app, *store);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.backend_url, c.url);
        EXPECT_EQ(s.device_token, c.token);
        std::string expected;
        if (!c.diagnostic.empty()) {
            // Each diagnostic has exactly one "{}", which is replaced with the real path. An empty
            // diagnostic means load must print nothing at all.
            expected = "[settings] " + c.diagnostic + "\n";
            expected.replace(expected.find("{}"), 2, keys.string());
        }
        EXPECT_EQ(err, expected);
        testing::internal::CaptureStderr();
        // backend_base takes only the app and reads the file again on its own. Its stderr line is
        // captured and discarded so it does not disturb the next case.
        EXPECT_EQ(quorvel::settings::backend_base(app), c.base);
        testing::internal::GetCapturedStderr();
    }
}

// The base this build uses when no file names one. The other cases compare with it, so it is read on its own.
TEST_F(SettingsTest, TheBuiltInBaseIsAnHttpsUrlWithoutATrailingSlash) {
    const std::string base = quorvel::settings::backend_base(app);
    ASSERT_EQ(base.rfind("https://", 0), 0u) << base;
    const std::string after_scheme = base.substr(8);
    const std::string host = after_scheme.substr(0, after_scheme.find_first_of(":/"));
    ASSERT_FALSE(host.empty()) << base;
    EXPECT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"), std::string::npos) << base;
    EXPECT_NE(host.front(), '.') << base;
    EXPECT_NE(base.back(), '/') << base;
    EXPECT_EQ(base.find_first_of(" \t\r\n?#"), std::string::npos) << base;
}

TEST_F(SettingsTest, UnreadableOrUnresolvableFileReadsEmptyWithOneLineAndTheStoredTokenStillApplies) {
    store->token = "stored";
    // A folder at the file's path makes the read fail with the system's error text rather than a
    // parse error.
    fs::create_directories(keys);  // a directory where the file should be
    testing::internal::CaptureStderr();
    Settings s = quorvel::settings::load(app, *store);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[settings] read failed " + keys.string() + ": Is a directory\n");
    EXPECT_EQ(s.backend_url, "");
    // The store is still consulted when the file cannot be read, so the token stays available.
    EXPECT_EQ(s.device_token, "stored");

    write_bytes(base / "data2" / "keys.json", "null");
    // This makes the data-folder lookup fail with "no home", which load reports inside its own
    // "could not resolve" message.
    app.dir_error = "no home";
    testing::internal::CaptureStderr();
    s = quorvel::settings::load(app, *store);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[settings] could not resolve path: could not resolve app data dir: no home\n");
    EXPECT_EQ(s.device_token, "stored");
}

TEST_F(SettingsTest, SaveWritesTheFourLineLayoutAndNeverTheToken) {
    struct Case {
        std::string url;
        std::string url_json;
    };
    const Case cases[] = {
        {"q", "\"q\""},
        {"", "\"\""},
        {"https://\xc3\xbc.test/\xe2\x82\xac", "\"https://\xc3\xbc.test/\xe2\x82\xac\""},
        {"a\"b\\c\n\t\x01/", R"("a\"b\\c\n\t\u0001/")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url_json);
        // The folder is removed for each row, so save must create the data folder itself.
        fs::remove_all(base);  // the data directory does not exist yet
        testing::internal::CaptureStderr();
        // The Settings carries "secret-token", yet the written file must hold an empty token.
        ASSERT_TRUE(quorvel::settings::save(app, Settings{c.url, "secret-token"}).ok());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[settings] wrote " + keys.string() + "\n");
        EXPECT_EQ(test_support::read_file(keys), layout(c.url_json));
        // A single entry means any temporary file used for the write is gone afterwards.
        EXPECT_EQ(std::distance(fs::directory_iterator(keys.parent_path()), fs::directory_iterator()), 1)
            << "only keys.json is left in the directory";
        testing::internal::CaptureStderr();
        EXPECT_EQ(quorvel::settings::load(app, *store).backend_url, c.url) << "what is written reads back";
        testing::internal::GetCapturedStderr();
    }
    // No save touched the store, even though every Settings it received carried a token.
    EXPECT_EQ(store->writes, 0);
}

// The failures are checked in the order save meets them: resolving the folder, creating it,
// writing the file, and serializing the text. Each one returns its own message unchanged.
TEST_F(SettingsTest, SaveStopsAtTheFirstFailureWithItsText) {
    app.dir_error = "no home";
    auto r = quorvel::settings::save(app, Settings{"a", ""});
    EXPECT_EQ(r.error(), "could not resolve app data dir: no home");
    app.dir_error.reset();

    // The constructor removed `base`, so this creates a plain file at that path, and mkdir of
    // base/data then fails with ENOTDIR.
    std::ofstream(base.string()) << "a plain file where the data directory's parent should be";
    r = quorvel::settings::save(app, Settings{"a", ""});
    EXPECT_EQ(r.error(), "mkdir " + (base / "data").string() + ": Not a directory");
    fs::remove(base);

    fs::create_directories(keys / "inner");  // rename cannot replace a non-empty directory
    r = quorvel::settings::save(app, Settings{"a", ""});
    EXPECT_EQ(r.error(), "write " + keys.string() + ": Is a directory");
    // The only entry left is the blocking keys.json folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(keys.parent_path()), fs::directory_iterator()), 1)
        << "the temporary file is removed";

    auto bytes = quorvel::settings::file_text("\xff");
    // The error names the zero-based index and the hex value of the first byte that is not valid
    // UTF-8.
    EXPECT_EQ(bytes.error(), "serialize: invalid UTF-8 byte at index 0: 0xFF");
}

TEST_F(SettingsTest, SetDeviceTokenMovesALegacyTokenOutOfTheFile) {
    write_bytes(keys, R"({"backend_url": "https://a.test", "device_token": "legacy"})");
    testing::internal::CaptureStderr();
    // While the store is empty, load falls back to the token in the file.
    EXPECT_EQ(quorvel::settings::load(app, *store).device_token, "legacy") << "used while the store holds none";

    ASSERT_TRUE(quorvel::settings::set_device_token(app, *store, "fresh", kIssuer).ok());
    EXPECT_EQ(store->token, "fresh");
    // Storing the token rewrites the file with the URL kept and the legacy token cleared, and
    // later loads prefer the store.
    EXPECT_EQ(test_support::read_file(keys), layout("\"https://a.test\""));
    EXPECT_EQ(quorvel::settings::load(app, *store).device_token, "fresh");

    ASSERT_TRUE(quorvel::settings::set_device_token(app, *store, "", kIssuer).ok());
    EXPECT_EQ(store->token, std::nullopt) << "an empty token removes the item";
    testing::internal::GetCapturedStderr();
}

// A store error reads as no token, so load falls back to the file. set_device_token returns the
// store's text unchanged and stops before rewriting the file.
TEST_F(SettingsTest, AFailingStoreReadsAsNoTokenAndLeavesTheFileAlone) {
    const std::string before = R"({"backend_url": "https://a.test", "device_token": "legacy"})";
    write_bytes(keys, before);
    store->fail = "the keyring is locked";
    testing::internal::CaptureStderr();
    EXPECT_EQ(quorvel::settings::load(app, *store).device_token, "legacy");
    auto r = quorvel::settings::set_device_token(app, *store, "fresh", kIssuer);
    EXPECT_EQ(r.error(), "the keyring is locked");
    EXPECT_EQ(test_support::read_file(keys), before)
        << "the file is not touched, and the token is never written in the clear";
    testing::internal::GetCapturedStderr();
}

// With no file yet, the first token creates one with an empty URL. Later calls read the file
// first, so a URL set by save survives the next token.
TEST_F(SettingsTest, CreatesTheFileOnTheFirstTokenAndKeepsBackendUrl) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(quorvel::settings::set_device_token(app, *store, "t1", kIssuer).ok());
    EXPECT_EQ(test_support::read_file(keys), layout("\"\""));
    ASSERT_TRUE(quorvel::settings::save(app, Settings{"https://c.test", ""}).ok());
    ASSERT_TRUE(quorvel::settings::set_device_token(app, *store, "t2", kIssuer).ok());
    EXPECT_EQ(test_support::read_file(keys), layout("\"https://c.test\""));

    // When only the file cannot be written, the token is stored already and later requests use it.
    app.dir_error = "no home";
    // The token is written to the store before the file, so a failing file write still reports an
    // error, but "t3" is already kept.
    EXPECT_EQ(quorvel::settings::set_device_token(app, *store, "t3", kIssuer).error(),
              "could not resolve app data dir: no home");
    EXPECT_EQ(store->token, "t3");
    testing::internal::GetCapturedStderr();
}

TEST_F(SettingsTest, GetSettingsNeverShowsTheToken) {
    write_bytes(keys, R"(["https://a.test", "legacy"])");
    testing::internal::CaptureStderr();
    // The empty string leaves the store unset, so the first pass covers an empty store and the
    // second a stored token. In both passes the file's "legacy" token stays hidden too.
    for (const char* stored : {"", "stored"}) {
        if (*stored) store->token = stored;
        CommandAnswer a = call("get_settings", shell::Json::object());
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.value.dump(), R"({"backend_url":"https://a.test","device_token":""})");
    }
    testing::internal::GetCapturedStderr();
}

// save_settings writes only the URL. The device_token in the payload is ignored, and the store is
// never written, as `writes` shows.
TEST_F(SettingsTest, SaveSettingsWritesTheUrlAndLeavesTheStoredTokenAsItWas) {
    store->token = "stored";
    testing::internal::CaptureStderr();
    CommandAnswer a =
        call("save_settings", {{"settings", {{"backend_url", "https://z.test"}, {"device_token", "ignored"}}}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(test_support::read_file(keys), layout("\"https://z.test\""));
    EXPECT_EQ(store->token, "stored");
    EXPECT_EQ(store->writes, 0);

    // The two-element array form of Settings is accepted here too, with the URL first.
    a = call("save_settings", {{"settings", {"https://y.test"}}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(test_support::read_file(keys), layout("\"https://y.test\""));

    // A legacy token in the file is cleared by the write; requests then go without one until the next registration.
    store->token.reset();
    write_bytes(keys, R"({"backend_url": "https://y.test", "device_token": "legacy"})");
    // An empty object writes an empty token field, so the legacy token is gone, and with the store
    // empty, load yields no token.
    a = call("save_settings", {{"settings", shell::Json::object()}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(quorvel::settings::load(app, *store).device_token, "");
    testing::internal::GetCapturedStderr();
}

// Argument errors carry the command's prefix and the parser's text, with no line or column, unlike
// the file diagnostics.
TEST_F(SettingsTest, SaveSettingsRefusesArgumentsThatBreakTheRules) {
    const std::string prefix = "invalid args `settings` for command `save_settings`: ";
    struct Case {
        shell::Json payload;
        std::string reason;
    };
    const Case cases[] = {
        {shell::Json::object(), "command save_settings missing required key settings"},
        {{{"settings", nullptr}}, "invalid type: null, expected struct Settings"},
        {{{"settings", "https://a.test"}}, "invalid type: string \"https://a.test\", expected struct Settings"},
        {{{"settings", true}}, "invalid type: boolean `true`, expected struct Settings"},
        {{{"settings", {"a", "b", "c"}}}, "invalid length, expected struct Settings with at most 2 elements"},
        {{{"settings", {{"backend_url", 1}}}}, "invalid type: integer `1`, expected a string"},
        {{{"settings", {{"device_token", {{"x", 1}}}}}}, "invalid type: map, expected a string"},
        {{{"settings", {1}}}, "invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        CommandAnswer a = call("save_settings", c.payload);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, prefix + c.reason);
    }
    // No row created the file, so each was refused before save ran.
    EXPECT_FALSE(fs::exists(keys)) << "the body never ran";
}

}  // namespace

TEST_F(SettingsTest, TheDataFolderAndTheFileAreTheUsersAlone) {
    // Under a umask of 022, plain creation would give 0755 and 0644. The checks therefore show
    // that save sets the modes itself, both on first creation and on a folder that already exists
    // with looser modes.
    test_support::Umask umask(022);
    for (const bool older_install : {false, true}) {
        SCOPED_TRACE(older_install ? "an older install's open folder" : "the first write");
        fs::remove_all(base);
        if (older_install) {
            fs::create_directories(keys.parent_path());
            ASSERT_EQ(::chmod(keys.parent_path().c_str(), 0755), 0);
        }
        testing::internal::CaptureStderr();
        ASSERT_TRUE(quorvel::settings::save(app, Settings{"https://a.test", ""}).ok());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(test_support::mode_of(keys.parent_path()), 0700u);
        EXPECT_EQ(test_support::mode_of(keys), 0600u);
    }
}
