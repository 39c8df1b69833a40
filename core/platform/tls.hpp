// The TLS library shared by every client of the process (the HTTP client and the speech link's socket).
#pragma once

namespace platform {

// Loads the library's error texts once, before any client runs; calling it again is harmless.
void init_tls();

}  // namespace platform
