// Live nudges: one chat request from a window of recent transcript, the user's profile and the meeting type, read
// back leniently into the suggestions the live view shows.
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

namespace quorvel::nudges {

struct AnswerPair {
    std::string q;  // the question heard, paraphrased
    std::string a;  // what the user could say
};

struct Nudges {
    std::vector<std::string> ask;
    std::vector<std::string> clarify;
    std::vector<std::string> next_steps;
    std::vector<AnswerPair> answers;
};

extern const std::string_view kSystemPrompt;

// The hint for `meeting_type`, compared exactly; anything unknown (or absent) asks the model to detect the mode.
std::string_view mode_hint(const std::optional<std::string>& meeting_type);

// The user message: profile block, mode hint, the window as received and the closing reminder.
std::string user_message(const std::string& window, const std::optional<std::string>& profile,
                         const std::optional<std::string>& meeting_type);

// "[nudges] request: ..." for these arguments.
std::string request_line(const std::string& window, const std::optional<std::string>& profile,
                         const std::optional<std::string>& meeting_type);

shell::Result<void> read_nudges(const json_read::Node& n, Nudges& out);
shell::Result<Nudges> parse_nudges(std::string_view reply);

shell::OJson to_json(const Nudges& n);

// Builds the prompt, asks the service (with the device token `store` holds) and reads the reply.
shell::Task<shell::Result<Nudges>> generate_nudges(shell::AppHandle& app, platform::SecretStore& store,
                                                   const std::string& window, const std::optional<std::string>& profile,
                                                   const std::optional<std::string>& meeting_type);

// Command body: the request and outcome lines around generate_nudges.
shell::Task<shell::Result<Nudges>> request_nudges(shell::AppHandle& app, platform::SecretStore& store,
                                                  std::string window, std::optional<std::string> profile,
                                                  std::optional<std::string> meeting_type);

}  // namespace quorvel::nudges
