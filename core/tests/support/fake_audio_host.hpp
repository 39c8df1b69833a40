// An audio capture layer in memory: input devices with set names, a default, set formats and failures, and streams
// the test feeds (and ends) by hand on its own thread.
#pragma once

#include "platform/audio_capture.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_audio {

struct Capture;

struct Stream : platform::CaptureStream {
    Capture* owner;
    int number;  // from 1, in the order the streams were opened
    Stream(Capture* c, int n);
    ~Stream() override;
    shell::Result<void> start() override;
};

struct Capture : platform::AudioCapture {
    std::vector<platform::InputDevice> devices{{"Fake Mic", ""}};
    std::optional<std::string> default_device = std::string("Fake Mic");
    std::optional<std::string> list_error;
    shell::Result<platform::CaptureFormat> format_ = platform::CaptureFormat{2, 48000};
    std::optional<std::string> open_error, start_error;

    std::mutex mu;
    platform::CaptureTarget target;   // of the last stream opened
    platform::FramesCallback frames;  // of the last stream opened
    platform::EndCallback end;        // of the last stream opened: the test ends it as a device that went would
    std::atomic<int> opened{0}, started{0}, live{0};  // live: streams not yet released
    std::vector<std::string> calls;                   // "start N" and "close N" of the streams, in order

    void record(std::string call) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mu);
        return calls;
    }

    shell::Result<std::vector<platform::InputDevice>> input_devices() override {
        if (list_error) return shell::err(*list_error);
        return devices;
    }
    std::optional<std::string> default_input() override { return default_device; }
    shell::Result<platform::CaptureFormat> format(const platform::CaptureTarget&) override { return format_; }
    shell::Result<std::unique_ptr<platform::CaptureStream>> open(const platform::CaptureTarget& t,
                                                                 const platform::CaptureFormat&,
                                                                 platform::FramesCallback f,
                                                                 platform::EndCallback e) override {
        if (open_error) {
            ++opened;
            return shell::err(*open_error);
        }
        int number = 0;
        {
            std::lock_guard lock(mu);
            target = t;
            frames = std::move(f);
            end = std::move(e);
            number = ++opened;
        }
        return std::unique_ptr<platform::CaptureStream>(new Stream(this, number));
    }

    // What the last stream opened delivers, on the caller's thread.
    void deliver(std::span<const float> samples) {
        std::lock_guard lock(mu);
        frames(samples);
    }
    platform::EndCallback end_of_last() {
        std::lock_guard lock(mu);
        return end;
    }
};

inline Stream::Stream(Capture* c, int n) : owner(c), number(n) { ++owner->live; }
inline Stream::~Stream() {
    owner->record("close " + std::to_string(number));
    --owner->live;
}
inline shell::Result<void> Stream::start() {
    ++owner->started;
    if (owner->start_error) return shell::err(*owner->start_error);
    owner->record("start " + std::to_string(number));
    return {};
}

}  // namespace fake_audio
