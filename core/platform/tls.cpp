#include "tls.hpp"

#include <openssl/ssl.h>

namespace platform {

void init_tls() { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

}  // namespace platform
