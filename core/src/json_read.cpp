/*
 * A strict JSON reader. StrictParser builds a Node tree and records the start and end of each
 * value. It rejects trailing commas and characters, raw control characters, lone surrogates and
 * nesting past max_depth. Options can also make it reject duplicate keys and out-of-range numbers.
 * The first error is stored with its location and thrown as ParseFault, and parse turns it into an
 * error Result. The Reader builders (text, u64, f64 and the others) copy a node into a caller's
 * variable. record and object_record apply them to an object's members or an array's items and
 * report failures with line and column through located.
 */
#include "json_read.hpp"

#include "text_util.hpp"

#include "shell/ipc.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace quorvel::json_read {

namespace {

// Carries no data: fail stores the message in `error` first, and throwing unwinds the whole
// recursive descent to parse in one step.
struct ParseFault {};

// A recursive-descent parser that tracks the line and column of every character it reads.
class StrictParser {
public:
    // Keeps a reference to `options`, so the options must outlive the parser; parse passes its own
    // parameter.
    StrictParser(std::string_view text, const Options& options) : s_(text), options_(options) {}

    Node document() {
        skip_ws();
        Node root = value(0);
        skip_ws();
        if (!at_end()) fail_at_next("trailing characters");
        return root;
    }

    std::string error;

private:
    // The location is that of the last character read, so the message points at the character just
    // consumed.
    [[noreturn]] void fail(std::string_view message) {
        error = located(message, here());
        throw ParseFault{};
    }
    // For errors about the next character: counts it as read so that the position points at it.
    [[noreturn]] void fail_at_next(std::string_view message) {
        if (!at_end()) bump();
        fail(message);
    }

    Position here() const { return options_.positions ? Position{line_, column_} : Position{}; }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    // A newline moves to the next line with column 0, so its first character is column 1; for "é"
    // (bytes C3 A9) the column advances once, since A9 is a continuation byte.
    char bump() {
        const char c = s_[pos_++];
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column_;  // columns count characters, not the continuation bytes of UTF-8
        }
        return c;
    }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
    }

    // Containers are checked before they are entered, with the root at depth 0: with max_depth 0,
    // "[1]" parses but "[[1]]" fails at the inner '['.
    Node value(std::size_t depth) {
        if (at_end()) fail("EOF while parsing a value");
        const char c = peek();
        Node n;
        // Every value begins with an ASCII character other than a line break.
        if (options_.positions) n.first = Position{line_, column_ + 1};
        if (c == '"') {
            n.kind = Node::Kind::String;
            n.string = string();
        } else if (c == '{' || c == '[') {
            if (depth > options_.max_depth) fail_at_next("recursion limit exceeded");
            bump();
            if (c == '{') {
                n.kind = Node::Kind::Object;
                members(n, depth + 1);
            } else {
                n.kind = Node::Kind::Array;
                items(n, depth + 1);
            }
        } else if (c == 't' || c == 'f' || c == 'n') {
            // Literals are matched one character at a time: "tru" at the end of input is an EOF
            // error, and "trux" fails with "expected ident" pointing at 'x'.
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            for (std::size_t i = 0; i < word.size(); ++i) {
                if (at_end()) fail("EOF while parsing a value");
                if (peek() != word[i]) fail_at_next("expected ident");
                bump();
            }
            n.kind = c == 'n' ? Node::Kind::Null : Node::Kind::Bool;
            n.boolean = c == 't';
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number(n);
        } else {
            fail_at_next("expected value");
        }
        // `end` is the position after the value's last character; mismatch errors report it.
        n.end = here();
        return n;
    }

    void members(Node& n, std::size_t depth) {
        skip_ws();
        if (!at_end() && peek() == '}') {
            bump();
            return;
        }
        std::set<std::string> keys;  // only with unique_keys
        for (;;) {
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != '"') fail_at_next("key must be a string");
            Member m;
            m.first = string();
            m.key_end = here();
            // The duplicate is reported after the key's closing quote.
            if (options_.unique_keys && !keys.insert(m.first).second) fail(fmt::format("duplicate key `{}`", m.first));
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != ':') fail_at_next("expected `:`");
            bump();
            skip_ws();
            m.second = value(depth);
            n.members.push_back(std::move(m));
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            // The separator is consumed before it is checked, so a wrong character is itself the
            // reported position.
            const char c = bump();
            if (c == '}') return;
            if (c != ',') fail("expected `,` or `}`");
            skip_ws();
            // For {"a":1,} the error points at the '}'.
            if (!at_end() && peek() == '}') fail_at_next("trailing comma");
        }
    }

    void items(Node& n, std::size_t depth) {
        skip_ws();
        if (!at_end() && peek() == ']') {
            bump();
            return;
        }
        for (;;) {
            skip_ws();
            n.items.push_back(value(depth));
            skip_ws();
            if (at_end()) fail("EOF while parsing a list");
            const char c = bump();
            if (c == ']') return;
            if (c != ',') fail("expected `,` or `]`");
            skip_ws();
            if (!at_end() && peek() == ']') fail_at_next("trailing comma");
        }
    }

    // Grammar: an optional '-', then a lone '0' or a run of digits, then an optional fraction and
    // exponent, each needing at least one digit, so "1." and "-" fail. In "01" only the '0' is
    // taken, and the '1' is left for the caller to reject.
    void number(Node& n) {
        const std::size_t start = pos_;
        bool is_float = false;
        bool negative_exponent = false;
        auto digits = [&] {
            if (at_end() || peek() < '0' || peek() > '9') fail_at_next("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') bump();
        };
        if (peek() == '-') bump();
        if (!at_end() && peek() == '0') {
            bump();
        } else {
            digits();
        }
        if (!at_end() && peek() == '.') {
            is_float = true;
            bump();
            digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            bump();
            // The exponent's sign is kept so that an out-of-range result can be told apart as
            // underflow (to zero) or overflow (to infinity).
            if (!at_end() && (peek() == '+' || peek() == '-')) negative_exponent = bump() == '-';
            digits();
        }
        const char* b = s_.data() + start;
        const char* e = s_.data() + pos_;
        // Negative integers try int64 and others try uint64; "-0" is Integer 0, and
        // 18446744073709551616 overflows uint64 and becomes a Float.
        if (!is_float) {
            if (*b == '-') {
                if (std::from_chars(b, e, n.integer_value).ec == std::errc{}) {
                    n.kind = Node::Kind::Integer;
                    return;
                }
            } else if (std::from_chars(b, e, n.unsigned_value).ec == std::errc{}) {
                n.kind = Node::Kind::Unsigned;
                return;
            }
        }
        // Fractions, exponents and integers beyond 64 bits are doubles.
        n.kind = Node::Kind::Float;
        const auto r = std::from_chars(b, e, n.float_value);
        // from_chars reports both overflow and underflow as result_out_of_range and leaves the
        // value unset, so it is set here: "1e-400" gives 0.0, and "-1e400" gives -infinity unless
        // finite_numbers rejects it.
        if (r.ec == std::errc::result_out_of_range) {
            if (negative_exponent) {
                n.float_value = *b == '-' ? -0.0 : 0.0;
            } else {
                if (options_.finite_numbers) fail("number out of range");
                n.float_value =
                    *b == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            }
        }
    }

    unsigned hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) fail("EOF while parsing a string");
            const char c = bump();
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail("invalid escape");
        }
        return v;
    }

    // Standard UTF-8 encoding: 0xE9 becomes C3 A9, and code points from surrogate pairs take four
    // bytes.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // The string that begins at the read position.
    std::string string() {
        bump();  // "
        std::string out;
        for (;;) {
            if (at_end()) fail("EOF while parsing a string");
            const char c = peek();
            // Raw non-ASCII bytes are copied unchanged once utf8_length_at has accepted the whole
            // sequence; a length of 0 marks an invalid one.
            if (static_cast<unsigned char>(c) >= 0x80) {
                const std::size_t len = text::utf8_length_at(s_, pos_);
                if (len == 0) fail_at_next("invalid unicode code point");
                for (std::size_t k = 0; k < len; ++k) out += bump();
                continue;
            }
            bump();
            if (c == '"') return out;
            // Raw control characters must be written as escapes inside strings.
            if (static_cast<unsigned char>(c) < 0x20)
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) fail("EOF while parsing a string");
            switch (bump()) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
                        bump();
                        bump();
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail("invalid escape");
            }
        }
    }

    std::string_view s_;
    const Options& options_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
};

// The node as a value of the JSON layer, for the one description of a value that the messages share.
shell::Json as_json(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return n.boolean;
        case Node::Kind::Unsigned: return n.unsigned_value;
        case Node::Kind::Integer: return n.integer_value;
        case Node::Kind::Float: return n.float_value;
        case Node::Kind::String: return n.string;
        // Containers become empty values, so only their kind reaches an error message.
        case Node::Kind::Array: return shell::Json::array();
        case Node::Kind::Object: return shell::Json::object();
    }
    return nullptr;
}

shell::Error fault(std::string_view message, Position at) { return shell::err(located(message, at)); }

}  // namespace

// ParseFault never leaves this function; every failure becomes an error Result carrying the
// parser's located message.
shell::Result<Node> parse(std::string_view text, Options options) {
    StrictParser parser(text, options);
    try {
        return parser.document();
    } catch (const ParseFault&) {
        return shell::err(std::move(parser.error));
    }
}

std::string located(std::string_view message, Position at) {
    if (at.line == 0) return std::string(message);
    return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

shell::Error mismatch(const Node& n, std::string_view expected) {
    return fault(shell::invalid_type(as_json(n), expected), n.end);
}

// Accepts two forms. An array fills the fields by position, and an object fills them by name. With
// three fields, [a, b] succeeds only if the third field is optional, and [a, b, c, d] fails at the
// start of d. Object members with unknown names are ignored. A repeated field fails even when the
// parser allowed duplicate keys. Fields are read in input order, and the first failed read is
// returned.
shell::Result<void> record(const Node& n, std::string_view struct_name, std::initializer_list<Field> fields) {
    if (n.kind == Node::Kind::Array) {
        std::size_t i = 0;
        for (const Field& f : fields) {
            if (i < n.items.size()) {
                if (auto r = f.read(n.items[i]); !r) return r;
            } else if (f.required) {
                return fault(fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(),
                                         struct_name, fields.size()),
                             n.end);
            }
            ++i;
        }
        if (n.items.size() > fields.size())
            return fault(
                fmt::format("invalid length, expected struct {} with at most {} elements", struct_name, fields.size()),
                n.items[fields.size()].first);
        return {};
    }
    if (n.kind != Node::Kind::Object) return mismatch(n, fmt::format("struct {}", struct_name));
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : n.members) {
        std::size_t i = 0;
        for (const Field& f : fields) {
            if (f.name == m.first) {
                if (seen[i]) return fault(fmt::format("duplicate field `{}`", m.first), m.key_end);
                seen[i] = true;
                if (auto r = f.read(m.second); !r) return r;
                break;
            }
            ++i;
        }
    }
    std::size_t i = 0;
    for (const Field& f : fields) {
        if (f.required && !seen[i]) return fault(fmt::format("missing field `{}`", f.name), n.end);
        ++i;
    }
    return {};
}

// Like record but without the array form.
shell::Result<void> object_record(const Node& n, std::string_view struct_name, std::initializer_list<Field> fields) {
    if (n.kind != Node::Kind::Object) return mismatch(n, fmt::format("struct {}", struct_name));
    return record(n, struct_name, fields);
}

// The Reader keeps a reference, so `out` must outlive it.
Reader text(std::string& out) {
    return [&out](const Node& n) -> shell::Result<void> {
        if (n.kind != Node::Kind::String) return mismatch(n, "a string");
        out = n.string;
        return {};
    };
}

// null clears the value instead of leaving it as it was.
Reader optional_text(std::optional<std::string>& out) {
    return [&out](const Node& n) -> shell::Result<void> {
        if (n.kind == Node::Kind::Null) {
            out.reset();
            return {};
        }
        if (n.kind != Node::Kind::String) return mismatch(n, "a string");
        out = n.string;
        return {};
    };
}

// A negative integer gets its own message with the value in it; any other kind, including a float
// such as 1.0, is a type mismatch.
Reader u64(std::uint64_t& out) {
    return [&out](const Node& n) -> shell::Result<void> {
        if (n.kind == Node::Kind::Unsigned) {
            out = n.unsigned_value;
            return {};
        }
        if (n.kind == Node::Kind::Integer)
            return fault(fmt::format("invalid value: integer `{}`, expected u64", n.integer_value), n.end);
        return mismatch(n, "u64");
    };
}

// Any number kind is accepted; an unsigned value above 2^53 may lose precision in the conversion.
Reader f64(double& out) {
    return [&out](const Node& n) -> shell::Result<void> {
        switch (n.kind) {
            case Node::Kind::Unsigned: out = static_cast<double>(n.unsigned_value); return {};
            case Node::Kind::Integer: out = static_cast<double>(n.integer_value); return {};
            case Node::Kind::Float: out = n.float_value; return {};
            default: return mismatch(n, "f64");
        }
    };
}

Reader boolean(bool& out) {
    return [&out](const Node& n) -> shell::Result<void> {
        if (n.kind != Node::Kind::Bool) return mismatch(n, "a boolean");
        out = n.boolean;
        return {};
    };
}

// null leaves the target untouched, unlike optional_text, which resets it.
Reader or_null(Reader read) {
    return [read = std::move(read)](const Node& n) -> shell::Result<void> {
        if (n.kind == Node::Kind::Null) return {};
        return read(n);
    };
}

Reader text_list(std::vector<std::string>& out) {
    return list(out, [](const Node& n, std::string& s) { return text(s)(n); });
}

}  // namespace quorvel::json_read
