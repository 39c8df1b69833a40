#include "json_read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel::json_read {

namespace {

// Deep nesting is refused so that neither reading nor freeing a hostile reply can exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    Node root;
    std::string error;

    bool null() override { return put(Node{}); }
    bool boolean(bool v) override {
        Node n{Node::Kind::Bool};
        n.boolean = v;
        return put(std::move(n));
    }
    bool number_integer(number_integer_t v) override {
        Node n{Node::Kind::Integer};
        n.integer_value = v;
        return put(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n{Node::Kind::Unsigned};
        n.unsigned_value = v;
        return put(std::move(n));
    }
    bool number_float(number_float_t v, const string_t&) override {
        Node n{Node::Kind::Float};
        n.float_value = v;
        return put(std::move(n));
    }
    bool string(string_t& v) override {
        Node n{Node::Kind::String};
        n.string = std::move(v);
        return put(std::move(n));
    }
    bool binary(binary_t&) override { return put(Node{}); }
    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    bool key(string_t& k) override {
        stack_.back()->members.push_back(Member{std::move(k), Node{}});
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest names the problem and the place.
        if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != std::string::npos)
            what.erase(0, close + 2);
        error = std::move(what);
        return false;
    }

private:
    Node* slot() {
        if (stack_.empty()) return &root;
        Node* top = stack_.back();
        if (top->kind == Node::Kind::Array) return &top->items.emplace_back();
        return &top->members.back().second;
    }
    bool put(Node n) {
        *slot() = std::move(n);
        return true;
    }
    bool open(Node::Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            error = "recursion limit exceeded";
            return false;
        }
        Node* n = slot();
        n->kind = kind;
        stack_.push_back(n);
        return true;
    }
    std::vector<Node*> stack_;
};

std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
        case Node::Kind::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
        case Node::Kind::Integer: return fmt::format("integer `{}`", n.integer_value);
        case Node::Kind::Float: return fmt::format("floating point `{}`", n.float_value);
        case Node::Kind::String: return "string " + nlohmann::json(n.string).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

}  // namespace

shell::Result<Node> parse(std::string_view text) {
    TreeBuilder builder;
    const bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
    if (!ok) {
        if (builder.error.empty()) builder.error = "invalid JSON";
        return shell::err(builder.error);
    }
    return std::move(builder.root);
}

std::string mismatch_message(const Node& n, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(n), expected);
}

std::optional<std::string> record(const Node& n, std::string_view struct_name, std::initializer_list<Field> fields) {
    if (n.kind == Node::Kind::Array) {
        if (n.items.size() > fields.size())
            return fmt::format("invalid length {}, expected fewer elements in array", n.items.size());
        std::size_t i = 0;
        for (const Field& f : fields) {
            if (i < n.items.size()) {
                if (auto e = f.read(n.items[i])) return e;
            } else if (f.required) {
                return fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(),
                                   struct_name, fields.size());
            }
            ++i;
        }
        return std::nullopt;
    }
    if (n.kind != Node::Kind::Object) return mismatch_message(n, fmt::format("struct {}", struct_name));
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : n.members) {
        std::size_t i = 0;
        for (const Field& f : fields) {
            if (f.name == key) {
                if (seen[i]) return fmt::format("duplicate field `{}`", key);
                seen[i] = true;
                if (auto e = f.read(value)) return e;
                break;
            }
            ++i;
        }
    }
    std::size_t i = 0;
    for (const Field& f : fields) {
        if (f.required && !seen[i]) return fmt::format("missing field `{}`", f.name);
        ++i;
    }
    return std::nullopt;
}

Reader text(std::string& out) {
    return [&out](const Node& n) -> std::optional<std::string> {
        if (n.kind != Node::Kind::String) return mismatch_message(n, "a string");
        out = n.string;
        return std::nullopt;
    };
}

Reader optional_text(std::optional<std::string>& out) {
    return [&out](const Node& n) -> std::optional<std::string> {
        if (n.kind == Node::Kind::Null) {
            out.reset();
            return std::nullopt;
        }
        if (n.kind != Node::Kind::String) return mismatch_message(n, "a string");
        out = n.string;
        return std::nullopt;
    };
}

Reader u64(std::uint64_t& out) {
    return [&out](const Node& n) -> std::optional<std::string> {
        if (n.kind == Node::Kind::Unsigned) {
            out = n.unsigned_value;
            return std::nullopt;
        }
        if (n.kind == Node::Kind::Integer) {
            if (n.integer_value >= 0) {
                out = std::uint64_t(n.integer_value);
                return std::nullopt;
            }
            return fmt::format("invalid value: integer `{}`, expected u64", n.integer_value);
        }
        return mismatch_message(n, "u64");
    };
}

Reader text_list(std::vector<std::string>& out) {
    return list(out, [](const Node& n, std::string& s) { return text(s)(n); });
}

std::string with_position(std::string_view message, std::string_view text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    end = end == std::string_view::npos ? 0 : end + 1;
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace quorvel::json_read
