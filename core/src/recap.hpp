// The recap of a finished session: decisions, open questions, action items and a follow-up draft, asked of the
// language model from the whole transcript and read back leniently.
#pragma once

#include "json_read.hpp"

#include "base/result.hpp"
#include "platform/secret_store.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"
#include "shell/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::recap {

struct ActionItem {
    std::string text;
    std::optional<std::string> owner;  // a speaker label or a named person
    std::optional<std::string> due;    // a date or phrase, when one was mentioned
};

struct Recap {
    std::vector<std::string> decisions;
    std::vector<std::string> open_questions;
    std::vector<ActionItem> action_items;
    std::string followup_draft;
};

extern const std::string_view kSystemPrompt;

// The answer to a blank transcript, given without asking the service.
Recap empty_recap();

shell::Result<void> read_recap(const json_read::Node& n, Recap& out);
shell::Result<Recap> parse_recap(std::string_view reply);

shell::OJson to_json(const Recap& r);

// Command body; the service is asked with the device token `store` holds.
shell::Task<shell::Result<Recap>> request_recap(shell::AppHandle& app, platform::SecretStore& store,
                                                std::string transcript);

}  // namespace quorvel::recap
