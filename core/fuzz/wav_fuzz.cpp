// WAV files as replay_wav reads them. The reader promises the whole file: as many samples as the header's frames
// times its channels, which the library reports independently when the same bytes are opened again. Integer
// samples are scaled into [-1, 1] (the largest 32-bit ones round to 1 in single precision).
#include "check.hpp"

#include "platform/wav.hpp"

#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The reader takes a path; an in-memory file keeps the disk out of the loop.
struct MemFile {
    int fd = ::memfd_create("wav", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    bool fill(const std::uint8_t* data, std::size_t size) {
        if (fd < 0 || ::ftruncate(fd, 0) != 0) return false;
        return ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemFile file;
    FUZZ_CHECK(file.fill(data, size));

    const auto wav = platform::read_wav(file.path);
    if (!wav) {
        FUZZ_CHECK(!wav.error().empty());
        return 0;
    }
    FUZZ_CHECK(wav->channels >= 1);

    SF_INFO info{};
    SNDFILE* f = sf_open(file.path.c_str(), SFM_READ, &info);
    if (!f) {
        // The one header the library refuses and the reader takes: a rate of 0 Hz, which the resampler refuses.
        FUZZ_CHECK(wav->sample_rate == 0);
        FUZZ_CHECK(wav->samples.size() % wav->channels == 0);
        return 0;
    }
    sf_close(f);
    FUZZ_CHECK(info.channels == wav->channels);
    FUZZ_CHECK(static_cast<std::uint64_t>(info.frames) * wav->channels == wav->samples.size());
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT)
        for (const float s : wav->samples) FUZZ_CHECK(s >= -1.0f && s <= 1.0f);
    return 0;
}
