// What passes between the shell and the page of each window: the bridge injected into the window's documents, the
// page's messages read and dispatched, the replies and events handed to the page, and the exit, which waits for
// what was handed over before it.
#pragma once

#include "app.hpp"
#include "dispatch.hpp"
#include "script_queue.hpp"
#include "web_window.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

class PageChannel {
public:
    // What the channel needs of the application that holds it.
    struct Host {
        AppHandle& app;  // runs work on the main loop; the handle the page's calls are dispatched with
        Dispatcher& dispatcher;
        // The views of the open windows, in the order they are handed what goes to every window.
        std::function<std::vector<WebKitWebView*>()> views;
        // Runs the exit hooks and ends the process with the status.
        std::function<void(int status)> end;
    };

    // `own_origin`: the origin of the application's own page, the only one whose documents get the bridge.
    // `first_paint_variable`: the environment variable that asks for the time to the first paint (empty: none).
    PageChannel(Host host, std::string own_origin, std::string first_paint_variable);

    // The content of a new web view of the window `label`: the bridge, then `page_scripts`, injected before the
    // page's own scripts into the top-frame documents of the own origin. The caller owns the reference.
    WebKitUserContentManager* new_content(const std::string& label, const std::string& page_scripts);
    // What `content` (from `new_content`) receives from the page is `window`'s.
    void listen(WebKitUserContentManager* content, std::shared_ptr<WebWindow> window);

    // The setup is done: the page's messages are answered from now on, those that came before first, in order.
    void start();

    // Hands `item` (page_item::event or page_item::reply) to the page of `view` (nullptr: every window) on the main
    // loop's next turn. Safe from any thread. Once an exit is requested nothing more is sent.
    void deliver(WebKitWebView* view, std::string item);

    // The document of `view` is replaced or ended, or the view goes: replies to its calls go nowhere.
    void document_gone(WebKitWebView* view) { scripts_.document_gone(view); }

    // On the main loop: ends the process with `status` once the web views have evaluated what was sent to them
    // before (above all the reply to the command that asked for the exit), after at most kExitGrace, so a web
    // process that no longer answers cannot keep the application alive. The first request sets the status.
    void exit_after_delivery(int status);
    bool exiting() const { return exit_status_.has_value(); }

private:
    void on_message(const std::shared_ptr<WebWindow>& window, const std::string& text);
    void report_first_paint();
    void schedule_flush();
    void flush();
    void eval(WebKitWebView* view, const std::string& script);

    Host host_;
    std::string own_origin_;
    std::string first_paint_variable_;
    std::string key_;  // the secret of the bridge of the own page
    std::vector<std::pair<std::shared_ptr<WebWindow>, std::string>> early_;
    ScriptQueue<WebKitWebView> scripts_;
    int evaluating_ = 0;              // script evaluations sent to a web process and not yet done
    std::optional<int> exit_status_;  // set on the main loop's turn that handles the first exit request
    bool started_ = false;
    bool painted_ = false;
};

}  // namespace shell
