/*
 * UTF-8 helpers built on one strict decoder that accepts only well-formed sequences. Its bounds on
 * the first continuation byte reject overlong forms, surrogates and values above U+10FFFF. The
 * walking helpers all step through text with that decoder. The two that repair text replace each
 * maximal ill-formed prefix, measured by invalid_run, with a single replacement mark. Lower-casing
 * is done by ICU's root-locale case mapping.
 */
#include "text_util.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace quorvel::text {

namespace {

// This is the Unicode White_Space set: tab through carriage return, space, NEL, no-break space,
// the other space separators, and the line and paragraph separators.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one well-formed sequence at `i`; returns its length, or 0 when the bytes there are not one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
        out = c;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    // The bounds lo and hi apply only to the first continuation byte. The lead-byte cases narrow
    // them to exclude overlong forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Bare continuation bytes, C0, C1 and F5 to FF never start a sequence.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // A sequence cut off by the end of the input counts as ill-formed.
        if (i + k >= s.size()) return 0;
        const unsigned char t = b(i + k);
        if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
        // For E2 82 AC, cp starts as 0x02, becomes (0x02<<6)|0x02 = 0x82, then (0x82<<6)|0x2C =
        // 0x20AC.
        cp = (cp << 6) | (t & 0x3F);
    }
    out = cp;
    return len;
}

// Length of the maximal prefix of an ill-formed sequence at `i` (at least 1), the unit that one U+FFFD replaces.
std::size_t invalid_run(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The length is the lead byte plus each following byte that is still valid at its position.
    // For E0 A0 41 the result is 2, so the 41 is decoded on its own next; a byte that cannot lead
    // gives 1.
    std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        const unsigned char t = static_cast<unsigned char>(s[i + k]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (t < lo || t > hi) break;
    }
    return k;
}

// Start of the last character that ends at `end` (exclusive), for well-formed text.
std::size_t previous_start(std::string_view s, std::size_t end) {
    // The caller must pass end > 0. The loop steps back over at most three continuation bytes. On
    // ill-formed tails the start it finds may not decode to exactly end - start bytes, which trim
    // checks.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c;
        const std::size_t n = decode(s, begin, c);
        // Trimming from the front stops at the first ill-formed byte, as it does at the first
        // non-space.
        if (n == 0 || !is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t start = previous_start(s, end);
        char32_t c;
        // The last character must decode to exactly the bytes up to end. If it does not, the tail
        // is not one well-formed character and trimming stops there.
        if (decode(s, start, c) != end - start || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string lower(std::string_view s) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    // The root locale gives the same result on every machine, with no language-specific rules such
    // as Turkish dotted and dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c;
        if (const std::size_t n = decode(bytes, i, c)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // One U+FFFD replaces each maximal ill-formed prefix. F0 9F 41 becomes EF BF BD
            // followed by 41, because 9F is valid after F0 and 41 is not.
            i += invalid_run(bytes, i);
        }
    }
    return out;
}

std::size_t first_invalid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c;
        const std::size_t n = decode(bytes, i, c);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

std::size_t utf8_length_at(std::string_view s, std::size_t i) {
    char32_t c;
    // An offset at or past the end gives 0 instead of reading out of range.
    return i < s.size() ? decode(s, i, c) : 0;
}

std::string_view utf8_prefix(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && n < count; ++n) {
        char32_t c;
        const std::size_t len = decode(s, i, c);
        // An ill-formed byte counts as one character and advances one byte, so the loop takes at
        // most count steps even on broken text.
        i += len ? len : 1;
    }
    return s.substr(0, i);
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        std::size_t n = decode(s, i, c);
        if (n == 0) {
            // A broken sequence is written as an escape rather than as replacement-mark bytes, one
            // escape per maximal ill-formed prefix.
            out += "\\u{fffd}";
            i += invalid_run(s, i);
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace quorvel::text
