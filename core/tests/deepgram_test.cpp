/*
 * Tests the link to the Deepgram listen service in three layers. The first is pure functions: a
 * result message parsed into a transcript event, repeated finals dropped, PCM blocks turned into
 * little-endian bytes, state payloads, and the built-in endpoint. The second is the link task
 * running against a local listen server, which the LinkTest fixture scripts to accept, refuse,
 * hold or close connections. Those tests compare the "deepgram-state" events and the back-off
 * pauses the task asked for. The third is WAV replay: a file inside the app's file scope is read,
 * resampled and paced onto the controller's channel. Result JSON and WAV files are built as text
 * so that each case sets exactly what is parsed.
 */
#include "src/deepgram.hpp"
#include "platform/wav.hpp"
#include "platform/websocket.hpp"
#include "shell/scope.hpp"
#include "src/lib.hpp"
#include "src/replay.hpp"
#include "src/resampler.hpp"
#include "support/files.hpp"
#include "support/listen_server.hpp"

#include "support/headless.hpp"
#include "support/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace {

// The listen server and its fixture, with the namespace names, constants and module names they use.
using namespace listen_stub;
using quorvel::PcmBlock;

// ---------------------------------------------------------------------------------------------------------------
// Result parsing

// `last_sent_ms` far in the future pins latency_ms to 0, so whole events can be compared as text.
std::optional<std::string> parsed(const std::string& msg) {
    // The parser answers nothing both for a message that is simply not a usable result and for one
    // that fails to read. Both show here as nullopt.
    auto e = parse_message(msg, std::numeric_limits<std::uint64_t>::max());
    if (!e) return std::nullopt;
    return to_json(*e).dump();
}

// Builds a Results message around the given alternatives text. The default head gives is_final
// true, start 1.5 and duration 2.0, so an event ends at 3.5. An empty alternative string makes an
// empty alternatives array.
std::string results(const std::string& alternative,
                    const std::string& head = R"("type":"Results","is_final":true,"start":1.5,"duration":2.0)") {
    return "{" + head + R"(,"channel":{"alternatives":[)" + alternative + "]}}";
}

// Both words are speaker 0, so the event's speaker is 0. The words run from 1.5 to 3.5, matching
// the head's span.
const std::string kWords =
    R"("words":[{"word":"hello","start":1.5,"end":2.0,"speaker":0},{"word":"there","start":2.0,"end":3.5,"speaker":0}])";
const std::string kAlt = R"({"transcript":"Hello there","confidence":0.93,)" + kWords + "}";

// Builds one alternative with a word per comma-separated value. "-" leaves out the speaker key,
// and any other value is pasted in as raw JSON text, so "1,-,null" gives speakers 1, none and
// null.
std::string words_with(const std::string& speakers_json) {
    // One word per listed speaker value (JSON text), e.g. "1,0,1".
    std::string out = R"({"transcript":"x","words":[)";
    std::size_t start = 0;
    bool first = true;
    // The loop runs to the last piece and leaves through the break once no comma follows, so a
    // list without commas still makes one word.
    while (start <= speakers_json.size()) {
        const std::size_t comma = speakers_json.find(',', start);
        const std::string sp =
            speakers_json.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!first) out += ",";
        first = false;
        out += R"({"word":"w","start":0,"end":1)" + (sp == "-" ? std::string() : ",\"speaker\":" + sp) + "}";
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out + "]}";
}

// Builds the expected event text in the order the event writes its keys, with latency_ms at 0.
// Speaker, times and confidence are raw JSON text, so "null", "0.0" or "1e+308" stand as written.
std::string event_text(const std::string& kind, const std::string& speaker, const std::string& t_start,
                       const std::string& t_end, const std::string& text, const std::string& confidence) {
    return R"({"kind":")" + kind + R"(","speaker":)" + speaker + R"(,"t_start":)" + t_start + R"(,"t_end":)" + t_end +
           R"(,"text":)" + text + R"(,"latency_ms":0,"confidence":)" + confidence + "}";
}

TEST(DeepgramParse, MessagesToEvents) {
    // The event every fully formed result should give: t_end is start 1.5 plus duration 2.0.
    const std::string full = event_text("final", "0", "1.5", "3.5", R"("Hello there")", "0.93");
    struct Case {
        const char* what;
        std::string message;
        std::optional<std::string> event;  // nullopt = no event
    };
    // Three groups: messages that give an event, messages that are no usable result, and messages
    // rejected as a whole. A missing is_final reads as interim, missing times read as 0.0, missing
    // confidence reads as 0.0, and no words means a null speaker. With start and duration both
    // 1e308, the end overflows a double and is written as null.
    const Case cases[] = {
        {"full final result, keys in order", results(kAlt), full},
        {"trailing white space after the value", results(kAlt) + " \n\t", full},
        {"is_final absent", results(kAlt, R"("type":"Results","start":1.5,"duration":2.0)"),
         event_text("interim", "0", "1.5", "3.5", R"("Hello there")", "0.93")},
        {"is_final null", results(kAlt, R"("type":"Results","is_final":null,"start":1.5,"duration":2.0)"),
         event_text("interim", "0", "1.5", "3.5", R"("Hello there")", "0.93")},
        {"no start or duration", results(kAlt, R"("type":"Results","is_final":true)"),
         event_text("final", "0", "0.0", "0.0", R"("Hello there")", "0.93")},
        {"start and duration null", results(kAlt, R"("type":"Results","is_final":true,"start":null,"duration":null)"),
         event_text("final", "0", "0.0", "0.0", R"("Hello there")", "0.93")},
        {"integer start and duration", results(kAlt, R"("type":"Results","start":1,"duration":2)"),
         event_text("interim", "0", "1.0", "3.0", R"("Hello there")", "0.93")},
        {"an end past the range of a double is null",
         results(kAlt, R"("type":"Results","start":1e308,"duration":1e308)"),
         event_text("interim", "0", "1e+308", "null", R"("Hello there")", "0.93")},
        {"no confidence", results(R"({"transcript":"Hello there",)" + kWords + "}"),
         event_text("final", "0", "1.5", "3.5", R"("Hello there")", "0.0")},
        {"no words: speaker null", results(R"({"transcript":"Hello there","confidence":0.93})"),
         event_text("final", "null", "1.5", "3.5", R"("Hello there")", "0.93")},
        {"surrounding spaces kept", results(R"({"transcript":" Hello there ","confidence":0.5})"),
         event_text("final", "null", "1.5", "3.5", R"(" Hello there ")", "0.5")},
        {"only the first alternative counts", results(kAlt + R"(,{"transcript":"other","confidence":0.1})"), full},
        {"unknown keys ignored",
         results(kAlt, R"("type":"Results","is_final":true,"start":1.5,"duration":2.0,"x":[{"y":null}])"), full},
        {"zero-width space is not white space", results(R"({"transcript":"\u200b"})"),
         event_text("final", "null", "1.5", "3.5", "\"\u200b\"", "0.0")},
        {"keys in another order",
         R"({"channel":{"alternatives":[)" + kAlt +
             R"(]},"duration":2.0,"start":1.5,"is_final":true,"type":"Results"})",
         full},
        {"is_final false", results(kAlt, R"("type":"Results","is_final":false,"start":1.5,"duration":2.0)"),
         event_text("interim", "0", "1.5", "3.5", R"("Hello there")", "0.93")},
        {"empty words: speaker null", results(R"({"transcript":"Hello there","words":[]})"),
         event_text("final", "null", "1.5", "3.5", R"("Hello there")", "0.0")},
        {"unknown keys inside the channel, an alternative and a word",
         results(R"({"transcript":"Hello there","x":1,"words":[{"word":"a","start":0,"end":1,"speaker":2,"y":[]}]})",
                 R"("type":"Results","is_final":true,"start":1.5,"duration":2.0,"channel_index":[0,1])"),
         event_text("final", "2", "1.5", "3.5", R"("Hello there")", "0.0")},
        // No event, the message is simply not a usable result.
        {"transcript of spaces", results(R"({"transcript":"   "})"), std::nullopt},
        {"transcript of Unicode white space", results(R"({"transcript":"\u3000\u00a0\t\u2028"})"), std::nullopt},
        {"empty transcript", results(R"({"transcript":""})"), std::nullopt},
        {"empty alternatives", results(""), std::nullopt},
        {"no channel", R"({"type":"Results","is_final":true})", std::nullopt},
        {"channel null", R"({"type":"Results","channel":null})", std::nullopt},
        {"type in lower case", results(kAlt, R"("type":"results")"), std::nullopt},
        {"type missing", results(kAlt, R"("is_final":true)"), std::nullopt},
        {"type null", results(kAlt, R"("type":null)"), std::nullopt},
        {"metadata", R"({"type":"Metadata","request_id":"r","channels":1})", std::nullopt},
        // Rejected: the whole message fails to read.
        {"channel without alternatives", R"({"type":"Results","channel":{}})", std::nullopt},
        {"alternatives null", R"({"type":"Results","channel":{"alternatives":null}})", std::nullopt},
        {"transcript missing", results(R"({"confidence":0.5})"), std::nullopt},
        {"transcript null", results(R"({"transcript":null})"), std::nullopt},
        {"confidence null", results(R"({"transcript":"a","confidence":null})"), std::nullopt},
        {"words null", results(R"({"transcript":"a","words":null})"), std::nullopt},
        {"word without end", results(R"({"transcript":"a","words":[{"word":"a","start":0}]})"), std::nullopt},
        {"word end null", results(R"({"transcript":"a","words":[{"word":"a","start":0,"end":null}]})"), std::nullopt},
        {"speaker with a fraction", results(words_with("1.0")), std::nullopt},
        {"speaker in exponent form", results(words_with("1e0")), std::nullopt},
        {"speaker above int32", results(words_with("2147483648")), std::nullopt},
        {"speaker below int32", results(words_with("-2147483649")), std::nullopt},
        {"speaker as text", results(words_with("\"1\"")), std::nullopt},
        {"bad word in a later alternative", results(kAlt + R"(,{"transcript":"b","words":[{"word":"b"}]})"),
         std::nullopt},
        {"is_final as text", results(kAlt, R"("type":"Results","is_final":"true")"), std::nullopt},
        {"start as text", results(kAlt, R"("type":"Results","start":"1")"), std::nullopt},
        {"type as number", results(kAlt, R"("type":1)"), std::nullopt},
        {"duplicate top-level key", results(kAlt, R"("type":"Results","type":"Results")"), std::nullopt},
        {"duplicate key inside a word",
         results(R"({"transcript":"a","words":[{"word":"a","word":"b","start":0,"end":1}]})"), std::nullopt},
        {"duplicate key inside an ignored value", results(kAlt, R"("type":"Results","x":{"k":1,"k":2})"), std::nullopt},
        {"trailing text", results(kAlt) + " x", std::nullopt},
        {"two values", results(kAlt) + results(kAlt), std::nullopt},
        {"truncated", results(kAlt).substr(0, 40), std::nullopt},
        {"invalid UTF-8", results("{\"transcript\":\"a\xff\"}"), std::nullopt},
        {"lone surrogate escape", results(R"({"transcript":"\ud800"})"), std::nullopt},
        {"number beyond a double", results(kAlt, R"("type":"Results","start":1e400)"), std::nullopt},
        {"deep nesting", results(kAlt, R"("type":"Results","x":)" + std::string(200, '[') + std::string(200, ']')),
         std::nullopt},
        {"not an object", R"(["Results"])", std::nullopt},
        // A record given as an array of its values in order is not the service's form, at any level.
        {"the message as an array of its values",
         R"(["Results",true,1.5,2.0,{"alternatives":[{"transcript":"Hello there"}]}])", std::nullopt},
        {"the channel as an array", R"({"type":"Results","channel":[[{"transcript":"Hello there"}]]})", std::nullopt},
        {"an alternative as an array", results(R"(["Hello there",0.93])"), std::nullopt},
        {"a word as an array", results(R"({"transcript":"a","words":[["a",0,1,0]]})"), std::nullopt},
        {"channel as text", R"({"type":"Results","channel":"x"})", std::nullopt},
        {"alternatives as an object", R"({"type":"Results","channel":{"alternatives":{"transcript":"a"}}})",
         std::nullopt},
        {"transcript as a number", results(R"({"transcript":1})"), std::nullopt},
        {"confidence as text", results(R"({"transcript":"a","confidence":"0.5"})"), std::nullopt},
        {"words as an object", results(R"({"transcript":"a","words":{"word":"a","start":0,"end":1}})"), std::nullopt},
        {"word as a number", results(R"({"transcript":"a","words":[{"word":1,"start":0,"end":1}]})"), std::nullopt},
        {"word null", results(R"({"transcript":"a","words":[{"word":null,"start":0,"end":1}]})"), std::nullopt},
        {"word start as text", results(R"({"transcript":"a","words":[{"word":"a","start":"0","end":1}]})"),
         std::nullopt},
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.message), c.event) << c.what << "\n" << c.message;
}

// The event's speaker is the most frequent speaker among the words. On a tie the smaller number
// wins: "2,1" gives 1 and "3,2,2,3" gives 2. Words without a speaker or with a null speaker do not
// count, and the full int32 range, negatives included, is accepted.
TEST(DeepgramParse, SpeakerRangeAndDominance) {
    struct Case {
        const char* speakers;  // "-" = a word without speaker
        std::string speaker;
    };
    const Case cases[] = {
        {"1,0,1", "1"},
        {"-,-", "null"},
        {"-1", "-1"},
        {"null,2", "2"},
        {"2,1", "1"},
        {"3,2,2,3", "2"},
        {"-,5,-", "5"},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
    };
    for (const auto& c : cases) {
        auto e = parse_message(results(words_with(c.speakers)), std::numeric_limits<std::uint64_t>::max());
        ASSERT_TRUE(e) << c.speakers;
        EXPECT_EQ(to_json(*e)["speaker"].dump(), c.speaker) << c.speakers;
    }
}

// Latency is the current wall-clock millisecond minus the moment the last block went out, so a
// block 250 ms ago gives at least 250. A moment in the future gives 0 rather than wrapping the
// unsigned difference.
TEST(DeepgramParse, LatencyIsMeasuredFromTheLastBlockSent) {
    const std::uint64_t before = current_millis();
    auto e = parse_message(results(kAlt), before - 250);
    ASSERT_TRUE(e);
    EXPECT_GE(e->latency_ms, 250u);
    EXPECT_LT(e->latency_ms, 5000u);
    EXPECT_EQ(parse_message(results(kAlt), current_millis() + 60000)->latency_ms, 0u);

    const auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // current_millis follows the system clock to within a second, not a steady clock.
    EXPECT_LE(std::abs(static_cast<long long>(current_millis()) - static_cast<long long>(wall)), 1000);
}

// A final counts as a repeat when the same text, trimmed of Unicode white space and lower-cased,
// was recorded less than 5000 ms earlier. Only finals that are not dropped are recorded, so
// "okay." at +6000 repeats the copy recorded at +5000, while the one at +5000 had already aged out
// of the +0 entry.
TEST(DeepgramParse, RepeatedFinalsWithinFiveSecondsOfTheFirst) {
    const auto ev = [](const char* kind, std::string text) {
        // Only the kind and the text matter to the repeat check. Every other field stays zero or
        // empty.
        return TranscriptEvent{kind, std::nullopt, 0, 0, std::move(text), 0, 0};
    };
    RecentFinals recent;
    const std::uint64_t t0 = 1'000'000;
    struct Step {
        std::uint64_t at;
        const char* kind;
        std::string text;
        bool dropped;
    };
    const Step steps[] = {
        {t0, "final", "Okay.", false},
        {t0 + 1000, "interim", "Okay.", false},  // interims are neither dropped nor recorded
        {t0 + 2000, "final", "okay. ", true},    // case and surrounding space differ: a repeat
        {t0 + 4999, "final", "\u00a0OKAY.\u3000", true},
        {t0 + 5000, "final", "Okay.", false},  // judged against the first copy, not the last
        {t0 + 6000, "final", "okay.", true},
        {t0 + 6000, "final", "Okay!", false},
        {t0 + 7000, "final", "ΣΊΣΥΦΟΣ", false},
        {t0 + 7001, "final", "σίσυφος", true},  // full lower-case mapping, final sigma included
        {t0 + 7002, "final", "Straße", false},
        {t0 + 7003, "final", "STRASSE", false},  // lower-casing, not case folding
    };
    for (const auto& s : steps) {
        EXPECT_EQ(is_duplicate_final(recent, ev(s.kind, s.text), s.at), s.dropped) << s.text << " at +" << s.at - t0;
    }
    // Only entries younger than the window survive a call.
    is_duplicate_final(recent, ev("final", "late"), t0 + 20000);
    // A call first drops every entry older than the window: at +20000 nothing earlier survives,
    // and the new final is recorded.
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].first, "late");
    // A clock that went backwards counts the age as 0.
    EXPECT_TRUE(is_duplicate_final(recent, ev("final", "LATE"), t0));
    // Called without a time, an interim is still never a repeat.
    EXPECT_FALSE(is_duplicate_final(recent, ev("interim", "late")));
}

// Each sample becomes two bytes, low byte first: 1 gives 01 00, -1 gives FF FF, 32767 gives FF 7F,
// -32768 gives 00 80 and 256 gives 00 01.
TEST(DeepgramParse, BlocksAreLittleEndian) {
    EXPECT_EQ(pcm_to_le_bytes(PcmBlock{1, -1, 32767}), (std::vector<std::uint8_t>{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(pcm_to_le_bytes(PcmBlock{-32768, 256}), (std::vector<std::uint8_t>{0x00, 0x80, 0x00, 0x01}));
    EXPECT_TRUE(pcm_to_le_bytes(PcmBlock{}).empty());
}

// The state payload always carries both keys, state before message, and the message is null when
// absent.
TEST(DeepgramState, PayloadsKeepTheirKeyOrder) {
    EXPECT_EQ(to_json(DeepgramStateEvent{ConnState::idle, std::nullopt}).dump(), R"({"state":"idle","message":null})");
    EXPECT_EQ(to_json(DeepgramStateEvent{ConnState::closed, "Session ended: x"}).dump(),
              R"({"state":"closed","message":"Session ended: x"})");
    const char* names[] = {"idle", "connecting", "open", "reconnecting", "error", "closed"};
    // The enum's values 0 to 5 name the states in this order.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(to_string(static_cast<ConnState>(i)), names[i]);
}

// The address this build connects to when nothing overrides it: a typo here would pass every test that brings its
// own server, so it is read as the link reads it.
TEST(DeepgramEndpoint, TheBuiltInAddressIsTheServicesLiveEndpointWithTheFixedQuery) {
    // The endpoint is parsed by the same URL reader the link uses, so a wrong scheme, host, port
    // or query in the constant fails here.
    const std::string_view url = listen_endpoint();
    EXPECT_EQ(url.substr(0, 6), "wss://") << url;
    auto ep = platform::parse_ws_url(url);
    ASSERT_TRUE(ep.ok()) << ep.error();
    EXPECT_TRUE(ep->tls);
    EXPECT_EQ(ep->host, "api.deepgram.com");
    EXPECT_EQ(ep->port, "443");
    EXPECT_EQ(ep->host_header, "api.deepgram.com");
    EXPECT_EQ(ep->target, std::string("/v1/listen?") + kQuery);
    EXPECT_EQ(listen_query(), kQuery);
}

// ---------------------------------------------------------------------------------------------------------------
// The task against the local listen server (listen_server.hpp)

TEST_F(LinkTest, HandshakeCarriesTheQueryAndTokenAndBlocksGoOutAsFrames) {
    // The task starts idle and announces it before any token is set.
    start();
    EXPECT_EQ(states_after(1), Strings{"idle"});
    // The header value keeps bytes from 0x80 up, and the server sees them byte for byte after
    // "Token ".
    dg->set_token("tok-\x80\xff end");  // bytes from 0x80 are allowed in a header value
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 1 && c[0].upgraded; }));
    EXPECT_EQ(states_after(3), (Strings{"idle", "connecting", "open"}));

    auto c = server.connections()[0];
    EXPECT_EQ(c.target, std::string("/v1/listen?") + kQuery);
    EXPECT_EQ(c.authorization, "Token tok-\x80\xff end");
    // No User-Agent header goes with the handshake.
    EXPECT_FALSE(c.user_agent);

    // Each block goes out as one binary frame. The 800 samples of the second block make 1600
    // bytes, and no text frame is sent while audio flows.
    dg->audio_tx.send(PcmBlock{1, -1, 32767});
    dg->audio_tx.send(PcmBlock(800, 7));
    ASSERT_TRUE(server.wait([](auto& c) { return c[0].binaries.size() == 2; }));
    c = server.connections()[0];
    EXPECT_EQ(c.binaries[0], (std::vector<std::uint8_t>{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(c.binaries[1].size(), 1600u);
    EXPECT_TRUE(c.texts.empty());
}

TEST_F(LinkTest, BlocksWhileIdleAreDroppedAndBlocksWhileConnectingLeaveInOrderAfterOpen) {
    // The first connection is held: the server accepts the TCP connection but answers the upgrade
    // only on release.
    server.script({ListenServer::Mode::hold});
    start();
    states_after(1);
    // No token is set, so the idle task drains these five blocks and discards them. The discards
    // produce no further state events.
    for (std::int16_t i = 0; i < 5; ++i) dg->audio_tx.send(PcmBlock{static_cast<std::int16_t>(-1 - i)});
    ASSERT_TRUE(test_support::wait_until([&] { return dg->audio_tx.size() == 0; }))
        << "the idle task takes the blocks off the channel";
    settle();
    EXPECT_EQ(states(app), Strings{"idle"});  // a burst of discarded blocks repeats no "idle"

    dg->set_token("t");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 1; }));
    // These twenty go onto the channel while the upgrade is held. After release they leave in
    // order, each {i, i} as the bytes i, 0, i, 0.
    for (std::int16_t i = 1; i <= 20; ++i) dg->audio_tx.send(PcmBlock{i, i});
    server.release(ListenServer::Mode::accept);
    ASSERT_TRUE(server.wait([](auto& c) { return c[0].binaries.size() >= 20; }));
    EXPECT_EQ(states(app), (Strings{"idle", "connecting", "open"}));
    const auto c = server.connections()[0];
    ASSERT_EQ(c.binaries.size(), 20u);
    for (std::uint8_t i = 1; i <= 20; ++i) EXPECT_EQ(c.binaries[i - 1], (std::vector<std::uint8_t>{i, 0, i, 0}));
}

// Metadata, broken JSON, a blank transcript and a message with a duplicate key each give no event,
// and none of them ends the session. The second final, trimmed and lower-cased, repeats the first
// and is dropped; the last message has no is_final and so is an interim of the same words, which
// is kept.
TEST_F(LinkTest, ResultsBecomeEventsAndNoiseNeverEndsTheSession) {
    start();
    dg->set_token("t");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 1 && c[0].upgraded; }));
    const std::string hello = results(kAlt);
    const std::string again = results(R"({"transcript":" hello THERE","confidence":0.5})");
    for (const std::string& m :
         {std::string(R"({"type":"Metadata","request_id":"x"})"), hello, std::string("{not json"),
          results(R"({"transcript":"  "})"), again, results(kAlt, R"("type":"Results","type":"Results")"),
          results(R"({"transcript":"Hello there"})", R"("type":"Results")")})
        server.command(ListenServer::Cmd::text, m);
    // After the ping, a block is sent and must arrive, which shows the link still reads and writes
    // once the noise has passed.
    server.command(ListenServer::Cmd::ping);
    dg->audio_tx.send(PcmBlock{5});
    ASSERT_TRUE(server.wait([](auto& c) { return c[0].binaries.size() == 1; }));
    ASSERT_TRUE(app.wait_for_events("transcript-event", 2, 5s));
    settle();

    const auto events = app.events_named("transcript-event");
    ASSERT_EQ(events.size(), 2u);  // the repeated final is dropped, the interim of the same words is not
    EXPECT_EQ(events[0].payload["kind"], "final");
    EXPECT_EQ(events[0].payload["text"], "Hello there");
    EXPECT_EQ(events[0].payload["speaker"], 0);
    EXPECT_EQ(events[1].payload["kind"], "interim");
    EXPECT_EQ(events[0].payload.begin().key(), "kind");
    EXPECT_EQ(states(app), (Strings{"idle", "connecting", "open"}));
    EXPECT_FALSE(server.connections()[0].ended);
}

TEST_F(LinkTest, ClearingTheTokenSendsCloseStreamOnceThenCloses) {
    // The server answers any text with a full result, so any event after CloseStream would mean
    // the link read the reply.
    server.on_text([](const std::string&) { return std::vector<std::string>{results(kAlt)}; });
    start();
    dg->set_token("t");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 1 && c[0].upgraded; }));
    ASSERT_EQ(states_after(3).back(), "open");
    // Setting the token already in use changes nothing: no frame goes out and no state is
    // announced.
    dg->set_token("t");  // the token in use: no frame, no event
    settle();
    EXPECT_TRUE(server.connections()[0].texts.empty());
    EXPECT_EQ(states(app).size(), 3u);

    // A cleared token sends exactly one CloseStream, closes, reports "closed" and then "idle", and
    // does not pause, since the session ended on purpose.
    dg->clear_token();
    EXPECT_EQ(states_after(5), (Strings{"idle", "connecting", "open", "closed: Session ended: session ended", "idle"}));
    ASSERT_TRUE(server.wait([](auto& c) { return c[0].ended; }));
    settle();
    const auto c = server.connections()[0];
    EXPECT_EQ(c.texts, Strings{kCloseStream});
    EXPECT_TRUE(c.close_received);
    EXPECT_TRUE(app.events_named("transcript-event").empty());  // the reply to CloseStream is not read
    EXPECT_EQ(server.connections().size(), 1u);
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(LinkTest, AnUnansweredCloseDoesNotHoldTheTaskBack) {
    // The server takes the close but never answers it. The link must not wait out the client's
    // five-second close limit.
    server.script({ListenServer::Mode::mute_on_close});
    start();
    dg->set_token("t");
    ASSERT_EQ(states_after(3).back(), "open");  // a clear before it would cut the connect short
    const auto t0 = std::chrono::steady_clock::now();
    dg->clear_token();
    EXPECT_EQ(states_after(5).back(), "idle");
    // Waiting for the close to be answered would take the client's five-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A new token ends the open session with CloseStream and connects with the new token at once,
// without a pause.
TEST_F(LinkTest, ANewTokenEndsTheSessionAndConnectsWithItAtOnce) {
    start();
    dg->set_token("first");
    ASSERT_EQ(states_after(3).back(), "open");
    dg->set_token("second");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 2 && c[1].upgraded; }));
    EXPECT_EQ(states_after(6),
              (Strings{"idle", "connecting", "open", "closed: Session ended: session ended", "connecting", "open"}));
    EXPECT_TRUE(recorded_sleeps().empty());
    const auto c = server.connections();
    EXPECT_EQ(c[0].texts, Strings{kCloseStream});
    EXPECT_EQ(c[1].authorization, "Token second");
}

// A remote close and a dropped stream are both clean ends, reported as "closed" with their reason.
// The same token reconnects after the first delay, 1000 ms each time, because a clean end does not
// grow the delay.
TEST_F(LinkTest, TheServerEndingTheConnectionIsACleanEndAndTheSameTokenReconnects) {
    start();
    dg->set_token("t");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 1 && c[0].upgraded; }));
    server.command(ListenServer::Cmd::close);
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 2 && c[1].upgraded; }));
    server.command(ListenServer::Cmd::drop);
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 3 && c[2].upgraded; }));
    EXPECT_EQ(states_after(11), (Strings{"idle", "connecting", "open", "closed: Session ended: remote close",
                                         "reconnecting", "connecting", "open", "closed: Session ended: stream ended",
                                         "reconnecting", "connecting", "open"}));
    const auto c = server.connections();
    EXPECT_TRUE(c[0].texts.empty());  // nothing is sent after a remote close
    EXPECT_EQ(c[2].authorization, "Token t");
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
}

// Every connection is refused with 401. Each refusal is reported as an error and followed by a
// pause that doubles from 1 s and is capped at 30 s.
TEST_F(LinkTest, RefusalsBackOffByDoublingUpToThirtySeconds) {
    server.script({}, ListenServer::Mode::refuse);
    testing::internal::CaptureStderr();
    start();
    dg->set_token("bad");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() >= 9; }));
    dg->clear_token();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string refused = "deepgram connect failed: HTTP error: 401 Unauthorized";
    EXPECT_NE(err.find("deepgram session error: " + refused + "\n"), std::string::npos) << err;

    const auto s = states(app);
    ASSERT_GE(s.size(), 10u);
    // From the first "connecting", states repeat in threes: connecting, the error, reconnecting.
    // The first 25 are checked.
    for (std::size_t i = 1; i + 3 < s.size() && i < 25; i += 3) {
        EXPECT_EQ(s[i], "connecting");
        EXPECT_EQ(s[i + 1], "error: " + refused);
        EXPECT_EQ(s[i + 2], "reconnecting");
    }
    const auto d = recorded_sleeps();
    const std::vector<std::chrono::milliseconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    ASSERT_GE(d.size(), expected.size());
    EXPECT_EQ(std::vector(d.begin(), d.begin() + 8), expected);
    for (auto x : d) EXPECT_LE(x, 30s);
}

// Pauses in order: refusal 1 s, refusal 2 s, clean end of the third connection 1 s (which resets
// the delay), refusal 2 s. After the idle spell, the next refusal pauses 4 s, so the delay left
// over survives a stop without a clean end.
TEST_F(LinkTest, ACleanEndResetsTheDelayAndGoingIdleDoesNot) {
    using M = ListenServer::Mode;
    // refused twice, then a session the server closes, then refused again. Every connection the test waits for is
    // held, so that a count it waits for cannot be passed while the test thread is not running.
    server.script({M::refuse, M::refuse, M::accept, M::refuse, M::hold, M::refuse, M::hold}, M::refuse);
    start();
    dg->set_token("t");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 3 && c[2].upgraded; }));
    server.command(ListenServer::Cmd::close);
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 5; }));  // the fifth is held
    // After the clean end: 1 s, and the delay stands at 2 s for the refusal that follows.
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s, 1s, 2s}));
    dg->clear_token();
    server.release(M::refuse);
    EXPECT_EQ(states_after(17).back(), "idle");
    settle();
    // A token set while idle connects without a pause. Only the refusal that follows pauses,
    // continuing the doubling from where it stood.
    dg->set_token("t");  // connects at once; the refusal then pauses with the delay left over
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 7; }));  // the seventh is held
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s, 1s, 2s, 4s}));
    dg->clear_token();
    server.release(M::refuse);
}

// Once every capture has stopped, the mixer sends nothing: the link lets its connection go and connects again only
// when audio comes, with the token it holds (the same service session).
TEST_F(LinkTest, ALinkThatNoCaptureFeedsClosesItselfAndRestsUntilAudioComes) {
    // The link counts as silent after 0.5 s without audio, and closes itself after 1.5 s of
    // silence.
    LinkOptions o = options();
    o.silent_after = 500ms;
    o.close_when_silent = 1500ms;
    start(o);
    dg->set_token("t");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 1 && c[0].upgraded; }));
    // Audio at the mixer's pace for longer than the close span: a session that captures stays open.
    for (std::int16_t i = 0; i < 40; ++i) {
        dg->audio_tx.send(PcmBlock(800, i));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(server.wait([](auto& c) { return c[0].binaries.size() == 40; }));
    EXPECT_EQ(states(app), (Strings{"idle", "connecting", "open"}));

    // The captures stop: the session ends itself the standard way, and nothing connects again.
    EXPECT_EQ(states_after(5), (Strings{"idle", "connecting", "open", "closed: Session ended: no audio", "idle"}));
    ASSERT_TRUE(server.wait([](auto& c) { return c[0].ended; }));
    // Two seconds cover several silent spans. A resting link neither connects nor pauses.
    std::this_thread::sleep_for(2s);  // several silent spans and back-off pauses
    EXPECT_EQ(server.connections().size(), 1u);
    EXPECT_EQ(server.connections()[0].texts, Strings{kCloseStream});
    EXPECT_EQ(states(app).size(), 5u);
    EXPECT_TRUE(recorded_sleeps().empty());

    // A capture starts again: the same token connects at once, and the block that woke the link goes first.
    dg->audio_tx.send(PcmBlock{42});
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 2 && c[1].binaries.size() == 1; }));
    const auto c = server.connections()[1];
    EXPECT_EQ(c.authorization, "Token t");
    EXPECT_EQ(c.binaries[0], (std::vector<std::uint8_t>{42, 0}));
    EXPECT_EQ(states_after(7).back(), "open");
    EXPECT_TRUE(recorded_sleeps().empty());
}

// A service that closes a link for its silence is not reconnected in a loop; a close while audio flows is.
TEST_F(LinkTest, AServiceClosingASilentLinkIsNotReconnectedUntilAudioOrANewToken) {
    LinkOptions o = options();
    // Only silent_after is set here. Whether a remote close is followed by a reconnect depends on
    // whether audio went out within the last second.
    o.silent_after = 1s;
    start(o);
    dg->set_token("t");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 1 && c[0].upgraded; }));
    dg->audio_tx.send(PcmBlock{1});
    ASSERT_TRUE(server.wait([](auto& c) { return c[0].binaries.size() == 1; }));
    // A block has just gone out, so this close is followed by a 1 s pause and a reconnect with the
    // same token.
    server.command(ListenServer::Cmd::close);  // audio just went out: a capture runs
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 2 && c[1].upgraded; }));
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::chrono::milliseconds>{1s}));

    // 1.5 s without audio is past silent_after, so the second remote close sends the link to idle
    // with no pause.
    std::this_thread::sleep_for(1500ms);  // the captures stopped before the service's close
    server.command(ListenServer::Cmd::close);
    const Strings rest{"idle",         "connecting", "open", "closed: Session ended: remote close",
                       "reconnecting", "connecting", "open", "closed: Session ended: remote close",
                       "idle"};
    EXPECT_EQ(states_after(9), rest);
    settle();
    EXPECT_EQ(server.connections().size(), 2u);
    EXPECT_EQ(recorded_sleeps().size(), 1u);

    // The session ends while the link rests: it stays idle, said once; the next session connects at once.
    dg->clear_token();
    settle();
    EXPECT_EQ(states(app), rest);
    // A new token connects at once, and the pause count stays at the single pause from the first
    // close.
    dg->set_token("u");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 3 && c[2].upgraded; }));
    EXPECT_EQ(server.connections()[2].authorization, "Token u");
    EXPECT_EQ(states_after(11).back(), "open");
    EXPECT_EQ(recorded_sleeps().size(), 1u);
}

// A peer that takes the connection and never answers the upgrade, as a stalled server or a network gone mid-handshake
// does: the connect is bounded and retried, and a change of the token cuts it short, so the next session connects.
TEST(DeepgramConnect, AnUnansweredUpgradeNeverHoldsTheLink) {
    // Each case holds the first upgrade and then ends it a different way: by the connect limit, by
    // a new token, or by a cleared token followed by a new one. It checks the states, and that the
    // second connection carries the expected token.
    struct Case {
        const char* what;
        std::chrono::milliseconds limit;
        std::function<void(const DeepgramController&, const shell::HeadlessApp&)> change;  // while the first
                                                                                           // upgrade is held
        Strings states;
        std::string last_authorization;  // of the connection that opens
    };
    const Case cases[] = {
        {"the limit ends it and the same token retries", 1s, nullptr,
         Strings{"idle", "connecting", "error: deepgram connect failed: timed out after 1 s", "reconnecting",
                 "connecting", "open"},
         "Token t"},
        {"a new token cuts it short and connects at once", 10s,
         [](const DeepgramController& dg, const shell::HeadlessApp&) { dg.set_token("next"); },
         Strings{"idle", "connecting", "closed: Session ended: session ended", "connecting", "open"}, "Token next"},
        {"a cleared token cuts it short; the next session connects", 10s,
         [](const DeepgramController& dg, const shell::HeadlessApp& app) {
             dg.clear_token();
             ASSERT_TRUE(app.wait_for_events("deepgram-state", 4, 5s));  // idle: the session is over
             dg.set_token("next");
         },
         Strings{"idle", "connecting", "closed: Session ended: session ended", "idle", "connecting", "open"},
         "Token next"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListenServer server;
        server.script({ListenServer::Mode::hold});
        shell::HeadlessApp app{test_support::fresh_dir("deepgram")};
        LinkOptions o;
        o.endpoint = server.url();
        o.connect_limit = c.limit;
        // The pause is shortened to 1 ms so that the retry after a timeout comes at once.
        o.pause = [](std::chrono::milliseconds) { return 1ms; };
        testing::internal::CaptureStderr();
        auto dg = DeepgramController::spawn(app, o);
        ASSERT_TRUE(app.wait_for_events("deepgram-state", 1, 5s));
        dg.set_token("t");
        // Only the first connection is held. The script's default accepts the second, which is the
        // one awaited below.
        ASSERT_TRUE(server.wait([](auto& conns) { return conns.size() == 1; }));  // the upgrade is held from here
        // The change waits for "connecting". Otherwise a clear's "idle" could stand for no session
        // at all rather than the end of this one.
        if (c.change) {
            // Only once "connecting" is out could the clear's "idle" follow it rather than stand for no session.
            ASSERT_TRUE(app.wait_for_events("deepgram-state", 2, 5s));
            c.change(dg, app);
        }
        ASSERT_TRUE(
            server.wait([](auto& conns) { return conns.size() == 2 && conns[1].upgraded; }, test_support::kPatience));
        ASSERT_TRUE(test_support::wait_until([&] { return states(app).size() >= c.states.size(); }));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(states(app), c.states);
        EXPECT_EQ(server.connections()[1].authorization, c.last_authorization);
        // A connection that never opened gets no CloseStream.
        EXPECT_TRUE(server.connections()[0].texts.empty()) << "no CloseStream on a connection that never opened";
        if (!c.change) {
            EXPECT_NE(err.find("deepgram session error: deepgram connect failed: timed out after 1 s\n"),
                      std::string::npos)
                << err;
        }
    }
}

// The link as the app starts it carries the app's own limit, which no test above sets: a service that takes the
// connection and never answers the upgrade costs the user 10 s, then the session reports why.
TEST(DeepgramConnect, TheAppsLinkGivesUpAnUnansweredUpgradeAfterTenSeconds) {
    // The link is set up as the app sets it up, with only the endpoint overridden, so the 10 s
    // limit is the app's own.
    constexpr auto kAppLimit = 10s;
    ListenServer server;
    server.script({ListenServer::Mode::hold});
    shell::HeadlessApp app{test_support::fresh_dir("deepgram")};
    const quorvel::Platform platform = quorvel::desktop_platform();
    quorvel::setup(app, platform, {.listen_endpoint = server.url()});
    auto* dg = app.state().try_get<DeepgramController>();
    ASSERT_NE(dg, nullptr);
    ASSERT_TRUE(app.wait_for_events("deepgram-state", 1, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    dg->set_token("t");
    ASSERT_TRUE(server.wait([](auto& conns) { return conns.size() == 1; }));  // the upgrade is held from here
    // The report comes at the limit; the wait gives a loaded machine twice as long again, and a longer limit fails it.
    ASSERT_TRUE(app.wait_for_events("deepgram-state", 3, 3 * kAppLimit)) << testing::PrintToString(states(app));
    // The report cannot come before the limit has run out.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kAppLimit);
    EXPECT_EQ(states(app)[2], "error: deepgram connect failed: timed out after 10 s");
    dg->clear_token();
}

TEST_F(LinkTest, AStalledUpgradeThatIsThenRefusedIsAnErrorAndRetried) {
    // The upgrade is held and then answered with a refusal. That is a failed connect, reported as
    // an error and retried after the first 1 s pause.
    server.script({ListenServer::Mode::hold});
    start();
    dg->set_token("t");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 1; }));
    settle();
    EXPECT_EQ(states(app), (Strings{"idle", "connecting"}));
    server.release(ListenServer::Mode::refuse);
    EXPECT_EQ(states_after(6),
              (Strings{"idle", "connecting", "error: deepgram connect failed: HTTP error: 401 Unauthorized",
                       "reconnecting", "connecting", "open"}));
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
}

TEST_F(LinkTest, FailuresBeforeAnyConnection) {
    struct Case {
        const char* what;
        std::string endpoint, token, error;
    };
    // Binds a port the system picks and closes it again, so that nothing listens there when the
    // case connects.
    net::io_context io;
    tcp::acceptor closed_port(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const auto port = closed_port.local_endpoint().port();
    closed_port.close();
    // Tokens containing control characters fail while the auth header is built. A wrong scheme, an
    // empty host or a port above 65535 fail while the URL is read. Each failure is the third
    // state.
    const Case cases[] = {
        {"line feed in the token", server.url(), "a\nb", "bad auth header: failed to parse header value"},
        {"DEL in the token", server.url(), "a\x7f", "bad auth header: failed to parse header value"},
        {"other scheme", "http://127.0.0.1/v1/listen", "t", "invalid deepgram url: URL scheme not supported"},
        {"no host", "wss:///v1/listen", "t", "invalid deepgram url: empty host"},
        {"bad port", "ws://127.0.0.1:99999/v1/listen", "t", "invalid deepgram url: invalid port number"},
        {"nobody listening", "ws://127.0.0.1:" + std::to_string(port) + "/v1/listen", "t",
         "deepgram connect failed: Connection refused"},
    };
    for (const auto& c : cases) {
        shell::HeadlessApp a{test_support::fresh_dir("deepgram")};
        LinkOptions o = options();
        o.endpoint = c.endpoint;
        auto ctl = DeepgramController::spawn(a, o);
        a.wait_for_events("deepgram-state", 1, 5s);
        ctl.set_token(c.token);
        a.wait_for_events("deepgram-state", 3, 5s);
        ctl.clear_token();
        const auto s = states(a);
        ASSERT_GE(s.size(), 3u) << c.what;
        EXPECT_EQ(s[2], "error: " + c.error) << c.what;
    }
    // None of the cases reached the listen server.
    EXPECT_TRUE(server.connections().empty());
}

TEST_F(LinkTest, TheBackOffPauseIsRealTime) {
    server.script({ListenServer::Mode::refuse});
    // No pause hook is given, so the link really sleeps. The two connections are at least the 1 s
    // first delay apart.
    LinkOptions o;
    o.endpoint = server.url();
    o.first_delay = 1s;
    start(o);
    dg->set_token("t");
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 2 && c[1].upgraded; }));
    const auto c = server.connections();
    EXPECT_GE(c[1].at - c[0].at, 1s);
    EXPECT_EQ(states_after(6),
              (Strings{"idle", "connecting", "error: deepgram connect failed: HTTP error: 401 Unauthorized",
                       "reconnecting", "connecting", "open"}));
}

// The old token is refused and its pause would last an hour: a change of the token slot ends it, and a new token
// starts with none of the old one's back-off.
TEST(DeepgramTask, AChangeOfTheTokenEndsTheBackOffPause) {
    // The pause hook shortens the first pause to 1 ms and turns every later one into an hour, so
    // the old token's second pause lasts until a change of the token ends it.
    struct Case {
        const char* what;
        std::function<void(const DeepgramController&)> change;
        Strings after;  // the reports after the old token's second "reconnecting"
        std::vector<std::chrono::milliseconds> pauses;
    };
    const std::string refused = "error: deepgram connect failed: HTTP error: 401 Unauthorized";
    const Case cases[] = {
        {"a new token connects at once, its refusal pauses from the first delay",
         [](const DeepgramController& dg) { dg.set_token("new"); },
         Strings{"connecting", refused, "reconnecting"},
         {1s, 2s, 1s}},
        {"a cleared token goes idle at once",
         [](const DeepgramController& dg) { dg.clear_token(); },
         Strings{"idle"},
         {1s, 2s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListenServer server;
        server.script({}, ListenServer::Mode::refuse);
        // Declared before the app: the task records its pauses here until the app's runtime has stopped.
        std::mutex mu;
        std::vector<std::chrono::milliseconds> pauses;
        shell::HeadlessApp app{test_support::fresh_dir("deepgram")};
        LinkOptions o;
        o.endpoint = server.url();
        o.pause = [&](std::chrono::milliseconds d) {
            std::lock_guard lock(mu);
            pauses.push_back(d);
            // The hook records the duration the link asked for, which is the back-off delay, not
            // what the hook returns.
            return pauses.size() == 1 ? 1ms : std::chrono::milliseconds(std::chrono::hours(1));
        };
        testing::internal::CaptureStderr();
        auto dg = DeepgramController::spawn(app, o);
        ASSERT_TRUE(app.wait_for_events("deepgram-state", 1, 5s));
        dg.set_token("old");
        // Seven states means the second "reconnecting" is out, and with it the hour-long pause has
        // begun.
        ASSERT_TRUE(app.wait_for_events("deepgram-state", 7, 5s));  // the second pause has begun
        const Strings before{"idle", "connecting", refused, "reconnecting", "connecting", refused, "reconnecting"};
        ASSERT_EQ(states(app), before);
        c.change(dg);
        Strings expected = before;
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        ASSERT_TRUE(app.wait_for_events("deepgram-state", expected.size(), test_support::kPatience));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(states(app), expected);
        // "reconnecting" goes out just before its pause begins.
        const auto recorded = [&] {
            std::lock_guard lock(mu);
            return pauses;
        };
        EXPECT_TRUE(test_support::wait_until([&] { return recorded().size() >= c.pauses.size(); }));
        EXPECT_EQ(recorded(), c.pauses);
        const auto conns = server.connections();
        // Only the new-token case adds more than one state, so its last connection carries the new
        // token.
        EXPECT_EQ(conns.back().authorization, c.after.size() > 1 ? "Token new" : "Token old");
        dg.clear_token();
    }
}

// The loop is started directly with a token already in the slot. It connects without first
// announcing "idle".
TEST(DeepgramTask, ATokenPresentAtStartConnectsWithoutIdle) {
    ListenServer server;
    shell::HeadlessApp app{test_support::fresh_dir("deepgram")};
    auto [tx, rx] = shell::unbounded_channel<PcmBlock>();
    auto slot = std::make_shared<TokenSlot>();
    slot->token = "early";
    shell::Notify notify;
    LinkOptions o;
    o.endpoint = server.url();
    // The block-sent time starts at 0. The loop shares it through the atomic.
    net::co_spawn(net::make_strand(app.runtime().io()),
                  run_loop(app, std::move(rx), std::make_shared<std::atomic<std::uint64_t>>(0), slot, notify, o),
                  net::detached);
    ASSERT_TRUE(server.wait([](auto& c) { return c.size() == 1 && c[0].upgraded; }));
    app.wait_for_events("deepgram-state", 2, 5s);
    EXPECT_EQ(states(app), (Strings{"connecting", "open"}));

    // Every sender gone: CloseStream, close, and the task ends at its next idle wait.
    {
        // The token is cleared under the slot's lock, as the controller does, but without ringing
        // the Notify.
        std::lock_guard lock(slot->mu);
        slot->token.reset();
    }
    { auto gone = std::move(tx); }
    ASSERT_TRUE(server.wait([](auto& c) { return c[0].ended; }));
    app.wait_for_events("deepgram-state", 4, 5s);
    EXPECT_EQ(states(app), (Strings{"connecting", "open", "closed: Session ended: channel closed", "idle"}));
    EXPECT_EQ(server.connections()[0].texts, Strings{kCloseStream});
}

// ---------------------------------------------------------------------------------------------------------------
// WAV replay

void put16(std::string& b, std::uint16_t v) { b.append({char(v & 0xFF), char(v >> 8)}); }
// Writes the value low byte first, as RIFF stores its integers.
void put32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
}

// A RIFF/WAVE file written byte by byte: `format` 1 = integer PCM, 3 = IEEE float, 0xFFFE = extensible (PCM).
std::string wav_file(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     const std::string& data) {
    // An extensible header adds a 22-byte extension after the plain fields: the valid bits, a
    // channel mask and the subformat GUID.
    const bool extensible = format == 0xFFFE;
    std::string fmt;
    put16(fmt, format);
    put16(fmt, channels);
    put32(fmt, rate);
    // The byte rate and the block align follow from the rate, channels and bits. For example,
    // 16000 Hz mono 16-bit gives 32000 bytes per second and 2 bytes per frame.
    put32(fmt, rate * channels * bits / 8);
    put16(fmt, static_cast<std::uint16_t>(channels * bits / 8));
    put16(fmt, bits);
    if (extensible) {
        put16(fmt, 22);
        put16(fmt, bits);
        put32(fmt, channels == 1 ? 0x4 : 0x3);
        // KSDATAFORMAT_SUBTYPE_PCM
        const unsigned char guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.append(reinterpret_cast<const char*>(guid), 16);
    }
    std::string out = "RIFF";
    // The RIFF size counts everything after itself: 4 bytes of "WAVE", 8 bytes of fmt header, the
    // fmt body, 8 bytes of data header and the data.
    put32(out, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data.size()));
    out += "WAVEfmt ";
    put32(out, static_cast<std::uint32_t>(fmt.size()));
    out += fmt;
    out += "data";
    put32(out, static_cast<std::uint32_t>(data.size()));
    return out + data;
}

std::string pcm16(const std::vector<std::int16_t>& v) {
    std::string b;
    for (auto x : v) put16(b, static_cast<std::uint16_t>(x));
    return b;
}

// Each test has an app whose controller sends onto a channel the test reads through rx. Its file
// scope allows everything below HOME, which points to the test's own directory.
class ReplayTest : public ::testing::Test {
protected:
    std::filesystem::path dir = test_support::fresh_dir("replay");
    shell::HeadlessApp app{dir};
    shell::Receiver<PcmBlock> rx;

    void SetUp() override {
        std::filesystem::create_directories(dir);
        auto [tx, r] = shell::unbounded_channel<PcmBlock>();
        rx = std::move(r);
        app.state().manage(DeepgramController{std::move(tx), std::make_shared<TokenSlot>(), shell::Notify{}});
        // The recordings lie in the file scope, as a developer's below the home do.
        auto files = std::make_shared<shell::FileScope>();
        files->configure(shell::Scope{{"$HOME/**"}, {}}, {{"HOME", dir}});
        app.state().manage(files);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const auto p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // Runs replay_wav on the app's runtime and blocks the test thread until it answers.
    shell::Result<std::uint64_t> replay(shell::AppHandle& a, std::string path) {
        std::promise<shell::Result<std::uint64_t>> done;
        net::co_spawn(
            a.runtime().io(), [&]() -> shell::Task<void> { done.set_value(co_await replay_wav(a, std::move(path))); },
            net::detached);
        return done.get_future().get();
    }
    // Drains the channel without waiting and returns what was queued.
    std::vector<PcmBlock> sent() {
        std::vector<PcmBlock> out;
        PcmBlock b;
        while (rx.try_recv(b) == shell::Receiver<PcmBlock>::TryStatus::value) out.push_back(b);
        return out;
    }
    static PcmBlock joined(const std::vector<PcmBlock>& blocks) {
        PcmBlock all;
        for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    // What one resampler makes of the whole file at once: the pacing must not change the samples.
    static PcmBlock reference(std::uint32_t rate, std::size_t channels, const std::vector<float>& samples) {
        auto rs = quorvel::resampler::PcmResampler::create(rate, channels);
        return *rs->process(samples);
    }
};

TEST_F(ReplayTest, OneSecondAtSixteenKilohertzIsPacedAndRepliesTheTotal) {
    std::vector<std::int16_t> v(16000);
    // 16000 frames is one second at 16 kHz. Fifteen chunks of 1024 frames make 15360, leaving the
    // 640 frames that are never sent.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
    const auto path = write("mono.wav", wav_file(1, 1, 16000, 16, pcm16(v)));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = replay(app, path);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.ok()) << r.error();

    std::vector<float> f(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) f[i] = v[i] / 32768.0f;
    const PcmBlock expected = reference(16000, 1, f);  // 15 whole chunks; the last 640 frames are never sent
    const auto blocks = sent();
    EXPECT_EQ(*r, expected.size());
    EXPECT_EQ(joined(blocks), expected);
    EXPECT_LE(blocks.size(), 15u);
    // Ten slices of 1600 frames each, with 100 ms after each, give at least about a second.
    EXPECT_GE(took, 950ms);  // ten slices, each followed by 100 ms
}

TEST_F(ReplayTest, StereoIsAveragedToMono) {
    std::vector<std::int16_t> stereo, half;
    for (int i = 0; i < 3000; ++i) {
        // x is always even, so the mean of x and 0 is exactly x/2, and the mono half file must
        // give identical blocks.
        const auto x = static_cast<std::int16_t>(2 * ((i * 37) % 4000 - 2000));
        stereo.push_back(x);
        stereo.push_back(0);
        half.push_back(static_cast<std::int16_t>(x / 2));
    }
    auto r = replay(app, write("stereo.wav", wav_file(1, 2, 16000, 16, pcm16(stereo))));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto got = joined(sent());
    auto m = replay(app, write("half.wav", wav_file(1, 1, 16000, 16, pcm16(half))));
    ASSERT_TRUE(m.ok()) << m.error();
    // 3000 frames hold two whole 1024-frame chunks, which makes 2048 samples.
    EXPECT_EQ(got.size(), 2048u);
    EXPECT_EQ(got, joined(sent()));
}

TEST_F(ReplayTest, FailuresAndEmptyFiles) {
    // An empty file has no slice to pause after: the fastest of ten replays takes less than one pause would (the
    // fastest, so that one slow moment of a loaded machine does not count).
    const auto empty_file = write("empty.wav", wav_file(1, 1, 16000, 16, ""));
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 10; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto empty = replay(app, empty_file);
        fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
        ASSERT_TRUE(empty.ok()) << empty.error();
        EXPECT_EQ(*empty, 0u);
    }
    EXPECT_LT(fastest, 100ms);

    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"missing", (dir / "nope.wav").string()},
        {"zero channels", write("zero.wav", wav_file(1, 0, 16000, 16, pcm16({1, 2})))},
        {"not a WAV file", write("text.wav", "hello, this is not audio at all")},
    };
    for (const auto& c : cases) {
        auto r = replay(app, c.path);
        ASSERT_FALSE(r.ok()) << c.what;
        // Every open failure starts with "open wav: " and carries a reason after it.
        EXPECT_EQ(r.error().rfind("open wav: ", 0), 0u) << r.error();
        EXPECT_GT(r.error().size(), std::string("open wav: ").size()) << c.what;
    }
    EXPECT_EQ(replay(app, (dir / "nope.wav").string()).error(), "open wav: System error : No such file or directory.");
    // A header of 0 Hz is a readable file whose rate the resampler refuses; without samples there is nothing to refuse.
    EXPECT_EQ(replay(app, write("zero-rate.wav", wav_file(1, 1, 0, 16, pcm16({1, 2, 3})))).error(),
              "resampler: input sample rate must be greater than 0");
    // A zero rate with no samples answers 0 without an error, because the resampler is never
    // asked.
    auto zero_rate_empty = replay(app, write("zero-rate-empty.wav", wav_file(1, 2, 0, 16, "")));
    ASSERT_TRUE(zero_rate_empty.ok()) << zero_rate_empty.error();
    EXPECT_EQ(*zero_rate_empty, 0u);

    // An app with no Deepgram controller fails before reading anything.
    shell::HeadlessApp bare{dir};
    auto r = replay(bare, (dir / "empty.wav").string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Deepgram bridge not initialized");
    EXPECT_TRUE(sent().empty());
}

// The page may call the command: a recording is read only within the page's file scope, and a refusal is the same
// whether or not a file lies at the path.
TEST_F(ReplayTest, ReadsOnlyWithinTheFileScopeAndTellsNothingOfWhatLiesOutside) {
    const auto outside = test_support::fresh_dir("replay-outside");
    const auto recording = wav_file(1, 1, 16000, 16, pcm16(std::vector<std::int16_t>(4000, 1000)));
    const std::string elsewhere = (outside / "rec.wav").string();
    // This asks before the file exists, and the refusal matches the one given after it is written.
    const auto before = replay(app, elsewhere);
    std::ofstream(elsewhere, std::ios::binary) << recording;
    std::filesystem::create_symlink(elsewhere, dir / "link.wav");
    // Refused: a file outside the scope, a link inside the scope that points outside, a hidden
    // file inside it, and a path that climbs out through "..".
    const std::string refused[] = {
        elsewhere, (dir / "link.wav").string(), write(".hidden.wav", recording),
        (dir / ".." / std::filesystem::path(elsewhere).parent_path().filename() / "rec.wav").string()};
    for (const auto& path : refused) {
        auto r = replay(app, path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), "open wav: forbidden path: " + path);
    }
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error(), "open wav: forbidden path: " + elsewhere);
    EXPECT_TRUE(sent().empty());

    // Without a file scope nothing is read.
    shell::HeadlessApp unscoped{dir};
    // The copied controller sends onto the same channel, but with no file scope every path is
    // refused.
    unscoped.state().manage(*app.state().try_get<DeepgramController>());
    EXPECT_EQ(replay(unscoped, write("in.wav", recording)).error(),
              "open wav: forbidden path: " + (dir / "in.wav").string());

    // Within the scope the same recording plays.
    auto played = replay(app, (dir / "in.wav").string());
    ASSERT_TRUE(played.ok()) << played.error();
    EXPECT_GT(*played, 0u);
}

// 8-bit data is unsigned around 128, so 0 gives -1 and 0xff gives 127/128. The signed widths
// divide by 2^(bits-1), so their lowest value gives exactly -1. Float samples pass through
// unchanged, -2.0 included.
TEST_F(ReplayTest, SampleWidthsMapToFloats) {
    std::string f32;
    for (float x : {0.25f, -2.0f}) {
        std::uint32_t u;
        std::memcpy(&u, &x, 4);
        put32(f32, u);
    }
    std::string s24;
    for (std::uint32_t x : {0x800000u, 0x7FFFFFu, 0x000001u}) {
        for (int i = 0; i < 3; ++i) s24.push_back(char((x >> (8 * i)) & 0xFF));
    }
    std::string s32;
    put32(s32, 0x80000000u);
    put32(s32, 0x40000000u);
    struct Case {
        const char* what;
        std::string file;
        std::vector<float> samples;
    };
    const Case cases[] = {
        {"8-bit, stored unsigned",
         wav_file(1, 1, 8000, 8, std::string("\x00\x80\xff", 3)),
         {-1.0f, 0.0f, 127.0f / 128}},
        {"16-bit", wav_file(1, 1, 8000, 16, pcm16({-32768, 32767, 0})), {-1.0f, 32767.0f / 32768, 0.0f}},
        {"24-bit", wav_file(1, 1, 8000, 24, s24), {-1.0f, 8388607.0f / 8388608, 1.0f / 8388608}},
        {"32-bit", wav_file(1, 1, 8000, 32, s32), {-1.0f, 0.5f}},
        {"IEEE float, as is", wav_file(3, 1, 8000, 32, f32), {0.25f, -2.0f}},
        {"extensible header", wav_file(0xFFFE, 2, 44100, 16, pcm16({-32768, 16384})), {-1.0f, 0.5f}},
        {"three channels",
         wav_file(1, 3, 8000, 16, pcm16({-32768, 16384, 0, 0, 0, 16384})),
         {-1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.5f}},
    };
    for (const auto& c : cases) {
        auto w = platform::read_wav(write("w.wav", c.file));
        ASSERT_TRUE(w.ok()) << c.what << ": " << w.error();
        EXPECT_EQ(w->samples, c.samples) << c.what;
    }
    // The extensible header's rate, channel count and sample width are read the same way as a
    // plain header's.
    auto ext = platform::read_wav(write("w.wav", wav_file(0xFFFE, 2, 44100, 16, pcm16({1, 2}))));
    EXPECT_EQ(ext->sample_rate, 44100u);
    EXPECT_EQ(ext->channels, 2u);
    EXPECT_EQ(ext->bits_per_sample, 16u);
}

}  // namespace
