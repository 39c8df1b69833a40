// Screen analysis: a screenshot of the display under the application's window (or under the pointer) goes to the
// service's vision endpoint with an instruction prompt; the model's reply is read back as a subject and an answer.
#pragma once

#include "json_read.hpp"

#include "base/result.hpp"
#include "platform/displays.hpp"
#include "platform/screenshot_portal.hpp"
#include "platform/secret_store.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::screen_analyze {

struct ScreenAnalysis {
    std::string subject;  // one line on what is on screen
    std::string answer;   // a response the user can use at once
};

// A point of the desktop's global space, in the display server's pixels (the space of `platform::Displays`).
struct Anchor {
    int x = 0;
    int y = 0;
};

extern const std::string_view kSystemPrompt;

// Where the screenshot is taken from: the window's anchor, and the way its desktop offers.
struct ShotTarget {
    std::optional<Anchor> anchor;
    platform::ScreenshotWay way = platform::ScreenshotWay::X11;
};

// The centre of `w` when it is visible, in the space of the display bounds and the pointer. Main thread only.
std::optional<Anchor> window_anchor(const shell::Window& w);
// The centre of the "overlay" window and the way its desktop takes screenshots, asked of the main thread while the
// task waits.
shell::Task<ShotTarget> overlay_anchor_point(shell::AppHandle& app);

// 1-based position of the first display containing `p`; 1 when none does.
int display_number(const std::vector<platform::DisplayInfo>& displays, platform::Point p);

// A directory only this user can write: $XDG_RUNTIME_DIR, else a 0700 folder of ours under the temporary
// directory. Screenshots must not be readable or replaceable by other accounts.
shell::Result<std::filesystem::path> screenshot_dir();

// Blocking: runs `tool` ("-x -t png -D <n> <path>") for the display that `displays` places the anchor (else the
// pointer) on, reads its file and deletes it.
shell::Result<std::vector<std::uint8_t>> take_screenshot_png(std::optional<Anchor> anchor, platform::Displays& displays,
                                                             const std::filesystem::path& tool);

// Blocking: a PNG of the screen the way `target` says: `take_screenshot_png` on X11, else the desktop's portal.
shell::Result<std::vector<std::uint8_t>> take_screenshot(const ShotTarget& target, platform::Displays& displays,
                                                         const std::filesystem::path& tool,
                                                         platform::ScreenshotPortal* portal);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(std::span<const std::uint8_t> bytes);

// The instruction prompt with the optional profile and context parts.
std::string build_prompt(const std::optional<std::string>& profile, const std::optional<std::string>& hint);

shell::Result<void> read_analysis(const json_read::Node& n, ScreenAnalysis& out);
shell::Result<ScreenAnalysis> parse_analysis(std::string_view reply);

shell::OJson to_json(const ScreenAnalysis& a);

// `displays`, `tool` and `portal` are the platform's, as `take_screenshot` uses them; the service is asked with the
// device token `store` holds.
shell::Task<shell::Result<ScreenAnalysis>> analyze_screen(shell::AppHandle& app, platform::SecretStore& store,
                                                          std::shared_ptr<platform::Displays> displays,
                                                          std::filesystem::path tool,
                                                          std::shared_ptr<platform::ScreenshotPortal> portal,
                                                          ShotTarget target, const std::optional<std::string>& profile,
                                                          const std::optional<std::string>& hint);

// Command body.
shell::Task<shell::Result<ScreenAnalysis>> capture_and_analyze_screen(
    shell::AppHandle& app, platform::SecretStore& store, std::shared_ptr<platform::Displays> displays,
    std::filesystem::path tool, std::shared_ptr<platform::ScreenshotPortal> portal, std::optional<std::string> profile,
    std::optional<std::string> hint);

}  // namespace quorvel::screen_analyze
