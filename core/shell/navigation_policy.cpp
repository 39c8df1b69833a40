/*
 * Keeps a web view to the application's own origin by answering its decide-policy signal. A
 * response for the main frame's main resource, or a navigation action, passes only when its
 * lower-cased origin equals the policy's own origin. A user's link click to an http or https
 * origin is ignored here and handed to the opener plugin instead. Everything else is ignored and
 * logged.
 */
#include "navigation_policy.hpp"

#include "signals.hpp"

#include <fmt/format.h>

#include <cctype>
#include <iostream>

namespace shell {

std::string origin_of(const char* uri) {
    if (!uri) return {};
    GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!u) return {};
    std::string origin;
    if (const char* host = g_uri_get_host(u); host && *host) {
        origin = fmt::format("{}://{}", g_uri_get_scheme(u), host);
        if (g_uri_get_port(u) > 0) origin += fmt::format(":{}", g_uri_get_port(u));
        for (char& c : origin) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    g_uri_unref(u);
    return origin;
}

namespace {

// Ignoring the decision tells WebKit not to load; the log line goes through clip_text, and a null
// URI is logged as empty.
void refuse_navigation(WebKitPolicyDecision* d, const char* uri) {
    webkit_policy_decision_ignore(d);
    std::cerr << (clip_text(fmt::format("[shell] refused to leave the application's page for {}", uri ? uri : "")) +
                  "\n")
              << std::flush;
}

// Sends open_url to the opener plugin through the dispatcher, under the label of this policy's
// window. A failure is only logged; success needs no answer.
void open_externally(const NavigationPolicy& policy, const std::string& uri) {
    Invocation inv{"plugin:opener|open_url", Payload{Json{{"url", uri}}}, policy.window_label,
                   Responder([](Result<OJson> r) {
                       if (!r.ok()) std::cerr << ("[shell] " + r.error() + "\n") << std::flush;
                   })};
    policy.dispatcher->dispatch(std::move(inv), *policy.app);
}

// Returning FALSE leaves the decision to WebKit's default handling, which loads; TRUE means this
// handler has already ignored it.
gboolean decide_policy(const NavigationPolicy& policy, WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
        // Subresources and subframe documents of any origin pass here; only a main-frame main
        // resource from another origin is stopped.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(r) || origin_of(uri) == policy.own_origin)
            return FALSE;
        refuse_navigation(d, uri);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string origin = origin_of(uri);
    // Only a navigation action may pass by origin, so a new-window action to the own origin is
    // still not let through.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && origin == policy.own_origin) return FALSE;
    // Nothing else loads, about:srcdoc neither: WebKit does not say which frame a navigation is for, and the top
    // frame sent there would lose the page for an empty document without the bridge. The page writes no frames.
    const bool web = origin.starts_with("http://") || origin.starts_with("https://");
    // Both navigation and new-window actions qualify. Ignoring first keeps the view on its page
    // while the link opens outside.
    if (web && webkit_navigation_action_is_user_gesture(action) &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
        webkit_policy_decision_ignore(d);
        open_externally(policy, uri);
        return TRUE;
    }
    refuse_navigation(d, uri);
    return TRUE;
}

}  // namespace

// A heap copy of policy becomes the signal's user data, handed to connect_owned. The captureless
// lambda, turned into a plain function pointer by unary plus, casts it back for each decision.
void keep_to_own_origin(WebKitWebView* view, NavigationPolicy policy) {
    connect_owned(view, "decide-policy",
                  G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data)
                                 -> gboolean { return decide_policy(*static_cast<NavigationPolicy*>(data), d, type); }),
                  new NavigationPolicy(std::move(policy)));
}

}  // namespace shell
