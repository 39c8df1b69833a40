// A local stand-in for the speech service's listen endpoint (one thread, 127.0.0.1 only) and the fixture of the
// tests that run the transcription task against it.
#pragma once

#include "src/deepgram.hpp"

#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace listen_stub {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;
using namespace std::chrono_literals;
using namespace quorvel::deepgram;

inline constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// The query every handshake must carry, as the service's listen endpoint defines it.
inline constexpr const char* kQuery =
    "model=nova-2&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&smart_format=true&diarize=true";
inline constexpr const char* kCloseStream = R"({"type":"CloseStream"})";

class ListenServer {
public:
    enum class Mode {
        accept,         // upgrade and keep reading
        refuse,         // answer the upgrade with 401
        hold,           // read the request, then wait for `release()` before acting on the next mode
        mute_on_close,  // upgrade; stop reading once CloseStream arrives (the close frame is never answered)
        deaf,           // upgrade, then never read: the client's writes back up once the socket buffers are full
    };
    struct Connection {
        std::string target, authorization;
        bool user_agent = false;
        bool upgraded = false;
        std::vector<std::vector<std::uint8_t>> binaries;
        std::vector<std::string> texts;
        bool close_received = false;
        bool ended = false;
        int pongs = 0;
        int texts_written = 0;  // text messages the server has handed to the socket
        unsigned short peer_port = 0;
        std::chrono::steady_clock::time_point at;
    };
    // text and binary send `text` as one message of that kind; raw writes `text` to the socket as it is, outside any
    // frame the server builds (a broken frame, as a faulty peer would send it).
    enum class Cmd { text, binary, raw, ping, close, drop };

    ListenServer() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        net::co_spawn(io_, accept_loop(), net::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ListenServer() {
        io_.stop();
        thread_.join();
    }

    // This server's listen address with `query`; by default the query the app ships with.
    std::string url(const std::string& query = std::string(listen_query())) const {
        return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/listen?" + query;
    }

    // Modes for the next connections, in order; `fallback` once they are used up.
    void script(std::vector<Mode> modes, Mode fallback = Mode::accept) {
        std::lock_guard lock(mu_);
        modes_.assign(modes.begin(), modes.end());
        fallback_ = fallback;
    }
    // Lets a held connection go on, as `then`.
    void release(Mode then) {
        net::post(io_, [this, then] {
            release_mode_ = then;
            for (auto* t : held_) t->cancel();
        });
    }
    // Sends to the latest upgraded connection.
    void command(Cmd c, std::string text = {}) {
        net::post(io_, [this, c, text = std::move(text)] { queue(Command{c, text}); });
    }
    // Replies scripted per received text: `on_text(text)` returns messages to send back.
    void on_text(std::function<std::vector<std::string>(const std::string&)> f) {
        std::lock_guard lock(mu_);
        on_text_ = std::move(f);
    }

    std::vector<Connection> connections() const {
        std::lock_guard lock(mu_);
        return conns_;
    }
    bool wait(const std::function<bool(const std::vector<Connection>&)>& pred,
              std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(conns_); });
    }
    // Waits until `n` texts sent on connection `i` have been read by the client: written, acknowledged, and taken out
    // of the client's socket by its reader.
    bool wait_texts_read(std::size_t i, int n) const {
        if (!wait([&](auto& c) { return c.size() > i && c[i].texts_written >= n; }, test_support::kPatience))
            return false;
        const unsigned short peer = connections()[i].peer_port;
        return test_support::wait_until([&] {
            const auto ours = socket_queues(port_, peer), theirs = socket_queues(peer, port_);
            return ours && theirs && ours->tx == 0 && theirs->rx == 0;
        });
    }

    // Waits until the client's writes on connection `i` have backed up: the server holds bytes it has not read, and
    // the client holds bytes that the server's full buffer has not taken.
    bool wait_writes_backed_up(std::size_t i) const {
        if (!wait([&](auto& c) { return c.size() > i && c[i].upgraded; }, test_support::kPatience)) return false;
        const unsigned short peer = connections()[i].peer_port;
        return test_support::wait_until([&] {
            const auto ours = socket_queues(port_, peer), theirs = socket_queues(peer, port_);
            return ours && theirs && ours->rx > 0 && theirs->tx > 0;
        });
    }

private:
    struct Queues {
        std::size_t tx = 0, rx = 0;
    };
    // The kernel's queues of the loopback TCP socket from port `local` to port `remote` (from /proc/net/tcp): bytes the
    // peer has not acknowledged, and bytes the owner has not read.
    static std::optional<Queues> socket_queues(unsigned short local, unsigned short remote) {
        std::ifstream in("/proc/net/tcp");
        std::string line;
        std::getline(in, line);  // the header
        const auto port_of = [](const std::string& address) {
            const auto colon = address.find(':');
            return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, from, to, state, queues;
            if (!(fields >> slot >> from >> to >> state >> queues)) continue;
            if (port_of(from) != local || port_of(to) != remote) continue;
            const auto colon = queues.find(':');
            if (colon == std::string::npos) continue;
            return Queues{std::stoul(queues.substr(0, colon), nullptr, 16),
                          std::stoul(queues.substr(colon + 1), nullptr, 16)};
        }
        return std::nullopt;
    }

    struct Command {
        Cmd cmd;
        std::string text;
    };

    template <class F>
    void update(std::size_t i, F f) {
        {
            std::lock_guard lock(mu_);
            f(conns_[i]);
        }
        cv_.notify_all();
    }

    shell::Task<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(kAwait);
            if (ec) co_return;
            net::co_spawn(io_, serve(std::move(sock)), net::detached);
        }
    }

    shell::Task<void> serve(tcp::socket sock) {
        beast::tcp_stream stream(std::move(sock));
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [rec, rn] = co_await http::async_read(stream, buf, req, kAwait);
        if (rec) co_return;
        std::size_t i;
        Mode mode;
        {
            std::lock_guard lock(mu_);
            i = conns_.size();
            Connection c;
            c.target = std::string(req.target());
            c.authorization = std::string(req[http::field::authorization]);
            c.user_agent = req.count(http::field::user_agent) > 0;
            beast::error_code pec;
            c.peer_port = stream.socket().remote_endpoint(pec).port();
            c.at = std::chrono::steady_clock::now();
            conns_.push_back(std::move(c));
            mode = fallback_;
            if (!modes_.empty()) {
                mode = modes_.front();
                modes_.pop_front();
            }
        }
        cv_.notify_all();

        if (mode == Mode::hold) {
            net::steady_timer gate(io_, std::chrono::hours(1));
            held_.push_back(&gate);
            co_await gate.async_wait(kAwait);
            std::erase(held_, &gate);
            mode = release_mode_;
        }
        if (mode == Mode::refuse) {
            http::response<http::string_body> res{http::status::unauthorized, req.version()};
            res.body() = R"({"err_code":"INVALID_AUTH"})";
            res.prepare_payload();
            co_await http::async_write(stream, res, kAwait);
            beast::error_code ec;
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }

        auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
        auto [aec] = co_await ws->async_accept(req, kAwait);
        if (aec) co_return;
        current_ = ws;
        current_index_ = i;
        pending_.clear();
        update(i, [](Connection& c) { c.upgraded = true; });
        ws->control_callback([this, i](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) update(i, [](Connection& c) { ++c.pongs; });
        });

        if (mode == Mode::deaf) {
            net::steady_timer forever(io_, std::chrono::hours(1));
            co_await forever.async_wait(kAwait);
            co_return;
        }
        beast::flat_buffer in;
        for (;;) {
            auto [ec, n] = co_await ws->async_read(in, kAwait);
            if (ec) {
                const bool closed = ec == websocket::error::closed;
                update(i, [&](Connection& c) {
                    c.close_received = closed;
                    c.ended = true;
                });
                break;
            }
            const std::string data = beast::buffers_to_string(in.data());
            in.consume(in.size());
            if (ws->got_text()) {
                update(i, [&](Connection& c) { c.texts.push_back(data); });
                std::function<std::vector<std::string>(const std::string&)> f;
                {
                    std::lock_guard lock(mu_);
                    f = on_text_;
                }
                if (f && current_ == ws)
                    for (auto& reply : f(data)) queue(Command{Cmd::text, reply});
                if (mode == Mode::mute_on_close && data == kCloseStream) {
                    net::steady_timer t(io_, 10s);
                    co_await t.async_wait(kAwait);
                    break;
                }
            } else {
                update(i, [&](Connection& c) { c.binaries.emplace_back(data.begin(), data.end()); });
            }
        }
        if (current_ == ws) current_.reset();
    }

    // Server thread only: one writer at a time drains the queue of the current connection.
    void queue(Command c) {
        pending_.push_back(std::move(c));
        if (!writing_ && current_) net::co_spawn(io_, write_loop(current_), net::detached);
    }

    shell::Task<void> write_loop(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws) {
        writing_ = true;
        const std::size_t index = current_index_;
        while (!pending_.empty() && current_ == ws) {
            Command c = std::move(pending_.front());
            pending_.pop_front();
            switch (c.cmd) {
                case Cmd::text: {
                    ws->text(true);
                    auto [ec, n] = co_await ws->async_write(net::buffer(c.text), kAwait);
                    if (!ec) update(index, [](Connection& conn) { ++conn.texts_written; });
                    break;
                }
                case Cmd::binary:
                    ws->binary(true);
                    co_await ws->async_write(net::buffer(c.text), kAwait);
                    break;
                case Cmd::raw:
                    co_await net::async_write(beast::get_lowest_layer(*ws), net::buffer(c.text), kAwait);
                    break;
                case Cmd::ping: co_await ws->async_ping({}, kAwait); break;
                case Cmd::close: co_await ws->async_close(websocket::close_code::normal, kAwait); break;
                case Cmd::drop: {
                    beast::error_code e;
                    beast::get_lowest_layer(*ws).socket().close(e);
                    break;
                }
            }
        }
        writing_ = false;
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Connection> conns_;
    std::deque<Mode> modes_;
    Mode fallback_ = Mode::accept;
    Mode release_mode_ = Mode::accept;                               // server thread only
    std::vector<net::steady_timer*> held_;                           // server thread only
    std::shared_ptr<websocket::stream<beast::tcp_stream>> current_;  // server thread only
    std::size_t current_index_ = 0;                                  // server thread only
    std::deque<Command> pending_;                                    // server thread only
    bool writing_ = false;                                           // server thread only
    std::function<std::vector<std::string>(const std::string&)> on_text_;
};

// "state" or "state: message" of every "deepgram-state" so far.
inline std::vector<std::string> states(const shell::HeadlessApp& app) {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("deepgram-state")) {
        std::string s = e.payload["state"].get<std::string>();
        if (!e.payload["message"].is_null()) s += ": " + e.payload["message"].get<std::string>();
        out.push_back(std::move(s));
    }
    return out;
}

using Strings = std::vector<std::string>;

class LinkTest : public ::testing::Test {
protected:
    ListenServer server;
    // Declared before the app: the task's sleeps record here until the app's runtime has stopped.
    std::mutex sleeps_mu;
    std::vector<std::chrono::milliseconds> sleeps;
    shell::HeadlessApp app{test_support::fresh_dir("speech-link")};
    std::optional<DeepgramController> dg;

    // The back-off is recorded and shortened to a millisecond. The tests stand for sessions that capture, whether
    // or not they send blocks, so the link never takes itself for silent unless a test sets the spans.
    LinkOptions options() {
        LinkOptions o;
        o.endpoint = server.url();
        o.silent_after = o.close_when_silent = std::chrono::hours(1);
        o.pause = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(sleeps_mu);
            sleeps.push_back(d);
            return std::chrono::milliseconds(1);
        };
        return o;
    }
    // Starts the task and waits for its first report, "idle".
    void start(LinkOptions o) {
        dg = DeepgramController::spawn(app, std::move(o));
        ASSERT_TRUE(app.wait_for_events("deepgram-state", 1, 5s));
    }
    void start() { start(options()); }

    // Waits until the "deepgram-state" list has `n` entries and returns it.
    Strings states_after(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        app.wait_for_events("deepgram-state", n, timeout);
        return states(app);
    }
    std::vector<std::chrono::milliseconds> recorded_sleeps() {
        std::lock_guard lock(sleeps_mu);
        return sleeps;
    }
    // Lets a moment pass so that nothing more is expected to happen.
    static void settle() { std::this_thread::sleep_for(150ms); }

    void TearDown() override { dg.reset(); }
};

}  // namespace listen_stub
