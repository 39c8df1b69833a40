/*
 * Implements the WebSocket client with Boost.Beast, over plain TCP or over TLS. A WsConnection is
 * a handle to a shared Impl: prepare picks Conn<TcpWs> or Conn<TlsWs> by the endpoint's tls flag,
 * and each public method forwards to it while holding its own copy of the pointer. A connect runs
 * resolve, TCP connect, TLS handshake and upgrade as a detached coroutine, and the caller waits
 * for whichever comes first: the steps ending, the deadline, or a drop. The optional `cut` is the
 * state they share: once set, every step stops and the connect reports that reason. close runs the
 * closing handshake detached, then drops.
 */
#include "websocket.hpp"

#include "tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <type_traits>

namespace platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using net::ip::tcp;
using shell::Result;

shell::Result<WsEndpoint> parse_ws_url(std::string_view url) {
    WsEndpoint ep;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        ep.tls = false;
        rest = url.substr(5);
    } else {
        return shell::err("URL scheme not supported");
    }
    // The authority ends at the first '/', '?' or '#'; the tail keeps that delimiter, which the
    // fragment and target checks below depend on.
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) return shell::err("URL must not carry credentials");
    std::string_view host = authority, port;
    // A bracketed IPv6 host loses its brackets: "[::1]:8080" gives host "::1" and port "8080".
    // After ']' only ':' may follow, and "[::1]:" leaves the port empty, so the default is used.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return shell::err("invalid IPv6 address");
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return shell::err("invalid authority");
            port = authority.substr(close + 2);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return shell::err("empty host");
    const std::string_view default_port = ep.tls ? "443" : "80";
    // Each digit is checked and the value capped at 65535 as it is built, so a long digit string
    // fails without overflowing; "0" is refused, while an empty port ("host:") takes the scheme's
    // default.
    if (!port.empty()) {
        unsigned long n = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') return shell::err("invalid port number");
            n = n * 10 + static_cast<unsigned long>(c - '0');
            if (n > 65535) return shell::err("invalid port number");
        }
        if (n == 0) return shell::err("invalid port number");
    }
    if (tail.find('#') != std::string_view::npos) return shell::err("URL must not carry a fragment");
    ep.host = std::string(host);
    ep.port = std::string(port.empty() ? default_port : port);
    ep.host_header = std::string(authority);
    if (!port.empty() && port == default_port)
        ep.host_header = std::string(authority.substr(0, authority.size() - port.size() - 1));
    // An empty tail becomes "/", and a bare query "?q" becomes "/?q", so the target always starts
    // with '/'.
    ep.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
    // The target goes into the request line, so spaces, controls and DEL are refused, while bytes
    // from 0x80 pass.
    for (const char c : ep.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return shell::err("invalid character in URL");
    return ep;
}

bool valid_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == 0x09 || (c >= 0x20 && c != 0x7F);
    });
}

// The connection behind a handle, whichever its stream.
struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
    // Each operation is virtual, so the handle holds either stream type behind one pointer;
    // enable_shared_from_this lets detached coroutines keep the connection alive while they run.
    virtual ~Impl() = default;
    virtual shell::Task<Result<void>> connect(const WsEndpoint& ep, const std::string& auth,
                                              const std::string& extra_ca_pem, std::chrono::milliseconds limit) = 0;
    virtual shell::Task<WsMessage> read() = 0;
    virtual shell::Task<WsWritten> write(net::const_buffer data, bool text) = 0;
    virtual void close() = 0;
    virtual void drop() = 0;
};

namespace {

// as_tuple makes each awaited operation hand back its error code instead of throwing, so each step
// tests the code itself.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

using TcpWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// The TLS library's latest error, as its error category words it.
std::string tls_error() {
    return beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()).message();
}

// "10 s", or "250 ms" for a limit that is no whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit) {
    // 10000 ms gives "10 s"; 2500 ms gives "2500 ms".
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

template <class Ws>
struct Conn final : WsConnection::Impl {
    // Declared before `ws` so it is constructed first: members are built in declaration order, and
    // the TLS stream's constructor takes this context. The TCP variant has a context too but never
    // uses it.
    ssl::context tls{ssl::context::tls_client};
    Ws ws;
    beast::flat_buffer buf;
    tcp::resolver resolver;
    net::steady_timer deadline;
    // Set once the connect is cut short (time limit or drop); each step checks it, as a step that completed just
    // before the cut would otherwise start the next one on a fresh socket.
    std::optional<std::string> cut;

    // The steps of a connect in progress. They run on their own, so that the connect ends at the limit or at a drop
    // even where a step cannot be cut short: a name lookup under way runs to its end whatever is cancelled.
    struct Steps {
        // A timer that expires at time_point::max never fires on its own; it completes only when
        // cancelled, which makes it a signal the connect can wait on.
        explicit Steps(const net::any_io_executor& ex) : done(ex, net::steady_timer::time_point::max()) {}
        net::steady_timer done;  // cancelled when the steps end or are cut short
        std::optional<Result<void>> result;
    };
    // Shared with run_steps, so the result slot outlives a connect that has already returned at
    // the limit while a step is still running.
    std::shared_ptr<Steps> steps;

    explicit Conn(const net::any_io_executor& ex) requires std::is_same_v<Ws, TcpWs>
        : ws(ex), resolver(ex), deadline(ex) {}
    explicit Conn(const net::any_io_executor& ex) requires std::is_same_v<Ws, TlsWs>
        : ws(ex, tls), resolver(ex), deadline(ex) {}

    // Ends a connect in progress with `reason` as its error; nothing once it is already cut.
    void cut_short(std::string reason) {
        // The first reason wins: a drop after a timeout still reports the timeout.
        if (cut) return;
        cut = std::move(reason);
        // The resolver is cancelled, and closing the socket aborts a connect or handshake in
        // flight; cancelling `done` wakes the waiting connect.
        resolver.cancel();
        close_socket();
        if (steps) steps->done.cancel();
    }

    shell::Task<Result<void>> connect(const WsEndpoint& ep, const std::string& auth, const std::string& extra_ca_pem,
                                      std::chrono::milliseconds limit) override {
        // A drop before open makes the connect fail at once with "connection dropped".
        if (cut) co_return shell::err(*cut);
        // Before the clock starts: the first connection of the process parses the system's roots, which is none of
        // reaching the peer.
        if constexpr (std::is_same_v<Ws, TlsWs>) {
            if (!trust_system_roots(tls.native_handle())) co_return shell::err(tls_error());
        }
        auto ex = co_await net::this_coro::executor;
        // A fresh Steps per connect, with its timer on the coroutine's executor.
        steps = std::make_shared<Steps>(ex);
        net::co_spawn(
            ex, run_steps(std::static_pointer_cast<Conn>(this->shared_from_this()), ep, auth, extra_ca_pem, steps),
            net::detached);
        // One bound for every step: a peer that accepts and never answers, or a network gone mid-handshake, fails
        // the connect instead of holding it for good.
        deadline.expires_after(limit);
        // wait_for_one completes when either wait ends and cancels the other, so the deadline
        // timer does not linger after the steps finish.
        auto group =
            net::experimental::make_parallel_group(net::bind_executor(ex, steps->done.async_wait(net::deferred)),
                                                   net::bind_executor(ex, deadline.async_wait(net::deferred)));
        co_await group.async_wait(net::experimental::wait_for_one(), net::use_awaitable);
        // No result means the steps did not finish: either the deadline fired or a cut (drop) woke
        // the wait. With no cut it was the deadline, so a limit of 10000 ms gives "timed out after
        // 10 s".
        const std::optional<Result<void>> result = std::move(steps->result);
        if (!result && !cut) cut_short(fmt::format("timed out after {}", limit_text(limit)));
        // Dropping this reference leaves a step still running to write into the Steps it holds
        // itself, never into a later connect's.
        steps.reset();
        // A cut wins even when a result arrived, so a connect that raced a drop still reports the
        // drop.
        if (cut) co_return shell::err(*cut);
        co_return *result;
    }

    static shell::Task<void> run_steps(std::shared_ptr<Conn> self, WsEndpoint ep, std::string auth,
                                       std::string extra_ca_pem, std::shared_ptr<Steps> steps) {
        steps->result = co_await self->connect_steps(ep, auth, extra_ca_pem);
        // Cancelling `done` only after storing the result guarantees the connect sees the result
        // when it wakes for this reason.
        steps->done.cancel();
    }

    shell::Task<Result<void>> connect_steps(const WsEndpoint& ep, const std::string& auth,
                                            const std::string& extra_ca_pem) {
        auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, kAwait);
        // When `cut` is set the connect reports the cut's reason, so the message built here is not
        // seen; the check keeps a step that finished just before the cut from starting the next.
        if (cut || rec) co_return shell::err(rec.message());
        auto [cec, peer] = co_await beast::get_lowest_layer(ws).async_connect(results, kAwait);
        if (cut || cec) co_return shell::err(cec.message());

        if constexpr (std::is_same_v<Ws, TlsWs>) {
            beast::error_code ec;
            // The extra PEM certificates join the context's store alongside the system roots, and
            // an empty string adds none; a parse error fails the connect.
            if (!extra_ca_pem.empty()) tls.add_certificate_authority(net::buffer(extra_ca_pem), ec);
            if (ec) co_return shell::err(ec.message());
            auto& tls_stream = ws.next_layer();
            // The peer's chain must verify and its certificate must match ep.host; SNI carries the
            // same name so the server can pick that certificate.
            tls_stream.set_verify_mode(ssl::verify_peer);
            tls_stream.set_verify_callback(ssl::host_name_verification(ep.host));
            if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), ep.host.c_str()))
                co_return shell::err(tls_error());
            auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAwait);
            if (cut || hec) co_return shell::err(hec.message());
        }

        // The connect's own deadline bounds the upgrade; no pings of our own afterwards.
        ws.set_option(
            websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        // The decorator runs later, during the upgrade, so it holds its own copy of `auth`; it
        // removes Beast's default User-Agent.
        ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
            req.erase(beast::http::field::user_agent);
            req.set(beast::http::field::authorization, auth);
        }));
        websocket::response_type res;
        auto [wec] = co_await ws.async_handshake(res, ep.host_header, ep.target, kAwait);
        // A cut during the upgrade makes the connect report the cut's reason, whatever the
        // handshake returned.
        if (cut) co_return shell::err(wec.message());
        if (wec) {
            // A declined upgrade with a real status (not 101) is reported as status and reason,
            // e.g. "HTTP error: 401 Unauthorized"; other failures keep Beast's message.
            if (wec == websocket::error::upgrade_declined && res.result_int() != 101)
                co_return shell::err(fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason())));
            co_return shell::err(wec.message());
        }
        co_return Result<void>{};
    }

    shell::Task<WsMessage> read() override {
        auto [ec, n] = co_await ws.async_read(buf, kAwait);
        if (ec) {
            // `closed` means the peer's close frame arrived; a bare EOF or a TLS stream cut
            // without close_notify counts as the connection ending.
            if (ec == websocket::error::closed) co_return WsMessage{WsMessage::Kind::close, {}};
            if (ec == net::error::eof || ec == ssl::error::stream_truncated)
                co_return WsMessage{WsMessage::Kind::ended, {}};
            co_return WsMessage{WsMessage::Kind::failed, ec.message()};
        }
        WsMessage m{WsMessage::Kind::other, {}};
        // A binary message is reported as `other` with empty data; only text is copied out.
        if (ws.got_text()) m = {WsMessage::Kind::text, beast::buffers_to_string(buf.data())};
        // The buffer is emptied so the next read starts from nothing rather than appending to this
        // message.
        buf.consume(buf.size());
        co_return m;
    }

    shell::Task<WsWritten> write(net::const_buffer data, bool text) override {
        // Sets the frame type for this write, which is why text and binary writes share one
        // method.
        ws.text(text);
        auto [ec, n] = co_await ws.async_write(data, kAwait);
        // operation_aborted is what a closed socket gives a write in progress, reported as
        // `cancelled`.
        if (ec) co_return WsWritten{false, ec == net::error::operation_aborted, ec.message()};
        co_return WsWritten{};
    }

    // Beast's close waits for the answering close frame, so it runs on its own with a time limit.
    void close() override {
        // The 5 s handshake timeout also bounds the close handshake, so a peer that never answers
        // cannot hold the background close.
        ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
        auto self = std::static_pointer_cast<Conn>(this->shared_from_this());
        // The coroutine holds a shared pointer to this Conn, so the connection lives until the
        // close finishes even if every handle is gone.
        net::co_spawn(ws.get_executor(), close_in_background(std::move(self)), net::detached);
    }

    static shell::Task<void> close_in_background(std::shared_ptr<Conn> self) {
        co_await self->ws.async_close(websocket::close_reason{}, kAwait);
        // Runs whether or not the close succeeded, so the socket is always closed at the end.
        self->drop();
    }

    void drop() override {
        cut_short("connection dropped");
        // Called again because cut_short returns early once `cut` is set, and the socket must
        // still close after an earlier timeout or drop.
        close_socket();
    }

    void close_socket() {
        beast::error_code ec;
        // Errors are ignored: closing an already closed socket is expected here.
        beast::get_lowest_layer(ws).socket().close(ec);
    }
};

}  // namespace

WsConnection WsConnection::prepare(const net::any_io_executor& ex, const WsEndpoint& endpoint) {
    if (endpoint.tls) return WsConnection(std::make_shared<Conn<TlsWs>>(ex));
    return WsConnection(std::make_shared<Conn<TcpWs>>(ex));
}

shell::Task<Result<void>> WsConnection::open(const WsEndpoint& endpoint, const std::string& authorization,
                                             const std::string& extra_ca_pem, std::chrono::milliseconds limit) {
    // A local copy of the pointer keeps the Impl alive across the suspension, even if this handle
    // is destroyed meanwhile.
    const auto impl = impl_;
    auto c = co_await impl->connect(endpoint, authorization, extra_ca_pem, limit);
    // A failed open drops the connection, so its socket is closed before the error returns.
    if (!c) impl->drop();
    co_return c;
}

shell::Task<Result<WsConnection>> WsConnection::connect(const WsEndpoint& endpoint, const std::string& authorization,
                                                        const std::string& extra_ca_pem,
                                                        std::chrono::milliseconds limit) {
    // Prepared on the executor of the calling coroutine.
    WsConnection conn = prepare(co_await net::this_coro::executor, endpoint);
    if (auto c = co_await conn.open(endpoint, authorization, extra_ca_pem, limit); !c) co_return shell::err(c.error());
    co_return conn;
}

shell::Task<WsMessage> WsConnection::read() {
    const auto impl = impl_;
    co_return co_await impl->read();
}

shell::Task<WsWritten> WsConnection::write_binary(std::span<const std::uint8_t> bytes) {
    const auto impl = impl_;
    // net::buffer only refers to the bytes, so the caller's span must stay valid until the write
    // completes.
    co_return co_await impl->write(net::buffer(bytes.data(), bytes.size()), false);
}

shell::Task<WsWritten> WsConnection::write_text(std::string_view text) {
    const auto impl = impl_;
    co_return co_await impl->write(net::buffer(text.data(), text.size()), true);
}

void WsConnection::close() { impl_->close(); }

void WsConnection::drop() { impl_->drop(); }

}  // namespace platform
