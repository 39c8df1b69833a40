/*
 * Tests the opener plug-in's URL scope and two of its commands. The first test runs a table of
 * URLs through url_allowed against the "opener" scope of the real capability. The other tests
 * build a Harness and add opener_plugin with a FileScope. They then call the commands by name and
 * compare the exact error texts for refused, unanswerable, missing and out-of-scope input.
 */
#include "support/plugin_harness.hpp"

#include "shell/scope.hpp"

using namespace shell;
using shell::fixtures::Harness;

TEST(UrlScope, AdmitsTheCapabilitysSchemesAndTheTwoPrivacyLinksOnly) {
    // Taking the scope from the real capability means the table checks the shipped rules rather
    // than a hand-built scope; at() throws if there is no "opener" entry, which fails the test.
    const Scope scope = shell::fixtures::real_capability().scopes.at("opener");
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/a?b=c", true},
        {"https://", true},
        {"http://localhost:8080/", true},
        {"mailto:someone@example.com", true},
        {"tel:+15551234", true},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", true},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture", true},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Camera", false},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone&x", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"HTTPS://example.com", false},
        {" https://example.com", false},
        {"", false},
    };
    // Streaming the url names the failing row, since the loop otherwise reports only the line.
    for (const auto& [url, allowed] : cases) EXPECT_EQ(url_allowed(scope, url), allowed) << url;
}

TEST(OpenerPlugin, RefusesUrlsOutsideTheScopeAndHandsTheOthersToTheDesktop) {
    Harness h(test_support::fresh_dir("opener"));
    // An empty FileScope is enough here because open_url is judged by the URL scope alone.
    h.add(opener_plugin(std::make_shared<FileScope>()));
    h.init();

    // A URL outside the scope is refused before any desktop handler is tried, and the refusal
    // quotes the URL.
    auto refused = h.call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");

    // No desktop handler exists for this scheme here: the call fails quietly with an error, not a refusal.
    auto deep = h.call("plugin:opener|open_url",
                       {{"url", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"}});
    ASSERT_FALSE(deep.ok());
    // rfind(prefix, 0) == 0 is a prefix test: the rest of the message comes from the desktop and
    // may vary.
    EXPECT_EQ(deep.error().rfind("failed to open x-apple.systempreferences:", 0), 0u) << deep.error();

    // An empty object lacks `url`, so argument reading fails before the scope is consulted.
    auto missing = h.call("plugin:opener|open_url", Json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(
        missing.error(),
        "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing required key url");
}

TEST(OpenerPlugin, RevealsOnlyItemsInsideTheFileScope) {
    const auto dir = test_support::fresh_dir("reveal");
    auto files = std::make_shared<FileScope>();
    files->configure(Scope{{"$HOME/**"}, {}}, {{"HOME", dir / "home"}});
    std::filesystem::create_directories(dir / "home");
    Harness h(dir);
    h.add(opener_plugin(files));

    // dir/other.txt does not exist either, yet the answer is "forbidden path" rather than "path
    // not found", so the scope is checked before existence.
    auto outside = h.call("plugin:opener|reveal_item_in_dir", {{"path", (dir / "other.txt").string()}});
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error(), "forbidden path: " + (dir / "other.txt").string());

    // The path starts under home but ".." leads back out, so it must be refused; only the prefix
    // is compared because the printed path may be normalised.
    auto escape = h.call("plugin:opener|reveal_item_in_dir", {{"path", (dir / "home/../other.txt").string()}});
    ASSERT_FALSE(escape.ok());
    EXPECT_EQ(escape.error().rfind("forbidden path: ", 0), 0u);

    // Inside the scope but absent: the scope check passes and the existence check produces the
    // error.
    auto absent = h.call("plugin:opener|reveal_item_in_dir", {{"path", (dir / "home/none.txt").string()}});
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error(), "path not found: " + (dir / "home/none.txt").string());
}
