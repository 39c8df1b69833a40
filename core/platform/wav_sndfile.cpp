#include "wav.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

// A whole file held in memory, read through the library's virtual I/O.
struct MemoryFile {
    std::string bytes;
    sf_count_t at = 0;

    static sf_count_t length(void* self) { return sf_count_t(static_cast<MemoryFile*>(self)->bytes.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        // Offsets come from the file's header: kept within the file, and summed without overflow.
        auto* m = static_cast<MemoryFile*>(self);
        const sf_count_t end = length(self);
        const sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? end : 0;
        m->at = offset < 0 ? base + std::max(offset, -base) : base + std::min(offset, end - base);
        return m->at;
    }
    static sf_count_t read(void* out, sf_count_t count, void* self) {
        auto* m = static_cast<MemoryFile*>(self);
        const sf_count_t n = std::clamp<sf_count_t>(count, 0, length(self) - m->at);
        std::memcpy(out, m->bytes.data() + m->at, std::size_t(n));
        m->at += n;
        return n;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* self) { return static_cast<MemoryFile*>(self)->at; }
};

std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(b[at + std::size_t(i)]);
    return v;
}

// Where the "fmt " chunk of a RIFF/WAVE file stores its sample rate, when that rate is 0 and the channel count is
// not: the one header the library refuses although its samples can be read.
std::optional<std::size_t> zero_rate_field(const std::string& b) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t size = le32(b, at + 4);
        if (b.compare(at, 4, "fmt ") == 0) {
            if (size < 16 || at + 16 > b.size()) return std::nullopt;
            const bool channels = b[at + 10] != 0 || b[at + 11] != 0;
            return channels && le32(b, at + 12) == 0 ? std::optional(at + 12) : std::nullopt;
        }
        at += 8 + std::size_t(size) + (size & 1);
    }
    return std::nullopt;
}

shell::Result<WavAudio> read_opened(SNDFILE* f, const SF_INFO& info);

}  // namespace

shell::Result<WavAudio> read_wav(const std::string& path) {
    SF_INFO info{};
    if (SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info)) return read_opened(f, info);
    const std::string error = sf_strerror(nullptr);
    // A header declaring 0 Hz is refused by the library as incomplete; it is the resampler that cannot take that
    // rate, and its error is the one to report. Read such a file with 1 Hz written in and give back the 0 Hz.
    MemoryFile file;
    std::optional<std::size_t> rate_at;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return shell::err(error);
        // The header comes first: the rest of a refused file is read only when the header is that one.
        file.bytes.resize(4096);
        in.read(file.bytes.data(), std::streamsize(file.bytes.size()));
        file.bytes.resize(std::size_t(in.gcount()));
        rate_at = zero_rate_field(file.bytes);
        if (!rate_at) return shell::err(error);
        file.bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    file.bytes[*rate_at] = 1;
    SF_VIRTUAL_IO io{MemoryFile::length, MemoryFile::seek, MemoryFile::read, MemoryFile::write, MemoryFile::tell};
    info = {};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!f) return shell::err(error);
    auto wav = read_opened(f, info);
    if (wav) wav->sample_rate = 0;
    return wav;
}

namespace {

shell::Result<WavAudio> read_opened(SNDFILE* f, const SF_INFO& info) {
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{f};

    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return shell::err("not a RIFF/WAVE file");
    if (info.channels <= 0 || info.channels > 65535) return shell::err("invalid number of channels");
    if (info.samplerate < 0) return shell::err("invalid sample rate");
    WavAudio wav;
    wav.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    wav.channels = static_cast<std::uint16_t>(info.channels);
    bool is_float = false;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8: wav.bits_per_sample = 8; break;
        case SF_FORMAT_PCM_16: wav.bits_per_sample = 16; break;
        case SF_FORMAT_PCM_24: wav.bits_per_sample = 24; break;
        case SF_FORMAT_PCM_32: wav.bits_per_sample = 32; break;
        case SF_FORMAT_FLOAT:
            wav.bits_per_sample = 32;
            is_float = true;
            break;
        default: return shell::err("unsupported sample format");
    }

    const auto total = static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0)) * wav.channels;
    wav.samples.reserve(total);
    // The library reads whole frames only, so the buffer holds a whole number of them: 4096 samples would be no
    // whole number of frames of three or six channels, and nothing would be read at all.
    const std::size_t frames_per_read = std::max<std::size_t>(4096 / wav.channels, 1);
    const std::size_t samples_per_read = frames_per_read * wav.channels;
    if (is_float) {
        sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
        std::vector<float> buf(samples_per_read);
        for (;;) {
            const sf_count_t n = sf_readf_float(f, buf.data(), static_cast<sf_count_t>(frames_per_read));
            if (n <= 0) break;
            wav.samples.insert(wav.samples.end(), buf.begin(), buf.begin() + n * wav.channels);
        }
    } else {
        // The reader delivers integers left-aligned in 32 bits (8-bit data already centred); shift back to the
        // file's width, then scale by 2^(bits-1) in single precision.
        const int shift = 32 - wav.bits_per_sample;
        const float scale = std::ldexp(1.0f, wav.bits_per_sample - 1);
        std::vector<int> buf(samples_per_read);
        for (;;) {
            const sf_count_t n = sf_readf_int(f, buf.data(), static_cast<sf_count_t>(frames_per_read));
            if (n <= 0) break;
            for (sf_count_t i = 0; i < n * wav.channels; ++i)
                wav.samples.push_back(static_cast<float>(buf[i] >> shift) / scale);
        }
    }
    return wav;
}

}  // namespace

}  // namespace platform
