#include "permissions.hpp"

#include <thread>

namespace quorvel::permissions {

void request_permissions(platform::ScreenCaptureAccess& access, platform::AudioHost& host) {
    if (!access.preflight()) (void)access.request();
    probe_microphone(host);
}

void probe_microphone(platform::AudioHost& host) {
    auto device = host.default_input_device();
    if (!device) return;
    auto config = device->default_input_config();
    if (!config) return;
    platform::InputDataCallback data;
    switch (config->sample_format) {
        case platform::SampleFormat::I16: data = std::function<void(std::span<const std::int16_t>)>([](auto) {}); break;
        case platform::SampleFormat::U16:
            data = std::function<void(std::span<const std::uint16_t>)>([](auto) {});
            break;
        case platform::SampleFormat::F32: data = std::function<void(std::span<const float>)>([](auto) {}); break;
        default: return;
    }
    auto stream = device->build_input_stream(*config, std::move(data), [](const std::string&) {});
    if (!stream) return;
    (void)(*stream)->play();
    std::this_thread::sleep_for(kProbeTime);
}

}  // namespace quorvel::permissions
