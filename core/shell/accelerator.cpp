/*
 * Parses accelerator text such as "Ctrl+Shift+F5" into a modifier mask and an X keysym name, and
 * decides whether an accelerator may serve as a global shortcut. The text is split on '+': every
 * part but the last must name a modifier from one table, matched in lower case and without spaces,
 * and the last names the key. The key is tried as a single letter or digit, a function key, a
 * "DigitN" or "KeyX" name, and then the table of named keys.
 */
#include "accelerator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <vector>

namespace shell {

namespace {

std::string lower(std::string s) {
    // Passing through unsigned char keeps std::tolower defined for bytes above 0x7F.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

const std::map<std::string, unsigned>& modifier_names() {
    // Several spellings share one bit: "cmdorctrl" and "ctrl" both give kControl, and "altgr"
    // counts as kAlt.
    static const std::map<std::string, unsigned> m{
        {"cmdorctrl", kControl},    {"commandorcontrol", kControl},
        {"cmdorcontrol", kControl}, {"commandorctrl", kControl},
        {"ctrl", kControl},         {"control", kControl},
        {"shift", kShift},          {"alt", kAlt},
        {"option", kAlt},           {"altgr", kAlt},
        {"super", kSuper},          {"cmd", kSuper},
        {"command", kSuper},        {"meta", kSuper},
    };
    return m;
}

// Keys by their names in the notation (lower case) -> X keysym names.
const std::map<std::string, std::string>& key_names() {
    static const std::map<std::string, std::string> m{
        {"/", "slash"},
        {".", "period"},
        {",", "comma"},
        {";", "semicolon"},
        {"'", "apostrophe"},
        {"[", "bracketleft"},
        {"]", "bracketright"},
        {"\\", "backslash"},
        {"-", "minus"},
        {"=", "equal"},
        {"`", "grave"},
        {"plus", "plus"},
        {"space", "space"},
        {"enter", "Return"},
        {"return", "Return"},
        {"tab", "Tab"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"arrowup", "Up"},
        {"arrowdown", "Down"},
        {"arrowleft", "Left"},
        {"arrowright", "Right"},
        {"printscreen", "Print"},
        {"capslock", "Caps_Lock"},
        {"numlock", "Num_Lock"},
        {"scrolllock", "Scroll_Lock"},
    };
    return m;
}

}  // namespace

Result<Accelerator> parse_accelerator(const std::string& text) {
    auto unknown = [&](const std::string& why) {
        return err(fmt::format("invalid accelerator \"{}\": {}", text, why));
    };
    if (text.empty()) return unknown("empty");
    // Split on "+", but a trailing "+" after a separator is not a key (write "Plus").
    std::vector<std::string> parts;
    // "Ctrl++" splits into "Ctrl", "" and "", and the empty middle part then fails as an unknown
    // modifier.
    size_t i = 0;
    while (true) {
        size_t j = text.find('+', i);
        if (j == std::string::npos) {
            parts.push_back(text.substr(i));
            break;
        }
        parts.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    Accelerator a;
    // Spaces inside a modifier are removed, so "Cmd Or Ctrl" matches "cmdorctrl"; two spellings of
    // one bit, as in "Ctrl+Control+A", are refused as given twice.
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        std::string name = lower(parts[k]);
        name.erase(std::remove_if(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); }),
                   name.end());
        auto it = modifier_names().find(name);
        if (it == modifier_names().end()) return unknown(fmt::format("unknown modifier \"{}\"", parts[k]));
        if (a.modifiers & it->second) return unknown(fmt::format("modifier \"{}\" given twice", parts[k]));
        a.modifiers |= it->second;
    }
    std::string key = parts.back();
    // Only spaces at the ends of the key are trimmed, so "Ctrl+ A" gives key "A".
    key.erase(0, key.find_first_not_of(' '));
    if (!key.empty()) key.erase(key.find_last_not_of(' ') + 1);
    if (key.empty()) return unknown("no key");
    const std::string k = lower(key);
    if (k.size() == 1 && std::isalnum(static_cast<unsigned char>(k[0]))) {
        a.keysym = k;  // letters name their lower-case keysym; digits are their own names
        return a;
    }
    if (k.size() >= 2 && k[0] == 'f' &&
        std::all_of(k.begin() + 1, k.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // More digits than an int holds name no function key either, so they fall through to "unknown key".
        int n = 0;
        // Leading zeros pass: "f05" reads as 5 and gives "F5", while "f25" and "f0" fall through
        // to the later checks and end as unknown keys.
        const bool fits = std::from_chars(k.data() + 1, k.data() + k.size(), n).ec == std::errc();
        if (fits && n >= 1 && n <= 24) {
            a.keysym = fmt::format("F{}", n);
            return a;
        }
    }
    // "Digit3" gives "3"; the size check allows exactly one digit.
    if (k.rfind("digit", 0) == 0 && k.size() == 6 && std::isdigit(static_cast<unsigned char>(k[5]))) {
        a.keysym = k.substr(5);
        return a;
    }
    if (k.rfind("key", 0) == 0 && k.size() == 4 && std::isalpha(static_cast<unsigned char>(k[3]))) {
        // "KeyA" was lowered to "keya" and gives keysym "a".
        a.keysym = k.substr(3);
        return a;
    }
    auto it = key_names().find(k);
    if (it == key_names().end()) return unknown(fmt::format("unknown key \"{}\"", key));
    a.keysym = it->second;
    return a;
}

Result<void> global_shortcut_allowed(const std::string& text, const Accelerator& a) {
    // Shift alone does not qualify: "Shift+A" is refused, while "Shift+F3" passes through the
    // function-key check below.
    if (a.modifiers & (kControl | kAlt | kSuper)) return {};
    if (a.keysym.size() >= 2 && a.keysym[0] == 'F' &&
        std::all_of(a.keysym.begin() + 1, a.keysym.end(), [](unsigned char c) { return std::isdigit(c); }))
        return {};
    return err(fmt::format(
        "shortcut \"{}\" refused: a global shortcut needs Ctrl, Alt or Super, unless its key is one of F1 to F24",
        text));
}

}  // namespace shell
