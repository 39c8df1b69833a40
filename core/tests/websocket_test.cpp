#include "platform/websocket.hpp"

#include "support/fault_child.hpp"
#include "support/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace websocket_test {

namespace net = boost::asio;
using net::ip::tcp;
using platform::WsEndpoint;

// A self-signed certificate for the name "localhost" only, and its key.
struct Identity {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};
    std::string pem;

    Identity() {
        X509* x = cert.get();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key.get());
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
        X509_add_ext(x, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(x, key.get(), EVP_sha256());
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, x);
        char* data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        pem.assign(data, static_cast<std::size_t>(n));
        BIO_free(out);
    }
};

// What the server saw of one connection.
struct Seen {
    bool handshake = false;          // the TLS handshake completed
    std::optional<std::string> sni;  // the name the client asked for
    std::string head;                // the request head, when one came
};

// A TLS server on 127.0.0.1 that answers every request with 403 and keeps no connection open.
class TlsRefuser {
public:
    explicit TlsRefuser(const Identity& id) : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        SSL_CTX_use_certificate(ctx_.get(), id.cert.get());
        SSL_CTX_use_PrivateKey(ctx_.get(), id.key.get());
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    // Serves the next connection on a thread of its own.
    std::future<Seen> serve_one() {
        return std::async(std::launch::async, [this] {
            // The client may be gone before the reply is written: a write to its closed socket must come back as an
            // error, not as a SIGPIPE that ends the whole test program. The signal a write raises goes to the thread
            // that wrote, so blocking it here keeps it from every other thread.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            Seen seen;
            tcp::socket socket = acceptor_.accept();
            std::unique_ptr<SSL, decltype(&SSL_free)> ssl{SSL_new(ctx_.get()), SSL_free};
            SSL_set_fd(ssl.get(), socket.native_handle());
            if (SSL_accept(ssl.get()) != 1) return seen;
            seen.handshake = true;
            if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) seen.sni = name;
            char buf[4096];
            while (seen.head.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl.get(), buf, sizeof buf);
                if (n <= 0) return seen;
                seen.head.append(buf, static_cast<std::size_t>(n));
            }
            const std::string_view reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl.get());
            return seen;
        });
    }

private:
    net::io_context io_;
    tcp::acceptor acceptor_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
};

// The limit the tests of what a peer answers give a connect, in place of the app's 10 s: one that no loopback
// handshake comes near even on two loaded cores under a sanitizer, so that what they see is the peer's answer and
// never the clock. What the limit does is tested apart (WsConnect).
constexpr std::chrono::seconds kAmpleLimit{60};

// The connection's error, or "connected".
std::string connect_outcome(const WsEndpoint& ep, const std::string& extra_ca_pem,
                            std::chrono::milliseconds limit = kAmpleLimit) {
    net::io_context io;
    std::string out;
    net::co_spawn(
        io,
        [&]() -> shell::Task<void> {
            auto c = co_await platform::WsConnection::connect(ep, "Token t", extra_ca_pem, limit);
            out = c ? "connected" : c.error();
        },
        net::detached);
    // A connect that never ends fails the test rather than holding it. The first connect of a process parses the
    // system's roots before its clock starts, which under ASan on two loaded cores has taken half a minute.
    io.run_for(limit + std::chrono::minutes(2));
    return out;
}

constexpr const char* kRootsRole = "tls-roots";

}  // namespace websocket_test

TEST(WsUrl, PartsOfAnEndpointAndWhatIsRefused) {
    struct Case {
        const char* url;
        const char* parsed;  // "tls host port host_header target", or the error
    };
    const Case cases[] = {
        {"wss://api.example.test/v1/listen?a=1&b=2", "wss api.example.test 443 api.example.test /v1/listen?a=1&b=2"},
        {"wss://h.test:443/x", "wss h.test 443 h.test /x"},
        {"wss://h.test:80/x", "wss h.test 80 h.test:80 /x"},
        {"ws://h.test:80", "ws h.test 80 h.test /"},
        {"ws://127.0.0.1:8080?x=1", "ws 127.0.0.1 8080 127.0.0.1:8080 /?x=1"},
        {"ws://h.test:65535/", "ws h.test 65535 h.test:65535 /"},
        {"ws://[::1]:9000/p", "ws ::1 9000 [::1]:9000 /p"},
        {"wss://[::1]:443/p", "wss ::1 443 [::1] /p"},
        {"https://h.test/", "URL scheme not supported"},
        {"wss://user:pw@h.test/", "URL must not carry credentials"},
        {"wss://[::1/x", "invalid IPv6 address"},
        {"wss://[::1]x/", "invalid authority"},
        {"wss://:443/", "empty host"},
        {"wss://[]/", "empty host"},
        {"ws://h.test:0/", "invalid port number"},
        {"ws://h.test:65536/", "invalid port number"},
        {"ws://h.test:8a/", "invalid port number"},
        {"wss://h.test/x#top", "URL must not carry a fragment"},
        {"wss://h.test/a b", "invalid character in URL"},
        {"wss://h.test/a\x7f", "invalid character in URL"},
    };
    for (const auto& c : cases) {
        const auto ep = platform::parse_ws_url(c.url);
        const std::string got =
            ep ? fmt::format("{} {} {} {} {}", ep->tls ? "wss" : "ws", ep->host, ep->port, ep->host_header, ep->target)
               : ep.error();
        EXPECT_EQ(got, c.parsed) << c.url;
    }
}

TEST(WsHeaderValue, TabsBlanksAndHighBytesPassControlsDoNot) {
    EXPECT_TRUE(platform::valid_header_value("Token a\tb c\x80\xff"));
    EXPECT_TRUE(platform::valid_header_value(""));
    using namespace std::string_literals;
    for (const std::string& bad : {"a\rb"s, "a\nb"s, "a\0b"s, "a\x1f"s, "a\x7f"s})
        EXPECT_FALSE(platform::valid_header_value(bad)) << testing::PrintToString(bad);
}

TEST(WsTls, ThePeerIsVerifiedByNameAgainstTheSystemRootsAndTheExtraCertificates) {
    using namespace websocket_test;
    const Identity id;
    TlsRefuser server(id);
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* what;
        std::string url, extra_ca_pem, outcome;
        bool handshake;
    };
    const Case cases[] = {
        {"trusted through the extra certificate", "wss://localhost:" + port + "/v1/listen?x=1", id.pem,
         "HTTP error: 403 Forbidden", true},
        {"system roots only", "wss://localhost:" + port + "/v1/listen", "", "certificate verify failed (SSL routines)",
         false},
        {"a name the certificate does not carry", "wss://127.0.0.1:" + port + "/v1/listen", id.pem,
         "certificate verify failed (SSL routines)", false},
        {"extra certificates that are not PEM", "wss://localhost:" + port + "/v1/listen", "not a certificate",
         "no start line (PEM routines)", false},
    };
    for (const auto& c : cases) {
        auto seen = server.serve_one();
        const auto ep = platform::parse_ws_url(c.url);
        ASSERT_TRUE(ep) << c.what;
        EXPECT_EQ(connect_outcome(*ep, c.extra_ca_pem), c.outcome) << c.what;
        const Seen s = seen.get();
        EXPECT_EQ(s.handshake, c.handshake) << c.what;
        if (!c.handshake) continue;
        EXPECT_EQ(s.sni, ep->host) << c.what;
        EXPECT_EQ(s.head.rfind("GET /v1/listen?x=1 HTTP/1.1\r\n", 0), 0u) << s.head;
        EXPECT_NE(s.head.find("\r\nHost: localhost:" + port + "\r\n"), std::string::npos) << s.head;
        EXPECT_NE(s.head.find("\r\nAuthorization: Token t\r\n"), std::string::npos) << s.head;
    }
}

// The system's roots are read once a process: in a process of its own, whose bundle holds the test's certificate
// alone, a connection is trusted through the bundle, and so is the next one after the bundle is gone.
TEST(WsTls, TheSystemRootsAreReadOnceAProcess) {
    const auto child = fault_child::run("WsTlsChild.ConnectionsTrustTheBundleTheProcessReadFirst",
                                        websocket_test::kRootsRole, {}, std::chrono::minutes(4));
    EXPECT_TRUE(fault_child::passed(child));
}

TEST(WsTlsChild, ConnectionsTrustTheBundleTheProcessReadFirst) {
    SKIP_UNLESS_CHILD(websocket_test::kRootsRole);
    using namespace websocket_test;
    const Identity id;
    TlsRefuser server(id);
    const auto dir = test_support::fresh_dir("tls-roots");
    const auto bundle = dir / "roots.pem";
    std::ofstream(bundle) << id.pem;
    std::filesystem::create_directory(dir / "certs");
    // Where the library looks for the system's roots; read before the first connection, so set before it.
    ASSERT_EQ(::setenv("SSL_CERT_FILE", bundle.c_str(), 1), 0);
    ASSERT_EQ(::setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1), 0);
    const auto ep = platform::parse_ws_url("wss://localhost:" + std::to_string(server.port()) + "/v1/listen");
    ASSERT_TRUE(ep);
    for (const char* when : {"with the bundle in place", "after the bundle is gone"}) {
        auto seen = server.serve_one();
        EXPECT_EQ(connect_outcome(*ep, ""), "HTTP error: 403 Forbidden") << when;
        EXPECT_TRUE(seen.get().handshake) << when;
        std::filesystem::remove(bundle);
    }
}

// A peer that takes the connection and then says nothing: neither the TLS handshake nor the upgrade ever ends on its
// own, so only the connect's limit does.
TEST(WsConnect, APeerThatNeverAnswersFailsAtTheLimit) {
    using namespace websocket_test;
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    for (const std::string scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        auto held = std::async(std::launch::async, [&] { return acceptor.accept(); });
        const auto ep = platform::parse_ws_url(scheme + "://localhost:" + port + "/v1/listen");
        ASSERT_TRUE(ep);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(connect_outcome(*ep, "", std::chrono::milliseconds(300)), "timed out after 300 ms");
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
        tcp::socket peer = held.get();  // held open until here: the client gave up on its own
        EXPECT_TRUE(peer.is_open());
    }
}
