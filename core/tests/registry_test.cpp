/*
 * Tests the command dispatcher and the readers around it: exact command names, the capability's
 * access list for shell operations, argument rejection texts, and how page messages are read and
 * keyed. Further tests check that commands use the platform and secret store the handler was built
 * with. Every call goes through `call`, which gives the dispatcher a Responder that fulfils a
 * promise and then waits for it. At-once commands and runtime tasks are therefore awaited the same
 * way.
 */
#include "src/lib.hpp"
#include "src/protection.hpp"

#include "support/fake_audio_host.hpp"
#include "support/stub_service.hpp"

#include "shell/capability.hpp"
#include "shell/dispatch.hpp"
#include "support/headless.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

namespace {

using shell::Json;

// answered stays false only when no response arrived within the wait.
struct Answer {
    bool answered = false;
    bool ok = false;
    shell::OJson value;
    std::string error;
};

// Dispatches one call the way the window does and returns its answer: an at-once command has answered when the
// dispatch returns, a task answers from the runtime. Not answered within ten seconds reads as no answer.
Answer call(shell::Dispatcher& d, shell::AppHandle& app, std::string cmd, shell::Payload payload,
            std::string window = "overlay") {
    // The promise is shared with the responder so the responder can still set it after call has
    // given up on a timeout.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::Invocation inv{std::move(cmd), std::move(payload), std::move(window),
                          shell::Responder([answer](shell::Result<shell::OJson> r) {
                              Answer a;
                              a.answered = true;
                              a.ok = r.ok();
                              if (r.ok()) a.value = r.value();
                              else a.error = r.error();
                              answer->set_value(std::move(a));
                          })};
    d.dispatch(std::move(inv), app);
    // After ten seconds without a response a default Answer is returned, with answered false.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    return future.get();
}

shell::Capability test_capability() {
    // The capability admits only the main and overlay windows, and only window hide and show.
    auto c = shell::parse_capability(R"({"windows":["main","overlay"],"permissions":{"window":["hide","show"]}})");
    return c.value();
}

class RegistryTest : public ::testing::Test {
protected:
    std::filesystem::path dir = test_support::fresh_dir("registry");
    shell::HeadlessApp app{dir};
    quorvel::Platform platform = quorvel::desktop_platform();
    // platform is declared before dispatcher because command_handler is built from it.
    shell::Dispatcher dispatcher{test_capability(), nullptr, quorvel::command_handler(platform)};
};

TEST_F(RegistryTest, NamesMatchExactly) {
    struct Case {
        const char* sent;
    };
    // Changed case, camel case, stray spaces, a prefix of the name and the empty name are all
    // unknown. The error echoes the sent name verbatim.
    for (const Case c : {Case{"QUIT_APP"}, Case{"quit_app "}, Case{"quitApp"}, Case{" quit_app"}, Case{"quit"},
                         Case{"no_such_command"}, Case{""}}) {
        Answer a = call(dispatcher, app, c.sent, {});
        ASSERT_TRUE(a.answered) << c.sent;
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, std::string("Command ") + c.sent + " not found");
    }
    // None of the near-misses reached quit_app.
    EXPECT_FALSE(app.exit_status().has_value());
}

TEST_F(RegistryTest, QuitAppAsksForExitZeroAndAnswersNull) {
    // Extra keys in the payload are ignored; quit_app requests exit status 0.
    Answer a = call(dispatcher, app, "quit_app", {Json{{"app", 1}, {"ctrl", "x"}}});
    ASSERT_TRUE(a.answered);
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(app.exit_status(), 0);
}

TEST_F(RegistryTest, ShellOperationsOutsideTheCapabilityAreRefused) {
    struct Case {
        std::string cmd, window, error;
    };
    // close and set_content_protected are not permitted, and "stranger" is not a listed window, so
    // all three fail the access list. hide from the overlay passes the list but has no handler, so
    // the list is checked before lookup.
    const Case cases[] = {
        {"plugin:window|close", "overlay", "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|set_content_protected", "overlay",
         "Command plugin:window|set_content_protected not allowed by ACL"},
        {"plugin:window|hide", "stranger", "Command plugin:window|hide not allowed by ACL"},
        // Allowed, but no plug-in answers it.
        {"plugin:window|hide", "overlay", "Command plugin:window|hide not found"},
    };
    for (const auto& c : cases) {
        Answer a = call(dispatcher, app, c.cmd, {}, c.window);
        ASSERT_TRUE(a.answered);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, c.error);
    }
}

TEST(ArgumentReaders, RejectionTexts) {
    using shell::Payload;
    // A bytes payload, for the case where a value was expected.
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    struct Case {
        const char* what;
        Payload payload;
        std::string expected;  // empty = accepted
    };
    const Case cases[] = {
        {"missing", Payload{Json::object()},
         "invalid args `visible` for command `set_demo_visibility`: command set_demo_visibility missing required key visible"},
        {"wrong type", Payload{Json{{"visible", "yes"}}},
         "invalid args `visible` for command `set_demo_visibility`: invalid type: string \"yes\", expected a boolean"},
        {"bytes", Payload{bytes},
         "invalid args `visible` for command `set_demo_visibility`: command set_demo_visibility expected a value for key "
         "visible but the IPC call used a bytes payload"},
        {"extra keys", Payload{Json{{"visible", true}, {"app", 3}, {"ctrl", nullptr}}}, ""},
    };
    for (const auto& c : cases) {
        auto r = shell::required_bool(c.payload, "set_demo_visibility", "visible");
        if (c.expected.empty()) {
            EXPECT_TRUE(r.ok()) << c.what;
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), c.expected) << c.what;
        }
    }

    // A null value counts as absent: the read succeeds with an empty optional.
    auto absent = shell::optional_text(Payload{Json{{"deviceId", nullptr}}}, "start_mic", "deviceId");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->has_value());
    // A number is not text, so the optional read fails with the usual prefix.
    auto number = shell::optional_text(Payload{Json{{"deviceId", 7}}}, "start_mic", "deviceId");
    ASSERT_FALSE(number.ok());
    EXPECT_EQ(number.error().rfind("invalid args `deviceId` for command `start_mic`: ", 0), 0u);
    auto text = shell::required_text(Payload{Json{{"path", "/tmp/a.wav"}}}, "replay_wav", "path");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "/tmp/a.wav");
}

// The message as the bridge of the application's page posts it: with its key first.
constexpr const char* kPageKey = "4f1c0e8a";
// Texts that do not start with '{' are passed unkeyed. "[1]", "1" and "" still get "not an object"
// or "not JSON" rather than a key refusal, so those checks come before the key check.
shell::PageMessage read_keyed(std::string_view text) {
    std::string keyed(text);
    if (keyed.starts_with('{'))
        keyed.insert(1, std::string("\"k\":\"") + kPageKey + "\"" + (keyed.size() > 2 ? "," : ""));
    return shell::parse_page_message(keyed, kPageKey);
}

TEST(PageMessages, EachMessageIsReadIntoOneKind) {
    using Kind = shell::PageMessage::Kind;
    struct Case {
        const char* text;
        Kind kind;
        std::int64_t id;
        const char* command;
        const char* error;  // prefix of the rejection or of the reason for dropping
    };
    // A message without a usable id is dropped, since there is nothing to answer it with: id
    // missing, a string, fractional, or 2^64−1 (beyond int64). A usable id with a bad command or
    // bad `bytes` is rejected and keeps its id, plus the command when that is a string. `bytes`
    // must be an array of integers from 0 to 255.
    const Case cases[] = {
        {R"({"t":"invoke","id":7,"cmd":"quit_app","args":{}})", Kind::invoke, 7, "quit_app", ""},
        {R"({"t":"painted"})", Kind::painted, 0, "", ""},
        {"[1]", Kind::drop, 0, "", "not an object"},
        {"1", Kind::drop, 0, "", "not an object"},
        {"", Kind::drop, 0, "", "not JSON: "},
        {"{\"t\":\"invoke\"", Kind::drop, 0, "", "not JSON: "},
        {R"({"t":5})", Kind::drop, 0, "", "no message kind"},
        {R"({"t":"other","id":1})", Kind::drop, 0, "", "unknown message kind"},
        {R"({"t":"invoke","cmd":"quit_app"})", Kind::drop, 0, "", "an invocation without a usable id"},
        {R"({"t":"invoke","id":"7","cmd":"quit_app"})", Kind::drop, 0, "", "an invocation without a usable id"},
        {R"({"t":"invoke","id":1.5,"cmd":"quit_app"})", Kind::drop, 0, "", "an invocation without a usable id"},
        {R"({"t":"invoke","id":18446744073709551615,"cmd":"quit_app"})", Kind::drop, 0, "",
         "an invocation without a usable id"},
        {R"({"t":"invoke","id":7,"cmd":5})", Kind::reject, 7, "",
         "invalid invocation: the command name is not a string"},
        {R"({"t":"invoke","id":7})", Kind::reject, 7, "", "invalid invocation: the command name is not a string"},
        {R"({"t":"invoke","id":8,"cmd":"replay_wav","bytes":["a"]})", Kind::reject, 8, "replay_wav",
         "invalid invocation: `bytes` is not an array of byte values"},
        {R"({"t":"invoke","id":8,"cmd":"replay_wav","bytes":[256]})", Kind::reject, 8, "replay_wav",
         "invalid invocation: `bytes` is not an array of byte values"},
        {R"({"t":"invoke","id":8,"cmd":"replay_wav","bytes":[-1]})", Kind::reject, 8, "replay_wav",
         "invalid invocation: `bytes` is not an array of byte values"},
        {R"({"t":"invoke","id":8,"cmd":"replay_wav","bytes":{"0":1}})", Kind::reject, 8, "replay_wav",
         "invalid invocation: `bytes` is not an array of byte values"},
        {R"({"t":"invoke","id":9,"cmd":"replay_wav","bytes":[0,128,255]})", Kind::invoke, 9, "replay_wav", ""},
        // A lone surrogate anywhere in a string, escaped as JSON.stringify writes it.
        {R"({"t":"invoke","id":10,"cmd":"set_demo_visibility","args":{"visible":false,"note":"x\ud800"}})",
         Kind::invoke, 10, "set_demo_visibility", ""},
        {R"({"t":"invoke","id":11,"cmd":"set_demo_visibility","args":{"note":"\udc00\\ud800"},"x":"\ud800\ud800"})",
         Kind::invoke, 11, "set_demo_visibility", ""},
        // Still not JSON once the surrogate is replaced: nothing to answer.
        {R"({"t":"invoke","id":12,"args":"\ud800})", Kind::drop, 0, "", "not JSON: "},
    };
    for (const auto& c : cases) {
        const auto m = read_keyed(c.text);
        EXPECT_EQ(m.kind, c.kind) << c.text;
        EXPECT_EQ(m.id, c.id) << c.text;
        EXPECT_EQ(m.command, c.command) << c.text;
        // This is a prefix test, and an empty prefix always matches. The check below therefore
        // requires an empty error when none is expected.
        EXPECT_EQ(m.error.rfind(c.error, 0), 0u) << c.text << " -> " << m.error;
        if (!*c.error) {
            EXPECT_TRUE(m.error.empty()) << c.text << " -> " << m.error;
        }
    }

    const auto bytes = read_keyed(R"({"t":"invoke","id":9,"cmd":"replay_wav","bytes":[0,128,255]})");
    ASSERT_TRUE(bytes.payload.is_bytes());
    EXPECT_EQ(bytes.payload.bytes(), (std::vector<std::uint8_t>{0, 128, 255}));
    // A well-formed pair is text like any other, and the payload stays readable.
    const auto pair = read_keyed(R"({"t":"invoke","id":3,"cmd":"c","args":{"path":"\ud83d\ude00"}})");
    // A well-formed surrogate pair becomes one character, encoded as four UTF-8 bytes, and the
    // payload is not marked unreadable.
    EXPECT_FALSE(pair.payload.unreadable);
    EXPECT_EQ(shell::required_text(pair.payload, "c", "path").value(), "\xF0\x9F\x98\x80");
}

TEST(PageMessages, OnlyTheApplicationsPageIsAnswered) {
    using Kind = shell::PageMessage::Kind;
    // The opening brace is left off so each case can prepend its own key part.
    const std::string call = R"("t":"invoke","id":1,"cmd":"plugin:fs|read_text_file","args":{"path":"/etc/passwd"}})";
    struct Case {
        std::string text;
        std::string key;
        Kind kind;
    };
    // A changed, shortened or non-string key, or no key at all, drops the message. This holds for
    // painted messages and for a malformed invocation that would otherwise be rejected, so the key
    // is checked before the kind and the command.
    const Case cases[] = {
        {"{\"k\":\"4f1c0e8a\"," + call, "4f1c0e8a", Kind::invoke},
        {"{" + call, "4f1c0e8a", Kind::drop},
        {"{\"k\":\"4f1c0e8b\"," + call, "4f1c0e8a", Kind::drop},
        {"{\"k\":\"4f1c0e8\"," + call, "4f1c0e8a", Kind::drop},
        {"{\"k\":4," + call, "4f1c0e8a", Kind::drop},
        {"{\"k\":\"\"," + call, "", Kind::drop},
        {R"({"k":"4f1c0e8b","t":"painted"})", "4f1c0e8a", Kind::drop},
        {R"({"k":"4f1c0e8b","t":"invoke","id":2,"cmd":5})", "4f1c0e8a", Kind::drop},
    };
    for (const auto& c : cases) {
        const auto m = shell::parse_page_message(c.text, c.key);
        EXPECT_EQ(m.kind, c.kind) << c.text;
        if (c.kind == Kind::drop) {
            EXPECT_EQ(m.error, "not from the application's page") << c.text;
        }
    }
}

TEST_F(RegistryTest, UnreadablePayloadIsRejectedByTheFirstArgumentRead) {
    // The flags as start-up leaves them, so that a body that ran would show: it sets demo mode first of all.
    ASSERT_TRUE(app.state().manage(quorvel::protection::ProtectionFlags{}));
    const auto m =
        read_keyed(R"({"t":"invoke","id":10,"cmd":"set_demo_visibility","args":{"visible":true,"note":"x\ud800"}})");
    ASSERT_EQ(m.kind, shell::PageMessage::Kind::invoke);
    // The lone surrogate is read as an invocation whose payload is marked unreadable.
    ASSERT_TRUE(m.payload.unreadable);
    Answer a = call(dispatcher, app, m.command, m.payload);
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    // The first argument read fails with a parse error, so the body never runs: demo stays off and
    // no event is emitted.
    EXPECT_EQ(a.error.rfind("invalid args `visible` for command `set_demo_visibility`: parse error", 0), 0u) << a.error;
    EXPECT_FALSE(quorvel::protection::status(app, *platform.capture_protection).demo);
    EXPECT_TRUE(app.events_named("screen-protection").empty());

    // A command that reads no argument is unaffected by what its payload holds.
    Answer status = call(dispatcher, app, "screen_protection_status", m.payload);
    EXPECT_TRUE(status.ok) << status.error;
    // Shell operations read optional arguments too; an unreadable payload runs none of them.
    Answer hide = call(dispatcher, app, "plugin:window|hide", m.payload);
    ASSERT_TRUE(hide.answered);
    EXPECT_EQ(hide.error.rfind("invalid args for command `plugin:window|hide`: parse error", 0), 0u) << hide.error;
}

// The handler works with the platform it was made with, never with one of its own.
TEST(RegistryPlatform, CommandsReachThePlatformTheHandlerWasMadeWith) {
    // preflight is always false, so request_permissions asks every time, and the count shows which
    // access was asked.
    struct CountingAccess : platform::ScreenCaptureAccess {
        int requests = 0;
        bool preflight() override { return false; }
        bool request() override {
            ++requests;
            return false;
        }
    };
    // Always unavailable, so status reports unavailable=true only if this instance is the one
    // consulted.
    struct NoProtection : platform::CaptureProtection {
        bool available() const override { return false; }
        shell::Result<void> set_protected(shell::NativeWindow&, bool) override { return shell::err("cannot"); }
    };
    auto host = std::make_shared<fake_audio::Capture>();
    // Each device's second field is empty; the expected reply repeats the name as id and
    // description and marks B as the default.
    host->devices = {{"Fake Mic A", ""}, {"Fake Mic B", ""}};
    host->default_device = "Fake Mic B";
    auto access = std::make_shared<CountingAccess>();
    quorvel::Platform fake = quorvel::desktop_platform();
    fake.audio = host;
    fake.capture_access = access;
    fake.capture_protection = std::make_shared<NoProtection>();

    shell::HeadlessApp app{test_support::fresh_dir("registry-platform")};
    shell::Dispatcher dispatcher{test_capability(), nullptr, quorvel::command_handler(fake)};
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"enumerate_audio_devices",
         R"([{"id":"Fake Mic A","name":"Fake Mic A","is_default":false,"description":"Fake Mic A"},)"
         R"({"id":"Fake Mic B","name":"Fake Mic B","is_default":true,"description":"Fake Mic B"}])"},
        {"screen_protection_status", R"({"overlay":false,"main":false,"demo":false,"unavailable":true})"},
        {"request_permissions", "null"},
    };
    for (const Case& c : cases) {
        Answer a = call(dispatcher, app, c.command, {});
        ASSERT_TRUE(a.answered) << c.command;
        ASSERT_TRUE(a.ok) << c.command << ": " << a.error;
        EXPECT_EQ(a.value.dump(), c.reply) << c.command;
    }
    // A single request means only request_permissions prompted, and it used this access rather
    // than a default one.
    EXPECT_EQ(access->requests, 1) << "the prompt is asked of the given access";
}

// The service commands read the device token from, and keep a newly issued one in, the secret store of the platform
// the handler was made with.
TEST(RegistryPlatform, ServiceCommandsUseTheSecretStoreTheHandlerWasMadeWith) {
    // The store starts with "platform-token", and the stub routes register, session start and all
    // other targets.
    stub::Fixture f{"registry-store", std::string("platform-token")};
    f.service.set_handler([](const stub::Request& r) -> stub::Reply {
        if (r.target == "/v1/register") return {200, R"({"token":"issued-token"})"};
        if (r.target == "/v1/session/start")
            return {200, R"({"sessionId":"s-1","stt":{"provider":"deepgram","token":"t","expiresIn":600}})"};
        return {200, R"({"content":"{}"})"};
    });
    shell::Dispatcher dispatcher{test_capability(), nullptr, quorvel::command_handler(f.platform)};
    struct Case {
        const char* command;
        Json args;
        const char* target;
        const char* authorization;
    };
    // The cases run in order and share the store. Registration sends no authorization and stores
    // "issued-token", which the final session start then carries.
    const Case cases[] = {
        {"backend_session_start", Json::object(), "/v1/session/start", "Bearer platform-token"},
        {"request_nudges", {{"window", "S1: hi"}}, "/v1/llm/chat", "Bearer platform-token"},
        {"request_recap", {{"transcript", "S1: hi"}}, "/v1/llm/chat", "Bearer platform-token"},
        {"backend_session_end", Json::object(), "/v1/session/end", "Bearer platform-token"},
        {"backend_register", {{"deviceId", "d-1"}}, "/v1/register", ""},
        // The token the registration stored is the one the next request carries.
        {"backend_session_start", Json::object(), "/v1/session/start", "Bearer issued-token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Answer a = call(dispatcher, f.app, c.command, {c.args});
        ASSERT_TRUE(a.answered);
        ASSERT_TRUE(a.ok) << a.error;
        const auto got = f.service.requests();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().target, c.target);
        EXPECT_EQ(got.back().header("authorization"), c.authorization);
    }
    EXPECT_EQ(f.store->token(), "issued-token");

    // The end's sessionId reaches the command: an end naming a session that is not the current one sends nothing.
    const auto before = f.service.requests().size();
    // "s-0" is not the current session "s-1" from start, so nothing is sent, yet the command still
    // succeeds.
    Answer stale = call(dispatcher, f.app, "backend_session_end", {Json{{"sessionId", "s-0"}}});
    ASSERT_TRUE(stale.ok) << stale.error;
    EXPECT_EQ(f.service.requests().size(), before);
    Answer own = call(dispatcher, f.app, "backend_session_end", {Json{{"sessionId", "s-1"}}});
    ASSERT_TRUE(own.ok) << own.error;
    ASSERT_EQ(f.service.requests().size(), before + 1);
    // The end's body carries only the current session id.
    EXPECT_EQ(f.service.requests().back().body, R"({"sessionId":"s-1"})");
}

TEST(ArgumentReaders, UnregisteredControllerText) {
    shell::HeadlessApp app{test_support::fresh_dir("registry-unregistered")};
    struct Missing {};
    // Missing was never managed, so the lookup fails with the message naming field `ctrl` and the
    // command.
    auto r = quorvel::managed<Missing>(app, "stop_mic");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error(),
        "state not managed for field `ctrl` on command `stop_mic`. You must call `.manage()` before using this command");
}

}  // namespace
