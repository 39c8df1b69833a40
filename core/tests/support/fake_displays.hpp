// Displays as a test sets them: a list of monitors (or a failure to list them) and a pointer position.
#pragma once

#include "platform/displays.hpp"

#include <optional>
#include <vector>

namespace test_support {

class FakeDisplays : public platform::Displays {
public:
    shell::Result<std::vector<platform::DisplayInfo>> active_displays() override {
        if (fail) return shell::err("no displays");
        return list;
    }
    shell::Result<platform::Point> pointer_location() override {
        if (!pointer) return shell::err("no pointer");
        return *pointer;
    }
    std::vector<platform::DisplayInfo> list{{1, "main", {0, 0, 1000, 800}, true},
                                            {2, "right", {1200, 0, 800, 600}, false}};
    std::optional<platform::Point> pointer;
    bool fail = false;
};

}  // namespace test_support
