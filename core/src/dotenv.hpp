// Development settings from a `.env` file, read into the process environment at start.
#pragma once

#include <filesystem>

namespace quorvel {

// Loads the first `.env` found in `start` or one of its parents into the process environment. Variables already
// set keep their value; a malformed line ends the loading there. Every outcome is ignored by the caller.
void load_dotenv(const std::filesystem::path& start);

}  // namespace quorvel
