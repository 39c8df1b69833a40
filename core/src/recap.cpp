/*
 * Asks the language model for a meeting recap and turns its reply into a Recap. request_recap
 * sends kSystemPrompt and the whole transcript through backend::llm_chat, and parse_recap hands
 * the reply to the lenient reader with read_recap as the field reader. to_json writes the result
 * back out for the interface. A blank transcript never reaches the service.
 */
#include "recap.hpp"

#include "backend.hpp"
#include "lenient.hpp"
#include "text_util.hpp"

namespace quorvel::recap {

// The four keys and the action-item shape named here are the ones read_recap looks for, so a
// rename must be made on both sides together.
const std::string_view kSystemPrompt =
    R"PROMPT(You are a meeting recap assistant. You will receive a full meeting transcript with speakers labelled S1, S2, etc. S1 is the user.

Produce a STRICT JSON object with these fields:
  "decisions": [string] — concrete decisions reached, one per bullet
  "open_questions": [string] — questions that came up and were NOT answered
  "action_items": [{ "text": string, "owner": string | null, "due": string | null }] — explicit commitments;
      owner is the speaker label or a named person, due is a date or phrase, if one was mentioned
  "followup_draft": string — a 4-6 line plain-text message the user could send to all attendees, recapping the meeting and confirming all next steps

Rules:
- Use empty arrays or an empty string when a section truly has nothing; never invent content.
- Bullets ≤14 words each, in plain language. The follow-up draft ≤6 short lines.
- No prose around the JSON. No markdown fences. Just the JSON object.)PROMPT";

Recap empty_recap() { return Recap{{}, {}, {}, "No content captured in this session."}; }

shell::Result<void> read_recap(const json_read::Node& n, Recap& out) {
    // Only an item's "text" carries true in the record table. Owner, due and every top-level key
    // carry false, in line with the prompt's allowance for empty sections and null owner or due.
    const auto item = [](const json_read::Node& e, ActionItem& a) {
        return json_read::record(e, "ActionItem",
                                 {{"text", true, json_read::text(a.text)},
                                  {"owner", false, json_read::optional_text(a.owner)},
                                  {"due", false, json_read::optional_text(a.due)}});
    };
    return json_read::record(n, "Recap",
                             {{"decisions", false, json_read::text_list(out.decisions)},
                              {"open_questions", false, json_read::text_list(out.open_questions)},
                              {"action_items", false, json_read::list(out.action_items, item)},
                              {"followup_draft", false, json_read::text(out.followup_draft)}});
}

shell::Result<Recap> parse_recap(std::string_view reply) {
    // The reader uses paired fence stripping and read_recap as the field reader, and the two
    // strings format the errors it reports.
    return lenient::read<Recap>(reply, lenient::FenceStrip::Paired, "could not parse recap JSON from: {}",
                                "parse_recap failed on slice: {}", read_recap);
}

shell::OJson to_json(const Recap& r) {
    // A missing owner or due is written as JSON null, so every serialised item has all three keys.
    const auto optional = [](const std::optional<std::string>& v) {
        return v ? shell::OJson(*v) : shell::OJson(nullptr);
    };
    shell::OJson items = shell::OJson::array();
    for (const auto& a : r.action_items) {
        shell::OJson o = shell::OJson::object();
        o["text"] = a.text;
        o["owner"] = optional(a.owner);
        o["due"] = optional(a.due);
        items.push_back(std::move(o));
    }
    shell::OJson j = shell::OJson::object();
    j["decisions"] = r.decisions;
    j["open_questions"] = r.open_questions;
    j["action_items"] = std::move(items);
    j["followup_draft"] = r.followup_draft;
    return j;
}

shell::Task<shell::Result<Recap>> request_recap(shell::AppHandle& app, platform::SecretStore& store,
                                                std::string transcript) {
    // Whitespace-only text counts as blank: a transcript of "  \n" yields empty_recap's
    // placeholder draft with no request made.
    if (text::trim(transcript).empty()) co_return empty_recap();
    std::vector<backend::ChatMsg> messages{{"system", std::string(kSystemPrompt)}, {"user", std::move(transcript)}};
    auto reply = co_await backend::llm_chat(app, store, std::move(messages), true);
    // A service error is passed through unchanged, and only a reply that arrived is parsed.
    if (!reply) co_return shell::err(reply.error());
    co_return parse_recap(*reply);
}

}  // namespace quorvel::recap
