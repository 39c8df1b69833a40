// Faults of the maker's service, played byte by byte by a local server against the registered commands: each
// command's reply text, what the core printed, and that the state it had (stored device token, token slot, session
// identifiers) is still there for the next call.
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/plugin_harness.hpp"
#include "support/stub_service.hpp"
#include "support/wait.hpp"

#include "src/backend.hpp"
#include "src/deepgram.hpp"
#include "src/screen_analyze.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace backend = quorvel::backend;
namespace deepgram = quorvel::deepgram;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// What the server does with one request: wait, write these bytes exactly, then `stream` bytes more (as chunks when
// `chunked`), then close the connection.
struct RawReply {
    std::string bytes;
    std::chrono::milliseconds wait{0};
    std::size_t stream = 0;
    bool chunked = false;
};

// However long a streamed reply is meant to be, the server stops after this much: a client that takes it all
// holds this much, not more.
constexpr std::size_t kStreamCap = 64u << 20;

RawReply response(int status, const std::string& body, const std::string& extra_headers = "") {
    return {fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                        extra_headers, body)};
}

// A head that promises more body than follows before the connection closes.
RawReply truncated(int status, const std::string& body_start) {
    return {fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                        body_start.size() + 100, body_start)};
}

// One event thread on 127.0.0.1; a connection per request. Stalls end when the server is destroyed.
class RawService {
public:
    using Handler = std::function<RawReply(const std::string& target)>;

    RawService() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
        net::co_spawn(io_, accept_loop(), net::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RawService() {
        io_.stop();
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
    void answer(Handler h) {
        std::lock_guard lock(mu_);
        handler_ = std::move(h);
    }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mu_);
        return targets_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        targets_.clear();
        streamed_ = 0;
    }
    // Bytes of streamed bodies that the clients took since the last clear.
    std::size_t streamed() const { return streamed_; }

private:
    shell::Task<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(kAwait);
            if (ec) co_return;
            net::co_spawn(io_, serve(std::move(sock)), net::detached);
        }
    }
    shell::Task<void> serve(net::ip::tcp::socket sock) {
        boost::beast::flat_buffer buf;
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        auto [rec, rn] = co_await http::async_read(sock, buf, parser, kAwait);
        if (rec) co_return;
        Handler h;
        {
            std::lock_guard lock(mu_);
            targets_.emplace_back(parser.get().target());
            h = handler_;
        }
        const RawReply reply = h ? h(std::string(parser.get().target())) : response(404, "");
        if (reply.wait.count()) {
            net::steady_timer t(io_, reply.wait);
            co_await t.async_wait(kAwait);
        }
        auto [wec, wn] = co_await net::async_write(sock, net::buffer(reply.bytes), kAwait);
        const std::string piece(64 * 1024, 'x');
        const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        for (std::size_t sent = 0; !wec && sent < std::min(reply.stream, kStreamCap);) {
            auto [ec, n] = co_await net::async_write(sock, net::buffer(reply.chunked ? chunk : piece), kAwait);
            wec = ec;
            if (!ec) sent += piece.size(), streamed_ += piece.size();
        }
        boost::system::error_code ec;
        sock.shutdown(net::ip::tcp::socket::shutdown_send, ec);
    }

    net::io_context io_;
    net::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mu_;
    Handler handler_;
    std::vector<std::string> targets_;
    std::atomic<std::size_t> streamed_{0};
};

// A command as the window calls it, answered on the runtime; the main queue runs meanwhile (the screen analysis
// asks the main thread where the window is).
CommandAnswer call_task(shell::HeadlessApp& app, const quorvel::Platform& platform, const std::string& cmd,
                        shell::Json args = shell::Json::object(), bool pump = true) {
    auto done = std::make_shared<std::promise<CommandAnswer>>();
    auto future = done->get_future();
    shell::Invocation inv{cmd, shell::Payload{std::move(args)}, "overlay",
                          shell::Responder([done](shell::Result<shell::OJson> r) {
                              CommandAnswer a;
                              a.ok = r.ok();
                              if (r.ok()) a.value = r.value();
                              else a.error = r.error();
                              done->set_value(std::move(a));
                          })};
    EXPECT_TRUE(quorvel::handle_command(inv, app, platform)) << cmd;
    while (future.wait_for(5ms) != std::future_status::ready)
        if (pump) app.run_main_queue();
    return future.get();
}

struct FakeDisplays : platform::Displays {
    shell::Result<std::vector<platform::DisplayInfo>> active_displays() override {
        return std::vector<platform::DisplayInfo>{{1, "main", {0, 0, 1000, 800}, true}};
    }
    shell::Result<platform::Point> pointer_location() override { return platform::Point{}; }
};

// The history database and file access as the page calls them, through the dispatcher under the real capability.
struct HistoryAndFiles {
    explicit HistoryAndFiles(shell::HeadlessApp& a) : app(a) {
        plugins.push_back(shell::sql_plugin());
        plugins.push_back(shell::fs_plugin(std::make_shared<shell::FileScope>()));
        for (auto& p : plugins) {
            p->configure(cap);
            p->init(app);
        }
    }
    // One operation, which must succeed; returns how long its answer took.
    std::chrono::steady_clock::duration timed_call(const std::string& cmd, shell::Json args) {
        auto done = std::make_shared<std::promise<shell::Result<shell::OJson>>>();
        auto future = done->get_future();
        const auto t0 = std::chrono::steady_clock::now();
        dispatcher.dispatch(
            {cmd, shell::Payload{std::move(args)}, "overlay",
             shell::Responder([done](shell::Result<shell::OJson> r) { done->set_value(std::move(r)); })},
            app);
        while (future.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() - t0 < 60s)
            app.run_main_queue();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << cmd;
        if (future.wait_for(0s) == std::future_status::ready) {
            auto r = future.get();
            EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        }
        return took;
    }
    // A table made, a row written and a file asked after: each answered within `limit`.
    void answer_within(std::chrono::seconds limit) {
        if (!table) {
            timed_call("plugin:sql|load", {{"db", "sqlite:history.db"}});
            timed_call("plugin:sql|execute", {{"db", "sqlite:history.db"},
                                              {"query", "CREATE TABLE sessions(title TEXT)"},
                                              {"values", shell::Json::array()}});
            table = true;
        }
        EXPECT_LT(timed_call("plugin:sql|execute", {{"db", "sqlite:history.db"},
                                                    {"query", "INSERT INTO sessions(title) VALUES ($1)"},
                                                    {"values", shell::Json::array({"while the service stalls"})}}),
                  limit);
        EXPECT_LT(timed_call("plugin:fs|exists", {{"path", (fs::path(std::getenv("HOME")) / "no-such-file").string()}}),
                  limit);
    }

    shell::HeadlessApp& app;
    const shell::Capability cap = shell::fixtures::real_capability();
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    shell::Dispatcher dispatcher{cap, &plugins, nullptr};
    bool table = false;
};

class FaultService : public ::testing::Test {
protected:
    stub::Fixture f{"fault-service"};
    shell::HeadlessApp& app = f.app;
    RawService service;
    deepgram::DeepgramController* dg = nullptr;
    quorvel::Platform platform = f.platform;

    void SetUp() override {
        stub::point_at(f.dir, service.url());
        auto [tx, rx] = shell::unbounded_channel<quorvel::PcmBlock>();
        app.state().manage(deepgram::DeepgramController{std::move(tx), std::make_shared<deepgram::TokenSlot>(), {}});
        dg = app.state().try_get<deepgram::DeepgramController>();
        // A screenshot tool that always succeeds, so the vision request is what fails.
        const fs::path tool = f.dir / "shot.sh";
        std::ofstream(tool) << "#!/bin/sh\nprintf 'not really a png' > \"$6\"\n";
        fs::permissions(tool, fs::perms::owner_all);
        platform.displays = std::make_shared<FakeDisplays>();
        platform.screenshot_tool = tool;
    }
    std::optional<std::string> slot() {
        std::lock_guard lock(dg->token->mu);
        return dg->token->token;
    }
};

const std::string kHtml = "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>";

struct Fault {
    const char* what;
    std::function<RawReply(const std::string& target)> reply;
};

// The same faults for every endpoint; `redirect loop` answers every target with a redirect to itself.
const Fault kFaults[] = {
    {"404 with a JSON body", [](const std::string&) { return response(404, R"({"error":"no such device"})"); }},
    {"500 with an HTML page", [](const std::string&) { return response(500, kHtml); }},
    {"200 with an HTML page", [](const std::string&) { return response(200, kHtml); }},
    {"200 cut off in the body", [](const std::string&) { return truncated(200, R"({"content":"par)"); }},
    {"503 cut off in the body", [](const std::string&) { return truncated(503, "overloa"); }},
    {"redirect loop", [](const std::string& t) { return response(302, "", "Location: " + t + "\r\n"); }},
};

// Reply texts per fault, in the order of kFaults.
struct Expected {
    const char* command;
    std::vector<std::string> errors;
};

// The JSON reader's messages: an HTML page, and the empty text that an unreadable body counts as.
constexpr const char* kHtmlReaderError = "expected value at line 1 column 1";
constexpr const char* kEmptyReaderError = "EOF while parsing a value at line 1 column 0";
constexpr const char* kRedirects = "Maximum (10) redirects followed";

// Standard error without the settings module's own lines.
std::string printed(const std::string& err) {
    std::string out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[settings]", 0) != 0) out += line + "\n";
    return out;
}

TEST_F(FaultService, EveryCommandReportsEachFaultWithItsOwnText) {
    const std::string html = kHtml;
    const std::string refused = R"({"error":"no such device"})";
    const Expected expected[] = {
        {"backend_register",
         {"register 404 Not Found: " + refused, "register 500 Internal Server Error: " + html,
          std::string("error decoding response body: ") + kHtmlReaderError, "error reading the response body",
          "register 503 Service Unavailable: ", kRedirects}},
        // A rejected start replies the body alone, which is empty when the body could not be read.
        {"backend_session_start", {refused, html, kHtmlReaderError, kEmptyReaderError, "", kRedirects}},
        {"request_nudges",
         {"llm/chat 404 Not Found: " + refused, "llm/chat 500 Internal Server Error: " + html, kHtmlReaderError,
          kEmptyReaderError, "llm/chat 503 Service Unavailable: ", kRedirects}},
        {"request_recap",
         {"llm/chat 404 Not Found: " + refused, "llm/chat 500 Internal Server Error: " + html, kHtmlReaderError,
          kEmptyReaderError, "llm/chat 503 Service Unavailable: ", kRedirects}},
        {"capture_and_analyze_screen",
         {"vision 404 Not Found: " + refused, "vision 500 Internal Server Error: " + html, kHtmlReaderError,
          kEmptyReaderError, "vision 503 Service Unavailable: ", kRedirects}},
    };
    const std::vector<std::string> start_lines = {
        "[session] start rejected (404 Not Found): " + refused + "\n",
        "[session] start rejected (500 Internal Server Error): " + html + "\n",
        "",
        "",
        "[session] start rejected (503 Service Unavailable): \n",
        std::string("[session] start request failed: ") + kRedirects + "\n",
    };
    const shell::Json args = {
        {"deviceId", "dev-1"}, {"window", "S1: shall we ship?"}, {"transcript", "S1: we ship friday"}};
    const std::string keys_before = test_support::read_file(f.dir / "data" / "keys.json");
    dg->set_token("stt-of-the-running-link");

    for (const auto& e : expected) {
        const std::string command = e.command;
        for (std::size_t i = 0; i < std::size(kFaults); ++i) {
            SCOPED_TRACE(command + ": " + kFaults[i].what);
            service.answer(kFaults[i].reply);
            service.clear();
            // The chat and vision calls need a current session; a start with none sends only its own request.
            if (command == "backend_session_start") backend::session_state(app).current.take();
            else backend::session_state(app).current.replace("s-live");
            testing::internal::CaptureStderr();
            const CommandAnswer a = call_task(app, platform, command, args);
            const std::string err = printed(testing::internal::GetCapturedStderr());
            ASSERT_FALSE(a.ok) << a.value.dump();
            EXPECT_EQ(a.error, e.errors[i]);
            if (command == "backend_session_start") {
                EXPECT_EQ(err, start_lines[i]);
                EXPECT_EQ(backend::session_state(app).current.get(), std::nullopt);
            }
            EXPECT_EQ(service.targets().size(), i == 5 ? 11u : 1u) << "one attempt, no retry";
        }
    }
    // Nothing that was in place before the faults is gone.
    EXPECT_EQ(f.store->token(), "dev-token-123");
    EXPECT_EQ(test_support::read_file(f.dir / "data" / "keys.json"), keys_before);
    EXPECT_EQ(slot(), "stt-of-the-running-link");
}

TEST_F(FaultService, EndingASessionIsJudgedByTheStatusAloneAndAlwaysKeepsTheEndedIdentifier) {
    const std::vector<std::string> errors = {"session_end 404 Not Found",
                                             "session_end 500 Internal Server Error",
                                             "",
                                             "",
                                             "session_end 503 Service Unavailable",
                                             kRedirects};
    for (std::size_t i = 0; i < std::size(kFaults); ++i) {
        SCOPED_TRACE(kFaults[i].what);
        service.answer(kFaults[i].reply);
        dg->set_token("stt");
        const std::string id = fmt::format("s-{}", i);
        backend::session_state(app).current.replace(id);
        const CommandAnswer a = call_task(app, platform, "backend_session_end");
        EXPECT_EQ(a.ok, errors[i].empty()) << a.error;
        EXPECT_EQ(a.error, errors[i]);
        EXPECT_EQ(slot(), std::nullopt);
        EXPECT_EQ(backend::session_state(app).current.get(), std::nullopt);
        EXPECT_EQ(backend::session_state(app).last.get(), id);
    }
    // The recap after a failed end still goes out for the ended session.
    service.clear();
    service.answer([](const std::string&) {
        return response(
            200,
            R"({"content":"{\"decisions\":[\"ship\"],\"open_questions\":[],\"action_items\":[],\"followup_draft\":\"\"}"})");
    });
    const CommandAnswer recap = call_task(app, platform, "request_recap", {{"transcript", "S1: ship it"}});
    ASSERT_TRUE(recap.ok) << recap.error;
    EXPECT_EQ(recap.value["decisions"], shell::OJson::array({"ship"}));
}

TEST_F(FaultService, AfterTheFaultsTheSameProcessServesEveryCommand) {
    backend::session_state(app).current.replace("s-1");
    for (const auto& fault : kFaults) {
        service.answer(fault.reply);
        call_task(app, platform, "request_nudges", {{"window", "S1: hi"}});
        call_task(app, platform, "backend_register", {{"deviceId", "d"}});
    }
    service.answer([](const std::string& target) {
        if (target == "/v1/register") return response(200, R"({"token":"new-device-token"})");
        if (target == "/v1/session/start")
            return response(200, R"({"sessionId":"s-2","stt":{"provider":"deepgram","token":"stt-2","expiresIn":60}})");
        if (target == "/v1/session/end") return response(200, "");
        return response(200, R"({"content":"{\"ask\":[\"Which date?\"]}"})");
    });
    testing::internal::CaptureStdout();
    EXPECT_TRUE(call_task(app, platform, "backend_register", {{"deviceId", "d"}}).ok);
    const CommandAnswer start = call_task(app, platform, "backend_session_start");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(start.ok) << start.error;
    EXPECT_EQ(slot(), "stt-2");
    const CommandAnswer nudges = call_task(app, platform, "request_nudges", {{"window", "S1: hi"}});
    ASSERT_TRUE(nudges.ok) << nudges.error;
    EXPECT_EQ(nudges.value["ask"], shell::OJson::array({"Which date?"}));
    EXPECT_TRUE(call_task(app, platform, "backend_session_end").ok);
    EXPECT_EQ(f.store->token(), "new-device-token");
}

// The one real 30-second stall: its own test, so that it runs beside the others.
TEST_F(FaultService, AStalledServiceTimesOutAfterThirtySecondsWhileOtherRequestsGoOn) {
    service.answer([](const std::string& target) {
        if (target == "/v1/llm/chat") return RawReply{"", 40s};  // never a head within the deadline
        return response(200, R"({"token":"fresh"})");
    });
    backend::session_state(app).current.replace("s-1");
    const auto t0 = std::chrono::steady_clock::now();
    auto stalled = std::async(std::launch::async, [&] {
        return call_task(app, platform, "request_nudges", {{"window", "S1: hi"}}, false);
    });
    // Meanwhile another request is answered at once: the stall holds one blocking thread, not the core.
    std::this_thread::sleep_for(500ms);
    const auto r0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(call_task(app, platform, "backend_register", {{"deviceId", "d"}}).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - r0, 5s);
    const CommandAnswer a = stalled.get();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error.rfind("Operation timed out after 30", 0), 0u) << a.error;
    EXPECT_GE(took, 29500ms);
    EXPECT_LT(took, 35s);
    EXPECT_EQ(f.store->token(), "fresh");
}

// Twelve requests to a service that accepts and never answers: each ends with the client's time-out 30 seconds
// after it was made, all at once, and the history and file operations made meanwhile wait for none of them.
TEST_F(FaultService, StalledRequestsHoldUpNeitherEachOtherNorHistoryAndFiles) {
    service.answer([](const std::string&) { return RawReply{"", 120s}; });
    backend::session_state(app).current.replace("s-1");

    HistoryAndFiles shell_ops(app);

    constexpr int kRequests = 12;
    struct Outcome {
        std::chrono::steady_clock::duration took{};
        shell::Result<std::string> reply = shell::err("not answered");
    };
    std::vector<std::future<Outcome>> requests;
    for (int i = 0; i < kRequests; ++i)
        requests.push_back(std::async(std::launch::async, [&] {
            const auto made = std::chrono::steady_clock::now();
            Outcome o;
            o.reply = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
            o.took = std::chrono::steady_clock::now() - made;
            return o;
        }));
    // Every request has reached the service before the other operations are made.
    ASSERT_TRUE(test_support::wait_until([&] { return service.targets().size() >= std::size_t(kRequests); }, 20s, 20ms))
        << "only " << service.targets().size() << " of " << kRequests << " requests reached the service";
    ASSERT_EQ(service.targets().size(), std::size_t(kRequests));
    shell_ops.answer_within(5s);

    for (auto& r : requests) {
        const Outcome o = r.get();
        ASSERT_FALSE(o.reply.ok());
        EXPECT_EQ(o.reply.error().rfind("Operation timed out after ", 0), 0u) << o.reply.error();
        EXPECT_GE(o.took, 28s);
        EXPECT_LE(o.took, 45s);  // requests that waited on one another would take a minute or more
    }
}

// Replies that never end or are far longer than any the service sends: the request stops taking them at its own
// limit, with an error that says so, and the error texts that carry a body are cut to a few KiB.
TEST_F(FaultService, OverlongRepliesEndAtTheRequestsLimitAndLongBodiesAreCutInErrorTexts) {
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    auto announced = [](int status, std::size_t length) {
        return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status, length);
    };
    const std::string session_limit =
        fmt::format("the reply's body is longer than the {} bytes this request takes", backend::kMaxSessionReply);
    const std::string content_limit =
        fmt::format("the reply's body is longer than the {} bytes this request takes", backend::kMaxContentReply);
    struct Case {
        const char* what;
        const char* command;
        RawReply reply;
        std::string error;
    } cases[] = {
        {"an endless chunked reply to the session start",
         "backend_session_start",
         {chunked_head, 0ms, std::size_t(-1), true},
         session_limit},
        {"a 256 MiB body to a chat", "request_nudges", {announced(200, 256u << 20), 0ms, 256u << 20}, content_limit},
        {"a 64 MiB body with status 500 to the registration",
         "backend_register",
         {announced(500, 64u << 20), 0ms, 64u << 20},
         session_limit},
        {"a 64 MiB body without a length to the vision request",
         "capture_and_analyze_screen",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0ms, 64u << 20},
         content_limit},
    };
    const shell::Json args = {{"deviceId", "dev-1"}, {"window", "S1: hi"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.answer([&](const std::string&) { return c.reply; });
        service.clear();
        if (std::string(c.command) == "backend_session_start") backend::session_state(app).current.take();
        else backend::session_state(app).current.replace("s-live");
        testing::internal::CaptureStderr();
        const CommandAnswer a = call_task(app, platform, c.command, args);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.error, c.error);
        // The client stopped reading at the limit: what the server got out is the limit and what the sockets hold
        // between the two, far below what a client taking it all would have read.
        EXPECT_LT(service.streamed(), 16u << 20);
    }

    // Bodies within the limits reach error texts and the log cut, with a mark that says how long they were.
    const std::string body(60000, 'e');
    service.answer([&](const std::string&) { return response(503, body); });
    backend::session_state(app).current.take();
    testing::internal::CaptureStderr();
    const CommandAnswer rejected = call_task(app, platform, "backend_session_start");
    const std::string log = printed(testing::internal::GetCapturedStderr());
    const CommandAnswer refused = call_task(app, platform, "backend_register", args);
    backend::session_state(app).current.replace("s-live");
    const CommandAnswer chat = call_task(app, platform, "request_nudges", args);
    for (const auto& [what, text] :
         {std::pair{"start", rejected.error}, {"register", refused.error}, {"chat", chat.error}, {"log", log}}) {
        SCOPED_TRACE(what);
        EXPECT_LE(text.size(), shell::kMaxErrorText + 1);  // a log line ends with its line break
        EXPECT_NE(text.find("eeee [... cut: "), std::string::npos) << text.substr(0, 200);
    }
    EXPECT_EQ(refused.error.rfind("register 503 Service Unavailable: eeee", 0), 0u);
    EXPECT_NE(log.find("[... cut: " +
                       std::to_string(std::string("[session] start rejected (503 Service Unavailable): ").size() +
                                      body.size()) +
                       " bytes in all]"),
              std::string::npos)
        << log.substr(0, 100);
}

// This process's threads, as the system counts them.
std::size_t thread_count() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

// Four hundred registrations at once against a service that accepts and never answers: they hold no more threads
// than the pool for such calls has, history and file operations made meanwhile are answered at once, and every
// registration ends with the time-out at its own deadline, those that never got a thread included.
TEST_F(FaultService, ManyStalledRequestsHoldABoundedNumberOfThreads) {
    service.answer([](const std::string&) { return RawReply{"", 120s}; });
    constexpr auto kDeadline = 20s;
    ASSERT_TRUE(app.state().manage(backend::ClientOptions{kDeadline}));
    HistoryAndFiles shell_ops(app);
    shell_ops.answer_within(5s);
    const std::size_t before = thread_count();

    constexpr int kRequests = 400;
    struct Outcome {
        std::mutex mu;
        std::vector<std::string> errors;
        std::chrono::steady_clock::duration longest{};
    };
    auto outcome = std::make_shared<Outcome>();
    const auto made = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        shell::Invocation inv{"backend_register", shell::Payload{shell::Json{{"deviceId", fmt::format("d-{}", i)}}},
                              "overlay", shell::Responder([outcome, made](shell::Result<shell::OJson> r) {
                                  std::lock_guard lock(outcome->mu);
                                  outcome->errors.push_back(r.ok() ? "answered" : r.error());
                                  outcome->longest = std::chrono::steady_clock::now() - made;
                              })};
        ASSERT_TRUE(quorvel::handle_command(inv, app, platform));
    }
    const auto answered = [&] {
        std::lock_guard lock(outcome->mu);
        return outcome->errors.size();
    };
    // The service holds as many as the pool runs at once; the rest wait for a thread.
    ASSERT_TRUE(test_support::wait_until([&] { return service.targets().size() >= shell::kPeerThreads; }, 20s, 20ms))
        << service.targets().size();
    // The pool's threads and its watcher, and for each running request a thread the HTTP client may start of its
    // own: far below a thread for each of the calls.
    EXPECT_LE(thread_count(), before + 2 * shell::kPeerThreads + 1) << "threads before the calls: " << before;
    EXPECT_LE(service.targets().size(), std::size_t(shell::kPeerThreads));
    shell_ops.answer_within(5s);

    ASSERT_TRUE(test_support::wait_until([&] { return answered() == std::size_t(kRequests); }, kDeadline + 30s, 20ms))
        << answered();
    std::lock_guard lock(outcome->mu);
    for (const std::string& e : outcome->errors) ASSERT_EQ(e.rfind("Operation timed out after ", 0), 0u) << e;
    EXPECT_LT(outcome->longest, kDeadline + 10s);
}

}  // namespace
