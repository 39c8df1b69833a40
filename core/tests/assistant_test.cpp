/*
 * Tests the assistant features: the sizes and wording of the fixed system prompts, how the nudge
 * mode hint, log line and user message are built, and how nudge and recap requests travel through
 * a stub service. The stub records each request and returns a reply the test can set. The fixture
 * installs a handler that returns the current reply, so each test sets the reply, makes the call
 * and then reads the last request body. The session state decides which session id a request may
 * use, or whether it fails before sending.
 */
#include "support/stub_service.hpp"

#include "src/backend.hpp"
#include "src/lib.hpp"
#include "src/nudges.hpp"
#include "src/recap.hpp"
#include "src/screen_analyze.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

namespace nudges = quorvel::nudges;
namespace recap = quorvel::recap;
namespace backend = quorvel::backend;

// Counts every byte that is not a UTF-8 continuation byte, which for well-formed text is the
// number of code points; "é" is two bytes and one point.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Collects each whole line that begins with prefix, including a final line without a newline.
// Setting i = end + 1 steps past the newline, or past the end.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find('\n', i);
        if (end == std::string::npos) end = text.size();
        if (text.compare(i, prefix.size(), prefix) == 0) out.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

TEST(AssistantPrompts, SizesAsStated) {
    struct Case {
        const char* what;
        std::string_view prompt;
        std::size_t chars, bytes;
    };
    // Byte counts exceed point counts by the extra bytes of non-ASCII characters. The vision
    // prompt has 1109 - 1107 = 2 extra, matching the single three-byte "≤" checked below.
    const Case cases[] = {
        {"nudges", nudges::kSystemPrompt, 3667, 3701},
        {"recap", recap::kSystemPrompt, 932, 944},
        {"vision", quorvel::screen_analyze::kSystemPrompt, 1107, 1109},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(code_points(c.prompt), c.chars);
        EXPECT_EQ(c.prompt.size(), c.bytes);
    }
    const std::string_view vision = quorvel::screen_analyze::kSystemPrompt;
    // 21 newlines mean 22 lines.
    EXPECT_EQ(std::count(vision.begin(), vision.end(), '\n') + 1, 22);
    std::string non_ascii;
    for (unsigned char c : vision)
        if (c >= 0x80) non_ascii += char(c);
    EXPECT_EQ(non_ascii, "≤");
    // The product is named once, in the sentence that says who calls the model.
    const std::string nudge_prompt(nudges::kSystemPrompt);
    const std::size_t name = nudge_prompt.find("Quorvel");
    ASSERT_NE(name, std::string::npos);
    // Searching again from just past the first match shows the name occurs exactly once.
    EXPECT_EQ(nudge_prompt.find("Quorvel", name + 1), std::string::npos);
    EXPECT_EQ(nudge_prompt.find("Quorvel calls you automatically"), name);
    EXPECT_NE(
        std::string(nudges::kSystemPrompt)
            .find(
                R"(Return STRICT JSON matching: {"ask": [string], "clarify": [string], "next_steps": [string], "answers": [{"q": string, "a": string}]})"),
        std::string::npos);
}

TEST(Nudges, ModeHints) {
    const std::string auto_hint = "MODE_HINT: auto-detect mode from the transcript.";
    // Only the exact lower-case keys select a hint. A change in case, surrounding spaces, "auto",
    // empty or absent all fall back to the auto hint.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"team", "MODE_HINT: team meeting (multiple participants, decisions + commitments forming)."},
        {"1on1", "MODE_HINT: one-on-one conversation (2 speakers, often manager + report)."},
        {"interview_me",
         "MODE_HINT: the user is being interviewed. Other speakers are interviewers asking questions of the user. ANSWERS "
         "is the most important section."},
        {"interview_them",
         "MODE_HINT: the user is interviewing someone else. ASK is the most important section — generate sharp "
         "follow-up questions the user could ask the candidate."},
        {"talk",
         "MODE_HINT: the user is listening to a talk / podcast / lecture (mostly one speaker). ANSWERS is empty."},
        {"Team", auto_hint},
        {" team", auto_hint},
        {"team ", auto_hint},
        {"auto", auto_hint},
        {"", auto_hint},
        {std::nullopt, auto_hint},
    };
    for (const auto& [type, hint] : cases) EXPECT_EQ(nudges::mode_hint(type), hint) << type.value_or("<absent>");
}

TEST(Nudges, RequestLine) {
    std::string letters;
    // 200 two-byte characters are reported as 400 chars, so the count is in bytes, while the
    // preview keeps 160 characters.
    for (int i = 0; i < 200; ++i) letters += "é";
    std::string preview;
    for (int i = 0; i < 160; ++i) preview += "é";
    struct Case {
        std::string window;
        std::optional<std::string> profile, type;
        std::string expected;
    };
    // A profile of spaces counts as no profile. The mode is printed as given, whether empty,
    // padded or capitalised, even though mode_hint treats such values as auto. Quotes, backslashes
    // and controls in the preview are escaped as quoted does.
    const Case cases[] = {
        {letters, std::nullopt, std::nullopt,
         "[nudges] request: 400 chars, mode: auto, profile: no, preview: \"" + preview + "\""},
        {"S1: hi", "  ", "", "[nudges] request: 6 chars, mode: , profile: no, preview: \"S1: hi\""},
        {"S1: \"a\\b\"\n\tS2:\r\x01", "engineer", " team",
         "[nudges] request: 16 chars, mode:  team, profile: yes, preview: \"S1: \\\"a\\\\b\\\"\\n\\tS2:\\r\\u{1}\""},
        {"", "", "Team", "[nudges] request: 0 chars, mode: Team, profile: no, preview: \"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(nudges::request_line(c.window, c.profile, c.type), c.expected);
}

TEST(Nudges, UserMessage) {
    const std::string tail =
        "MEETING / CALL TRANSCRIPT (most recent ~90 seconds):\n  S1: hello \n\n---\nRemember: even if the transcript is "
        "short, fragmented, or contains repetition (common with speech-to-text), produce at least ONE ASK bullet that "
        "reflects what was said. Returning all-empty arrays is wrong unless the transcript is literal silence or noise.";
    // The profile is trimmed inside its block, while the transcript keeps its leading and trailing
    // spaces.
    EXPECT_EQ(nudges::user_message("  S1: hello ", "\n  Staff engineer, 10 years \t", "talk"),
              "USER PROFILE (background of the user — use this to make ANSWERS first-person and specific):\n---\n"
              "Staff engineer, 10 years\n---\n\nMODE_HINT: the user is listening to a talk / podcast / lecture (mostly "
              "one speaker). ANSWERS is empty.\n\n" +
                  tail);
    // Absent, empty and whitespace-only profiles all drop the profile block, leaving the mode hint
    // first.
    for (const std::optional<std::string>& none :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \n ")})
        EXPECT_EQ(nudges::user_message("  S1: hello ", none, std::nullopt),
                  "MODE_HINT: auto-detect mode from the transcript.\n\n" + tail);
}

class AssistantTest : public ::testing::Test {
protected:
    stub::Fixture f{"assistant"};
    shell::HeadlessApp& app = f.app;
    // The stub returns this reply to every request until a test replaces it; by default the body
    // is empty.
    stub::Reply reply{200, ""};

    void SetUp() override {
        // The handler captures this, so a later change to reply is seen by every request sent
        // after it.
        f.service.set_handler([this](const stub::Request&) { return reply; });
    }
    // Wraps the model text in the service's content field, where the features read their answer
    // from.
    void answer_content(const std::string& content) { reply = {200, shell::Json{{"content", content}}.dump()}; }
    // Reads the most recent request, so it needs at least one request to have reached the stub.
    shell::Json last_body() { return shell::Json::parse(f.service.requests().back().body); }
};

TEST_F(AssistantTest, NudgesRequestAndResponseLines) {
    backend::session_state(app).current.replace("s-9");
    // The answer is wrapped in a json code fence and lacks clarify and next_steps, which to_json
    // fills with empty arrays.
    answer_content("```json\n{\"ask\":[\"Which vendor?\"],\"answers\":[{\"q\":\"Q\",\"a\":\"A\"}]}\n```");
    // The feature writes its request and response lines to stderr, which is captured around the
    // call.
    testing::internal::CaptureStderr();
    auto r = stub::run(app, nudges::request_nudges(app, *f.store, "S1: we slipped", "PM", "team"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(nudges::to_json(*r).dump(),
              R"({"ask":["Which vendor?"],"clarify":[],"next_steps":[],"answers":[{"q":"Q","a":"A"}]})");

    const shell::Json body = last_body();
    // The request asks for JSON and carries exactly two messages: the system prompt and the user
    // message built from the same inputs.
    EXPECT_EQ(body["json"], true);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], std::string(nudges::kSystemPrompt));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(body["messages"][1]["content"], nudges::user_message("S1: we slipped", "PM", "team"));

    EXPECT_EQ(
        lines_with(err, "[nudges] request: "),
        std::vector<std::string>{"[nudges] request: 14 chars, mode: team, profile: yes, preview: \"S1: we slipped\""});
    EXPECT_EQ(lines_with(err, "[nudges] raw response: ").size(), 1u);
    const auto done = lines_with(err, "[nudges] response in ");
    ASSERT_EQ(done.size(), 1u);
    // The duration varies, so only its digits are matched. The counts come from the parsed answer:
    // one ask and one answer.
    EXPECT_TRUE(std::regex_match(
        done[0], std::regex(R"(\[nudges\] response in \d+ ms — ask: 1, clarify: 0, next_steps: 0, answers: 1)")))
        << done[0];
}

TEST_F(AssistantTest, NudgesFailures) {
    struct Case {
        const char* what;
        bool session;
        stub::Reply reply;
        std::string error;
        bool raw_line;
    };
    // With no session, the request fails before any call, so no raw line is logged. A 401 reply
    // fails on its status, with the body in the text. A 200 reply that does not parse is logged
    // raw before it fails.
    const Case cases[] = {
        {"no session", false, {200, R"({"content":"{}"})"}, "no_active_session", false},
        {"refused",
         true,
         {401, R"({"error":"bad token"})"},
         R"(llm/chat 401 Unauthorized: {"error":"bad token"})",
         false},
        {"unreadable",
         true,
         {200, R"({"content":"I cannot help with that."})"},
         "could not parse nudges JSON from: I cannot help with that.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.session) backend::session_state(app).current.replace("s-1");
        else backend::session_state(app).current.take();
        reply = c.reply;
        testing::internal::CaptureStderr();
        auto r = stub::run(app, nudges::request_nudges(app, *f.store, "", std::nullopt, std::nullopt));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(lines_with(err, "[nudges] raw response: ").size(), c.raw_line ? 1u : 0u);
        const auto line = lines_with(err, "[nudges] error in ");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            line[0], std::regex(R"(\[nudges\] error in \d+ ms — )" +
                                std::regex_replace(c.error, std::regex(R"([\[\]{}().*+?^$|\\])"), R"(\$&)"))))
            << line[0];
    }
}

TEST_F(AssistantTest, RequestNudgesThroughTheRegistryWithWindowAlone) {
    backend::session_state(app).current.replace("s-1");
    answer_content("{}");
    std::promise<shell::Result<shell::OJson>> done;
    auto future = done.get_future();
    // Only window and an unrelated key are sent, so the user message must equal one built with no
    // profile and no mode.
    shell::Invocation inv{"request_nudges", shell::Payload{shell::Json{{"window", "S1: hi"}, {"app", 1}}}, "overlay",
                          shell::Responder([&done](shell::Result<shell::OJson> r) { done.set_value(std::move(r)); })};
    // The call returns whether the command is known; the answer comes through the responder and is
    // read from the future.
    ASSERT_TRUE(quorvel::handle_command(inv, app, f.platform));
    auto r = future.get();
    ASSERT_TRUE(r.ok()) << r.error();
    // Even a reply of {} yields all four arrays, empty.
    EXPECT_EQ(r.value().dump(), R"({"ask":[],"clarify":[],"next_steps":[],"answers":[]})");
    EXPECT_EQ(last_body()["messages"][1]["content"], nudges::user_message("S1: hi", std::nullopt, std::nullopt));
}

TEST_F(AssistantTest, RecapOfABlankTranscriptAsksNothing) {
    // Each input is blank; the last is U+3000, a Unicode space. The recap answers with a fixed
    // draft without sending any request, and without needing a session.
    for (const char* blank : {"", "  \n\n\t ", "\u3000"}) {
        auto r = stub::run(app, recap::request_recap(app, *f.store, blank));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(
            recap::to_json(*r).dump(),
            R"({"decisions":[],"open_questions":[],"action_items":[],"followup_draft":"No content captured in this session."})");
    }
    EXPECT_TRUE(f.service.requests().empty());
}

TEST_F(AssistantTest, RecapSendsTheTranscriptAsReceived) {
    // With neither a current nor a last session, the recap fails before calling the service.
    EXPECT_EQ(stub::run(app, recap::request_recap(app, *f.store, "S1: hi")).error(), "no_active_session");
    EXPECT_TRUE(f.service.requests().empty());

    // Only the last, ended session is set, and its id is what the request carries as sessionId.
    backend::session_state(app).last.replace("ended-7");
    // The text before the JSON object and the unknown sentiment key are ignored. The missing owner
    // and due become null, and the missing lists become empty.
    answer_content(
        "Here you go:\n{\"decisions\":[\"Ship Friday\"],\"action_items\":[{\"text\":\"Write notes\"}],\"sentiment\":\"good\"}");
    const std::string transcript = "\n\nS1: we ship Friday\nS2: ok \n";
    auto r = stub::run(app, recap::request_recap(app, *f.store, transcript));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(
        recap::to_json(*r).dump(),
        R"({"decisions":["Ship Friday"],"open_questions":[],"action_items":[{"text":"Write notes","owner":null,"due":null}],"followup_draft":""})");
    const shell::Json body = last_body();
    EXPECT_EQ(body["sessionId"], "ended-7");
    EXPECT_EQ(body["messages"][0]["content"], std::string(recap::kSystemPrompt));
    // The transcript goes out untrimmed, with its blank lines and trailing space.
    EXPECT_EQ(body["messages"][1]["content"], transcript);

    answer_content(R"({"action_items":[{"owner":"S2"}]})");
    auto bad = stub::run(app, recap::request_recap(app, *f.store, "S1: x"));
    ASSERT_FALSE(bad.ok());
    // An action item with an owner but no text fails to parse, and the error quotes the slice it
    // tried.
    EXPECT_EQ(bad.error(), R"(parse_recap failed on slice: {"action_items":[{"owner":"S2"}]})");
}

}  // namespace
