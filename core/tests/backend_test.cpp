#include "support/stub_service.hpp"

#include "src/backend.hpp"
#include "src/deepgram.hpp"
#include "src/json_read.hpp"
#include "src/lib.hpp"
#include "src/settings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

using quorvel::backend::ChatMsg;
using shell::Result;
namespace backend = quorvel::backend;
namespace deepgram = quorvel::deepgram;

// Registers a controller whose slot the test reads; no transcription task runs behind it.
deepgram::DeepgramController& register_controller(shell::AppHandle& app) {
    auto [tx, rx] = shell::unbounded_channel<quorvel::PcmBlock>();
    app.state().manage(
        deepgram::DeepgramController{std::move(tx), std::make_shared<deepgram::TokenSlot>(), shell::Notify{}});
    return *app.state().try_get<deepgram::DeepgramController>();
}

std::optional<std::string> slot_of(deepgram::DeepgramController& c) {
    std::lock_guard lock(c.token->mu);
    return c.token->token;
}

// What the core printed, without the settings module's own lines.
std::string without_settings_lines(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find('\n', i);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(i, 10, "[settings]") != 0) out += text.substr(i, end - i);
        i = end;
    }
    return out;
}

// Runs `call` with what the core prints on either stream held back, and answers what `call` returns. No assertion
// belongs inside: the test's own failure messages go to the standard output, and would be held back with the rest.
template <class Call>
auto quietly(Call&& call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = call();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return result;
}

stub::Reply start_ok(const std::string& id, const std::string& stt) {
    return {
        200,
        fmt::format(R"({{"sessionId":"{}","stt":{{"provider":"deepgram","token":"{}","expiresIn":600}},"extra":true}})",
                    id, stt)};
}

class BackendTest : public ::testing::Test {
protected:
    stub::Fixture f{"backend"};
    shell::HeadlessApp& app = f.app;
};

TEST_F(BackendTest, EveryEndpointGetsTheWireRulesBytes) {
    int starts = 0;
    f.service.set_handler([&](const stub::Request& r) -> stub::Reply {
        if (r.target == "/v1/register") return {200, R"({"token":"fresh-token"})"};
        if (r.target == "/v1/session/start") return start_ok(fmt::format("s-{}", ++starts), "stt-1");
        if (r.target == "/v1/session/end") return {200, "ignored"};
        return {200, R"({"content":"fine"})"};
    });

    ASSERT_TRUE(stub::run(app, backend::backend_register(app, *f.store, "dev-1")).ok());
    ASSERT_TRUE(stub::run(app, backend::backend_session_start(app, *f.store)).ok());
    ASSERT_TRUE(stub::run(app, backend::backend_session_start(app, *f.store)).ok());  // ends s-1 first
    auto chat = stub::run(
        app, backend::llm_chat(app, *f.store, {ChatMsg{"system", "sys \"q\"\n"}, ChatMsg{"user", "h\u00e9"}}, true));
    ASSERT_TRUE(chat.ok()) << chat.error();
    ASSERT_TRUE(stub::run(app, backend::vision(app, *f.store, "QUJD", "look")).ok());
    ASSERT_TRUE(stub::run(app, backend::backend_session_end(app, *f.store)).ok());

    struct Expected {
        std::string target, authorization, body;
    };
    const Expected expected[] = {
        {"/v1/register", "", R"({"deviceId":"dev-1","appVersion":"0.3.0","platform":"macos","osVersion":""})"},
        // The token that the registration stored is the one the next request carries.
        {"/v1/session/start", "Bearer fresh-token", "{}"},
        {"/v1/session/end", "Bearer fresh-token", R"({"sessionId":"s-1"})"},
        {"/v1/session/start", "Bearer fresh-token", "{}"},
        {"/v1/llm/chat", "Bearer fresh-token",
         "{\"json\":true,\"messages\":[{\"content\":\"sys \\\"q\\\"\\n\",\"role\":\"system\"},{\"content\":\"h\u00e9\","
         "\"role\":\"user\"}],\"model\":\"deepseek-chat\",\"sessionId\":\"s-2\"}"},
        {"/v1/vision", "Bearer fresh-token",
         R"({"imageB64":"QUJD","model":"gemini-flash-lite","prompt":"look","sessionId":"s-2"})"},
        {"/v1/session/end", "Bearer fresh-token", R"({"sessionId":"s-2"})"},
    };
    const auto got = f.service.requests();
    ASSERT_EQ(got.size(), std::size(expected));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(got[i].method, "POST");
        EXPECT_EQ(got[i].target, expected[i].target);
        EXPECT_EQ(got[i].header("content-type"), "application/json");
        EXPECT_EQ(got[i].has("authorization"), !expected[i].authorization.empty());
        EXPECT_EQ(got[i].header("authorization"), expected[i].authorization);
        EXPECT_EQ(got[i].body, expected[i].body);
    }
    EXPECT_EQ(f.store->token(), "fresh-token");
}

TEST(BackendWire, EmptyDeviceTokenStillSendsTheSchemeWord) {
    stub::Fixture f{"backend-empty", std::nullopt};
    f.service.set_handler([](const stub::Request&) { return stub::Reply{200, R"({"content":"x"})"}; });
    backend::session_state(f.app).current.replace("s-1");
    ASSERT_TRUE(stub::run(f.app, backend::llm_chat(f.app, *f.store, {}, true)).ok());
    const auto got = f.service.requests();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].has("authorization"));
    // The parser drops the blank after the scheme word as optional white space.
    EXPECT_EQ(got[0].header("authorization"), "Bearer");
    EXPECT_EQ(got[0].body, R"({"json":true,"messages":[],"model":"deepseek-chat","sessionId":"s-1"})");
}

// Error texts that carry a peer's bytes are cut to a few KiB, never inside a character, with a mark saying how long
// the whole was.
TEST(BackendWire, LongErrorTextsAreCutOnACharacterWithAMark) {
    const std::string e_acute = "\xc3\xa9";
    std::string accents;
    for (int i = 0; i < 3000; ++i) accents += e_acute;
    const std::string mark_of_6000 = " [... cut: 6000 bytes in all]";
    const std::string kept = shell::err(accents).message;
    EXPECT_EQ(kept.size(), shell::kMaxErrorText - 1);  // one byte short: the cut falls between the two of an é
    EXPECT_EQ(kept.substr(kept.size() - mark_of_6000.size()), mark_of_6000);
    EXPECT_EQ(kept.substr(0, kept.size() - mark_of_6000.size()), accents.substr(0, kept.size() - mark_of_6000.size()));
    const std::string exact(shell::kMaxErrorText, 'a');
    EXPECT_EQ(shell::err(exact).message, exact);
    const std::string over = shell::err(exact + "a").message;
    EXPECT_EQ(over.size(), shell::kMaxErrorText);
    EXPECT_EQ(over.substr(over.find(" [")), " [... cut: 4097 bytes in all]");
    EXPECT_EQ(shell::clip_text("abcdef", 3), " [... cut: 6 bytes in all]")
        << "a limit below the mark keeps only the mark";
}

TEST(BackendWire, StatusTexts) {
    const std::pair<long, const char*> cases[] = {
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {302, "302 Found"},
        {599, "599 <unknown status code>"},
        {299, "299 <unknown status code>"},
        {425, "425 Too Early"},
        {413, "413 Content Too Large"},
        {422, "422 Unprocessable Content"},
        {306, "306 <unknown status code>"},
        {100, "100 Continue"},
        {511, "511 Network Authentication Required"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(backend::status_text(code), text);
}

TEST_F(BackendTest, ChatReplyReadingAndStatuses) {
    backend::session_state(app).current.replace("s-1");
    auto empty_reader_message = quorvel::json_read::parse("").error();
    struct Case {
        const char* what;
        stub::Reply reply;
        bool ok;
        std::string expected;  // the content, or the error text; empty = only "not ok" is checked
    };
    const Case cases[] = {
        {"404 empty", {404, ""}, false, "llm/chat 404 Not Found: "},
        {"500 with body", {500, "<html>boom</html>"}, false, "llm/chat 500 Internal Server Error: <html>boom</html>"},
        {"unknown code", {599, "x"}, false, "llm/chat 599 <unknown status code>: x"},
        {"extra key", {200, R"({"content":"hello","usage":{"a":1,"a":2}})"}, true, "hello"},
        {"201 is success", {201, R"({"content":"made"})"}, true, "made"},
        {"array form", {200, R"(["as array"])"}, true, "as array"},
        {"invalid bytes", {200, "{\"content\":\"a\xff\"}"}, true, "a\uFFFD"},
        {"not JSON", {200, "<html>oops</html>"}, false, ""},
        {"missing content", {200, R"({"text":"x"})"}, false, "missing field `content` at line 1 column 12"},
        {"duplicate content",
         {200, R"({"content":"a","content":"b"})"},
         false,
         "duplicate field `content` at line 1 column 24"},
        {"wrong type",
         {200, R"({"content":5})"},
         false,
         "invalid type: integer `5`, expected a string at line 1 column 12"},
        {"trailing text", {200, R"({"content":"a"} x)"}, false, ""},
        {"empty 200", {200, ""}, false, empty_reader_message},
        {"deep nesting", {200, std::string(100000, '[')}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.service.set_handler([&](const stub::Request&) { return c.reply; });
        auto r = stub::run(app, backend::llm_chat(app, *f.store, {ChatMsg{"user", "q"}}, true));
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
        if (c.ok) {
            EXPECT_EQ(*r, c.expected);
        } else if (!c.expected.empty()) {
            EXPECT_EQ(r.error(), c.expected);
        } else {
            EXPECT_FALSE(r.error().empty());
        }
    }
}

TEST_F(BackendTest, InvalidBodyBytesBecomeReplacementCharacters) {
    backend::session_state(app).current.replace("s-1");
    f.service.set_handler([](const stub::Request&) { return stub::Reply{500, "bad \xff\xfe end"}; });
    auto r = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "llm/chat 500 Internal Server Error: bad \uFFFD\uFFFD end");
}

TEST_F(BackendTest, RedirectsAreFollowedUpToTen) {
    backend::session_state(app).current.replace("s-1");
    f.service.set_handler([](const stub::Request& r) -> stub::Reply {
        if (r.target == "/v1/llm/chat") return {307, "", {{"Location", "/moved"}}};
        if (r.target == "/moved") return {200, R"({"content":"after redirect"})"};
        return {302, "", {{"Location", "/loop"}}};
    });
    auto r = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "after redirect");
    const auto moved = f.service.requests_to("/moved");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].method, "POST");  // 307 keeps the method and the body
    EXPECT_EQ(moved[0].body, f.service.requests_to("/v1/llm/chat")[0].body);
    EXPECT_EQ(moved[0].header("authorization"), "Bearer dev-token-123");

    f.service.clear();
    f.service.set_handler([](const stub::Request&) { return stub::Reply{302, "", {{"Location", "/loop"}}}; });
    auto loop = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(f.service.requests().size(), 11u);  // the request and ten redirects, then the client gives up
    EXPECT_EQ(loop.error().find("llm/chat"), std::string::npos) << loop.error();
}

TEST_F(BackendTest, DeadlineCoversTheHeadAndTheBody) {
    // The stalls outlast the deadline by far (they end when the service is torn down), and the deadline leaves a loaded
    // machine time to answer the head of a request that does not stall.
    ASSERT_TRUE(app.state().manage(backend::ClientOptions{std::chrono::seconds(2)}));
    backend::session_state(app).current.replace("s-1");

    f.service.set_handler([](const stub::Request&) {
        stub::Reply r{200, R"({"content":"late"})"};
        r.stall_before_head = std::chrono::seconds(30);
        return r;
    });
    auto no_head = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
    ASSERT_FALSE(no_head.ok());
    EXPECT_NE(no_head.error().find("timed out"), std::string::npos) << no_head.error();

    // The head arrives, the body does not finish: an unreadable body counts as empty.
    f.service.set_handler([](const stub::Request&) {
        stub::Reply r{200, R"({"content":"cut off"})"};
        r.stall_after_bytes = 5;
        r.stall_in_body = std::chrono::seconds(30);
        return r;
    });
    auto cut = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), quorvel::json_read::parse("").error());

    f.service.set_handler([](const stub::Request&) {
        stub::Reply r{503, "temporarily down, and more"};
        r.stall_after_bytes = 4;
        r.stall_in_body = std::chrono::seconds(30);
        return r;
    });
    auto rejected = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error(), "llm/chat 503 Service Unavailable: ");
}

TEST_F(BackendTest, TransportFailureIsTheClientsDescription) {
    stub::point_at(f.dir, "http://127.0.0.1:1");
    backend::session_state(app).current.replace("s-1");
    auto r = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
    EXPECT_EQ(r.error().find("dev-token-123"), std::string::npos);
    auto reg = stub::run(app, backend::backend_register(app, *f.store, "d"));
    ASSERT_FALSE(reg.ok());
    EXPECT_FALSE(reg.error().empty());
    EXPECT_EQ(f.store->token(), "dev-token-123");
}

// An HTTPS proxy on 127.0.0.1 that answers every CONNECT with 200, then closes the tunnel or says nothing more
// until it is destroyed. While it lives, the process sends its HTTPS requests through it.
class ConnectProxy {
public:
    explicit ConnectProxy(bool close_after_answer) : close_(close_after_answer) {
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                auto sock = std::make_shared<boost::asio::ip::tcp::socket>(io_);
                acceptor_.accept(*sock, ec);
                if (ec || stopping_) return;
                std::string head;
                char c;
                while (head.find("\r\n\r\n") == std::string::npos &&
                       boost::asio::read(*sock, boost::asio::buffer(&c, 1), ec) == 1)
                    head += c;
                {
                    std::lock_guard lock(mu_);
                    heads_.push_back(head);
                    open_.push_back(sock);
                }
                boost::asio::write(*sock,
                                   boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
                if (close_) sock->close(ec);
            }
        });
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
        ::setenv("https_proxy", fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()).c_str(), 1);
    }
    ~ConnectProxy() {
        ::unsetenv("https_proxy");
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        // The acceptor belongs to the proxy's thread until it ends: wake its accept with a connection of our own
        // rather than closing the acceptor under it.
        stopping_ = true;
        boost::system::error_code ec;
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket wake(io);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        acceptor_.close(ec);
    }
    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }

private:
    bool close_;
    std::atomic<bool> stopping_{false};
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> heads_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> open_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(BackendTest, ProxysAnswerIsNeverTheServices) {
    ASSERT_TRUE(app.state().manage(backend::ClientOptions{std::chrono::milliseconds(1500)}));
    stub::point_at(f.dir, "https://service.quorvel.test");
    struct Case {
        const char* what;
        bool close_after_answer;
        std::vector<std::string> descriptions;  // the client's description holds one of these
    };
    // Each error is the transport's own description, never a reading of the proxy's "200" as the service's reply
    // ("error decoding response body: …", "error reading the response body"). A closed tunnel ends the TLS handshake
    // or the wait for the reply: libcurl words it "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to …",
    // "Recv failure: Connection reset by peer" or "Send failure: …". A silent tunnel ends at the deadline: "Operation
    // timed out …" or, when the deadline falls in the TLS handshake, "SSL connection timeout".
    const Case cases[] = {
        {"tunnel closed", true, {"SSL", "Recv failure", "Send failure", "Connection reset"}},
        {"tunnel silent", false, {"time"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto transport = [&c](const std::string& error) {
            return std::any_of(c.descriptions.begin(), c.descriptions.end(),
                               [&](const std::string& d) { return error.find(d) != std::string::npos; });
        };
        ConnectProxy proxy(c.close_after_answer);
        backend::session_state(app).current.replace("s-1");
        auto end = stub::run(app, backend::backend_session_end(app, *f.store));
        ASSERT_FALSE(end.ok()) << "the end of the session was reported as done";
        EXPECT_TRUE(transport(end.error())) << end.error();
        EXPECT_EQ(end.error().find("session_end"), std::string::npos) << end.error();
        EXPECT_EQ(end.error().find('\n'), std::string::npos) << end.error();

        auto chat = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
        ASSERT_FALSE(chat.ok());
        EXPECT_TRUE(transport(chat.error())) << chat.error();
        EXPECT_EQ(chat.error().find("llm/chat"), std::string::npos) << chat.error();

        auto reg = stub::run(app, backend::backend_register(app, *f.store, "d"));
        ASSERT_FALSE(reg.ok());
        EXPECT_TRUE(transport(reg.error())) << reg.error();
        EXPECT_EQ(f.store->token(), "dev-token-123");

        const auto heads = proxy.heads();
        ASSERT_EQ(heads.size(), 3u);
        for (const auto& h : heads) EXPECT_EQ(h.rfind("CONNECT service.quorvel.test:443 HTTP/1.1\r\n", 0), 0u) << h;
    }
}

TEST_F(BackendTest, WithoutASessionNothingIsSent) {
    f.service.set_handler([](const stub::Request&) { return stub::Reply{200, R"({"content":"x"})"}; });
    auto chat = stub::run(app, backend::llm_chat(app, *f.store, {ChatMsg{"user", "q"}}, true));
    ASSERT_FALSE(chat.ok());
    EXPECT_EQ(chat.error(), "no_active_session");
    auto vision = stub::run(app, backend::vision(app, *f.store, "AA==", "p"));
    ASSERT_FALSE(vision.ok());
    EXPECT_EQ(vision.error(), "no_active_session");
    EXPECT_TRUE(f.service.requests().empty());

    // After the end, chat falls back to the ended session; vision accepts only a current one.
    backend::session_state(app).last.replace("ended-1");
    auto late = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
    ASSERT_TRUE(late.ok()) << late.error();
    EXPECT_NE(f.service.requests().back().body.find("\"sessionId\":\"ended-1\""), std::string::npos);
    EXPECT_EQ(stub::run(app, backend::vision(app, *f.store, "AA==", "p")).error(), "no_active_session");
}

TEST_F(BackendTest, RegistrationOutcomes) {
    struct Case {
        const char* what;
        stub::Reply reply;
        std::optional<std::string> store_failure;
        std::string error;  // empty = success
        std::optional<std::string> token_after;
    };
    const Case cases[] = {
        {"rejected",
         {403, R"({"error":"banned"})"},
         {},
         R"(register 403 Forbidden: {"error":"banned"})",
         "dev-token-123"},
        {"no token",
         {200, R"({"tok":"x"})"},
         {},
         "error decoding response body: missing field `token` at line 1 column 11",
         "dev-token-123"},
        {"store fails", {200, R"({"token":"new"})"}, "keyring locked", "keyring locked", "dev-token-123"},
        {"array form", {200, R"(["arr-token"])"}, {}, "", "arr-token"},
        {"stored", {200, R"({"token":"new-token","ttl":5})"}, {}, "", "new-token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.service.set_handler([&](const stub::Request&) { return c.reply; });
        f.store->fail_with = c.store_failure;
        auto r = stub::run(app, backend::backend_register(app, *f.store, "dev-1"));
        EXPECT_EQ(r.ok(), c.error.empty());
        if (!r.ok()) {
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(f.store->token(), c.token_after);
    }
}

TEST_F(BackendTest, SessionStateTableAndTokenHandOff) {
    auto& dg = register_controller(app);
    auto& state = backend::session_state(app);
    std::vector<stub::Reply> starts;
    stub::Reply end_reply{200, ""};
    f.service.set_handler([&](const stub::Request& r) -> stub::Reply {
        if (r.target == "/v1/session/end") return end_reply;
        if (r.target == "/v1/llm/chat") return {200, R"({"content":"ok"})"};
        stub::Reply next = starts.front();
        starts.erase(starts.begin());
        return next;
    });

    // A successful start: current set, the speech token handed over, the record replied in declared order.
    starts = {start_ok("s-1", "stt-1")};
    testing::internal::CaptureStdout();
    auto first = stub::run(app, backend::backend_session_start(app, *f.store));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(backend::to_json(*first).dump(),
              R"({"sessionId":"s-1","stt":{"provider":"deepgram","token":"stt-1","expiresIn":600}})");
    EXPECT_NE(out.find("[session] started: s-1\n"), std::string::npos);
    EXPECT_EQ(state.current.get(), "s-1");
    EXPECT_EQ(slot_of(dg), "stt-1");

    // Starting again ends s-1 first, whatever the service says, and leaves `last` alone.
    end_reply = {500, "nope"};
    starts = {start_ok("s-2", "stt-2")};
    ASSERT_TRUE(stub::run(app, backend::backend_session_start(app, *f.store)).ok());
    auto reqs = f.service.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].target, "/v1/session/end");
    EXPECT_EQ(reqs[1].body, R"({"sessionId":"s-1"})");
    EXPECT_EQ(state.current.get(), "s-2");
    EXPECT_EQ(state.last.get(), std::nullopt);
    EXPECT_EQ(slot_of(dg), "stt-2");

    // Start replies that are not the record: parse errors, nothing printed, current empty, slot kept.
    struct Bad {
        const char* what;
        stub::Reply reply;
        std::string error;
    };
    const Bad bad[] = {
        {"no stt", {200, R"({"sessionId":"s-3"})"}, "missing field `stt` at line 1 column 19"},
        {"fractional expiresIn",
         {200, R"({"sessionId":"s-3","stt":{"provider":"p","token":"t","expiresIn":1.5}})"},
         "invalid type: floating point `1.5`, expected u64 at line 1 column 68"},
        {"negative expiresIn",
         {200, R"({"sessionId":"s-3","stt":{"provider":"p","token":"t","expiresIn":-1}})"},
         "invalid value: integer `-1`, expected u64 at line 1 column 67"},
    };
    end_reply = {200, ""};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        state.current.replace("s-2");
        starts = {b.reply};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto r = stub::run(app, backend::backend_session_start(app, *f.store));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(without_settings_lines(testing::internal::GetCapturedStderr()), "");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), b.error);
        EXPECT_EQ(state.current.get(), std::nullopt);
        EXPECT_EQ(slot_of(dg), "stt-2");
    }

    // A rejected start replies the body text alone and prints the status.
    starts = {{429, R"({"error":"quota exceeded"})"}};
    testing::internal::CaptureStderr();
    auto rejected = stub::run(app, backend::backend_session_start(app, *f.store));
    const std::string err = without_settings_lines(testing::internal::GetCapturedStderr());
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error(), R"({"error":"quota exceeded"})");
    EXPECT_EQ(err, "[session] start rejected (429 Too Many Requests): {\"error\":\"quota exceeded\"}\n");
    EXPECT_EQ(slot_of(dg), "stt-2");

    // An end that the service rejects still moves the identifier to `last`; a recap then uses it.
    state.current.replace("s-4");
    end_reply = {502, "down"};
    f.service.clear();
    auto end = stub::run(app, backend::backend_session_end(app, *f.store));
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), "session_end 502 Bad Gateway");
    EXPECT_EQ(state.current.get(), std::nullopt);
    EXPECT_EQ(state.last.get(), "s-4");
    EXPECT_EQ(slot_of(dg), std::nullopt);
    ASSERT_TRUE(stub::run(app, backend::llm_chat(app, *f.store, {}, true)).ok());
    EXPECT_NE(f.service.requests().back().body.find("\"sessionId\":\"s-4\""), std::string::npos);

    // Ending again: the slot is emptied again, no request, no value.
    {
        std::lock_guard lock(dg.token->mu);
        dg.token->token = "refilled";
    }
    f.service.clear();
    auto again = stub::run(app, backend::backend_session_end(app, *f.store));
    EXPECT_TRUE(again.ok());
    EXPECT_TRUE(f.service.requests().empty());
    EXPECT_EQ(slot_of(dg), std::nullopt);
    EXPECT_EQ(state.last.get(), "s-4");
}

// An end names its session: a late end of an earlier one never ends the session that runs now, nor clears its token.
TEST_F(BackendTest, AnEndNamingItsSessionEndsOnlyThatOne) {
    auto& dg = register_controller(app);
    auto& state = backend::session_state(app);
    std::vector<stub::Reply> starts = {start_ok("s-1", "stt-1"), start_ok("s-2", "stt-2")};
    f.service.set_handler([&](const stub::Request& r) -> stub::Reply {
        if (r.target == "/v1/session/end") return {200, ""};
        stub::Reply next = starts.front();
        starts.erase(starts.begin());
        return next;
    });
    testing::internal::CaptureStdout();
    ASSERT_TRUE(stub::run(app, backend::backend_session_start(app, *f.store)).ok());
    ASSERT_TRUE(stub::run(app, backend::backend_session_end(app, *f.store, std::string("s-1"))).ok());
    EXPECT_EQ(state.last.get(), "s-1");
    EXPECT_EQ(slot_of(dg), std::nullopt);
    ASSERT_TRUE(stub::run(app, backend::backend_session_start(app, *f.store)).ok());
    (void)testing::internal::GetCapturedStdout();
    f.service.clear();

    // s-1's end comes again, late (or a second time): s-2 runs on, with its token; nothing is sent.
    ASSERT_TRUE(stub::run(app, backend::backend_session_end(app, *f.store, std::string("s-1"))).ok());
    EXPECT_TRUE(f.service.requests().empty());
    EXPECT_EQ(state.current.get(), "s-2");
    EXPECT_EQ(state.last.get(), "s-1");
    EXPECT_EQ(slot_of(dg), "stt-2");

    // Its own end ends it.
    ASSERT_TRUE(stub::run(app, backend::backend_session_end(app, *f.store, std::string("s-2"))).ok());
    ASSERT_EQ(f.service.requests().size(), 1u);
    EXPECT_EQ(f.service.requests()[0].body, R"({"sessionId":"s-2"})");
    EXPECT_EQ(state.current.get(), std::nullopt);
    EXPECT_EQ(state.last.get(), "s-2");
    EXPECT_EQ(slot_of(dg), std::nullopt);
}

TEST_F(BackendTest, StartWithoutResponsePrintsAndKeepsTheSlot) {
    auto& dg = register_controller(app);
    dg.set_token("earlier");
    stub::point_at(f.dir, "http://127.0.0.1:1");
    testing::internal::CaptureStderr();
    auto r = stub::run(app, backend::backend_session_start(app, *f.store));
    const std::string err = without_settings_lines(testing::internal::GetCapturedStderr());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(err, "[session] start request failed: " + r.error() + "\n");
    EXPECT_EQ(slot_of(dg), "earlier");
}

TEST_F(BackendTest, CommandsThroughTheRegistryNeverShowTheDeviceToken) {
    const quorvel::Platform& platform = f.platform;
    quorvel::setup(app, platform);
    f.service.set_handler([](const stub::Request& r) -> stub::Reply {
        if (r.target == "/v1/register") return {200, R"({"token":"secret-device-token"})"};
        if (r.target == "/v1/session/start") return {401, "unauthorized: " + r.header("authorization").substr(0, 6)};
        return {200, ""};
    });
    std::vector<std::string> replies;
    for (const char* cmd : {"backend_register", "backend_session_start", "backend_session_end"}) {
        std::promise<shell::Result<shell::OJson>> done;
        auto future = done.get_future();
        shell::Invocation inv{
            cmd, shell::Payload{shell::Json{{"deviceId", "d-1"}}}, "overlay",
            shell::Responder([&done](shell::Result<shell::OJson> r) { done.set_value(std::move(r)); })};
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const bool handled = quorvel::handle_command(inv, app, platform);
        auto r = handled ? future.get() : shell::Result<shell::OJson>(shell::err("not a registered command"));
        replies.push_back(testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout());
        ASSERT_TRUE(handled) << cmd;
        replies.push_back(r.ok() ? r.value().dump() : r.error());
    }
    EXPECT_EQ(replies[1], "null");
    EXPECT_EQ(replies[3], "unauthorized: Bearer");
    EXPECT_EQ(replies[5], "null");
    for (const auto& text : replies) EXPECT_EQ(text.find("secret-device-token"), std::string::npos) << text;
    for (const auto& e : app.events()) EXPECT_EQ(e.payload.dump().find("secret-device-token"), std::string::npos);
    EXPECT_EQ(f.store->token(), "secret-device-token");
}

TEST(BackendCommands, MissingDeviceIdIsRefusedBeforeAnyRequest) {
    stub::Fixture f{"backend-args"};
    std::promise<shell::Result<shell::OJson>> done;
    auto future = done.get_future();
    shell::Invocation inv{"backend_register", shell::Payload{shell::Json::object()}, "overlay",
                          shell::Responder([&done](shell::Result<shell::OJson> r) { done.set_value(std::move(r)); })};
    ASSERT_TRUE(quorvel::handle_command(inv, f.app, f.platform));
    auto r = future.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error(),
        "invalid args `deviceId` for command `backend_register`: command backend_register missing required key deviceId");
    EXPECT_TRUE(f.service.requests().empty());
}

}  // namespace

namespace {

// The Authorization header of each request `service` received at `target`.
std::vector<std::string> bearers_at(const stub::Service& service, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : service.requests_to(target)) out.push_back(r.header("authorization"));
    return out;
}

}  // namespace

TEST(ServiceOrigin, SchemeHostAndPortOfAUrl) {
    struct Case {
        const char* url;
        std::optional<std::string> origin;  // nullopt: not a URL a credential may be sent to
        bool loopback = false;
    };
    const Case cases[] = {
        {"https://api.quorvel.test", "https://api.quorvel.test:443"},
        {"https://API.Quorvel.TEST:443/v1/x?y#z", "https://api.quorvel.test:443"},
        {"HTTP://api.quorvel.test/v1", "http://api.quorvel.test:80"},
        {"https://api.quorvel.test:8443", "https://api.quorvel.test:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"http://127.1.2.3", "http://127.1.2.3:80", true},
        {"http://localhost:3000/", "http://localhost:3000", true},
        {"http://[::1]:9/", "http://[::1]:9", true},
        {"http://127.0.0.1.evil.test", "http://127.0.0.1.evil.test:80"},
        {"http://localhost.evil.test", "http://localhost.evil.test:80"},
        {"http://[::2]", "http://[::2]:80"},
        {"https://user:pass@api.quorvel.test", std::nullopt},
        {"https://api.quorvel.test%2e", std::nullopt},
        {"https://api.quorvel.test\\@evil.test", std::nullopt},
        {"https://:443", std::nullopt},
        {"https://api.quorvel.test:0", std::nullopt},
        {"https://api.quorvel.test:65536", std::nullopt},
        {"https://api.quorvel.test:x", std::nullopt},
        {"ftp://api.quorvel.test", std::nullopt},
        {"/v1/register", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto o = platform::http_origin(c.url);
        ASSERT_EQ(o.has_value(), c.origin.has_value()) << c.url;
        if (!o) continue;
        EXPECT_EQ(o->text(), *c.origin) << c.url;
        EXPECT_EQ(o->loopback(), c.loopback) << c.url;
    }
}

TEST_F(BackendTest, TheDeviceTokenGoesOnlyToTheServiceThatIssuedIt) {
    const std::string a = f.service.url();
    stub::Service b;
    for (stub::Service* s : {&f.service, &b})
        s->set_handler([s](const stub::Request& r) -> stub::Reply {
            if (r.target == "/v1/register") return {200, fmt::format(R"({{"token":"issued-by-{}"}})", s->url())};
            if (r.target == "/v1/session/start") return start_ok("s-1", "stt");
            return {200, "{}"};
        });
    auto start = [&] {
        auto r = quietly([&] { return stub::run(app, backend::backend_session_start(app, *f.store)); });
        EXPECT_TRUE(r.ok()) << r.error();
        (void)quietly([&] { return stub::run(app, backend::backend_session_end(app, *f.store)); });
    };

    // A token an older version stored without its service: bound to the one the settings point at when first read.
    start();
    EXPECT_EQ(f.store->origin(), a + "");
    EXPECT_EQ(bearers_at(f.service, "/v1/session/start"), std::vector<std::string>{"Bearer dev-token-123"});

    // The page points the settings at another service (another port of the same host is another service): it
    // gets no token, and registering there stores that service's own token.
    ASSERT_TRUE(quietly([&] { return quorvel::settings::save_settings(app, {b.url() + "/", "ignored"}); }).ok());
    start();
    EXPECT_EQ(bearers_at(b, "/v1/session/start"), std::vector<std::string>{"Bearer"});
    EXPECT_EQ(bearers_at(b, "/v1/session/end"), std::vector<std::string>{"Bearer"});
    ASSERT_TRUE(quietly([&] { return stub::run(app, backend::backend_register(app, *f.store, "d")); }).ok());
    start();
    EXPECT_EQ(bearers_at(b, "/v1/session/start"), (std::vector<std::string>{"Bearer", "Bearer issued-by-" + b.url()}));
    EXPECT_EQ(f.store->origin(), b.url());

    // Back at the first service, which never sees the second's token.
    ASSERT_TRUE(quietly([&] { return quorvel::settings::save_settings(app, {a, ""}); }).ok());
    start();
    EXPECT_EQ(bearers_at(f.service, "/v1/session/start"), (std::vector<std::string>{"Bearer dev-token-123", "Bearer"}));
    for (const auto& r : f.service.requests())
        EXPECT_EQ(r.header("authorization").find("issued-by-" + b.url()), std::string::npos) << r.target;
}

TEST_F(BackendTest, PlainHttpReachesOnlyThisComputer) {
    f.service.set_handler([](const stub::Request& r) -> stub::Reply {
        if (r.target == "/v1/register") return {200, R"({"token":"t"})"};
        return start_ok("s-1", "stt");
    });
    const std::string port = f.service.url().substr(f.service.url().rfind(':') + 1);
    struct Case {
        std::string base;
        std::string error;  // empty: the request goes out
    };
    const Case cases[] = {
        {"http://service.quorvel.test", "the service at http://service.quorvel.test:80 must be reached over https"},
        {"http://10.0.0.7:" + port, "the service at http://10.0.0.7:" + port + " must be reached over https"},
        {"http://127.0.0.1.nip.test:" + port,
         "the service at http://127.0.0.1.nip.test:" + port + " must be reached over https"},
        {"ftp://service.quorvel.test", "the service URL is not an http or https URL: ftp://service.quorvel.test"},
        {"https://me@service.quorvel.test",
         "the service URL is not an http or https URL: https://me@service.quorvel.test"},
        {"http://127.0.0.1:" + port, ""},
        {"http://localhost:" + port, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        stub::point_at(f.dir, c.base);
        f.service.clear();
        auto started = quietly([&] { return stub::run(app, backend::backend_session_start(app, *f.store)); });
        auto registered = quietly([&] { return stub::run(app, backend::backend_register(app, *f.store, "d")); });
        backend::session_state(app).current.take();
        if (c.error.empty()) {
            EXPECT_TRUE(started.ok()) << started.error();
            EXPECT_TRUE(registered.ok()) << registered.error();
            continue;
        }
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), c.error);
        ASSERT_FALSE(registered.ok());
        EXPECT_EQ(registered.error(), c.error);
        EXPECT_TRUE(f.service.requests().empty());
    }
}

TEST_F(BackendTest, ARedirectToAnotherServiceIsRefused) {
    stub::Service other([](const stub::Request&) { return stub::Reply{200, R"({"token":"from-elsewhere"})"}; });
    const std::string elsewhere = other.url() + "/v1/elsewhere";
    f.service.set_handler([&](const stub::Request& r) -> stub::Reply {
        if (r.target == "/v1/llm/chat") return {307, "", {{"Location", elsewhere}}};
        if (r.target == "/v1/register") return {308, "", {{"Location", elsewhere}}};
        return {302, "", {{"Location", "http://localhost" + f.service.url().substr(f.service.url().rfind(':'))}}};
    });
    backend::session_state(app).current.replace("s-1");
    const std::string refused =
        "refused a redirect from " + f.service.url() + " to " + other.url() + ": it leaves the origin";
    auto chat = stub::run(app, backend::llm_chat(app, *f.store, {}, true));
    ASSERT_FALSE(chat.ok());
    EXPECT_EQ(chat.error(), refused);
    auto reg = stub::run(app, backend::backend_register(app, *f.store, "d"));
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error(), refused);
    EXPECT_EQ(f.store->token(), "dev-token-123") << "a token from another service is never stored";
    // The same computer under another name is another origin too.
    auto vision = stub::run(app, backend::vision(app, *f.store, "", ""));
    ASSERT_FALSE(vision.ok());
    EXPECT_EQ(vision.error(), "refused a redirect from " + f.service.url() + " to http://localhost" +
                                  f.service.url().substr(f.service.url().rfind(':')) + ": it leaves the origin");
    EXPECT_TRUE(other.requests().empty());
}
