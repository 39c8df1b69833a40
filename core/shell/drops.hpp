// Files dropped on a window, and what each is to the page: a path it can use.
#pragma once

#include "base/result.hpp"

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace shell {

class AppHandle;

// The path of the local file a dropped URI names, byte for byte as the file system has it (escapes decoded, as
// GLib reads file: URIs). Refused, with the reason: a URI that is no file: URI, one whose host is neither empty
// nor "localhost" (a file of another machine, whose path here would name a different file), and a name that is
// not UTF-8 — the page and every plug-in take paths as text, so such a name could only reach them altered, as a
// path that names another file or none.
Result<std::string> dropped_file_path(const std::string& uri);

// Files dropped on the window are the shell's: the web view `view` is no drop site (it would open a dropped file in
// place of the page), the window `window` takes file lists and reports each drop to the page as the event
// "drag-drop" with the paths of the dropped local files (`dropped_file_path`); any other item is left out with a
// line on standard error. `app` emits the event and outlives the window.
void take_file_drops(GtkWidget* window, GtkWidget* view, AppHandle& app);

}  // namespace shell
