// The keyring locked under the running core: registration, the settings and the service requests against the real
// Secret Service. The child process runs a session bus and a gnome-keyring of its own, so locking it never touches
// the keyring that other tests use at the same time.
#include "support/fault_child.hpp"
#include "support/files.hpp"
#include "support/stub_service.hpp"
#include "support/wait.hpp"

#include "src/backend.hpp"
#include "src/settings.hpp"

#include <gio/gio.h>

namespace {

namespace fs = std::filesystem;
namespace backend = quorvel::backend;
namespace settings = quorvel::settings;
using namespace std::chrono_literals;

constexpr const char* kKeyringRole = "keyring";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

bool installed(const char* program) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

// A session bus and a keyring daemon of this process, unlocked at start with a throw-away password.
struct PrivateKeyring {
    fs::path dir;
    std::string bus;
    pid_t bus_pid = -1;
    pid_t keyring_pid = -1;

    explicit PrivateKeyring(fs::path d) : dir(std::move(d)) {
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
        fs::create_directories(dir / "data");
        std::ofstream(dir / "password") << "quorvel-fault";
        bus = "unix:path=" + (dir / "run" / "bus").string();
        bus_pid = fault_child::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, {},
                                     dir / "dbus.log");
        EXPECT_TRUE(
            test_support::wait_until([&] { return fs::exists(dir / "run" / "bus"); }, test_support::kPatience, 20ms))
            << "the private bus did not start";
        keyring_pid = fault_child::spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                         env(), dir / "keyring.log", dir / "password");
        EXPECT_TRUE(
            test_support::wait_until([&] { return gdbus("ReadAlias", "default").ok; }, test_support::kPatience, 50ms))
            << "the private keyring did not answer on its bus";
    }
    ~PrivateKeyring() {
        fault_child::stop(keyring_pid);
        fault_child::stop(bus_pid);
    }
    std::vector<std::string> env() const {
        return {"DBUS_SESSION_BUS_ADDRESS=" + bus, "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                "XDG_DATA_HOME=" + (dir / "data").string()};
    }
    struct Answer {
        bool ok;
        std::string output;
    };
    Answer gdbus(const std::string& method, const std::string& arg) const {
        const std::string out = (dir / "gdbus.out").string();
        const std::string cmd = fmt::format(
            "DBUS_SESSION_BUS_ADDRESS='{}' gdbus call --session --dest org.freedesktop.secrets --object-path "
            "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.{} \"{}\" >'{}' 2>&1",
            bus, method, arg, out);
        const bool ok = std::system(cmd.c_str()) == 0;
        std::ifstream in(out);
        return {ok, std::string(std::istreambuf_iterator<char>(in), {})};
    }
    bool lock() const { return gdbus("Lock", fmt::format("['{}']", kLogin)).ok; }
};

// Unlocks the login keyring with its password through the daemon's own password interface: the standard Unlock
// would raise a prompt that nobody can answer here.
// The password travels in a "plain" session, which lives as long as this process's bus connection.
shell::Result<void> unlock_with_password(const std::string& password) {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) return shell::err(e->message);
    auto call = [&](const char* iface, const char* method, GVariant* args) -> GVariant* {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", iface, method,
                                           args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    };
    GVariant* opened =
        call("org.freedesktop.Secret.Service", "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) {
        g_object_unref(bus);
        return shell::err(e->message);
    }
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* done = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                          g_variant_new("(o@(oayays))", kLogin, secret));
    g_variant_unref(opened);
    g_object_unref(bus);
    if (!done) return shell::err(e->message);
    g_variant_unref(done);
    return {};
}

// Part of the child: the whole scenario, on the keyring that the child starts.
TEST(FaultKeyringChild, LockedKeyring) {
    SKIP_UNLESS_CHILD(kKeyringRole);
    const fs::path dir = std::getenv("QUORVEL_FAULT_DIR");
    PrivateKeyring keyring(dir / "keyring");
    ASSERT_GT(keyring.bus_pid, 0);
    ASSERT_GT(keyring.keyring_pid, 0);
    ASSERT_TRUE(keyring.gdbus("ReadAlias", "default").ok) << test_support::read_file(dir / "keyring" / "keyring.log");
    // Before any use of the bus in this process, so the Secret Service client connects to ours.
    for (const auto& v : keyring.env()) {
        const auto eq = v.find('=');
        ::setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
    }

    fs::create_directories(dir / "app" / "data");
    shell::HeadlessApp app(dir / "app");
    const auto store = platform::secret_service_store(quorvel::settings::device_token_item());
    stub::Service service;
    stub::point_at(dir / "app", service.url());
    std::string issued = "token-1";
    service.set_handler([&](const stub::Request& r) -> stub::Reply {
        if (r.target == "/v1/register") return {200, fmt::format(R"({{"token":"{}"}})", issued)};
        return {200, R"({"content":"fine"})"};
    });
    auto register_device = [&] { return stub::run(app, backend::backend_register(app, *store, "device-1")); };

    auto first = register_device();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(settings::load(app, *store).device_token, "token-1");
    const std::string keys = test_support::read_file(dir / "app" / "data" / "keys.json");

    ASSERT_TRUE(keyring.lock()) << keyring.gdbus("Lock", fmt::format("['{}']", kLogin)).output;
    auto stored = store->get_device_token();
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "the keyring is locked");

    issued = "token-2";
    auto locked = register_device();
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "could not store the device token in the secret store: the keyring is locked");
    EXPECT_EQ(test_support::read_file(dir / "app" / "data" / "keys.json"), keys) << "the file is not touched";
    // A store that cannot be read counts as holding nothing: the file's (empty) token is used, and nothing is asked.
    EXPECT_EQ(settings::load(app, *store).device_token, "");
    backend::session_state(app).current.replace("s-1");
    auto chat = stub::run(app, backend::llm_chat(app, *store, {backend::ChatMsg{"user", "q"}}, true));
    ASSERT_TRUE(chat.ok()) << chat.error();
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer");  // the parser drops the trailing blank
    auto shown = settings::get_settings(app);
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_EQ(shown.value().dump(), fmt::format(R"({{"backend_url":"{}","device_token":""}})", service.url()));

    // Unlocked again: the token stored before the lock is still there, and a registration stores the new one.
    auto unlocked = unlock_with_password("quorvel-fault");
    ASSERT_TRUE(unlocked.ok()) << unlocked.error();
    EXPECT_EQ(settings::load(app, *store).device_token, "token-1");
    issued = "token-3";
    auto again = register_device();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(settings::load(app, *store).device_token, "token-3");
    EXPECT_EQ(test_support::read_file(dir / "app" / "data" / "keys.json").find("token-"), std::string::npos);
}

TEST(FaultKeyring, ALockedKeyringFailsRegistrationAndLeavesTheFileAndTheStoredTokenAsTheyWere) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session (run under scripts/with-services)";
    if (!installed("dbus-daemon") || !installed("gnome-keyring-daemon") || !installed("gdbus"))
        GTEST_SKIP() << "dbus-daemon, gnome-keyring-daemon or gdbus missing";
    // Short: the bus socket's path must fit a socket address.
    const fs::path dir = test_support::fresh_dir("qfk");
    const auto child =
        fault_child::run("FaultKeyringChild.LockedKeyring", kKeyringRole, {"QUORVEL_FAULT_DIR=" + dir.string()});
    EXPECT_TRUE(fault_child::passed(child));
    fs::remove_all(dir);
}

}  // namespace
