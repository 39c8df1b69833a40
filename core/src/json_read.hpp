// The core's one JSON reader. It parses strictly (RFC 8259: one value with only white space after it, nesting at
// most `max_depth` deep) into a tree that keeps every key of an object in text order, duplicates included, and
// where each value ends; records are then read from that tree: unknown keys skipped, a missing required key or a
// key given twice refused, and a record also accepted as an array of its fields' values in declared order.
// Messages name the problem and, unless turned off, the line and column where it was found.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::json_read {

struct Member;

// A place in the text: lines count from 1, columns count the characters (not bytes) read on that line. Line 0
// means no place (the text was parsed without positions).
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
};

// A parsed value that keeps every key of an object in text order, duplicates included.
struct Node {
    enum class Kind { Null, Bool, Unsigned, Integer, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t integer_value = 0;
    double float_value = 0;
    std::string string;
    std::vector<Node> items;
    std::vector<Member> members;
    Position first;  // just after the value's first character
    Position end;    // just after its last character
};

// One key of an object, where it ends, and its value.
struct Member {
    std::string first;
    Node second;
    Position key_end;
};

struct Options {
    std::size_t max_depth = 128;  // levels inside the outermost value; deeper ones are refused so that no
                                  // hostile text can exhaust the stack
    bool unique_keys = false;     // refuse any key that occurs twice in one object (records refuse their own anyway)
    bool finite_numbers = false;  // refuse a number literal beyond the range of a double
    bool positions = true;        // end messages with " at line {} column {}"
};

// One JSON value followed by nothing but white space; the error is the message with its position.
shell::Result<Node> parse(std::string_view text, Options options = {});

// `message`, followed by " at line {} column {}" when `at` is a place.
std::string located(std::string_view message, Position at);

// "invalid type: <what n is>, expected <expected>" at the end of `n`.
shell::Error mismatch(const Node& n, std::string_view expected);

// Reads one value into its destination; the error message carries the position of the fault.
using Reader = std::function<shell::Result<void>(const Node&)>;

struct Field {
    std::string_view name;
    bool required;  // a field that is not required keeps its destination's value when absent
    Reader read;
};

// Reads an object (or an array of the fields' values in order) by `fields`. `struct_name` names the record in
// messages as "struct <name>".
shell::Result<void> record(const Node& n, std::string_view struct_name, std::initializer_list<Field> fields);

// The same for an object alone: the array form is refused like any other value that is not an object.
shell::Result<void> object_record(const Node& n, std::string_view struct_name, std::initializer_list<Field> fields);

Reader text(std::string& out);
Reader optional_text(std::optional<std::string>& out);  // null and absent both read as none
Reader u64(std::uint64_t& out);
Reader f64(double& out);  // any number literal
Reader boolean(bool& out);
Reader text_list(std::vector<std::string>& out);

// `read`, except that null reads as absent: the destination keeps its value.
Reader or_null(Reader read);

template <class T, class ReadOne>
Reader list(std::vector<T>& out, ReadOne read_one) {
    return [&out, read_one](const Node& n) -> shell::Result<void> {
        if (n.kind != Node::Kind::Array) return mismatch(n, "a sequence");
        std::vector<T> values(n.items.size());
        for (std::size_t i = 0; i < n.items.size(); ++i)
            if (auto r = read_one(n.items[i], values[i]); !r) return r;
        out = std::move(values);
        return {};
    };
}

// Parses `text` and reads it with `read_into`.
template <class T, class ReadInto>
shell::Result<T> read(std::string_view text, ReadInto read_into, Options options = {}) {
    auto node = parse(text, options);
    if (!node) return shell::err(node.error());
    T value{};
    if (auto r = read_into(*node, value); !r) return shell::err(r.error());
    return value;
}

}  // namespace quorvel::json_read
