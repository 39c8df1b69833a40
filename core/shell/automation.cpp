/*
 * Has two bodies chosen by SHELL_AUTOMATION. In the automation build, allow() turns on WebKit
 * automation for a context, names each session after the application and answers each session's
 * request for a web view with the given callback. In any other build, enabled() is false and
 * allow() ignores its arguments.
 */
#include "automation.hpp"

#include "signals.hpp"

namespace shell::automation {

#ifdef SHELL_AUTOMATION

bool enabled() { return true; }

namespace {

struct Sessions {
    std::string app_name;
    std::function<WebKitWebView*()> first_view;
};

}  // namespace

void allow(WebKitWebContext* context, std::string app_name, std::function<WebKitWebView*()> first_view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // One heap Sessions serves every session this context starts; its raw pointer becomes the data
    // of each session's create-web-view handler.
    connect_owned(context, "automation-started",
                  G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer data) {
                      auto* sessions = static_cast<Sessions*>(data);
                      auto* info = webkit_application_info_new();
                      webkit_application_info_set_name(info, sessions->app_name.c_str());
                      // The session keeps its own reference to the info, so the local one is
                      // released right after.
                      webkit_automation_session_set_application_info(s, info);
                      webkit_application_info_unref(info);
                      // The session ends before the context, which holds `sessions`.
                      g_signal_connect(s, "create-web-view",
                                       G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                           // A nullptr from first_view tells the driver that no
                                           // web view is available.
                                           return static_cast<Sessions*>(data)->first_view();
                                       }),
                                       sessions);
                  }),
                  new Sessions{std::move(app_name), std::move(first_view)});
}

#else

bool enabled() { return false; }

void allow(WebKitWebContext*, std::string, std::function<WebKitWebView*()>) {}

#endif

}  // namespace shell::automation
