// Helpers of the tests that run against the PulseAudio server of scripts/with-services.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pulse_env {

inline bool available() { return std::getenv("PULSE_RUNTIME_PATH") != nullptr; }

#define SKIP_WITHOUT_PULSE() \
    if (!pulse_env::available()) GTEST_SKIP() << "no sound server (run under scripts/with-services)"

// A sine of `hz` at `amplitude` (0..1), `seconds` long, 48 kHz stereo, written with sox.
inline std::filesystem::path tone(double hz, double amplitude, double seconds) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("quorvel-tone-" + std::to_string(::getpid()) + "-" + std::to_string(int(hz)) + ".wav");
    const std::string cmd = "sox -n -r 48000 -c 2 -b 16 '" + path.string() + "' synth " + std::to_string(seconds) +
                            " sine " + std::to_string(hz) + " vol " + std::to_string(amplitude) + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

// Plays `file` into `device` in the background.
inline void play(const std::filesystem::path& file, const std::string& device) {
    const std::string cmd = "paplay --device=" + device + " '" + file.string() + "' >/dev/null 2>&1 &";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace pulse_env
