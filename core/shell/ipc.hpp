// One call from the page: a command name, its payload and the means to answer exactly once.
#pragma once

#include "base/result.hpp"
#include "json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {

// A JSON object, or raw bytes when the page passed a Uint8Array.
struct Payload {
    std::variant<Json, std::vector<std::uint8_t>> body = Json::object();
    // Set when the page's arguments could not be read (the JSON reader's message); every argument reader then
    // rejects the call, and `body` is an empty object.
    std::optional<std::string> unreadable;

    bool is_bytes() const { return body.index() == 1; }
    const Json& json() const { return std::get<0>(body); }
    const std::vector<std::uint8_t>& bytes() const { return std::get<1>(body); }
};

// Answers an invocation once; later calls are ignored. Safe to call from any thread: the reply is handed to the
// main thread by the shell.
class Responder {
public:
    using Sink = std::function<void(Result<OJson>)>;
    explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

    void resolve(OJson value) const { answer(Result<OJson>(std::move(value))); }
    void reject(std::string message) const { answer(Result<OJson>(err(std::move(message)))); }
    void answer(Result<OJson> r) const {
        Sink sink;
        {
            std::lock_guard lock(state_->mu);
            if (state_->answered) return;
            state_->answered = true;
            sink = std::move(state_->sink);
        }
        sink(std::move(r));
    }

private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        std::mutex mu;
        bool answered = false;
        Sink sink;
    };
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;
    Payload payload;
    std::string window_label;
    Responder responder;
};

// One message of the page bridge, read. `invoke` carries an invocation to dispatch; `reject` an invocation that
// names a usable id but cannot be dispatched, to be answered with `error`; `drop` a message that cannot be
// answered at all, with `error` saying why.
struct PageMessage {
    enum class Kind { painted, invoke, reject, drop };
    Kind kind = Kind::drop;
    std::int64_t id = 0;
    std::string command;
    Payload payload;
    std::string error;
};

// Reads one message that a page posted, as any text it could post. `key` is the secret that the bridge of the
// application's own page sends with every message; a message without it is dropped. Never throws.
PageMessage parse_page_message(std::string_view text, std::string_view key);

// Argument readers with the registry's rejection texts. `command` is the command's name as registered.
Result<std::string> required_text(const Payload& p, std::string_view command, std::string_view key);
Result<std::optional<std::string>> optional_text(const Payload& p, std::string_view command, std::string_view key);
Result<bool> required_bool(const Payload& p, std::string_view command, std::string_view key);
// The raw JSON value of `key`, for records read by their owner's rules; missing keys are rejected.
Result<Json> required_value(const Payload& p, std::string_view command, std::string_view key);

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string state_not_managed(std::string_view field, std::string_view command);
// "invalid type: {}, expected {}": what `v` is (its kind, and its value for scalars) and what was expected.
std::string invalid_type(const Json& v, std::string_view expected);

}  // namespace shell
