#include "page_channel.hpp"

#include "ipc.hpp"
#include "json.hpp"
#include "signals.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string_view>

namespace shell {

namespace {

// How long an exit waits for the web views to take what was sent to them before.
constexpr std::chrono::milliseconds kExitGrace{2000};

// The page bridge, injected into every page before its own scripts.
constexpr const char* kBridgeScript =
#include "bridge.js.inc"
    ;

// Taken while the executable's statics initialise, before main.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// A fresh secret per process for the bridge of the application's own page.
std::string page_key() {
    std::random_device rd;
    std::string key;
    for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", rd());
    return key;
}

// What the handler of a window's page messages is given.
struct PageListener {
    PageChannel* channel;
    std::shared_ptr<WebWindow> window;
};

}  // namespace

PageChannel::PageChannel(Host host, std::string own_origin, std::string first_paint_variable)
    : host_(std::move(host)),
      own_origin_(std::move(own_origin)),
      first_paint_variable_(std::move(first_paint_variable)),
      key_(page_key()) {}

WebKitUserContentManager* PageChannel::new_content(const std::string& label, const std::string& page_scripts) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string script = kBridgeScript;
    script.replace(script.find("__SHELL_KEY__"), std::string_view("__SHELL_KEY__").size(), key_);
    script += fmt::format(
        "\nObject.defineProperty(window,'__shellWindowLabel',{{value:{},writable:false,configurable:false}});",
        OJson(label).dump());
    script += page_scripts;
    // Only documents of the application's own origin get the bridge.
    const std::string own_pages = own_origin_ + "/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    return ucm;
}

void PageChannel::listen(WebKitUserContentManager* content, std::shared_ptr<WebWindow> window) {
    connect_owned(content, "script-message-received::shell",
                  G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
                      auto* listener = static_cast<PageListener*>(data);
                      JSCValue* v = webkit_javascript_result_get_js_value(r);
                      char* text = jsc_value_to_string(v);
                      listener->channel->on_message(listener->window, text ? text : "");
                      g_free(text);
                  }),
                  new PageListener{this, std::move(window)});
    webkit_user_content_manager_register_script_message_handler(content, "shell");
}

void PageChannel::start() {
    started_ = true;
    // Messages that arrived before setup finished are answered now, in order.
    auto queued = std::move(early_);
    for (auto& [window, text] : queued) on_message(window, text);
}

void PageChannel::on_message(const std::shared_ptr<WebWindow>& window, const std::string& text) {
    if (!started_) {
        early_.emplace_back(window, text);
        return;
    }
    PageMessage msg = parse_page_message(text, key_);
    if (msg.kind == PageMessage::Kind::painted) {
        report_first_paint();
        return;
    }
    if (msg.kind == PageMessage::Kind::drop) {
        std::cerr << ("[shell] page message dropped: " + msg.error + "\n") << std::flush;
        return;
    }
    WebKitWebView* view = window->view();
    if (!view) return;  // the window closed meanwhile
    const auto id = msg.id;
    const auto document = scripts_.document(view);
    Invocation inv{std::move(msg.command), std::move(msg.payload), window->label(),
                   Responder([this, view, document, id](Result<OJson> r) {
                       // A reply for a window that closed meanwhile, or for a document the view no longer holds,
                       // goes nowhere (see `ScriptQueue::take`).
                       auto item =
                           r.ok() ? page_item::reply(id, true, r.value()) : page_item::reply(id, false, r.error());
                       if (scripts_.push_reply(view, document, std::move(item))) schedule_flush();
                   })};
    if (msg.kind == PageMessage::Kind::reject) {
        inv.responder.reject(msg.error);
        return;
    }
    host_.dispatcher.dispatch(std::move(inv), host_.app);
}

void PageChannel::report_first_paint() {
    if (painted_) return;
    painted_ = true;
    if (first_paint_variable_.empty() || !std::getenv(first_paint_variable_.c_str())) return;
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kProcessStart).count();
    std::cout << fmt::format("[shell] first paint {:.1f} ms", ms) << std::endl;
}

// Events and replies reach the page in the order they were sent; all of them sent before the main loop's next turn
// go in one script evaluation per view, which saves a round trip to the web process each (the capture threads alone
// send 40 level events a second), and each is delivered or fails alone (see script_queue.hpp).
void PageChannel::deliver(WebKitWebView* view, std::string item) {
    if (scripts_.push(view, std::move(item))) schedule_flush();
}

void PageChannel::schedule_flush() {
    // What was pending when the exit was requested went out with the request.
    host_.app.run_on_main([this] {
        if (!exit_status_) flush();
    });
}

void PageChannel::flush() {
    for (auto& [v, joined] : scripts_.take(host_.views())) eval(v, joined);
}

// Counts the evaluation until the web process reports it done (or failed, or the view went away); a pending exit
// happens when the last one is done.
void PageChannel::eval(WebKitWebView* view, const std::string& script) {
    ++evaluating_;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
                g_object_unref(value);
            g_clear_error(&error);
            auto* channel = static_cast<PageChannel*>(self);
            if (--channel->evaluating_ == 0 && channel->exit_status_) channel->host_.end(*channel->exit_status_);
        },
        this);
}

void PageChannel::exit_after_delivery(int status) {
    if (exit_status_) return;  // the first request sets the status
    exit_status_ = status;
    flush();
    if (evaluating_ == 0) host_.end(status);
    g_timeout_add(
        guint(kExitGrace.count()),
        [](gpointer self) -> gboolean {
            auto* channel = static_cast<PageChannel*>(self);
            channel->host_.end(*channel->exit_status_);
            return G_SOURCE_REMOVE;
        },
        this);
}

}  // namespace shell
