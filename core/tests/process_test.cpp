#include "support/plugin_harness.hpp"

using namespace shell;
using shell::fixtures::Harness;

TEST(ProcessPlugin, ExitRequestsTheStatusAndRefusesANonInteger) {
    Harness h(test_support::fresh_dir("process"));
    h.add(process_plugin());
    h.init();
    auto bad = h.call("plugin:process|exit", {{"code", "3"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid args `code` for command `plugin:process|exit`: expected an integer");
    EXPECT_FALSE(h.app.exit_status().has_value());
    ASSERT_TRUE(h.call("plugin:process|exit", {{"code", 3}}).ok());
    EXPECT_EQ(h.app.exit_status(), 3);
}

TEST(ProcessPlugin, RestartAsksToEndWithStatusZero) {
    // Starting the new process happens at exit; the real-window tests see the restarted application.
    Harness h(test_support::fresh_dir("restart"));
    h.add(process_plugin());
    h.init();
    ASSERT_TRUE(h.call("plugin:process|restart").ok());
    EXPECT_EQ(h.app.exit_status(), 0);
}
