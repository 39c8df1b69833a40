// The WebSocket client of the speech link: ws:// and wss:// (TLS peers and host names verified), on the caller's
// executor and its coroutines.
#pragma once

#include "base/result.hpp"
#include "base/task.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Where a ws:// or wss:// URL points.
struct WsEndpoint {
    bool tls = true;
    std::string host;
    std::string port;
    std::string host_header;  // host, with the port when it is not the scheme's default
    std::string target;       // path and query
};

// The endpoint of a ws:// or wss:// URL; the error names what is wrong with it ("empty host", "invalid port number").
shell::Result<WsEndpoint> parse_ws_url(std::string_view url);

// What a header value may hold: visible bytes, blanks, tabs and bytes from 0x80; never CR, LF or other controls.
bool valid_header_value(std::string_view v);

// One thing read from a connection. After `close`, `ended` or `failed` nothing more comes.
struct WsMessage {
    enum class Kind {
        text,    // a text message; `data` holds it
        other,   // a binary message
        close,   // the peer's close frame
        ended,   // the connection ended without one
        failed,  // `data` holds the client's description
    } kind;
    std::string data;
};

// How a write ended. `cancelled`: the connection was dropped or closed under it.
struct WsWritten {
    bool ok = true;
    bool cancelled = false;
    std::string error;  // the client's description when not `ok`
};

// One connection. Copies share it, and it lives until the last copy and its last operation are done. At most one read
// and one write at a time, all on one strand.
class WsConnection {
public:
    struct Impl;

    // How long resolving, connecting, TLS and the upgrade may take together unless the caller says otherwise.
    static constexpr std::chrono::milliseconds kConnectLimit{10000};

    // A connection to `endpoint` that is not made yet, on `ex` (the caller's strand).
    static WsConnection prepare(const boost::asio::any_io_executor& ex, const WsEndpoint& endpoint);

    // Connects and upgrades, sending `authorization` as the Authorization header and no User-Agent; trusts the system
    // roots and the PEM certificates of `extra_ca_pem`. Resolving, connecting, TLS and the upgrade together take at
    // most `limit`; no pings of its own later. The error is the bare reason: the resolver's or socket's text,
    // "HTTP error: 401 Unauthorized" for a refused upgrade, "timed out after 10 s" past the limit, or
    // "connection dropped" when `drop` was called meanwhile. Called once per connection.
    shell::Task<shell::Result<void>> open(const WsEndpoint& endpoint, const std::string& authorization,
                                          const std::string& extra_ca_pem, std::chrono::milliseconds limit);

    // `prepare` and `open` in one, on the caller's executor.
    static shell::Task<shell::Result<WsConnection>> connect(const WsEndpoint& endpoint,
                                                            const std::string& authorization,
                                                            const std::string& extra_ca_pem,
                                                            std::chrono::milliseconds limit = kConnectLimit);

    shell::Task<WsMessage> read();
    shell::Task<WsWritten> write_binary(std::span<const std::uint8_t> bytes);
    shell::Task<WsWritten> write_text(std::string_view text);
    // Starts the closing handshake and returns at once: the close frame and the wait for the peer's answer run in
    // the background for at most 5 s, then the socket is closed.
    void close();
    // Closes the socket now; an open, read or write in progress ends.
    void drop();

private:
    explicit WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
