#include "src/lib.hpp"

#include "shell/capability.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using shell::Json;

struct Answer {
    bool answered = false;
    bool ok = false;
    shell::OJson value;
    std::string error;
};

// Dispatches one call the way the window does and returns its answer (answered synchronously for at-once commands).
Answer call(shell::Dispatcher& d, shell::AppHandle& app, std::string cmd, shell::Payload payload,
            std::string window = "overlay") {
    Answer a;
    shell::Invocation inv{std::move(cmd), std::move(payload), std::move(window), shell::Responder([&a](shell::Result<shell::OJson> r) {
                              a.answered = true;
                              a.ok = r.ok();
                              if (r.ok())
                                  a.value = r.value();
                              else
                                  a.error = r.error();
                          })};
    d.dispatch(std::move(inv), app);
    return a;
}

shell::Capability test_capability() {
    auto c = shell::parse_capability(R"({"windows":["main","overlay"],"permissions":{"window":["hide","show"]}})");
    return c.value();
}

class RegistryTest : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "quorvel-registry-test";
    shell::HeadlessApp app{dir};
    shell::Dispatcher dispatcher{test_capability(), nullptr, quorvel::handle_command};
};

TEST_F(RegistryTest, NamesMatchExactly) {
    struct Case {
        const char* sent;
    };
    for (const Case c : {Case{"QUIT_APP"}, Case{"quit_app "}, Case{"quitApp"}, Case{" quit_app"}, Case{"quit"},
                         Case{"no_such_command"}, Case{""}}) {
        Answer a = call(dispatcher, app, c.sent, {});
        ASSERT_TRUE(a.answered) << c.sent;
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, std::string("Command ") + c.sent + " not found");
    }
    EXPECT_FALSE(app.exit_status().has_value());
}

TEST_F(RegistryTest, QuitAppAsksForExitZeroAndAnswersNull) {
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
    const Case cases[] = {
        {"plugin:window|close", "overlay", "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|set_content_protected", "overlay", "Command plugin:window|set_content_protected not allowed by ACL"},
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

    auto absent = shell::optional_text(Payload{Json{{"deviceId", nullptr}}}, "start_mic", "deviceId");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->has_value());
    auto number = shell::optional_text(Payload{Json{{"deviceId", 7}}}, "start_mic", "deviceId");
    ASSERT_FALSE(number.ok());
    EXPECT_EQ(number.error().rfind("invalid args `deviceId` for command `start_mic`: ", 0), 0u);
    auto text = shell::required_text(Payload{Json{{"path", "/tmp/a.wav"}}}, "replay_wav", "path");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "/tmp/a.wav");
}

TEST(ArgumentReaders, UnregisteredControllerText) {
    shell::HeadlessApp app{std::filesystem::temp_directory_path()};
    struct Missing {};
    auto r = quorvel::managed<Missing>(app, "stop_mic");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "state not managed for field `ctrl` on command `stop_mic`. You must call `.manage()` before using this command");
}

}  // namespace
