/*
 * Checks parse_accelerator and global_shortcut_allowed against tables of accelerator strings.
 * Accepted forms must give the listed modifier bits and key name, and refused forms must give the
 * exact error text. The global check must accept the listed shortcuts that hold Ctrl, Alt or Super
 * or a key from F1 to F24, and refuse the plain typing keys with their message.
 */
#include "shell/accelerator.hpp"

#include <gtest/gtest.h>

using namespace shell;

TEST(Accelerator, ReadsTheInterfacesAcceleratorsAndCommonForms) {
    // CmdOrCtrl and CommandOrControl both map to kControl. Letters are expected in lower case,
    // named keys such as Delete and Up in the listed spelling, and the KeyA and Digit1 forms
    // reduce to the bare character.
    const std::tuple<const char*, unsigned, const char*> cases[] = {
        {"CmdOrCtrl+Shift+/", kControl | kShift, "slash"},
        {"CmdOrCtrl+Shift+.", kControl | kShift, "period"},
        {"F13", 0, "F13"},
        {"F14", 0, "F14"},
        {"Alt+X", kAlt, "x"},
        {"Alt+G", kAlt, "g"},
        {"CmdOrCtrl+Shift+X", kControl | kShift, "x"},
        {"CmdOrCtrl+Shift+G", kControl | kShift, "g"},
        {"CommandOrControl+Q", kControl, "q"},
        {"ctrl+alt+delete", kControl | kAlt, "Delete"},
        {"Super+Space", kSuper, "space"},
        {"Shift+F1", kShift, "F1"},
        {"Control+7", kControl, "7"},
        {"Alt+Plus", kAlt, "plus"},
        {"Ctrl+KeyA", kControl, "a"},
        {"Ctrl+Digit1", kControl, "1"},
        {"Shift+ArrowUp", kShift, "Up"},
    };
    for (const auto& [text, mods, keysym] : cases) {
        auto a = parse_accelerator(text);
        // ASSERT ends the test before a failed result is dereferenced on the next lines.
        ASSERT_TRUE(a.ok()) << text << ": " << a.error();
        EXPECT_EQ(a->modifiers, mods) << text;
        EXPECT_EQ(a->keysym, keysym) << text;
    }
}

TEST(Accelerator, RefusesWhatItCannotRead) {
    // Each error quotes the whole accelerator and then the part at fault. An overlong function-key
    // number is refused as an unknown key, like F25. Modifiers must come before the key, so X+Ctrl
    // fails on X read as a modifier.
    const std::pair<const char*, const char*> cases[] = {
        {"", "invalid accelerator \"\": empty"},
        {"Hyper+X", "invalid accelerator \"Hyper+X\": unknown modifier \"Hyper\""},
        {"Ctrl+", "invalid accelerator \"Ctrl+\": no key"},
        {"Ctrl+Ctrl+X", "invalid accelerator \"Ctrl+Ctrl+X\": modifier \"Ctrl\" given twice"},
        {"F25", "invalid accelerator \"F25\": unknown key \"F25\""},
        {"F99999999999", "invalid accelerator \"F99999999999\": unknown key \"F99999999999\""},
        {"Ctrl+Banana", "invalid accelerator \"Ctrl+Banana\": unknown key \"Banana\""},
        {"X+Ctrl", "invalid accelerator \"X+Ctrl\": unknown modifier \"X\""},
    };
    for (const auto& [text, error] : cases) {
        auto a = parse_accelerator(text);
        ASSERT_FALSE(a.ok()) << text;
        EXPECT_EQ(a.error(), error);
    }
}

// A system-wide grab of a key that is typed as text takes it from every other application.
TEST(Accelerator, AGlobalShortcutNeedsCtrlAltOrSuperUnlessItIsAFunctionKey) {
    const std::pair<const char*, bool> cases[] = {
        {"CmdOrCtrl+Shift+/", true},
        {"Alt+X", true},
        {"Super+Space", true},
        {"Ctrl+KeyA", true},
        {"F1", true},
        {"F13", true},
        {"F24", true},
        {"Shift+F14", true},
        {"a", false},
        {"M", false},
        {"Shift+M", false},
        {"Space", false},
        {"Shift+Space", false},
        {"Return", false},
        {"7", false},
        {"Shift+Delete", false},
    };
    for (const auto& [text, allowed] : cases) {
        auto a = parse_accelerator(text);
        ASSERT_TRUE(a.ok()) << text << ": " << a.error();
        // The original text is passed as well because the refusal message quotes it.
        auto r = global_shortcut_allowed(text, *a);
        EXPECT_EQ(r.ok(), allowed) << text;
        // The message is compared only for refused cases, since accepted ones have no error to
        // read.
        if (!allowed && !r.ok()) {
            EXPECT_EQ(r.error(), std::string("shortcut \"") + text +
                                     "\" refused: a global shortcut needs Ctrl, Alt or Super, unless its key is one of "
                                     "F1 to F24");
        }
    }
}
