#include "src/deepgram.hpp"

#include "shell/headless.hpp"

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
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;
using namespace std::chrono_literals;
using namespace quorvel::deepgram;
using quorvel::PcmBlock;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr const char* kQuery =
    "model=nova-2&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&smart_format=true&diarize=true";
constexpr const char* kCloseStream = R"({"type":"CloseStream"})";

// ---------------------------------------------------------------------------------------------------------------
// Result parsing

// `last_sent_ms` far in the future pins latency_ms to 0, so whole events can be compared as text.
std::optional<std::string> parsed(const std::string& msg) {
    auto e = parse_message(msg, std::numeric_limits<std::uint64_t>::max());
    if (!e) return std::nullopt;
    return to_json(*e).dump();
}

std::string results(const std::string& alternative, const std::string& head = R"("type":"Results","is_final":true,"start":1.5,"duration":2.0)") {
    return "{" + head + R"(,"channel":{"alternatives":[)" + alternative + "]}}";
}

const std::string kWords = R"("words":[{"word":"hello","start":1.5,"end":2.0,"speaker":0},{"word":"there","start":2.0,"end":3.5,"speaker":0}])";
const std::string kAlt = R"({"transcript":"Hello there","confidence":0.93,)" + kWords + "}";

std::string words_with(const std::string& speakers_json) {
    // One word per listed speaker value (JSON text), e.g. "1,0,1".
    std::string out = R"({"transcript":"x","words":[)";
    std::size_t start = 0;
    bool first = true;
    while (start <= speakers_json.size()) {
        const std::size_t comma = speakers_json.find(',', start);
        const std::string sp = speakers_json.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!first) out += ",";
        first = false;
        out += R"({"word":"w","start":0,"end":1)" + (sp == "-" ? std::string() : ",\"speaker\":" + sp) + "}";
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out + "]}";
}

std::string event_text(const std::string& kind, const std::string& speaker, const std::string& t_start,
                       const std::string& t_end, const std::string& text, const std::string& confidence) {
    return R"({"kind":")" + kind + R"(","speaker":)" + speaker + R"(,"t_start":)" + t_start + R"(,"t_end":)" + t_end +
           R"(,"text":)" + text + R"(,"latency_ms":0,"confidence":)" + confidence + "}";
}

TEST(DeepgramParse, MessagesToEvents) {
    const std::string full = event_text("final", "0", "1.5", "3.5", R"("Hello there")", "0.93");
    struct Case {
        const char* what;
        std::string message;
        std::optional<std::string> event;  // nullopt = no event
    };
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
        {"only the first alternative counts",
         results(kAlt + R"(,{"transcript":"other","confidence":0.1})"), full},
        {"unknown keys ignored", results(kAlt, R"("type":"Results","is_final":true,"start":1.5,"duration":2.0,"x":[{"y":null}])"), full},
        {"zero-width space is not white space", results(R"({"transcript":"\u200b"})"),
         event_text("final", "null", "1.5", "3.5", "\"\u200b\"", "0.0")},
        // No event, the message is simply not a usable result.
        {"transcript of spaces", results(R"({"transcript":"   "})"), std::nullopt},
        {"transcript of Unicode white space", results(R"({"transcript":"\u3000\u00a0\t\u2028"})"), std::nullopt},
        {"empty transcript", results(R"({"transcript":""})"), std::nullopt},
        {"empty alternatives", results(""), std::nullopt},
        {"no channel", R"({"type":"Results","is_final":true})", std::nullopt},
        {"channel null", R"({"type":"Results","channel":null})", std::nullopt},
        {"type in lower case", results(kAlt, R"("type":"results")"), std::nullopt},
        {"type missing", results(kAlt, R"("is_final":true)"), std::nullopt},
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
        {"bad word in a later alternative", results(kAlt + R"(,{"transcript":"b","words":[{"word":"b"}]})"), std::nullopt},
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
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.message), c.event) << c.what << "\n" << c.message;
}

TEST(DeepgramParse, SpeakerRangeAndDominance) {
    struct Case {
        const char* speakers;  // "-" = a word without speaker
        std::string speaker;
    };
    const Case cases[] = {
        {"1,0,1", "1"},     {"-,-", "null"},           {"-1", "-1"},   {"null,2", "2"},
        {"2,1", "1"},       {"3,2,2,3", "2"},          {"-,5,-", "5"}, {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
    };
    for (const auto& c : cases) {
        auto e = parse_message(results(words_with(c.speakers)), std::numeric_limits<std::uint64_t>::max());
        ASSERT_TRUE(e) << c.speakers;
        EXPECT_EQ(to_json(*e)["speaker"].dump(), c.speaker) << c.speakers;
    }
}

TEST(DeepgramParse, LatencyIsMeasuredFromTheLastBlockSent) {
    const std::uint64_t before = current_millis();
    auto e = parse_message(results(kAlt), before - 250);
    ASSERT_TRUE(e);
    EXPECT_GE(e->latency_ms, 250u);
    EXPECT_LT(e->latency_ms, 5000u);
    EXPECT_EQ(parse_message(results(kAlt), current_millis() + 60000)->latency_ms, 0u);

    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::abs(static_cast<long long>(current_millis()) - static_cast<long long>(wall)), 1000);
}

TEST(DeepgramParse, RepeatedFinalsWithinFiveSecondsOfTheFirst) {
    const auto ev = [](const char* kind, std::string text) {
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
        {t0 + 1000, "interim", "Okay.", false},   // interims are neither dropped nor recorded
        {t0 + 2000, "final", "okay. ", true},  // case and surrounding space differ: a repeat
        {t0 + 4999, "final", "\u00a0OKAY.\u3000", true},
        {t0 + 5000, "final", "Okay.", false},     // judged against the first copy, not the last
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
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].first, "late");
    // A clock that went backwards counts the age as 0.
    EXPECT_TRUE(is_duplicate_final(recent, ev("final", "LATE"), t0));
    EXPECT_FALSE(is_duplicate_final(recent, ev("interim", "late")));
}

TEST(DeepgramParse, BlocksAreLittleEndian) {
    EXPECT_EQ(pcm_to_le_bytes(PcmBlock{1, -1, 32767}), (std::vector<std::uint8_t>{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(pcm_to_le_bytes(PcmBlock{-32768, 256}), (std::vector<std::uint8_t>{0x00, 0x80, 0x00, 0x01}));
    EXPECT_TRUE(pcm_to_le_bytes(PcmBlock{}).empty());
}

TEST(DeepgramState, PayloadsKeepTheirKeyOrder) {
    EXPECT_EQ(to_json(DeepgramStateEvent{ConnState::idle, std::nullopt}).dump(), R"({"state":"idle","message":null})");
    EXPECT_EQ(to_json(DeepgramStateEvent{ConnState::closed, "Session ended: x"}).dump(),
              R"({"state":"closed","message":"Session ended: x"})");
    const char* names[] = {"idle", "connecting", "open", "reconnecting", "error", "closed"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(to_string(static_cast<ConnState>(i)), names[i]);
}

}  // namespace
