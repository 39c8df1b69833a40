// The window serves only the application's own page: which navigations and responses a web view may take.
#pragma once

#include "app.hpp"
#include "dispatch.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace shell {

// The origin (scheme, host and port) of a URI, lower-cased; empty when it has none.
std::string origin_of(const char* uri);

// What the policy of one view needs: the origin it keeps to, and where a followed link to the web goes.
struct NavigationPolicy {
    std::string own_origin;
    std::string window_label;  // the window the link is opened for
    Dispatcher* dispatcher;    // opens the link through the URL opener
    AppHandle* app;
};

// Navigations of any frame of `view` to another origin are refused; a link to the web that the user follows opens
// in the desktop's browser through the URL opener instead.
void keep_to_own_origin(WebKitWebView* view, NavigationPolicy policy);

}  // namespace shell
