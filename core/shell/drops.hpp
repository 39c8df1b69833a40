// What a file dropped on the window is to the page: a path it can use.
#pragma once

#include "base/result.hpp"

#include <string>

namespace shell {

// The path of the local file a dropped URI names, byte for byte as the file system has it (escapes decoded, as
// GLib reads file: URIs). Refused, with the reason: a URI that is no file: URI, one whose host is neither empty
// nor "localhost" (a file of another machine, whose path here would name a different file), and a name that is
// not UTF-8 — the page and every plug-in take paths as text, so such a name could only reach them altered, as a
// path that names another file or none.
Result<std::string> dropped_file_path(const std::string& uri);

}  // namespace shell
