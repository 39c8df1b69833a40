// Faults of the speech service's listen endpoint, played by the local listen server against the real transcription
// task: what each one reports on "deepgram-state", that the task stays and reconnects, and that finals already
// emitted and audio already handed to the link are neither lost nor repeated.
#include "support/listen_server.hpp"
#include "support/wait.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace listen_stub;
using quorvel::PcmBlock;

std::string final_result(const std::string& text) {
    return R"({"type":"Results","is_final":true,"start":0,"duration":1,"channel":{"alternatives":[{"transcript":")" +
           text + R"(","confidence":0.9}]}})";
}

// A WebSocket frame header with all three reserved bits set: no extension was agreed, so the client must fail it.
const std::string kReservedBitsFrame("\xF1\x00", 2);

class FaultSpeech : public LinkTest {
protected:
    std::vector<std::string> finals() {
        std::vector<std::string> out;
        for (const auto& e : app.events_named("transcript-event")) out.push_back(e.payload["text"].get<std::string>());
        return out;
    }
    // Sends a final on the latest connection and waits until it is emitted as the `n`th transcript event.
    void deliver_final(const std::string& text, std::size_t n) {
        server.command(ListenServer::Cmd::text, final_result(text));
        ASSERT_TRUE(app.wait_for_events("transcript-event", n, 5s)) << "final " << text << " not emitted";
    }
    // The reports from the `from`th "deepgram-state" on.
    Strings states_from(std::size_t from) {
        const auto s = states(app);
        return from < s.size() ? Strings(s.begin() + static_cast<std::ptrdiff_t>(from), s.end()) : Strings{};
    }
    // Waits for the `n`th connection to be upgraded and the link to report its `opens`th "open".
    // Generous bounds, as the waits end as soon as the link is open: before the client's limit trips, the 17 MiB
    // message is read and checked as UTF-8 up to 16 MiB, which alone takes seconds under ThreadSanitizer.
    void wait_open(std::size_t n, std::size_t opens = 0) {
        if (!opens) opens = n;
        ASSERT_TRUE(server.wait([n](auto& c) { return c.size() >= n && c[n - 1].upgraded; }, 30s))
            << "connection " << n << " not upgraded";
        const auto opened = [this] {
            const auto s = states(app);
            return static_cast<std::size_t>(std::count(s.begin(), s.end(), "open"));
        };
        ASSERT_TRUE(test_support::wait_until([&] { return opened() >= opens; }, 30s, 10ms))
            << "the link reported \"open\" " << opened() << " times, not " << opens;
        ASSERT_EQ(opened(), opens);
    }
};

TEST_F(FaultSpeech, NoiseAndPingsFromTheServerNeverEndTheSession) {
    start();
    dg->set_token("t");
    wait_open(1);
    deliver_final("before the noise", 1);

    server.command(ListenServer::Cmd::text, "not json at all");
    server.command(ListenServer::Cmd::text, "{\"type\":\"Results\",\"channel\":");  // cut short
    server.command(ListenServer::Cmd::binary, std::string("\x00\x01\x02\xff", 4));
    server.command(ListenServer::Cmd::text, std::string(1 << 20, '{'));  // a 1 MiB message that is no result
    for (int i = 0; i < 3; ++i) server.command(ListenServer::Cmd::ping);
    dg->audio_tx.send(PcmBlock{1, 2, 3});
    deliver_final("after the noise", 2);
    ASSERT_TRUE(server.wait([](auto& c) { return c[0].pongs == 3 && c[0].binaries.size() == 1; }))
        << "every ping is answered and audio still flows";
    settle();

    EXPECT_EQ(finals(), (Strings{"before the noise", "after the noise"}));
    EXPECT_EQ(states(app), (Strings{"idle", "connecting", "open"}));
    const auto c = server.connections();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_FALSE(c[0].ended);
    EXPECT_TRUE(c[0].texts.empty());
}

TEST_F(FaultSpeech, AServerThatGoesSilentKeepsTheSessionOpenAndTheAudioFlowing) {
    start();
    dg->set_token("t");
    wait_open(1);
    deliver_final("first", 1);
    // No frame from the server for 1.5 s while audio goes out every 50 ms: nothing times out, nothing is reported.
    for (std::int16_t i = 0; i < 30; ++i) {
        dg->audio_tx.send(PcmBlock(800, i));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(server.wait([](auto& c) { return c[0].binaries.size() == 30; }));
    EXPECT_EQ(states(app), (Strings{"idle", "connecting", "open"}));
    deliver_final("second", 2);
    EXPECT_EQ(finals(), (Strings{"first", "second"}));
    const auto c = server.connections()[0];
    for (std::size_t i = 0; i < c.binaries.size(); ++i) EXPECT_EQ(c.binaries[i][0], i) << "block " << i << " in order";
}

// Each fault ends one session; the next connection is the same token's reconnect, so the faults follow each other.
TEST_F(FaultSpeech, FaultsThatEndTheSessionAreReportedAndTheSameTokenReconnects) {
    struct Fault {
        const char* what;
        std::function<void(ListenServer&)> inject;
        std::string report;  // the "closed" or "error" report of the ended session
    };
    const Fault faults[] = {
        {"connection dropped", [](ListenServer& s) { s.command(ListenServer::Cmd::drop); },
         "closed: Session ended: stream ended"},
        {"close frame", [](ListenServer& s) { s.command(ListenServer::Cmd::close); },
         "closed: Session ended: remote close"},
        {"frame with reserved bits", [](ListenServer& s) { s.command(ListenServer::Cmd::raw, kReservedBitsFrame); },
         "error: read failed: The WebSocket frame contained illegal reserved bits"},
        {"text frame that is not UTF-8", [](ListenServer& s) { s.command(ListenServer::Cmd::text, "ok \xff\xfe"); },
         "error: read failed: The WebSocket frame payload was not valid utf8"},
        {"message over the client's limit",
         [](ListenServer& s) { s.command(ListenServer::Cmd::text, std::string(17 << 20, ' ')); },
         "error: read failed: The WebSocket message exceeded the locally configured limit"},
    };
    testing::internal::CaptureStderr();
    start();
    dg->set_token("t");
    Strings expected_finals;
    std::size_t conn = 0;
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        wait_open(++conn);
        const std::size_t at = states(app).size();
        expected_finals.push_back(fmt::format("turn {}", conn));
        deliver_final(expected_finals.back(), expected_finals.size());
        f.inject(server);
        wait_open(conn + 1);
        EXPECT_EQ(states_from(at), (Strings{f.report, "reconnecting", "connecting", "open"}));
        EXPECT_EQ(server.connections()[conn].authorization, "Token t");
    }
    // The session after the last fault still delivers; nothing emitted before is repeated or lost.
    expected_finals.push_back("after every fault");
    deliver_final(expected_finals.back(), expected_finals.size());
    settle();
    EXPECT_EQ(finals(), expected_finals);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const auto& f : faults) {
        const std::string report(f.report);
        if (report.rfind("error: ", 0) == 0) {
            EXPECT_NE(err.find("deepgram session error: " + report.substr(7) + "\n"), std::string::npos) << err;
        }
    }
    for (const auto& c : server.connections()) EXPECT_TRUE(c.texts.empty()) << "no CloseStream after a server fault";
}

// The session is held in a write that cannot finish (the server reads nothing) while the reader takes in results;
// then the server resets the connection. What the reader took in is delivered before the session ends: every
// final comes before the report of the end.
TEST_F(FaultSpeech, ResultsReceivedWhileAWriteIsStuckSurviveTheReset) {
    server.script({ListenServer::Mode::deaf});
    start();
    dg->set_token("t");
    wait_open(1);
    for (int i = 0; i < 400; ++i) dg->audio_tx.send(PcmBlock(32000, 1));  // 25 MB, far more than the buffers hold
    ASSERT_TRUE(server.wait_writes_backed_up(0)) << "the client's writes should back up against the deaf server";
    Strings sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(fmt::format("final {}", i));
        server.command(ListenServer::Cmd::text, final_result(sent.back()));
    }
    ASSERT_TRUE(server.wait_texts_read(0, 5)) << "the client's reader takes the results in while its write is stuck";
    server.command(ListenServer::Cmd::drop);  // unread data in its socket: the close is a reset
    wait_open(2);
    EXPECT_EQ(finals(), sent);
    // In the order recorded: the five finals, then the first report after "open", the end of the session.
    std::vector<std::string> order;
    for (const auto& e : app.events())
        if (e.name == "transcript-event" || e.name == "deepgram-state") order.push_back(e.name);
    ASSERT_GE(order.size(), 8u);
    EXPECT_EQ(std::count(order.begin(), order.begin() + 8, "transcript-event"), 5) << "finals after the end";
    // Whichever side saw the connection end first names it: the stuck write, or the reader (a reset, or the end of
    // the stream when the reset came after the close).
    const auto s = states_from(3);
    ASSERT_EQ(s.size(), 4u);
    const Strings ends{"error: write failed: Connection reset by peer", "error: read failed: Connection reset by peer",
                       "closed: Session ended: stream ended"};
    EXPECT_NE(std::find(ends.begin(), ends.end(), s[0]), ends.end()) << s[0];
    EXPECT_EQ(Strings(s.begin() + 1, s.end()), (Strings{"reconnecting", "connecting", "open"}));
}

TEST_F(FaultSpeech, RefusedReconnectsBackOffAndAudioOfTheOutageArrivesInOrderOnceAccepted) {
    using M = ListenServer::Mode;
    server.script({M::accept, M::refuse, M::refuse, M::hold});
    testing::internal::CaptureStderr();
    start();
    dg->set_token("t");
    wait_open(1);
    deliver_final("heard before the outage", 1);
    server.command(ListenServer::Cmd::drop);

    // The fourth connection is held in its upgrade: audio sent now queues in the link.
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 4; }));
    for (std::int16_t i = 1; i <= 10; ++i) dg->audio_tx.send(PcmBlock{i, static_cast<std::int16_t>(-i)});
    server.release(M::accept);
    wait_open(4, 2);
    ASSERT_TRUE(server.wait([](auto& c) { return c[3].binaries.size() >= 10; }));
    deliver_final("heard after the outage", 2);
    settle();
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string refused = "error: deepgram connect failed: HTTP error: 401 Unauthorized";
    EXPECT_EQ(states(app), (Strings{"idle", "connecting", "open", "closed: Session ended: stream ended", "reconnecting",
                                    "connecting", refused, "reconnecting", "connecting", refused, "reconnecting",
                                    "connecting", "open"}));
    // The clean end reset the delay: 1 s after it, then doubling for the refusals.
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
    EXPECT_NE(err.find("deepgram session error: deepgram connect failed: HTTP error: 401 Unauthorized\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(finals(), (Strings{"heard before the outage", "heard after the outage"}));
    const auto c = server.connections()[3];
    ASSERT_EQ(c.binaries.size(), 10u);
    for (std::uint8_t i = 1; i <= 10; ++i)
        EXPECT_EQ(c.binaries[i - 1], (std::vector<std::uint8_t>{i, 0, std::uint8_t(256 - i), 0xFF}));
}

}  // namespace
