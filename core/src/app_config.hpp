// The application configuration, fixed when the executable is built.
#pragma once

#include "shell/config.hpp"

namespace quorvel {

inline constexpr const char* kProductName = "Quorvel AI";
inline constexpr const char* kVersion = "0.3.0";
inline constexpr const char* kPackageName = "quorvelai";
inline constexpr const char* kMainWindow = "overlay";

shell::AppConfig app_config();

}  // namespace quorvel
