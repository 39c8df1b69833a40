// Reading the service's and the model's JSON replies into records, strictly: one value with only white space
// after it, unknown keys skipped, a missing required key or a key given twice refused, and a record also accepted
// as an array of its fields' values in declared order. Messages name the problem and its line and column.
#pragma once

#include "../shell/result.hpp"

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
};

// One key of an object and its value.
struct Member {
    std::string first;
    Node second;
};

// One JSON value (RFC 8259) followed by nothing but white space.
shell::Result<Node> parse(std::string_view text);

// "invalid type: <what n is>, expected <expected>".
std::string mismatch_message(const Node& n, std::string_view expected);

// `message` followed by the line and column of the end of the value in `text`.
std::string with_position(std::string_view message, std::string_view text);

// Reads one value into its destination; the error message without a position.
using Reader = std::function<std::optional<std::string>(const Node&)>;

struct Field {
    std::string_view name;
    bool required;  // a field that is not required keeps its destination's value when absent
    Reader read;
};

std::optional<std::string> record(const Node& n, std::string_view struct_name, std::initializer_list<Field> fields);

Reader text(std::string& out);
Reader optional_text(std::optional<std::string>& out);  // null and absent both read as none
Reader u64(std::uint64_t& out);
Reader text_list(std::vector<std::string>& out);

template <class T, class ReadOne>
Reader list(std::vector<T>& out, ReadOne read_one) {
    return [&out, read_one](const Node& n) -> std::optional<std::string> {
        if (n.kind != Node::Kind::Array) return std::optional<std::string>(mismatch_message(n, "a sequence"));
        std::vector<T> values(n.items.size());
        for (std::size_t i = 0; i < n.items.size(); ++i)
            if (auto e = read_one(n.items[i], values[i])) return e;
        out = std::move(values);
        return std::nullopt;
    };
}

// Parses `text` and reads it with `read_into`; the error is the reader's message with its line and column.
template <class T, class ReadInto>
shell::Result<T> read(std::string_view text, ReadInto read_into) {
    auto node = parse(text);
    if (!node) return shell::err(node.error());
    T value{};
    if (auto e = read_into(*node, value)) return shell::err(with_position(*e, text));
    return value;
}

}  // namespace quorvel::json_read
