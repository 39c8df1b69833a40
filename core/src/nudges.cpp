/*
 * Builds the live-nudges chat request and reads its reply back. request_nudges logs a request
 * line, awaits generate_nudges, then logs the elapsed time with either the size of each section or
 * the error text. generate_nudges pairs the fixed system prompt with a user message built from the
 * profile, the mode hint and the transcript window. It sends both through the backend chat call,
 * logs the raw reply and parses it leniently into Nudges. to_json turns a result back into the
 * same four-key shape the prompt asks the model for.
 */
#include "nudges.hpp"

#include "backend.hpp"
#include "lenient.hpp"
#include "text_util.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

namespace quorvel::nudges {

// The fixed system message. Its OUTPUT section names the keys ask, clarify, next_steps and answers
// (with q and a), which read_nudges and to_json use. So a key renamed here has to be renamed in
// both of those as well.
const std::string_view kSystemPrompt =
    R"PROMPT(You are a real-time copilot for the USER during a live call, meeting, interview, or talk. You receive (a) an optional USER PROFILE describing the user's background and (b) the most recent ~90 seconds of transcript. Speakers are labelled S1, S2, S3, … from the audio alone — so you do NOT know which label is the user. Treat every label as "other participants" and never address any of them as "you".

DETECT THE MODE from the transcript:
- INTERVIEW MODE: other speakers repeatedly ask one person direct questions ("tell me about…", "walk me through…", "why did you…", "how would you…", "what was your role in…"). The user is the interviewee.
- MEETING MODE: several participants exchanging information, decisions or commitments.
- LISTENING MODE: a single speaker (podcast, talk, lecture, demo) does most of the talking; nobody asks the user anything.

Quorvel calls you automatically while the user listens — there is no button to press, and nobody types a question. Every response must help with (1) what the user could say next, or (2) the next useful question the user could ask.

Produce up to 3 short bullets for each of ASK, CLARIFY, NEXT_STEPS, plus up to 3 entries in ANSWERS.

PRIORITIES BY MODE:
- INTERVIEW: ANSWERS is the most important section. Give a question and answer pair for every question asked recently. The answer is one complete first-person sentence of ≤30 words the user could say aloud, made specific from the profile (a real project, role, year or technology); without a profile, the strongest generic answer a senior professional could give. ASK: at most 1-2 follow-up questions to the interviewer about the role or team. CLARIFY stays empty. NEXT_STEPS stays empty unless an interviewer commits to something.
- MEETING: ASK is the most important section — sharp questions that move the discussion forward. Add ANSWERS when a question or request was clearly directed at the room, or when a short speakable response would help. CLARIFY for vague claims, numbers or owners. NEXT_STEPS for commitments and deadlines that were stated.
- LISTENING: ASK holds curious-listener follow-up questions, CLARIFY holds points worth restating, NEXT_STEPS holds things to look up afterwards. ANSWERS is empty.

EXAMPLES (transcripts you might see and the kind of ASK to produce):
S1: "We're moving the launch to March because the vendor slipped." → ASK: ["What did the vendor say caused the slip?", "Does March still leave time for the beta?"]
S1: "The new cache cut our p95 latency a lot." S2: "How much faster?" → ANSWERS: [{"q": "How much faster is it?", "a": "Our p95 dropped from about 800 to 300 milliseconds after the cache went in."}]
S1: "Honestly, most of our churn comes from onboarding." → ASK: ["Where in onboarding do most users drop off?", "What have you tried so far to fix it?"]

Even on short or fragmented transcripts, produce at least one useful item — the user is waiting for help. When somebody asked a direct question, prefer ANSWERS; otherwise give at least one ASK bullet that engages with what was actually said.

STYLE:
- ASK, CLARIFY and NEXT_STEPS bullets: ≤12 words each, plain language, the literal text the user could speak.
- ANSWERS: the question in ≤12 words, paraphrased; the answer in ≤30 words, first person, a complete sentence, specific, not hedged.
- Stay specific to what was said and to the profile; reuse the names and numbers. No generic filler.

OUTPUT:
Return STRICT JSON matching: {"ask": [string], "clarify": [string], "next_steps": [string], "answers": [{"q": string, "a": string}]}
Empty arrays are fine when a section has nothing relevant.
No prose, no markdown, no code fences. Just the JSON object.)PROMPT";

namespace {

// A profile counts only when something is left after text::trim. So an absent, empty or blank
// profile adds no profile block to the message and is logged as "no".
bool has_profile(const std::optional<std::string>& profile) { return profile && !text::trim(*profile).empty(); }

// Appends the newline before the single stream write and flushes at once, so each log line goes
// out as one write.
void print_err(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

}  // namespace

// An absent meeting_type becomes an empty view, which matches none of the known types and so falls
// through to the auto-detect hint. Matching is exact and case-sensitive, so "Team" or "1-on-1"
// also get the auto-detect hint.
std::string_view mode_hint(const std::optional<std::string>& meeting_type) {
    const std::string_view t = meeting_type ? std::string_view(*meeting_type) : std::string_view();
    if (t == "team") return "MODE_HINT: team meeting (multiple participants, decisions + commitments forming).";
    if (t == "1on1") return "MODE_HINT: one-on-one conversation (2 speakers, often manager + report).";
    if (t == "interview_me")
        return "MODE_HINT: the user is being interviewed. Other speakers are interviewers asking questions of the user. "
               "ANSWERS is the most important section.";
    if (t == "interview_them")
        return "MODE_HINT: the user is interviewing someone else. ASK is the most important section — generate sharp "
               "follow-up questions the user could ask the candidate.";
    if (t == "talk")
        return "MODE_HINT: the user is listening to a talk / podcast / lecture (mostly one speaker). ANSWERS is empty.";
    return "MODE_HINT: auto-detect mode from the transcript.";
}

// Assembles the message in a fixed order: optional profile block, mode hint, transcript header,
// window, separator, closing reminder. For example, with no profile and meeting_type "talk", the
// message starts directly with the talk hint.
std::string user_message(const std::string& window, const std::optional<std::string>& profile,
                         const std::optional<std::string>& meeting_type) {
    std::string out;
    if (has_profile(profile)) {
        out += "USER PROFILE (background of the user — use this to make ANSWERS first-person and specific):\n---\n";
        // The trimmed profile goes between the two separator lines, so leading and trailing
        // whitespace in the stored profile never reaches the prompt.
        out += text::trim(*profile);
        out += "\n---\n\n";
    }
    out += mode_hint(meeting_type);
    out += "\n\nMEETING / CALL TRANSCRIPT (most recent ~90 seconds):\n";
    // The window is inserted verbatim. Nothing here cuts it to the ninety seconds the header
    // names, so its length is whatever the caller passes.
    out += window;
    out += "\n\n---\n";
    out +=
        "Remember: even if the transcript is short, fragmented, or contains repetition (common with speech-to-text), "
        "produce at least ONE ASK bullet that reflects what was said. Returning all-empty arrays is wrong unless the "
        "transcript is literal silence or noise.";
    return out;
}

// Logs the window's full size, the meeting type as given (or "auto" when absent), whether a
// profile counts, and a quoted preview from text::utf8_prefix with 160. The preview keeps the full
// transcript out of the log. An unknown meeting type is printed as it was received, even though
// mode_hint treats it as auto.
std::string request_line(const std::string& window, const std::optional<std::string>& profile,
                         const std::optional<std::string>& meeting_type) {
    return fmt::format("[nudges] request: {} chars, mode: {}, profile: {}, preview: {}", window.size(),
                       meeting_type ? *meeting_type : std::string("auto"), has_profile(profile) ? "yes" : "no",
                       text::quoted(text::utf8_prefix(window, 160)));
}

// Reads the reply object into out. The flag beside each key is false for the four section keys and
// true for q and a inside each answer. The pair lambda reads every element of answers into an
// AnswerPair.
shell::Result<void> read_nudges(const json_read::Node& n, Nudges& out) {
    const auto pair = [](const json_read::Node& e, AnswerPair& p) {
        return json_read::record(e, "AnswerPair",
                                 {{"q", true, json_read::text(p.q)}, {"a", true, json_read::text(p.a)}});
    };
    return json_read::record(n, "Nudges",
                             {{"ask", false, json_read::text_list(out.ask)},
                              {"clarify", false, json_read::text_list(out.clarify)},
                              {"next_steps", false, json_read::text_list(out.next_steps)},
                              {"answers", false, json_read::list(out.answers, pair)}});
}

// Delegates extraction and reading to lenient::read with paired fence stripping and read_nudges as
// the reader. The two format strings are the error texts for a reply with no usable JSON and for
// an extracted slice that fails to read.
shell::Result<Nudges> parse_nudges(std::string_view reply) {
    return lenient::read<Nudges>(reply, lenient::FenceStrip::Paired, "could not parse nudges JSON from: {}",
                                 "parse_nudges failed on extracted slice: {}", read_nudges);
}

// Writes all four keys every time, with empty arrays included, so each key is present even when
// its section has nothing in it.
shell::OJson to_json(const Nudges& n) {
    shell::OJson answers = shell::OJson::array();
    for (const auto& p : n.answers) {
        shell::OJson o = shell::OJson::object();
        o["q"] = p.q;
        o["a"] = p.a;
        answers.push_back(std::move(o));
    }
    shell::OJson j = shell::OJson::object();
    j["ask"] = n.ask;
    j["clarify"] = n.clarify;
    j["next_steps"] = n.next_steps;
    j["answers"] = std::move(answers);
    return j;
}

// A failed chat call is passed back unchanged before anything is logged. A reply that does arrive
// is logged raw before parsing, so a parse error can be compared with the exact text that caused
// it.
shell::Task<shell::Result<Nudges>> generate_nudges(shell::AppHandle& app, platform::SecretStore& store,
                                                   const std::string& window, const std::optional<std::string>& profile,
                                                   const std::optional<std::string>& meeting_type) {
    // Only two messages are sent: the system prompt, then one user message. No earlier nudges or
    // replies are carried from one call to the next.
    std::vector<backend::ChatMsg> messages{{"system", std::string(kSystemPrompt)},
                                           {"user", user_message(window, profile, meeting_type)}};
    auto reply = co_await backend::llm_chat(app, store, std::move(messages), true);
    if (!reply) co_return shell::err(reply.error());
    print_err(fmt::format("[nudges] raw response: {}", *reply));
    co_return parse_nudges(*reply);
}

// Takes its arguments by value because it is a coroutine. The copies live in its frame across the
// await, and generate_nudges, which takes references to them, finishes before they go away.
shell::Task<shell::Result<Nudges>> request_nudges(shell::AppHandle& app, platform::SecretStore& store,
                                                  std::string window, std::optional<std::string> profile,
                                                  std::optional<std::string> meeting_type) {
    // The clock starts before the request line is printed, so the logged milliseconds cover
    // building the prompt, the chat call and parsing.
    const auto started = std::chrono::steady_clock::now();
    print_err(request_line(window, profile, meeting_type));
    auto result = co_await generate_nudges(app, store, window, profile, meeting_type);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // On success the log shows each section's size, for example ask: 2, clarify: 0, next_steps: 1,
    // answers: 0. On failure it shows the error text. Either way the result is returned unchanged.
    if (result) {
        print_err(fmt::format("[nudges] response in {} ms — ask: {}, clarify: {}, next_steps: {}, answers: {}", ms,
                              result->ask.size(), result->clarify.size(), result->next_steps.size(),
                              result->answers.size()));
    } else {
        print_err(fmt::format("[nudges] error in {} ms — {}", ms, result.error()));
    }
    co_return result;
}

}  // namespace quorvel::nudges
