// A window as the platform layer sees it: the name the shell knows it by and the toolkit's own handle. The shell's
// windows (shell/window.hpp) are native windows; platform code that acts on a window (capture protection) takes this
// and nothing more of the shell.
#pragma once

#include <string>

namespace shell {

class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    virtual const std::string& label() const = 0;
    // The toolkit's own handle (a GtkWindow* in the GTK backend, nullptr in fakes). Main thread only.
    virtual void* native_handle() const = 0;
};

}  // namespace shell
