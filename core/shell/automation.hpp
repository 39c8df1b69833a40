// The hooks of the automation build, in which WebKit's driver may take the windows (the real-window tests drive
// the application that way). This file's source alone reads the build switch SHELL_AUTOMATION: the window layer
// compiles it once per build of the application, with the switch and without.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace shell::automation {

// True in the automation build.
bool enabled();

// Lets WebKit's driver open sessions on `context`; each is introduced as `app_name`, and the web view it asks for is
// the one `first_view` answers (nullptr: none). Does nothing in any other build.
void allow(WebKitWebContext* context, std::string app_name, std::function<WebKitWebView*()> first_view);

}  // namespace shell::automation
