/*
 * Checks the JSON reader at two levels: parse turns text into a Node tree under Options that set
 * the depth limit, whether duplicate keys or out-of-range floats are refused, and whether errors
 * carry a line and column; read then hands that tree to a caller's mapping, where record and
 * object_record bind named fields to destinations. Each test runs a table of cases through one
 * call and compares an empty string for success, or the exact error text, so any change in wording
 * or position fails.
 */
#include "src/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace jr = quorvel::json_read;

namespace {

// A two-field record for exercising record; the bool in each field entry marks a field that must
// appear, and the missing-name case shows name is one.
struct Pair {
    std::string name;
    std::uint64_t count = 0;
};

// Parses and maps in one call; record accepts both the object form and the array form, where
// elements fill the fields in the order they are listed.
shell::Result<Pair> read_pair(std::string_view text, jr::Options options = {}) {
    return jr::read<Pair>(
        text,
        [](const jr::Node& n, Pair& p) {
            return jr::record(n, "Pair", {{"name", true, jr::text(p.name)}, {"count", false, jr::u64(p.count)}});
        },
        options);
}

// Makes `levels` opening brackets then as many closing ones, e.g. nested(3) is [[[]]], so a depth
// limit can be hit at an exact column.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// The depth rows fix the default limit: nested(129) passes while nested(130) fails at column 130,
// its last opening bracket, so 128 levels may sit inside the outermost value.
TEST(JsonReadTest, OptionsDecideWhatTheParserRefuses) {
    struct Case {
        const char* what;
        std::string text;
        jr::Options options;
        std::string error;  // empty: parses
    };
    // Duplicate keys are compared within one object only: in the unique-keys row the inner "a"
    // under "b" passes, and the error lands at column 22, the closing quote of the third key.
    const Case cases[] = {
        {"128 levels inside the outermost value", nested(129), {}, ""},
        {"129 levels", nested(130), {}, "recursion limit exceeded at line 1 column 130"},
        {"a smaller limit", nested(3), {.max_depth = 1}, "recursion limit exceeded at line 1 column 3"},
        {"a key twice is kept by default", R"({"a":1,"a":2})", {}, ""},
        {"a key twice with unique keys",
         R"({"a":1,"b":{"a":2},"a":3})",
         {.unique_keys = true},
         "duplicate key `a` at line 1 column 22"},
        {"equal keys in different objects", R"({"a":{"a":1}})", {.unique_keys = true}, ""},
        {"a double's overflow by default", "[1e999]", {}, ""},
        {"a double's overflow with finite numbers",
         "[1, -1e999]",
         {.finite_numbers = true},
         "number out of range at line 1 column 10"},
        {"an underflow is zero", "1e-999", {.finite_numbers = true}, ""},
        {"no positions", "[1,]", {.positions = false}, "trailing comma"},
        {"columns count characters",
         "{\"\xc3\xbc\xe2\x82\xac\": 1,\n \"\xf0\x9f\x98\x80\" 2}",
         {},
         "expected `:` at line 2 column 6"},
        {"bytes that are not UTF-8", "\"ab\xc3(\"", {}, "invalid unicode code point at line 1 column 4"},
        {"trailing characters", "{} {}", {}, "trailing characters at line 1 column 4"},
        {"nothing", " \n", {}, "EOF while parsing a value at line 2 column 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto n = jr::parse(c.text, c.options);
        EXPECT_EQ(n ? std::string() : n.error(), c.error);
    }

    // Without unique_keys both members stay in document order, so the second holds 2.
    const auto kept = jr::parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(kept->members.size(), 2u);
    EXPECT_EQ(kept->members[1].second.unsigned_value, 2u);
    // Numbers beyond the integer ranges become Float: 1e999 is infinity, 2^64 is past u64 and
    // -2^63-1 is below i64, while -0 stays an Integer.
    const auto overflow = jr::parse("[1e999, 18446744073709551616, -9223372036854775809, -0]");
    ASSERT_TRUE(overflow.ok());
    EXPECT_TRUE(std::isinf(overflow->items[0].float_value));
    EXPECT_EQ(overflow->items[1].kind, jr::Node::Kind::Float);
    EXPECT_EQ(overflow->items[2].kind, jr::Node::Kind::Float);
    EXPECT_EQ(overflow->items[3].kind, jr::Node::Kind::Integer);
}

// Positions point where the fault was found: a wrong type at the value's last character (1.5 ends
// at column 13), a duplicate at the second key's closing quote, a missing field at the closing
// brace, and in arrays the extra element or the closing bracket.
TEST(JsonReadTest, RecordMessagesPointAtTheFault) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"a wrong type, at the value's end", "{\"count\": 1.5,\n \"name\": \"x\"}",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
        {"a negative count", R"({"name":"x","count":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {"a field twice, at the second key", "{\"name\": \"a\",\n  \"name\": \"b\"}",
         "duplicate field `name` at line 2 column 8"},
        {"a missing field, at the object's end", "{\"count\": 2}\n", "missing field `name` at line 1 column 12"},
        {"not a record", " true", "invalid type: boolean `true`, expected struct Pair at line 1 column 5"},
        {"an array too long, at the extra element", R"(["a", 1, {}])",
         "invalid length, expected struct Pair with at most 2 elements at line 1 column 10"},
        {"an array too short", "[]", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
        {"the elements before the length", R"([1, 2, 3])",
         "invalid type: integer `1`, expected a string at line 1 column 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = read_pair(c.text);
        EXPECT_EQ(p ? std::string() : p.error(), c.error);
    }
    // With positions off the same message is given with no location after it.
    const auto unplaced = read_pair(R"({"name": 3})", {.positions = false});
    ASSERT_FALSE(unplaced.ok());
    EXPECT_EQ(unplaced.error(), "invalid type: integer `3`, expected a string");

    // The array form fills fields in their listed order: name first, then count.
    const auto ok = read_pair(R"(["n", 7])");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->name, "n");
    EXPECT_EQ(ok->count, 7u);
}

TEST(JsonReadTest, ObjectRecordsNumbersFlagsAndNullAsAbsent) {
    struct Reading {
        double level = -1;
        bool on = true;
    };
    // object_record takes only the object form, so [1,true] is refused as a sequence.
    const auto read = [](std::string_view text) {
        return jr::read<Reading>(text, [](const jr::Node& n, Reading& r) {
            // or_null lets null leave level at its default of -1, yet level stays required;
            // boolean has no such wrapper, so null for on is an error.
            return jr::object_record(
                n, "Reading", {{"level", true, jr::or_null(jr::f64(r.level))}, {"on", false, jr::boolean(r.on)}});
        });
    };
    struct Case {
        const char* what;
        std::string text;
        std::string outcome;  // "level on", or the error
    };
    const Case cases[] = {
        {"an unsigned number", R"({"level":2,"on":false})", "2 0"},
        {"a negative number", R"({"level":-3})", "-3 1"},
        {"a fraction", R"({"level":0.25})", "0.25 1"},
        {"null keeps the value", R"({"level":null})", "-1 1"},
        {"null where it is not allowed", R"({"level":1,"on":null})",
         "invalid type: null, expected a boolean at line 1 column 20"},
        {"a number as text", R"({"level":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 12"},
        {"the array form", R"([1,true])", "invalid type: sequence, expected struct Reading at line 1 column 8"},
        {"still required", R"({"on":true})", "missing field `level` at line 1 column 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read(c.text);
        // level and on print as one string, on as 0 or 1; "-1 1" means neither field was touched.
        EXPECT_EQ(r ? fmt::format("{} {}", r->level, int(r->on)) : r.error(), c.outcome);
    }
}
