#include "tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace platform {

void init_tls() { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

namespace {

// The certificates of the system's bundle file, parsed on first use and kept for the life of the process. A missing
// or unreadable bundle leaves it empty, as it leaves the library's own defaults.
X509_STORE* bundle() {
    static X509_STORE* const roots = [] {
        X509_STORE* store = X509_STORE_new();
        if (store)
            if (X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file()))
                X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
        ERR_clear_error();
        return store;
    }();
    return roots;
}

}  // namespace

bool trust_system_roots(ssl_ctx_st* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (!folder) return false;
    X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
    X509_STORE* roots = bundle();
    if (!roots) return false;
    STACK_OF(X509)* certs = X509_STORE_get1_all_certs(roots);
    if (!certs) return false;
    bool added = true;
    for (int i = 0; added && i < sk_X509_num(certs); ++i) added = X509_STORE_add_cert(store, sk_X509_value(certs, i));
    sk_X509_pop_free(certs, X509_free);
    if (added) ERR_clear_error();
    return added;
}

}  // namespace platform
