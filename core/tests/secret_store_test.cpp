// Against the real Secret Service (gnome-keyring in the D-Bus session that scripts/with-services starts).
#include "src/settings.hpp"
#include "support/files.hpp"

#include "support/headless.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// An item of its own per test process, so the test never touches the application's real token.
platform::SecretItemNames test_item() {
    // Starting from the application's own names keeps the schema and service that the real store
    // uses. Only the account and label change, so lookups here can never match the application's
    // item.
    auto names = quorvel::settings::device_token_item();
    names.account = "device_token-test-" + std::to_string(::getpid());
    names.label = "Quorvel AI test token";
    return names;
}

// Every test talks to the session's Secret Service through the item from test_item, and `base`
// holds the settings files that the settings calls write.
class SecretServiceTest : public ::testing::Test {
protected:
    // Removing the item first means each test starts with no stored token, even if an earlier run
    // under the same account left one behind.
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session (run under scripts/with-services)";
        ASSERT_TRUE(store->remove_device_token().ok());
        fs::remove_all(base);
    }
    // The bus is checked again because TearDown also runs after GTEST_SKIP, when there is no
    // session to reach. The removal result is discarded.
    void TearDown() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) (void)store->remove_device_token();
        fs::remove_all(base);
    }

    // The members are built before SetUp runs, so the handle exists even in a test that is
    // skipped.
    std::shared_ptr<platform::SecretStore> store = platform::secret_service_store(test_item());
    fs::path base = test_support::fresh_dir("secret");
    // This is the settings file that the settings calls read and write for an app rooted at
    // `base`.
    fs::path keys = base / "data" / "keys.json";
};

// Storing twice must leave only the second token and origin. A fresh handle reads them back, so
// the value comes from the service and not from state held in `store`.
TEST_F(SecretServiceTest, StoresReplacesAndRemovesTheItem) {
    auto got = store->get_device_token();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, std::nullopt);

    // The first token carries a two-byte UTF-8 character, so a non-ASCII secret must also be
    // accepted.
    ASSERT_TRUE(store->set_device_token("first \xc3\xa9", "https://a.test:443").ok());
    ASSERT_TRUE(store->set_device_token("second", "http://127.0.0.1:8080").ok());
    // A second handle on the same item sees what the first stored.
    got = platform::secret_service_store(test_item())->get_device_token();
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->token, "second");
    EXPECT_EQ((*got)->origin, "http://127.0.0.1:8080");

    ASSERT_TRUE(store->remove_device_token().ok());
    EXPECT_EQ(*store->get_device_token(), std::nullopt);
    EXPECT_TRUE(store->remove_device_token().ok()) << "removing nothing is not an error";
}

// A token found only in the file is used, and then set_device_token moves it into the keyring and
// empties the file's field. The stderr capture keeps the "[settings]" lines out of the test
// output, and its text is dropped.
TEST_F(SecretServiceTest, SettingsKeepTheTokenInTheKeyringOnly) {
    shell::HeadlessApp app{base};
    fs::create_directories(keys.parent_path());
    std::ofstream(keys) << R"({"backend_url": "https://a.test", "device_token": "legacy"})";

    testing::internal::CaptureStderr();
    EXPECT_EQ(quorvel::settings::load(app, *store).device_token, "legacy")
        << "the file's token while the keyring holds none";

    ASSERT_TRUE(quorvel::settings::set_device_token(app, *store, "from-registration", {"https", "a.test", 443}).ok());
    EXPECT_EQ((*store->get_device_token())->token, "from-registration");
    // The URL survives the rewrite, and the token field is written empty in the same four-line
    // layout that save uses.
    EXPECT_EQ(test_support::read_file(keys), "{\n  \"backend_url\": \"https://a.test\",\n  \"device_token\": \"\"\n}");
    EXPECT_EQ(quorvel::settings::load(app, *store).device_token, "from-registration");

    auto reply = quorvel::settings::get_settings(app);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->dump(), R"({"backend_url":"https://a.test","device_token":""})");
    testing::internal::GetCapturedStderr();
}

TEST_F(SecretServiceTest, AnOlderVersionsItemReadsWithoutOriginAndIsReplacedWhole) {
    // The item as an older version stored it: the same schema name and attributes, and no origin.
    const auto names = test_item();
    // With SECRET_SCHEMA_NONE, libsecret stores and matches the schema name as well. Lookups
    // through this schema therefore find only items filed under names.schema with the given
    // service and account.
    SecretSchema* legacy =
        secret_schema_new(names.schema.c_str(), SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                          "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    GError* e = nullptr;
    const gboolean stored =
        secret_password_store_sync(legacy, SECRET_COLLECTION_DEFAULT, names.label.c_str(), "old-token", nullptr, &e,
                                   "service", names.service.c_str(), "account", names.account.c_str(), nullptr);
    ASSERT_TRUE(stored) << (e ? e->message : "");
    auto got = store->get_device_token();
    ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "no item" : got.error());
    EXPECT_EQ((*got)->token, "old-token");
    EXPECT_EQ((*got)->origin, "");

    ASSERT_TRUE(store->set_device_token("new-token", "https://a.test:443").ok());
    got = store->get_device_token();
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->token, "new-token");
    EXPECT_EQ((*got)->origin, "https://a.test:443");
    // Nothing of the older item is left behind.
    gchar* left = secret_password_lookup_sync(legacy, nullptr, &e, "service", names.service.c_str(), "account",
                                              names.account.c_str(), nullptr);
    // This lookup matches only service and account, so finding "new-token" shows that the
    // replacement carries the same schema name and attributes.
    EXPECT_STREQ(left, "new-token");
    secret_password_free(left);
    ASSERT_TRUE(store->remove_device_token().ok());
    left = secret_password_lookup_sync(legacy, nullptr, &e, "service", names.service.c_str(), "account",
                                       names.account.c_str(), nullptr);
    // A null result after removal means no item with these attributes is left, the older one
    // included.
    EXPECT_EQ(left, nullptr);
    secret_schema_unref(legacy);
}

}  // namespace
