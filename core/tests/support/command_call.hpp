// Calls one registered command the way the window does and returns its answer (at-once commands answer before
// `handle_command` returns).
#pragma once

#include "src/lib.hpp"

#include <gtest/gtest.h>

#include <string>

struct CommandAnswer {
    bool ok = false;
    shell::OJson value;
    std::string error;
};

// This desktop's platform, made once for the tests that fake none of it.
inline const quorvel::Platform& desktop_platform() {
    static const quorvel::Platform platform = quorvel::desktop_platform();
    return platform;
}

// The platform is the caller's to give: one that falls back on this desktop's would reach the real keyring.
inline CommandAnswer call_command(shell::AppHandle& app, const std::string& cmd, shell::Json payload,
                                  const quorvel::Platform& platform) {
    CommandAnswer a;
    shell::Invocation inv{cmd, shell::Payload{std::move(payload)}, "overlay",
                          shell::Responder([&a](shell::Result<shell::OJson> r) {
                              a.ok = r.ok();
                              if (r.ok()) a.value = r.value();
                              else a.error = r.error();
                          })};
    EXPECT_TRUE(quorvel::handle_command(inv, app, platform)) << cmd;
    return a;
}
