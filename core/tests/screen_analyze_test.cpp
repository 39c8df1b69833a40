/*
 * Tests screen capture and analysis. A display is chosen from a window anchor or from the pointer,
 * a screenshot tool or desktop portal takes the PNG into a private temporary folder, and the file
 * is read and then deleted. Shell scripts written by write_tool act as the tool and record their
 * arguments, so each test reads back the display number and file path that were passed. The pure
 * helpers are checked directly: prompt assembly, Base64, and the window anchor. A final test on a
 * live X display draws a coloured window and sends a real screenshot through
 * capture_and_analyze_screen to a stub service. It checks that the session check comes only after
 * the file is already taken and deleted.
 */
#include "support/fake_displays.hpp"
#include "support/files.hpp"
#include "support/stub_service.hpp"

#include "src/backend.hpp"
#include "src/lib.hpp"
#include "src/screen_analyze.hpp"

#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <png.h>

#include <sys/stat.h>

namespace {

namespace screen = quorvel::screen_analyze;
namespace fs = std::filesystem;

using test_support::FakeDisplays;

// A stand-in tool: records its arguments, then does what `script` says with the path in "$6".
fs::path write_tool(const fs::path& dir, const std::string& script) {
    // The counter is static, so every tool written in this process gets its own file name, even
    // across tests that share a directory.
    static int count = 0;
    const fs::path tool = dir / fmt::format("tool-{}.sh", ++count);
    // The capture call passes "-x -t png -D <display> <path>", so the output path is the sixth
    // argument. echo stores all the arguments on one line ending in a newline.
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" > \"" << (dir / "args").string() << "\"\n" << script << "\n";
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
}

TEST(ScreenCapture, DisplayFollowsTheAnchorOrThePointer) {
    auto dir = test_support::fresh_dir("screen");
    auto displays = std::make_shared<FakeDisplays>();
    const fs::path tool = write_tool(dir, "printf PNGDATA > \"$6\"");
    struct Case {
        const char* what;
        std::optional<screen::Anchor> anchor;
        std::optional<platform::Point> pointer;
        bool fail;
        std::string display;
    };
    // The anchor takes priority over the pointer. A point in no display, an unknown pointer (read
    // as 0,0), and a failed display query all fall back to display 1, and the capture still
    // succeeds.
    const Case cases[] = {
        {"anchor on the second display", screen::Anchor{1500, 300}, platform::Point{10, 10}, false, "2"},
        {"anchor on the first", screen::Anchor{999, 799}, platform::Point{1500, 10}, false, "1"},
        {"pointer on the second", std::nullopt, platform::Point{1200, 0}, false, "2"},
        {"in the gap", screen::Anchor{1100, 100}, std::nullopt, false, "1"},
        {"pointer unknown reads as 0,0", std::nullopt, std::nullopt, false, "1"},
        {"no displays", screen::Anchor{1500, 300}, std::nullopt, true, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        displays->pointer = c.pointer;
        displays->fail = c.fail;
        testing::internal::CaptureStderr();
        auto png = screen::take_screenshot_png(c.anchor, *displays, tool);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(png.ok()) << png.error();
        EXPECT_EQ(std::string(png->begin(), png->end()), "PNGDATA");
        EXPECT_EQ(err, "[screen] capturing display #" + c.display + "\n");
        const std::string args = test_support::read_file(dir / "args");
        // The path is the last word of the recorded line. Its length subtracts the separating
        // space and the trailing newline that echo adds.
        const auto path = args.substr(args.rfind(' ') + 1, args.size() - args.rfind(' ') - 2);
        EXPECT_EQ(args.substr(0, args.rfind(' ')), "-x -t png -D " + c.display);
        // The file name carries the process id, which lets the live X11 test find files left
        // behind by this process.
        EXPECT_TRUE(fs::path(path).filename().string().starts_with(fmt::format("quorvelai-shot-{}-", ::getpid())));
        EXPECT_FALSE(fs::exists(path));  // read, then deleted
        struct stat st {};
        ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
        // The folder holding the shot must have no group or other permission bits and must belong
        // to the current user.
        EXPECT_EQ(st.st_mode & 077, 0u);
        EXPECT_EQ(st.st_uid, ::getuid());
    }
    fs::remove_all(dir);
}

TEST(ScreenCapture, ToolFailures) {
    auto dir = test_support::fresh_dir("screen-fail");
    auto displays = std::make_shared<FakeDisplays>();
    struct Case {
        const char* what;
        fs::path tool;
        std::string error;  // "{path}" stands for the file's path
        bool file_left;
    };
    // A tool that cannot be started never writes the args file, so no path is known and the
    // leftover-file check is skipped. A tool that exits 1 leaves its file behind and reports the
    // exit status. A kill reports the signal.
    const Case cases[] = {
        {"cannot start", dir / "missing-tool", "screencapture command failed: No such file or directory", false},
        {"exit 1 after writing", write_tool(dir, "printf x > \"$6\"; exit 1"),
         "screencapture exited exit status: 1 — the X display's screen could not be read.", true},
        {"killed", write_tool(dir, "kill -9 $$"),
         "screencapture exited signal: 9 (SIGKILL) — the X display's screen could not be read.", false},
        {"no file", write_tool(dir, "exit 0"), "read {path}", false},
        {"empty file", write_tool(dir, ": > \"$6\""), "screencapture produced empty file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "args");
        testing::internal::CaptureStderr();
        auto r = screen::take_screenshot_png(screen::Anchor{1, 1}, *displays, c.tool);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.ok());
        std::string path;
        if (fs::exists(dir / "args")) {
            const std::string args = test_support::read_file(dir / "args");
            path = args.substr(args.rfind(' ') + 1, args.size() - args.rfind(' ') - 2);
        }
        std::string expected = c.error;
        // The placeholder "{path}" is six characters long and is replaced by the path the tool was
        // given.
        if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
        EXPECT_EQ(r.error(), expected);
        if (!path.empty()) {
            EXPECT_EQ(fs::exists(path), c.file_left);
            fs::remove(path);
        }
    }
    fs::remove_all(dir);
}

// Without a private runtime folder the screenshot goes to a folder of ours under TMPDIR; each way that fails
// says what went wrong, and none reads as a refused screen recording.
// The way the window's desktop offers decides who takes the screenshot: the tool on X11, the portal elsewhere, and
// without a portal the call says so rather than reading an X root that shows nothing.
TEST(ScreenCapture, TheDesktopsWayTakesTheScreenshot) {
    auto dir = test_support::fresh_dir("screen-way");
    auto displays = std::make_shared<FakeDisplays>();
    const fs::path tool = write_tool(dir, "printf TOOLPNG > \"$6\"");
    // A stub portal that counts its calls and returns the answer each case sets.
    struct Portal : platform::ScreenshotPortal {
        shell::Result<std::vector<std::uint8_t>> answer = std::vector<std::uint8_t>{'P', 'O', 'R', 'T', 'A', 'L'};
        int calls = 0;
        shell::Result<std::vector<std::uint8_t>> take_png() override {
            ++calls;
            return answer;
        }
    };
    struct Case {
        const char* what;
        platform::ScreenshotWay way;
        bool with_portal;
        shell::Result<std::vector<std::uint8_t>> portal_answer;
        std::string expected;  // the bytes, or the error
        bool tool_ran;
        int portal_calls;
    };
    const auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Under the X11 way the tool runs even when a portal is present, and the portal is not called.
    // Under the Portal way the tool never runs. Without a portal object the call reports that a
    // portal is required.
    const Case cases[] = {
        {"x11", platform::ScreenshotWay::X11, true, bytes("PORTAL"), "TOOLPNG", true, 0},
        {"portal", platform::ScreenshotWay::Portal, true, bytes("PORTAL"), "PORTAL", false, 1},
        {"portal refuses", platform::ScreenshotWay::Portal, true,
         shell::err("the screenshot was refused on the desktop's prompt"),
         "the screenshot was refused on the desktop's prompt", false, 1},
        {"no portal", platform::ScreenshotWay::Portal, false, bytes(""),
         "this desktop's screen can be captured only through a screenshot portal", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "args");
        Portal portal;
        portal.answer = c.portal_answer;
        testing::internal::CaptureStderr();
        auto r = screen::take_screenshot({std::nullopt, c.way}, *displays, tool, c.with_portal ? &portal : nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.ok() ? std::string(r->begin(), r->end()) : r.error(), c.expected);
        EXPECT_EQ(fs::exists(dir / "args"), c.tool_ran);
        EXPECT_EQ(portal.calls, c.portal_calls);
        // The portal message is logged exactly when the way is Portal, including the case with no
        // portal object.
        EXPECT_EQ(err.find("through the desktop's screenshot portal") != std::string::npos,
                  c.way == platform::ScreenshotWay::Portal)
            << err;
    }
    fs::remove_all(dir);
}

TEST(ScreenCapture, ScreenshotFolderFailures) {
    auto dir = test_support::fresh_dir("screen-folder");
    auto saved = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // The runtime folder is unset so the screenshot folder falls back to TMPDIR. Both variables
    // are saved so they can be restored afterwards.
    const auto runtime = saved("XDG_RUNTIME_DIR"), tmpdir = saved("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    // The folder name carries the user id, so each user on a shared TMPDIR gets a separate folder.
    const std::string ours = fmt::format("quorvelai-{}", ::getuid());
    std::ofstream(dir / "a-file") << "x";
    fs::create_directories(dir / "shared" / ours);
    // An existing folder with mode 0755 is readable by others and must be refused.
    fs::permissions(dir / "shared" / ours, fs::perms(0755));
    fs::create_directories(dir / "linked");
    // The symlink points at a path that does not exist. It must still be refused as not private,
    // not followed.
    fs::create_symlink(dir / "elsewhere", dir / "linked" / ours);
    struct Case {
        const char* what;
        fs::path tmp;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"no temporary directory", dir / "a-file", "no temporary directory for the screenshot: "},
        {"cannot create", "/proc", fmt::format("cannot create the screenshot folder /proc/{}: ", ours)},
        {"open to others", dir / "shared",
         fmt::format("the screenshot folder {} is not private to this user", (dir / "shared" / ours).string())},
        {"a link", dir / "linked",
         fmt::format("the screenshot folder {} is not private to this user", (dir / "linked" / ours).string())},
    };
    auto displays = std::make_shared<FakeDisplays>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("TMPDIR", c.tmp.c_str(), 1);
        // Every case must fail before the tool matters; the tool just exits 0. None of the errors
        // may mention "Screen Recording".
        testing::internal::CaptureStderr();
        auto r = screen::take_screenshot_png(screen::Anchor{1, 1}, *displays, write_tool(dir, "exit 0"));
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << r.error();
        EXPECT_EQ(r.error().find("Screen Recording"), std::string::npos) << r.error();
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
    // With a plain TMPDIR the folder is created as TMPDIR/quorvelai-<uid>.
    auto made = screen::screenshot_dir();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, dir / ours);
    // Restores each variable to its saved value, or unsets it if it was absent.
    runtime ? ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    tmpdir ? ::setenv("TMPDIR", tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
    fs::remove_all(dir);
}

// The prompt is the system prompt, a blank line, optional sections, then the fixed closing line.
// Each part is trimmed, and a part that is blank after trimming is left out along with its
// heading.
TEST(ScreenAnalysis, PromptParts) {
    const std::string tail = "Analyze the screenshot and respond per the JSON schema in your instructions.";
    const std::string head = std::string(screen::kSystemPrompt) + "\n\n";
    EXPECT_EQ(screen::build_prompt(std::nullopt, std::nullopt), head + tail);
    EXPECT_EQ(screen::build_prompt("   ", ""), head + tail);
    EXPECT_EQ(screen::build_prompt(" dev \n", " meeting mode: team "),
              head + "USER PROFILE:\ndev\n\nCONTEXT: meeting mode: team\n\n" + tail);
    EXPECT_EQ(screen::build_prompt(std::nullopt, "meeting mode: auto"),
              head + "CONTEXT: meeting mode: auto\n\n" + tail);
}

TEST(ScreenAnalysis, Base64) {
    // "\xfb\xff" produces the two non-alphanumeric symbols '+' and '/'. An empty expected string
    // for non-empty input means only the length and line-break checks are applied.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {std::string(100, 'a'), ""}};
    for (const auto& [in, out] : cases) {
        const auto b64 = screen::base64({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()});
        if (!out.empty() || in.empty()) {
            EXPECT_EQ(b64, out);
        } else {
            // 100 bytes make 34 three-byte groups, padding included, so 34 × 4 = 136 characters
            // with no line breaks.
            EXPECT_EQ(b64.size(), 136u);
            EXPECT_EQ(b64.find('\n'), std::string::npos);
        }
    }
}

// The window reports its position in the server's pixels and its size in logical ones; the anchor must land in
// the space of the display bounds, the server's pixels, at any scale.
TEST(ScreenAnalysis, WindowAnchorInTheSpaceOfTheDisplays) {
    const std::vector<platform::DisplayInfo> side_by_side{{1, "left", {0, 0, 1920, 1080}, true},
                                                          {2, "right", {1920, 0, 1920, 1080}, false}};
    struct Case {
        double scale;
        shell::PhysicalPosition position;
        shell::LogicalSize size;
        int x, y, display;
    };
    // The anchor is the window position plus half its size times the scale, truncated. At scale 1,
    // 641 / 2 gives 320. At scale 2 it is the full 641. At scale 3, 100 × 3 / 2 gives 150.
    const Case cases[] = {
        {1, {2400, 200}, {641, 761}, 2400 + 320, 200 + 380, 2},
        {2, {2400, 200}, {641, 761}, 2400 + 641, 200 + 761, 2},
        {2, {1000, 100}, {320, 400}, 1000 + 320, 100 + 400, 1},
        {2, {1600, 0}, {320, 200}, 1600 + 320, 200, 2},  // the centre on the boundary belongs to the right display
        {3, {300, 30}, {100, 50}, 300 + 150, 30 + 75, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("scale {} at {},{}", c.scale, c.position.x, c.position.y));
        shell::FakeWindow w("overlay");
        w.position = c.position;
        w.scale = c.scale;
        w.size = c.size;
        auto a = screen::window_anchor(w);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->x, c.x);
        EXPECT_EQ(a->y, c.y);
        // A display owns its left edge, so x = 1920 falls on the right display.
        EXPECT_EQ(screen::display_number(side_by_side, {double(a->x), double(a->y)}), c.display);
        w.visible = false;
        // A hidden window gives no anchor, so capture falls back to the pointer.
        EXPECT_FALSE(screen::window_anchor(w).has_value());
    }
}

// Decodes a PNG; its size and the RGB of one pixel.
bool decode_png(const std::vector<std::uint8_t>& bytes, int& width, int& height, int px, int py, std::uint32_t& rgb) {
    // Uses libpng's simplified API. The image is converted to 8-bit RGB whatever its stored
    // format, and false is returned if either read step fails.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
    width = int(image.width);
    height = int(image.height);
    // Rows are packed with no padding (stride 0), so the pixel's offset is (y × width + x) × 3
    // bytes.
    const std::uint8_t* p = &pixels[(std::size_t(py) * image.width + std::size_t(px)) * 3];
    rgb = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    return true;
}

TEST(ScreenAnalysisOnX11, RealScreenshotIsSentAndNoSessionFailsAfterIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // A known picture: a window of one colour at a known place, in the screen's bottom-right corner, where the
    // windows of other tests running beside this one do not reach.
    Screen* s = DefaultScreenOfDisplay(d);
    // The 200×120 box sits 40 pixels from the right and bottom edges of the screen.
    const int box_x = WidthOfScreen(s) - 240, box_y = HeightOfScreen(s) - 160;
    XSetWindowAttributes attrs{};
    // override_redirect keeps a window manager from moving or decorating the box. The background
    // pixel fills it with the expected colour.
    attrs.override_redirect = True;
    attrs.background_pixel = 0x3366CC;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), box_x, box_y, 200, 120, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, w);
    XSync(d, False);
    // Waits so the server has drawn the box before the screenshot is taken.
    usleep(200 * 1000);

    stub::Fixture f{"screen-x11"};
    // The stub answers with JSON wrapped in a Markdown code fence, so the analysis must remove the
    // fence before parsing.
    f.service.set_handler([](const stub::Request&) {
        return stub::Reply{
            200, shell::Json{{"content", "```json\n{\"subject\":\"a blue box\",\"answer\":\"say hi\"}\n```"}}.dump()};
    });
    auto overlay = f.app.add_window("overlay");
    // With the overlay hidden there is no window anchor, and the log reports the cursor instead.
    overlay->visible = false;
    auto pump = [&] { f.app.run_main_queue(); };

    // Without a session: the screenshot is taken and deleted, then the call fails.
    testing::internal::CaptureStderr();
    const quorvel::Platform& desktop = f.platform;
    auto none = stub::run(
        f.app,
        screen::capture_and_analyze_screen(f.app, *desktop.secret_store, desktop.displays, desktop.screenshot_tool,
                                           desktop.screenshot_portal, std::nullopt, std::nullopt),
        pump);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "no_active_session");
    EXPECT_NE(err.find("[screen] capturing… (profile: no, hint: none, anchor: cursor)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[screen] capturing display #1\n"), std::string::npos);
    // The log line ends with the elapsed milliseconds and the outcome.
    EXPECT_NE(err.find(" ms — no_active_session\n"), std::string::npos);
    auto dir = screen::screenshot_dir();
    ASSERT_TRUE(dir.ok());
    // The screenshot must already be deleted when the missing session is reported, so no file from
    // this process remains.
    for (const auto& e : fs::directory_iterator(*dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(fmt::format("quorvelai-shot-{}-", ::getpid())));
    // The session check fails before any request is sent.
    EXPECT_TRUE(f.service.requests().empty());

    // Sets a current session id so the second call reaches the service. The id is expected back in
    // the request body.
    quorvel::backend::session_state(f.app).current.replace("s-x");
    XRaiseWindow(d, w);
    XSync(d, False);
    overlay->visible = true;
    // The anchor is 100 + 100 / 2 and 100 + 60 / 2, which is the 150,130 logged below. The profile
    // "  " is blank, so it logs as "no".
    overlay->position = {100, 100};
    overlay->size = {100, 60};
    testing::internal::CaptureStderr();
    auto r = stub::run(
        f.app,
        screen::capture_and_analyze_screen(f.app, *desktop.secret_store, desktop.displays, desktop.screenshot_tool,
                                           desktop.screenshot_portal, "  ", "meeting mode: team"),
        pump);
    const std::string err2 = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(screen::to_json(*r).dump(), R"({"subject":"a blue box","answer":"say hi"})");
    EXPECT_NE(err2.find("[screen] capturing… (profile: no, hint: meeting mode: team, anchor: overlay@150,130)\n"),
              std::string::npos)
        << err2;
    EXPECT_NE(err2.find(" ms — subject: a blue box\n"), std::string::npos);

    // Exactly one request is expected, carrying the fixed model name, the session id, the same
    // prompt build_prompt gives, and the PNG in Base64.
    const auto reqs = f.service.requests_to("/v1/vision");
    ASSERT_EQ(reqs.size(), 1u);
    const auto body = shell::Json::parse(reqs[0].body);
    EXPECT_EQ(body["model"], "gemini-flash-lite");
    EXPECT_EQ(body["sessionId"], "s-x");
    EXPECT_EQ(body["prompt"], screen::build_prompt("  ", "meeting mode: team"));
    // Decode the Base64 and then the PNG.
    const std::string b64 = body["imageB64"];
    std::vector<std::uint8_t> png;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint32_t acc = 0;
    int bits = 0;
    // Each character adds 6 bits, and a byte is emitted whenever 8 or more are pending. Bits above
    // the current byte are masked off, so the growing accumulator does not matter. Reading stops
    // at the first '='.
    for (char c : b64) {
        if (c == '=') break;
        acc = (acc << 6) | std::uint32_t(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            png.push_back(std::uint8_t((acc >> bits) & 0xFF));
        }
    }
    EXPECT_EQ(b64.size() % 4, 0u);
    int width = 0, height = 0;
    std::uint32_t rgb = 0;
    // The centre of the box must have the window's colour, and the image must span the whole
    // screen.
    ASSERT_TRUE(decode_png(png, width, height, box_x + 100, box_y + 60, rgb));
    EXPECT_EQ(width, WidthOfScreen(s));
    EXPECT_EQ(height, HeightOfScreen(s));
    EXPECT_EQ(rgb, 0x3366CCu);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

}  // namespace
