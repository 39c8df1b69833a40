// A plug-in as a table of operations, and the argument readers its operations share.
#pragma once

#include "app.hpp"
#include "ipc.hpp"
#include "plugin.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace shell {

class OpTablePlugin : public Plugin {
public:
    using Op = std::function<void(Invocation&, AppHandle&)>;

    bool handle(const std::string& operation, Invocation& inv, AppHandle& app) override {
        auto it = ops_.find(operation);
        if (it == ops_.end()) return false;
        it->second(inv, app);
        return true;
    }

protected:
    void op(std::string name, Op fn) { ops_[std::move(name)] = std::move(fn); }

private:
    std::map<std::string, Op> ops_;
};

// The value of `key` in the payload object, or nullptr (also for a bytes payload).
inline const Json* arg(const Invocation& inv, const char* key) {
    if (inv.payload.is_bytes() || !inv.payload.json().is_object()) return nullptr;
    auto it = inv.payload.json().find(key);
    return it == inv.payload.json().end() || it->is_null() ? nullptr : &*it;
}

inline Result<std::string> text_arg(const Invocation& inv, const char* key) {
    return required_text(inv.payload, inv.command, key);
}

inline std::string opt_text_arg(const Invocation& inv, const char* key) {
    const Json* v = arg(inv, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Runs `fn` on the runtime's blocking pool and answers with its result.
inline void answer_blocking(AppHandle& app, const Invocation& inv, std::function<Result<OJson>()> fn) {
    app.runtime().post_blocking([responder = inv.responder, fn = std::move(fn)] {
        try {
            responder.answer(fn());
        } catch (const std::exception& e) {
            responder.reject(e.what());
        }
    });
}

// For work that waits on a peer (the update feed): runs `fn(remaining)` on the runtime's peer pool, within
// `deadline` from now, and answers with its result; a call that gets no thread in time is answered with `expired`.
inline void answer_on_peer_pool(AppHandle& app, const Invocation& inv, std::chrono::milliseconds deadline,
                                std::function<Result<OJson>(std::chrono::milliseconds)> fn, std::string expired) {
    app.runtime().post_peer(
        deadline,
        [responder = inv.responder, fn = std::move(fn)](std::chrono::milliseconds remaining) {
            try {
                responder.answer(fn(remaining));
            } catch (const std::exception& e) {
                responder.reject(e.what());
            }
        },
        [responder = inv.responder, expired = std::move(expired)] { responder.reject(expired); });
}

inline void answer(const Invocation& inv, Result<void> r) {
    if (r) inv.responder.resolve(nullptr);
    else inv.responder.reject(r.error());
}

}  // namespace shell
