/*
 * Keeps the overlay and main windows in or out of screen captures and publishes the state. apply
 * registers the ProtectionFlags state, protects the startup windows and records each outcome.
 * show_overlay and set_demo_visibility update those flags as they change protection. status reads
 * the flags together with the backend's availability, and emit_status broadcasts that as the
 * screen-protection event. Without the flags, the other calls still act on windows but record
 * nothing.
 */
#include "protection.hpp"

#include <fmt/format.h>

#include <array>
#include <iostream>
#include <string_view>

namespace quorvel::protection {

using shell::AppHandle;
using shell::Result;

namespace {

// Startup protects only the overlay, while demo mode switches both windows.
constexpr std::array<std::string_view, 1> kStartupLabels{"overlay"};
constexpr std::array<std::string_view, 2> kDemoLabels{"overlay", "main"};

// Any label other than "main" maps to the overlay flag, so a label added to either list also needs
// its own flag here.
bool& flag_for(ProtectionFlags& flags, std::string_view label) { return label == "main" ? flags.main : flags.overlay; }

void emit_status(AppHandle& app, platform::CaptureProtection& backend) {
    app.emit("screen-protection", to_json(status(app, backend)));
}

}  // namespace

shell::OJson to_json(const ProtectionStatus& s) {
    shell::OJson j;
    j["overlay"] = s.overlay;
    j["main"] = s.main;
    j["demo"] = s.demo;
    j["unavailable"] = s.unavailable;
    return j;
}

ProtectionStatus status(AppHandle& app, platform::CaptureProtection& backend) {
    const bool unavailable = !backend.available();
    const auto* f = app.state().try_get<ProtectionFlags>();
    // Without registered flags, overlay, main and demo all report false, and only unavailable
    // reflects the backend.
    if (!f) return {.unavailable = unavailable};
    return {f->overlay, f->main, f->demo, unavailable};
}

void apply(AppHandle& app, platform::CaptureProtection& backend) {
    app.state().manage(ProtectionFlags{});
    // The dereference relies on the manage call just above having stored the flags.
    auto& flags = *app.state().try_get<ProtectionFlags>();
    for (const std::string_view label : kStartupLabels) {
        bool outcome = false;
        if (auto w = app.get_window(std::string(label)); !w) {
            std::cerr << fmt::format("CONTENT-PROTECTION: window {} not found", label) << std::endl;
        } else if (auto r = backend.set_protected(*w, true); r) {
            std::cout << fmt::format("{} hidden from screen capture.", label) << std::endl;
            outcome = true;
        } else {
            std::cerr << fmt::format("CONTENT-PROTECTION FAILED for {}: {}", label, r.error()) << std::endl;
        }
        // A missing window or a failed call leaves that label's flag false. Every label is
        // recorded before the single status event goes out.
        flag_for(flags, label) = outcome;
    }
    emit_status(app, backend);
}

Result<void> show_overlay(AppHandle& app, platform::CaptureProtection& backend) {
    auto w = app.get_window("overlay");
    if (!w) return shell::err("overlay window not found");
    auto* flags = app.state().try_get<ProtectionFlags>();
    // Demo mode takes precedence: the overlay is shown even when unprotecting it fails, and its
    // flag is left as it was.
    if (flags && flags->demo) {
        (void)backend.set_protected(*w, false);  // demo mode wants the window visible in captures; showing matters more
    } else if (!backend.available()) {
        // Nothing here can hide the window from captures, and the interface says it is visible: showing it is the
        // user's own request. Refusing would leave a window once hidden hidden until a restart.
    } else if (auto r = backend.set_protected(*w, true); r) {
        if (flags) flags->overlay = true;
    } else {
        // On failure the window stays hidden. The flag drops to false, the status event goes out,
        // and the error returns before show is ever called.
        if (flags) flags->overlay = false;
        emit_status(app, backend);
        return shell::err(fmt::format(
            "Screen-capture protection could not be enabled ({}). The overlay stays hidden so it can't leak into a "
            "screen-share. Restart Quorvel; if this persists, update macOS.",
            r.error()));
    }
    if (auto s = w->show(); !s) return shell::err(fmt::format("show overlay: {}", s.error()));
    return {};
}

Result<void> set_demo_visibility(AppHandle& app, platform::CaptureProtection& backend, bool visible) {
    auto* flags = app.state().try_get<ProtectionFlags>();
    // Demo mode changes first and stays changed even when a window below refuses the switch.
    if (flags) flags->demo = visible;
    for (const std::string_view label : kDemoLabels) {
        auto w = app.get_window(std::string(label));
        if (!w) continue;
        // The first window that refuses stops the loop. Windows handled before it keep their new
        // protection and flags, later windows keep their old ones, and no status event is emitted.
        // A missing window is skipped without an error.
        if (auto r = backend.set_protected(*w, !visible); !r)
            return shell::err(fmt::format("set_content_protected({}): {}", label, r.error()));
        if (flags) flag_for(*flags, label) = !visible;
    }
    emit_status(app, backend);
    return {};
}

}  // namespace quorvel::protection
