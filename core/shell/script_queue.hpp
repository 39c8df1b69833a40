// Replies and events for the web views, gathered from any thread until the main loop's next turn and then handed
// over as one script evaluation per view.
//
// Each item carries its payload as JSON text in a string, which the page's bridge parses on its own (`__deliver`
// in bridge.js): the script itself is a flat list of short literals whatever the payloads hold, so the page's
// script parser never meets a payload, and a payload the page cannot read fails only its own delivery — a reply
// then settles its call as an error — while every other item of the turn arrives.
#pragma once

#include "json.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace shell {

namespace page_item {

// JSON text of a payload; text that is not UTF-8 is replaced, as the page holds only Unicode text.
inline std::string text_of(const OJson& payload) {
    return payload.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// The answer to call `id` of the page: its value (`ok`) or its error text.
inline std::string reply(std::int64_t id, bool ok, const OJson& value) {
    std::string text;
    try {
        text = text_of(value);
    } catch (const std::exception&) {
        // The call is still answered, as a failure.
        ok = false;
        text = text_of(OJson("the reply could not be written"));
    }
    return text_of(OJson::array({"r", id, ok, std::move(text)}));
}

// The event `name` with its payload.
inline std::string event(const std::string& name, const OJson& payload) {
    return text_of(OJson::array({"e", name, text_of(payload)}));
}

// One script that hands `items` to the page's bridge in order.
inline std::string script(std::span<const std::string> items) {
    std::string out = "window.__shell&&window.__shell.__deliver([";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    out += "]);";
    return out;
}

}  // namespace page_item

template <class View>
class ScriptQueue {
public:
    // The document `view` holds now, as a number that changes whenever that document goes (see `document_gone`).
    std::uint64_t document(View* view) {
        std::lock_guard lock(mu_);
        auto it = documents_.find(view);
        return it == documents_.end() ? 0 : it->second;
    }

    // The document of `view` is replaced or ended: replies to its calls, queued or still to come, are dropped, as
    // the next document's bridge would take them for its own calls of the same number.
    void document_gone(View* view) {
        std::lock_guard lock(mu_);
        ++documents_[view];
    }

    // `item` from page_item::reply or page_item::event; `view` nullptr: every view. True when the queue was empty,
    // so the caller schedules one `take` on the main loop.
    bool push(View* view, std::string item) {
        std::lock_guard lock(mu_);
        items_.push_back({view, std::nullopt, std::move(item)});
        return items_.size() == 1;
    }

    // A reply to a call that the document `document` (from `document(view)` when the call came) of `view` made;
    // it reaches the view only while that document is there.
    bool push_reply(View* view, std::uint64_t document, std::string item) {
        std::lock_guard lock(mu_);
        items_.push_back({view, document, std::move(item)});
        return items_.size() == 1;
    }

    // Everything queued, per view of `views` (in that order): one script with its items in the order they were
    // pushed; views with nothing queued are left out, and so are items for a view that is not in `views` any more
    // and replies whose document is gone.
    std::vector<std::pair<View*, std::string>> take(std::span<View* const> views) {
        std::vector<Item> items;
        {
            std::lock_guard lock(mu_);
            items.swap(items_);
            std::erase_if(items, [this](const Item& i) {
                if (!i.document) return false;
                auto it = documents_.find(i.view);
                return *i.document != (it == documents_.end() ? 0 : it->second);
            });
        }
        std::map<View*, std::vector<std::string>> per_view;
        for (auto& i : items)
            for (View* v : views)
                if (!i.view || i.view == v) per_view[v].push_back(i.text);
        std::vector<std::pair<View*, std::string>> out;
        for (View* v : views)
            if (auto it = per_view.find(v); it != per_view.end()) out.emplace_back(v, page_item::script(it->second));
        return out;
    }

private:
    struct Item {
        View* view;
        std::optional<std::uint64_t> document;  // set for a reply: the document that made the call
        std::string text;
    };
    std::mutex mu_;
    std::vector<Item> items_;                   // pushed on any thread, taken on the main thread
    std::map<View*, std::uint64_t> documents_;  // per view, the number of documents it has lost
};

}  // namespace shell
