// Scripts for the web views (events and command replies), gathered from any thread until the main loop's next turn
// and then handed over as one evaluation per view.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace shell {

template <class View>
class ScriptQueue {
public:
    // `view` nullptr: every view. True when the queue was empty, so the caller schedules one `take` on the main loop.
    bool push(View* view, std::string script) {
        std::lock_guard lock(mu_);
        items_.emplace_back(view, std::move(script));
        return items_.size() == 1;
    }

    // Everything queued, per view of `views` (in that order), its scripts joined in the order they were pushed;
    // views with nothing queued are left out, and so are scripts for a view that is not in `views` any more.
    std::vector<std::pair<View*, std::string>> take(std::span<View* const> views) {
        std::vector<std::pair<View*, std::string>> items;
        {
            std::lock_guard lock(mu_);
            items.swap(items_);
        }
        std::map<View*, std::string> joined;
        for (auto& [view, script] : items)
            for (View* v : views)
                if (!view || view == v) {
                    std::string& out = joined[v];
                    if (!out.empty()) out += '\n';
                    out += script;
                }
        std::vector<std::pair<View*, std::string>> out;
        for (View* v : views)
            if (auto it = joined.find(v); it != joined.end()) out.emplace_back(v, std::move(it->second));
        return out;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<View*, std::string>> items_;  // pushed on any thread, taken on the main thread
};

}  // namespace shell
