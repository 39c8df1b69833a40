/*
 * Runs three lenient readers of model replies, for nudges, recap and screen analysis, over the
 * same replies and compares what each makes of them. Each reader cuts a span from the first
 * opening brace to the last closing brace out of prose, code fences and white space, then applies
 * its own record rules. The table shows where they agree and where they part: the prefix of the
 * error text, how the quoted reply is trimmed, and whether duplicate keys or a malformed answer
 * are refused. Two further tables pin the record rules of nudges and recap one field at a time.
 */
#include "src/nudges.hpp"
#include "src/recap.hpp"
#include "src/screen_analyze.hpp"

#include <gtest/gtest.h>

namespace {

using quorvel::nudges::parse_nudges;
using quorvel::recap::parse_recap;
using quorvel::screen_analyze::parse_analysis;

// What each reader made of a reply: the record as the command would reply it, or the error message.
template <class R>
std::string outcome(const shell::Result<R>& r) {
    // The error prefix keeps a failure apart from a record's JSON in one string column.
    if (!r) return "error: " + r.error();
    // Keys come out in the record's own order, not the reply's: an answer given as a then q is
    // written q then a.
    return to_json(r.value()).dump();
}

// kObject carries fields of all three records; each reader keeps only its own and fills the rest
// with empty lists or text, giving kNudges, kRecap and kAnalysis.
const std::string kObject = R"({"ask":["q?"],"decisions":["d"],"subject":"s","answer":"a"})";
const std::string kNudges = R"({"ask":["q?"],"clarify":[],"next_steps":[],"answers":[]})";
const std::string kRecap = R"({"decisions":["d"],"open_questions":[],"action_items":[],"followup_draft":""})";
const std::string kAnalysis = R"({"subject":"s","answer":"a"})";

TEST(LenientReading, OneTableForAllThreeReaders) {
    struct Case {
        const char* what;
        std::string reply;
        std::string nudges, recap, analysis;
    };
    // The key is unquoted, so the braces are found but the span inside them does not parse.
    const std::string broken = R"({ask: ["x"]})";
    // The span runs from the first opening brace to the last closing one, so two objects come out
    // as one span with the prose between them, which fails.
    const std::string two = R"({"ask":[]} and then {"subject":"s"})";
    // An answer without a: nudges refuse it, recap ignores answers altogether and analysis still
    // lacks subject and answer.
    const std::string no_a = R"({"answers":[{"q":"x"}],"decisions":[]})";
    // Where the readers differ: the analysis reader drops three trailing backticks from the text
    // it quotes, so "words````" is quoted as "words`", and it accepts duplicate keys that the
    // other two refuse. A closing brace before any opening one finds nothing, and a brace inside a
    // quoted string still counts.
    const Case cases[] = {
        {"bare object", kObject, kNudges, kRecap, kAnalysis},
        {"prose around the object", "Sure, here it is:\n" + kObject + "\nHope this helps {!", kNudges, kRecap,
         kAnalysis},
        {"json fence", "```json\n" + kObject + "\n```", kNudges, kRecap, kAnalysis},
        {"upper-case JSON fence", "```JSON\n" + kObject + "\n```", kNudges, kRecap, kAnalysis},
        {"javascript fence", "```javascript\n" + kObject + "\n```", kNudges, kRecap, kAnalysis},
        {"closing fence only", kObject + "\n```", kNudges, kRecap, kAnalysis},
        {"two closing fences", "```json\n" + kObject + "``````", kNudges, kRecap, kAnalysis},
        {"unicode white space", "\u00a0\u3000\n " + kObject + " \u2028\t", kNudges, kRecap, kAnalysis},
        {"words and a closing fence", "no braces here ```",
         "error: could not parse nudges JSON from: no braces here ```",
         "error: could not parse recap JSON from: no braces here ```",
         "error: could not parse screen analysis JSON from: no braces here"},
        {"four backticks leave one", "words````", "error: could not parse nudges JSON from: words````",
         "error: could not parse recap JSON from: words````",
         "error: could not parse screen analysis JSON from: words`"},
        {"empty", "", "error: could not parse nudges JSON from: ", "error: could not parse recap JSON from: ",
         "error: could not parse screen analysis JSON from: "},
        {"white space only", " \n\t ", "error: could not parse nudges JSON from: ",
         "error: could not parse recap JSON from: ", "error: could not parse screen analysis JSON from: "},
        {"braces the wrong way round", "} nothing {", "error: could not parse nudges JSON from: } nothing {",
         "error: could not parse recap JSON from: } nothing {",
         "error: could not parse screen analysis JSON from: } nothing {"},
        {"invalid JSON object", "Here: " + broken + " ok", "error: parse_nudges failed on extracted slice: " + broken,
         "error: parse_recap failed on slice: " + broken, "error: parse_analysis failed on: " + broken},
        {"two objects and prose", two, "error: parse_nudges failed on extracted slice: " + two,
         "error: parse_recap failed on slice: " + two, "error: parse_analysis failed on: " + two},
        {"record rules broken", no_a, "error: parse_nudges failed on extracted slice: " + no_a,
         R"({"decisions":[],"open_questions":[],"action_items":[],"followup_draft":""})",
         "error: parse_analysis failed on: " + no_a},
        {"duplicate key", R"({"ask":[],"ask":[],"subject":"s","answer":"a","decisions":[],"decisions":[]})",
         R"(error: parse_nudges failed on extracted slice: {"ask":[],"ask":[],"subject":"s","answer":"a","decisions":[],"decisions":[]})",
         R"(error: parse_recap failed on slice: {"ask":[],"ask":[],"subject":"s","answer":"a","decisions":[],"decisions":[]})",
         kAnalysis},
        {"braces inside strings count", R"(say "{" then {"subject":"s","answer":"a"})",
         R"(error: parse_nudges failed on extracted slice: {" then {"subject":"s","answer":"a"})",
         R"(error: parse_recap failed on slice: {" then {"subject":"s","answer":"a"})",
         R"(error: parse_analysis failed on: {" then {"subject":"s","answer":"a"})"},
    };
    // Each reply goes through all three readers, so a row fails on whichever reader departs from
    // its column.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(parse_nudges(c.reply)), c.nudges);
        EXPECT_EQ(outcome(parse_recap(c.reply)), c.recap);
        EXPECT_EQ(outcome(parse_analysis(c.reply)), c.analysis);
    }
}

// The reply is quoted as far as an error text goes, then cut with the mark.
TEST(LenientReading, QuotationsGoAsFarAsAnErrorText) {
    // The 34-byte prefix plus 20000 bytes gives the 20034 in the mark; the quote keeps the first
    // kMaxErrorText - 30 bytes of the whole message, and this mark is exactly 30 bytes, so the
    // error comes out at exactly kMaxErrorText.
    const std::string prose(20000, 'x');
    auto r = parse_nudges(prose);
    ASSERT_FALSE(r.ok());
    const std::string whole = "could not parse nudges JSON from: " + prose;
    EXPECT_EQ(r.error(), whole.substr(0, shell::kMaxErrorText - 30) + " [... cut: 20034 bytes in all]");
}

// Every list may be left out and then is empty, but null or a text in place of a list, a number in
// a list, an answer that is not an object or one without q is refused. Texts are kept as read,
// spaces and empty ones included, and an answer keeps only q and a, dropping others such as z.
TEST(LenientReading, NudgesRecordRules) {
    struct Case {
        const char* what;
        std::string reply;
        std::string expected;
    };
    const Case cases[] = {
        {"empty object", "{}", R"({"ask":[],"clarify":[],"next_steps":[],"answers":[]})"},
        {"five asks kept", R"({"ask":["1","2","3","4","5"]})",
         R"({"ask":["1","2","3","4","5"],"clarify":[],"next_steps":[],"answers":[]})"},
        {"texts as read", R"({"clarify":[""," x ",""],"answers":[{"a":"A","q":"Q","z":1}]})",
         R"({"ask":[],"clarify":[""," x ",""],"next_steps":[],"answers":[{"q":"Q","a":"A"}]})"},
        {"null list", R"({"ask":null})", R"(error: parse_nudges failed on extracted slice: {"ask":null})"},
        {"text for a list", R"({"next_steps":"call"})",
         R"(error: parse_nudges failed on extracted slice: {"next_steps":"call"})"},
        {"number in a list", R"({"ask":[1]})", R"(error: parse_nudges failed on extracted slice: {"ask":[1]})"},
        {"answer not an object", R"({"answers":["x"]})",
         R"(error: parse_nudges failed on extracted slice: {"answers":["x"]})"},
        {"answer without q", R"({"answers":[{"a":"x"}]})",
         R"(error: parse_nudges failed on extracted slice: {"answers":[{"a":"x"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused record is reported with the whole extracted span, not the field at fault.
        EXPECT_EQ(outcome(parse_nudges(c.reply)), c.expected);
    }
}

// Missing lists become empty and a missing draft an empty text, but a null or list draft is
// refused. An action item must have text; owner and due may be absent or null and come out as
// null, a number owner is refused, and unknown fields such as extra are ignored.
TEST(LenientReading, RecapRecordRules) {
    struct Case {
        const char* what;
        std::string reply;
        std::string expected;
    };
    const Case cases[] = {
        {"empty object", "{}", R"({"decisions":[],"open_questions":[],"action_items":[],"followup_draft":""})"},
        {"item with text only", R"({"action_items":[{"text":"ship it"}],"extra":{"x":1}})",
         R"({"decisions":[],"open_questions":[],"action_items":[{"text":"ship it","owner":null,"due":null}],"followup_draft":""})"},
        {"item with owner and due",
         R"({"action_items":[{"due":"Friday","owner":"S2","text":"t"}],"followup_draft":"Hi all"})",
         R"({"decisions":[],"open_questions":[],"action_items":[{"text":"t","owner":"S2","due":"Friday"}],"followup_draft":"Hi all"})"},
        {"null owner", R"({"action_items":[{"text":"t","owner":null}]})",
         R"({"decisions":[],"open_questions":[],"action_items":[{"text":"t","owner":null,"due":null}],"followup_draft":""})"},
        {"item without text", R"({"action_items":[{"owner":"S1"}]})",
         R"(error: parse_recap failed on slice: {"action_items":[{"owner":"S1"}]})"},
        {"null draft", R"({"followup_draft":null})", R"(error: parse_recap failed on slice: {"followup_draft":null})"},
        {"list for draft", R"({"followup_draft":["a"]})",
         R"(error: parse_recap failed on slice: {"followup_draft":["a"]})"},
        {"number owner", R"({"action_items":[{"text":"t","owner":3}]})",
         R"(error: parse_recap failed on slice: {"action_items":[{"text":"t","owner":3}]})"},
        {"item not an object", R"({"action_items":["t"]})",
         R"(error: parse_recap failed on slice: {"action_items":["t"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Recap errors quote the span under their own prefix, unlike the nudges reader's wording.
        EXPECT_EQ(outcome(parse_recap(c.reply)), c.expected);
    }
}

}  // namespace
