/*
 * Tests the process plug-in's exit and restart commands through the harness, then the platform
 * calls for the executable path, environment variables and memory privacy. The memory check must
 * change process-wide settings, so it runs in a child. The parent test starts
 * ProcessMemoryChild.KeepsItself under kPrivateMemoryRole through fault_child, and the child test
 * skips itself unless it runs in that role.
 */
#include "platform/process.hpp"
#include "support/fault_child.hpp"
#include "support/plugin_harness.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/prctl.h>
#include <sys/resource.h>

using namespace shell;
using shell::fixtures::Harness;

TEST(ProcessPlugin, ExitRequestsTheStatusAndRefusesANonInteger) {
    Harness h(test_support::fresh_dir("process"));
    h.add(process_plugin());
    h.init();
    // The string "3" is refused as "expected an integer", and no exit status is recorded.
    auto bad = h.call("plugin:process|exit", {{"code", "3"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid args `code` for command `plugin:process|exit`: expected an integer");
    EXPECT_FALSE(h.app.exit_status().has_value());
    // An integer code is accepted and becomes the requested exit status.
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

TEST(ProcessIdentity, TheExecutablePathNamesThisRunningProgram) {
    const std::filesystem::path exe = platform::executable_path();
    ASSERT_TRUE(exe.is_absolute()) << exe;
    std::error_code ec;
    // equivalent compares the files themselves rather than their spellings. On error it sets ec
    // and returns false, and ec's message is printed.
    EXPECT_TRUE(std::filesystem::equivalent(exe, std::filesystem::path(QUORVEL_BUILD_DIR) / "core_tests", ec))
        << exe << " " << ec.message();
}

TEST(ProcessEnvironment, VariablesAreReadSetAndKeptUnlessReplaced) {
    // The process id in the name keeps concurrent test runs from touching each other's variable.
    const std::string name = fmt::format("QV_PLATFORM_ENV_{}", platform::process_id());
    ::unsetenv(name.c_str());
    EXPECT_EQ(platform::environment_variable(name), std::nullopt);

    // replace=false still sets a variable that is absent. The empty value then reads back as "",
    // not as nullopt.
    ASSERT_TRUE(platform::set_environment_variable(name, "", /*replace=*/false));
    EXPECT_EQ(platform::environment_variable(name), std::optional<std::string>(""));  // set, though empty
    ASSERT_TRUE(platform::set_environment_variable(name, "first", /*replace=*/true));
    EXPECT_EQ(platform::environment_variable(name), std::optional<std::string>("first"));
    // replace=false on a set variable succeeds but keeps the old value "first".
    ASSERT_TRUE(platform::set_environment_variable(name, "second", /*replace=*/false));
    EXPECT_EQ(platform::environment_variable(name), std::optional<std::string>("first"));
    ASSERT_TRUE(platform::set_environment_variable(name, "third", /*replace=*/true));
    EXPECT_STREQ(std::getenv(name.c_str()), "third");  // the process's own environment, seen by children too

    // An empty name, or a name containing '=', is refused. The next check confirms that "QV_A=B"
    // did not create "QV_A".
    EXPECT_FALSE(platform::set_environment_variable("", "x", true));
    EXPECT_FALSE(platform::set_environment_variable("QV_A=B", "x", true));
    EXPECT_EQ(platform::environment_variable("QV_A"), std::nullopt);
    ::unsetenv(name.c_str());
}

namespace {

// The role string ties the child test to the parent that starts it.
constexpr const char* kPrivateMemoryRole = "private-memory";

}  // namespace

// Part of the child: a process of its own, so the test process stays as it is.
TEST(ProcessMemoryChild, KeepsItself) {
    SKIP_UNLESS_CHILD(kPrivateMemoryRole);
    // Checking dumpable is 1 beforehand ensures that the later 0 comes from keep_memory_private.
    ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    ASSERT_TRUE(platform::keep_memory_private().ok());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    EXPECT_EQ(core.rlim_cur, 0u);
    // The hard limit is 0 too, so the process cannot raise its core limit again.
    EXPECT_EQ(core.rlim_max, 0u);
    // The limit goes to the programs it starts.
    auto child = platform::run_to_end("/bin/sh", {"sh", "-c", "test \"$(ulimit -c)\" = 0"});
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_TRUE(child->success) << child->description;
}

TEST(ProcessMemory, AProcessThatHoldsSecretsWritesNoCoreAndIsNotDumpable) {
    // passed() judges the child's outcome, so a failure inside the child fails this test.
    EXPECT_TRUE(fault_child::passed(fault_child::run("ProcessMemoryChild.KeepsItself", kPrivateMemoryRole, {})));
}
