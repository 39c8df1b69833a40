// A stand-in for the maker's service on 127.0.0.1: records every request exactly as it arrived and answers with
// scripted statuses, bodies, redirects and stalls. Plus the helpers that point a HeadlessApp at it.
#pragma once

#include "platform/secret_store.hpp"
#include "src/lib.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stub {

// Serves HTTP/1.1 on a loopback port the OS picks: an accept thread hands each connection its own
// thread, which parses requests with Beast, records them under the mutex, asks the current handler
// for a Reply and writes it by hand with optional pauses. The destructor sets stopping_, cuts
// pauses short through the condition variable, wakes the blocking accept with a connection of its
// own and joins every thread. FakeSecretStore keeps the device token in memory behind a mutex.
// point_at and run set the app up and drive its tasks, and Fixture puts all of these together.
struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    // Names must be passed lower-case, since the keys were lower-cased when the request was read.
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        // An absent header reads as an empty string, so use has() to tell it from an empty value.
        return it == headers.end() ? "" : it->second;
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Delays before any byte of the reply is written.
    std::chrono::milliseconds stall_before_head{0};
    // Sends the head and this much of the body, then stalls this long before the rest.
    std::optional<std::size_t> stall_after_bytes;
    // Only used when stall_after_bytes is set.
    std::chrono::milliseconds stall_in_body{0};
};

class Service {
public:
    using Handler = std::function<Reply(const Request&)>;

    // With no handler, every request gets a 404 with an empty body.
    explicit Service(Handler handler = {}) : handler_(std::move(handler)) {
        namespace ip = boost::asio::ip;
        acceptor_.open(ip::tcp::v4());
        // Port 0 lets the OS choose a free port, which the next lines read back.
        acceptor_.bind({ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // Started last, so the acceptor is listening and port_ is set before the loop runs.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~Service() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        // Wake the blocking accept with one connection of our own.
        try {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        } catch (...) {}
        accept_thread_.join();
        // No lock is needed here: with the accept thread joined, nothing adds threads. Each thread
        // returns once a read or write on its socket fails, for example when the client closes.
        for (auto& t : connections_) t.join();
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

    void set_handler(Handler h) {
        std::lock_guard lock(mu_);
        handler_ = std::move(h);
    }

    // A copy, so callers can iterate while connections keep recording.
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    // The match is exact, query string included.
    std::vector<Request> requests_to(const std::string& target) const {
        std::vector<Request> out;
        for (auto& r : requests())
            if (r.target == target) out.push_back(r);
        return out;
    }

    void clear() {
        std::lock_guard lock(mu_);
        requests_.clear();
    }

private:
    void accept_loop() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            // The lock is taken only after accept returns, so the destructor can set stopping_
            // while accept blocks.
            acceptor_.accept(socket, ec);
            std::lock_guard lock(mu_);
            // Checked before the error, so the destructor's wake-up connection is dropped rather
            // than served.
            if (stopping_) return;
            if (ec) continue;
            connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    // Waits up to `d`, less when the service is being torn down.
    void pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        // The predicate ends the wait at once on teardown, so long stalls do not hold up the
        // destructor.
        cv_.wait_for(lock, d, [this] { return stopping_; });
    }

    void serve(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        // Kept across requests, so bytes read past one request carry over into the next on this
        // connection.
        boost::beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each request gets a fresh one.
            http::request_parser<http::string_body> parser;
            // This raises Beast's default body limit so large uploads parse.
            parser.body_limit(256 * 1024 * 1024);
            boost::system::error_code ec;
            http::read(socket, buffer, parser, ec);
            // Any read error, the client closing included, ends this connection's thread.
            if (ec) return;
            const auto& msg = parser.get();
            Request r;
            r.method = std::string(msg.method_string());
            r.target = std::string(msg.target());
            for (const auto& f : msg) {
                std::string name(f.name_string());
                for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
                // A repeated header name keeps only its last value.
                r.headers[name] = std::string(f.value());
            }
            r.body = msg.body();
            Handler h;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(r);
                // The handler is copied under the lock and called outside it, so a slow handler
                // blocks neither other connections nor set_handler.
                h = handler_;
            }
            Reply reply = h ? h(r) : Reply{404, ""};
            if (reply.stall_before_head.count()) pause(reply.stall_before_head);
            std::string head =
                fmt::format("HTTP/1.1 {} Stub\r\nContent-Length: {}\r\n", reply.status, reply.body.size());
            for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
            head += "\r\n";
            boost::asio::write(socket, boost::asio::buffer(head), ec);
            if (ec) return;
            std::size_t first =
                reply.stall_after_bytes ? std::min(*reply.stall_after_bytes, reply.body.size()) : reply.body.size();
            boost::asio::write(socket, boost::asio::buffer(reply.body.data(), first), ec);
            if (ec) return;
            if (reply.stall_after_bytes) {
                pause(reply.stall_in_body);
                boost::asio::write(socket, boost::asio::buffer(reply.body.data() + first, reply.body.size() - first),
                                   ec);
                if (ec) return;
            }
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    Handler handler_;
    std::vector<Request> requests_;
    std::thread accept_thread_;
    std::vector<std::thread> connections_;
};

// The device token as the secret store would hold it.
// A token given at construction has no origin, as one an older version stored.
class FakeSecretStore : public platform::SecretStore {
public:
    explicit FakeSecretStore(std::optional<std::string> token) {
        // The token is stored with an empty origin.
        if (token) token_ = platform::StoredToken{std::move(*token), {}};
    }
    shell::Result<std::optional<platform::StoredToken>> get_device_token() override {
        std::lock_guard lock(mu_);
        return token_;
    }
    shell::Result<void> set_device_token(const std::string& token, const std::string& origin) override {
        std::lock_guard lock(mu_);
        // The stored token is left unchanged on failure. Get and remove never fail.
        if (fail_with) return shell::err(*fail_with);
        token_ = platform::StoredToken{token, origin};
        return {};
    }
    shell::Result<void> remove_device_token() override {
        std::lock_guard lock(mu_);
        token_.reset();
        return {};
    }
    // Returns the token alone, without its origin.
    std::optional<std::string> token() {
        std::lock_guard lock(mu_);
        if (!token_) return std::nullopt;
        return token_->token;
    }
    // The origin the token is bound to; empty while none is recorded.
    std::string origin() {
        std::lock_guard lock(mu_);
        return token_ ? token_->origin : std::string();
    }
    std::optional<std::string> fail_with;

private:
    std::mutex mu_;
    std::optional<platform::StoredToken> token_;
};

// Writes keys.json so that the app kept under `base` talks to `url`.
inline void point_at(const std::filesystem::path& base, const std::string& url) {
    std::filesystem::create_directories(base / "data");
    // Overwrites any existing file. The doubled braces are fmt's escape for literal ones.
    std::ofstream(base / "data" / "keys.json")
        << fmt::format("{{\n  \"backend_url\": \"{}\",\n  \"device_token\": \"\"\n}}", url);
}

// Runs a task to its end on the app's runtime; `pump` runs between polls (the main queue of a HeadlessApp).
template <class T>
T run(shell::AppHandle& app, shell::Task<T> task, std::function<void()> pump = {}) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // Task and promise are passed as coroutine parameters rather than captures, because parameters
    // are copied into the coroutine frame while captures die with the temporary lambda.
    app.runtime().spawn([](shell::Task<T> t, std::shared_ptr<std::promise<T>> p) -> shell::Task<void> {
        p->set_value(co_await std::move(t));
    }(std::move(task), promise));
    // There is no timeout: this blocks until the task ends. With a pump it polls every 5 ms so the
    // main queue keeps moving.
    while (future.wait_for(std::chrono::milliseconds(pump ? 5 : 50)) != std::future_status::ready)
        if (pump) pump();
    return future.get();
}

// A HeadlessApp pointed at a stub service, with a fake secret store holding `token`; `platform` is this desktop's
// with that store.
struct Fixture {
    explicit Fixture(const std::string& prefix, std::optional<std::string> token = std::string("dev-token-123"))
        : dir(test_support::fresh_dir(prefix)), app(dir), store(std::make_shared<FakeSecretStore>(std::move(token))) {
        // desktop_platform() has already filled platform; only its secret store is replaced.
        platform.secret_store = store;
        // service is declared first, so it is already listening here and is destroyed after the
        // app.
        point_at(dir, service.url());
    }
    ~Fixture() {
        std::error_code ec;
        // The error_code overload keeps a cleanup failure from throwing out of the destructor.
        std::filesystem::remove_all(dir, ec);
    }
    Service service;
    std::filesystem::path dir;
    shell::HeadlessApp app;
    std::shared_ptr<FakeSecretStore> store;
    quorvel::Platform platform = desktop_platform();
};

}  // namespace stub
