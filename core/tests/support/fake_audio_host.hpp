// An audio input layer in memory: devices with set names, configurations and failures, and streams the test
// feeds by hand on its own thread.
#pragma once

#include "platform/audio_input.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_audio {

struct Stream;

struct Device : platform::AudioDevice {
    shell::Result<std::string> name_ = std::string("Fake Mic");
    std::string description_;
    bool input = true;
    shell::Result<platform::StreamConfig> config = platform::StreamConfig{2, 48000, platform::SampleFormat::F32};
    std::optional<std::string> build_error, play_error;

    std::mutex mu;
    platform::InputDataCallback data;   // of the last stream built
    platform::StreamErrorCallback end;  // of the last stream built: the test ends it as a device that went would
    std::atomic<int> built{0}, played{0}, open{0};

    shell::Result<std::string> name() const override { return name_; }
    std::string description() const override { return description_; }
    bool supports_input() const override { return input; }
    shell::Result<platform::StreamConfig> default_input_config() override { return config; }
    shell::Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::StreamConfig&,
                                                                             platform::InputDataCallback d,
                                                                             platform::StreamErrorCallback) override;

    template <class T>
    void deliver(std::span<const T> samples) {
        std::lock_guard lock(mu);
        std::get<std::function<void(std::span<const T>)>>(data)(samples);
    }
};

struct Stream : platform::InputStream {
    std::shared_ptr<Device> dev;
    explicit Stream(std::shared_ptr<Device> d) : dev(std::move(d)) { ++dev->open; }
    ~Stream() override { --dev->open; }
    shell::Result<void> play() override {
        ++dev->played;
        if (dev->play_error) return shell::err(*dev->play_error);
        return {};
    }
};

inline shell::Result<std::unique_ptr<platform::InputStream>> Device::build_input_stream(
    const platform::StreamConfig&, platform::InputDataCallback d, platform::StreamErrorCallback e) {
    if (build_error) {
        ++built;
        return shell::err(*build_error);
    }
    {
        std::lock_guard lock(mu);
        data = std::move(d);
        end = std::move(e);
    }
    ++built;
    // The stream keeps the device alive the way a real stream keeps its connection.
    return std::unique_ptr<platform::InputStream>(new Stream(std::shared_ptr<Device>(this, [](Device*) {})));
}

struct Host : platform::AudioHost {
    std::shared_ptr<Device> default_device;
    std::vector<std::shared_ptr<Device>> list;
    std::optional<std::string> list_error;

    std::shared_ptr<platform::AudioDevice> default_input_device() override { return default_device; }
    shell::Result<std::vector<std::shared_ptr<platform::AudioDevice>>> devices() override {
        if (list_error) return shell::err(*list_error);
        return std::vector<std::shared_ptr<platform::AudioDevice>>(list.begin(), list.end());
    }
};

inline std::shared_ptr<Device> device(std::string name,
                                      platform::StreamConfig config = {2, 48000, platform::SampleFormat::F32}) {
    auto d = std::make_shared<Device>();
    d->name_ = std::move(name);
    d->config = config;
    return d;
}

}  // namespace fake_audio
