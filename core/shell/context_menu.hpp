// The web view's context menu, cut to what the application's page needs.
#pragma once

#include <webkit2/webkit2.h>

namespace shell {

// WebKit's own menu would offer Back, Reload and the rest over the application's page. What stays: editing in the
// page's text fields (cut, copy, paste, delete, select all), copying a selection, and the inspector where the build
// has one (`inspector`). With nothing left, no menu opens.
void trim_context_menu(WebKitWebView* view, bool inspector);

}  // namespace shell
