/*
 * Takes a screenshot and asks the service's vision endpoint about it. capture_and_analyze_screen
 * first asks the main thread, through overlay_anchor_point, for the overlay's centre and its
 * desktop's screenshot way. analyze_screen then takes the PNG on the blocking pool, either by
 * running the capture tool on the display under that anchor (or under the pointer) or through the
 * desktop's portal. It base64-encodes the PNG, sends it with build_prompt's text and reads the
 * reply with parse_analysis. Progress and timings are written to standard error.
 */
#include "screen_analyze.hpp"

#include "backend.hpp"
#include "lenient.hpp"
#include "text_util.hpp"

#include "platform/file.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

namespace quorvel::screen_analyze {

namespace fs = std::filesystem;

// Its two keys are the ones read_analysis reads, so a change to one must be made in both places.
const std::string_view kSystemPrompt = R"PROMPT(You are looking at a single screenshot of a meeting's screen share.
The user is in an interview, a design review or a live discussion.
The other party may have shared a coding problem (a programming puzzle,
system-design pseudocode), a diagram, whiteboard sketch or architecture
drawing, a document, specification or slide, a chat window with a
question, or anything else.

Your job:
1. Say in one short line what is on the screen.
2. Give a concrete response the user can use right now:
   - a coding problem: a brief solution approach and, when useful, a
     minimal code skeleton;
   - diagram or system design: a sharp observation, a trade-off to
     raise, or a clarifying question;
   - document or slide: the key takeaway and a clarifying question to ask;
   - text question: a direct answer, made specific with the user's profile.

Reply with STRICT JSON only, one object with exactly these keys:
{"subject": "one-line description of what is on screen",
 "answer": "your response, ≤250 words; put code in ``` fenced blocks"}
No prose outside the object.
Do not wrap the object in a Markdown fence.)PROMPT";

namespace {

// The newline is joined to the line first, so each message goes out in a single insertion before
// the flush.
void print_err(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

// An absent, empty or whitespace-only string counts as not given.
bool is_given(const std::optional<std::string>& s) { return s && !text::trim(*s).empty(); }

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

std::optional<Anchor> window_anchor(const shell::Window& w) {
    if (!w.is_visible()) return std::nullopt;
    // The position is already in the display server's pixels; the size is in the toolkit's logical pixels, which
    // are `scale` of the server's each.
    const double scale = w.scale_factor() > 0 ? w.scale_factor() : 1.0;
    const shell::PhysicalPosition pos = w.outer_position();
    const shell::LogicalSize size = w.inner_size();  // the window is undecorated: its outer size is its inner size
    const int width = int(std::lround(size.width * scale));
    const int height = int(std::lround(size.height * scale));
    return Anchor{pos.x + width / 2, pos.y + height / 2};
}

shell::Task<ShotTarget> overlay_anchor_point(shell::AppHandle& app) {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(ShotTarget)>(
        [&app, ex](auto handler) {
            // The completion handler is held by shared_ptr, so the main-thread lambda and the
            // posted lambda can carry it by copy.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            app.run_on_main([&app, ex, h] {
                ShotTarget target;
                auto w = app.get_window("overlay");
                // Without an overlay window the anchor stays empty, so the capture falls back to
                // the pointer, and screenshot_way receives null.
                if (w) target.anchor = window_anchor(*w);
                target.way = platform::screenshot_way(w.get());
                // The result is posted back to the coroutine's executor, so the task resumes there
                // and not on the main thread.
                boost::asio::post(ex, [h, target]() mutable { std::move (*h)(target); });
            });
        },
        boost::asio::use_awaitable);
}

int display_number(const std::vector<platform::DisplayInfo>& displays, platform::Point p) {
    for (std::size_t i = 0; i < displays.size(); ++i)
        if (displays[i].bounds.contains(p)) return int(i) + 1;
    return 1;
}

shell::Result<fs::path> screenshot_dir() {
    // The runtime directory is used only when it is absolute and private to this user; otherwise a
    // per-user folder under the temporary directory is used.
    if (const auto run = platform::environment_variable("XDG_RUNTIME_DIR");
        run && run->starts_with('/') && platform::is_private_dir(*run))
        return fs::path(*run);
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return shell::err(fmt::format("no temporary directory for the screenshot: {}", ec.message()));
    const fs::path dir = tmp / fmt::format("quorvelai-{}", platform::user_id());
    if (auto made = platform::make_private_dir(dir); !made)
        return shell::err(fmt::format("cannot create the screenshot folder {}: {}", dir.string(), made.error()));
    // The folder is checked again after creation, so a folder that already existed but is not
    // private is refused.
    if (!platform::is_private_dir(dir))
        return shell::err(fmt::format("the screenshot folder {} is not private to this user", dir.string()));
    return dir;
}

shell::Result<std::vector<std::uint8_t>> take_screenshot_png(std::optional<Anchor> anchor, platform::Displays& displays,
                                                             const fs::path& tool_path) {
    auto dir = screenshot_dir();
    if (!dir) return shell::err(dir.error());
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t ms =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    const std::string path =
        text::utf8_lossy((*dir / fmt::format("quorvelai-shot-{}-{}.png", platform::process_id(), ms)).string());

    // With neither an anchor nor a pointer location, the point stays (0, 0). A failed display
    // query leaves the list empty, which also selects display 1.
    platform::Point point{};
    if (anchor) {
        point = {double(anchor->x), double(anchor->y)};
    } else if (auto p = displays.pointer_location()) {
        point = *p;
    }
    std::vector<platform::DisplayInfo> active;
    if (auto d = displays.active_displays()) active = std::move(*d);
    const int number = display_number(active, point);
    print_err(fmt::format("[screen] capturing display #{}", number));

    // The first argument repeats the tool path as its own name, and -D carries the display number
    // found above.
    auto ended =
        platform::run_to_end(tool_path, {tool_path.string(), "-x", "-t", "png", "-D", std::to_string(number), path});
    // X11 asks no permission to read the screen: a tool that fails says why on standard error (above this line).
    if (!ended) return shell::err(fmt::format("screencapture command failed: {}", ended.error()));
    if (!ended->success)
        return shell::err(
            fmt::format("screencapture exited {} — the X display's screen could not be read.", ended->description));

    std::ifstream in(path, std::ios::binary);
    if (!in) return shell::err(fmt::format("read {}", path));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eof and fail as a matter of course, so only bad marks a real read
    // error.
    const bool read_failed = in.bad();
    in.close();
    if (read_failed) return shell::err(fmt::format("read {}", path));
    std::error_code ec;
    // A failed removal is ignored, and the bytes already read are still used.
    fs::remove(path, ec);
    if (bytes.empty()) return shell::err("screencapture produced empty file");
    return bytes;
}

shell::Result<std::vector<std::uint8_t>> take_screenshot(const ShotTarget& target, platform::Displays& displays,
                                                         const fs::path& tool, platform::ScreenshotPortal* portal) {
    if (target.way == platform::ScreenshotWay::X11) return take_screenshot_png(target.anchor, displays, tool);
    print_err("[screen] capturing the screen through the desktop's screenshot portal");
    // Every way other than X11 goes through the portal, and without a portal the capture is
    // refused.
    if (!portal) return shell::err("this desktop's screen can be captured only through a screenshot portal");
    return portal->take_png();
}

std::string base64(std::span<const std::uint8_t> bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.pop_back();  // the terminating NUL that the encoded length counts
    return out;
}

std::string build_prompt(const std::optional<std::string>& profile, const std::optional<std::string>& hint) {
    // For example, a profile of " dev " and no hint give kSystemPrompt, two newlines, "USER
    // PROFILE:\ndev\n\n" and then the closing instruction.
    const std::string profile_part =
        is_given(profile) ? fmt::format("USER PROFILE:\n{}\n\n", text::trim(*profile)) : "";
    const std::string context_part = is_given(hint) ? fmt::format("CONTEXT: {}\n\n", text::trim(*hint)) : "";
    return fmt::format("{}\n\n{}{}Analyze the screenshot and respond per the JSON schema in your instructions.",
                       kSystemPrompt, profile_part, context_part);
}

shell::Result<void> read_analysis(const json_read::Node& n, ScreenAnalysis& out) {
    return json_read::record(
        n, "ScreenAnalysis",
        {{"subject", true, json_read::text(out.subject)}, {"answer", true, json_read::text(out.answer)}});
}

shell::Result<ScreenAnalysis> parse_analysis(std::string_view reply) {
    // Fences are always stripped here, even though the prompt asks for none.
    return lenient::read<ScreenAnalysis>(reply, lenient::FenceStrip::Always,
                                         "could not parse screen analysis JSON from: {}",
                                         "parse_analysis failed on: {}", read_analysis);
}

shell::OJson to_json(const ScreenAnalysis& a) {
    shell::OJson j = shell::OJson::object();
    j["subject"] = a.subject;
    j["answer"] = a.answer;
    return j;
}

// profile and hint are references held across the awaits, so the caller must keep them alive until
// the task ends, as capture_and_analyze_screen does with its own copies.
shell::Task<shell::Result<ScreenAnalysis>> analyze_screen(shell::AppHandle& app, platform::SecretStore& store,
                                                          std::shared_ptr<platform::Displays> displays, fs::path tool,
                                                          std::shared_ptr<platform::ScreenshotPortal> portal,
                                                          ShotTarget target, const std::optional<std::string>& profile,
                                                          const std::optional<std::string>& hint) {
    // The capture runs on the blocking pool because it starts a process and reads a file, and the
    // lambda owns the platform objects it uses.
    auto take = [target, displays = std::move(displays), tool = std::move(tool), portal = std::move(portal)] {
        return take_screenshot(target, *displays, tool, portal.get());
    };
    auto png = co_await app.runtime().blocking(std::move(take));
    if (!png) co_return shell::err(png.error());
    std::string image = base64(*png);
    // The PNG bytes are released once encoded, so only the base64 copy stays alive during the
    // request.
    png->clear();
    png->shrink_to_fit();
    auto content = co_await backend::vision(app, store, std::move(image), build_prompt(profile, hint));
    // Errors from both the capture and the service are passed through unchanged.
    if (!content) co_return shell::err(content.error());
    co_return parse_analysis(*content);
}

shell::Task<shell::Result<ScreenAnalysis>> capture_and_analyze_screen(
    shell::AppHandle& app, platform::SecretStore& store, std::shared_ptr<platform::Displays> displays, fs::path tool,
    std::shared_ptr<platform::ScreenshotPortal> portal, std::optional<std::string> profile,
    std::optional<std::string> hint) {
    // The clock starts before the main-thread hop, so the logged time covers the whole command.
    const auto started = std::chrono::steady_clock::now();
    const ShotTarget target = co_await overlay_anchor_point(app);
    const std::optional<Anchor>& anchor = target.anchor;
    // A given hint is printed as it is, even when blank; only an absent hint shows "none".
    print_err(fmt::format("[screen] capturing… (profile: {}, hint: {}, anchor: {})", is_given(profile) ? "yes" : "no",
                          hint ? *hint : std::string("none"),
                          anchor ? fmt::format("overlay@{},{}", anchor->x, anchor->y) : std::string("cursor")));
    auto result = co_await analyze_screen(app, store, std::move(displays), std::move(tool), std::move(portal), target,
                                          profile, hint);
    if (result) print_err(fmt::format("[screen] done in {} ms — subject: {}", elapsed_ms(started), result->subject));
    else print_err(fmt::format("[screen] failed in {} ms — {}", elapsed_ms(started), result.error()));
    co_return result;
}

}  // namespace quorvel::screen_analyze
