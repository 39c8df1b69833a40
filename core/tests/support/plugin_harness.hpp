// Calls shell operations the way the page does: through the dispatcher, under the real capability, and waits for
// the answer while running the main-thread queue of the headless application.
#pragma once

#include "quorvel_build.hpp"
#include "shell/dispatch.hpp"
#include "shell/plugins.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace shell::fixtures {

// Runs plugin commands the way the page does: each call goes through a Dispatcher under the
// capability parsed from the build's capability JSON, and the answer is awaited while the
// HeadlessApp's main queue is pumped. Each plugin is configured with that capability as it is
// added, and init then hands every added plugin the app, so all add calls come before init. A
// capability that fails to parse fails the test and leaves an empty Capability in place.
inline Capability real_capability() {
    auto cap = parse_capability(quorvel::build::kCapabilityJson);
    EXPECT_TRUE(cap.ok()) << (cap.ok() ? "" : cap.error());
    return cap.ok() ? std::move(cap).value() : Capability{};
}

class Harness {
public:
    explicit Harness(std::filesystem::path base, AppConfig config = {})
        : app(base, std::move(config)), capability(real_capability()) {}

    void add(std::unique_ptr<Plugin> p) {
        p->configure(capability);
        plugins.push_back(std::move(p));
    }
    void init() {
        for (auto& p : plugins) p->init(app);
    }

    Result<OJson> call(const std::string& command, Json args = Json::object(), const std::string& window = "overlay",
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // The promise is shared with the Responder, so an answer arriving after a timeout still
        // has a live promise to fill.
        auto promise = std::make_shared<std::promise<Result<OJson>>>();
        auto future = promise->get_future();
        Invocation inv{command, Payload{std::move(args)}, window,
                       Responder([promise](Result<OJson> r) { promise->set_value(std::move(r)); })};
        Dispatcher d(capability, &plugins, nullptr);
        d.dispatch(std::move(inv), app);
        const bool answered = test_support::wait_until(
            [&] {
                // Answers posted to the main thread are only delivered while this queue runs;
                // without it such a call would always time out.
                app.run_main_queue();
                return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
            },
            timeout);
        // A timeout becomes an error result rather than a hang, so the test can report it.
        if (!answered) return err("test: no answer in time");
        return future.get();
    }

    HeadlessApp app;
    Capability capability;
    std::vector<std::unique_ptr<Plugin>> plugins;
};

}  // namespace shell::fixtures
