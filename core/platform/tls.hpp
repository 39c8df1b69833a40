// The TLS library shared by every client of the process (the HTTP client and the speech link's socket).
#pragma once

struct ssl_ctx_st;

namespace platform {

// Loads the library's error texts once, before any client runs; calling it again is harmless.
void init_tls();

// Makes `ctx` trust the system's roots, where the library looks for them by default (or where SSL_CERT_FILE and
// SSL_CERT_DIR point): the certificates of the system's bundle file, and those of its certificate folder, which are
// read by name when a peer's chain asks for one. The bundle (some 150 certificates) is parsed once per process, by
// the first call, and every context after takes the parsed certificates as they are: a connection parses none of
// them, where loading the defaults afresh took tens of milliseconds on every connect, and seconds under a sanitizer.
// False when the context's store refused them; the library's error queue says why.
bool trust_system_roots(ssl_ctx_st* ctx);

}  // namespace platform
