#include "src/resampler.hpp"
#include "src/sinc_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

using quorvel::resampler::PcmResampler;
using quorvel::resampler::SincConverter;
using quorvel::resampler::SincSettings;

PcmResampler make(std::uint32_t rate, std::size_t channels) {
    auto r = PcmResampler::create(rate, channels);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return std::move(r).value();
}

TEST(PcmResampler, BuffersUntilWholeChunksAndKeepsTheRest) {
    auto r = make(48000, 1);
    std::vector<float> samples(1023, 0.1f);
    auto first = r.process(samples);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(r.input_buffer.size(), 1023u);

    const float one = 0.1f;
    auto second = r.process(std::span(&one, 1));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->size(), 342u);  // outputs at input instants 0, 3, ..., 1023
    EXPECT_TRUE(r.input_buffer.empty());

    auto same_rate = make(16000, 1);
    auto out = same_rate.process(std::vector<float>(5000, 0.25f));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->size(), 4096u);
    EXPECT_EQ(same_rate.input_buffer.size(), 904u);
}

TEST(PcmResampler, DownmixesInSinglePrecisionDividingAShortLastFrameByAllChannels) {
    struct Case {
        std::size_t channels;
        std::vector<float> in;
        std::vector<float> buffered;
    };
    const Case cases[] = {
        {2, {0.5f, 0.25f}, {0.375f}},
        {2, {0.4f, 0.2f, 0.6f}, {(0.0f + 0.4f + 0.2f) / 2.0f, 0.6f / 2.0f}},
        {3, {0.3f, 0.3f, 0.3f, 0.9f}, {(0.3f + 0.3f + 0.3f) / 3.0f, 0.9f / 3.0f}},
        {1, {0.1f, -0.2f}, {0.1f, -0.2f}},
    };
    for (const auto& c : cases) {
        auto r = make(48000, c.channels);
        ASSERT_TRUE(r.process(c.in).ok());
        EXPECT_EQ(r.input_buffer, c.buffered) << c.channels << " channels, " << c.in.size() << " samples";
    }
}

TEST(PcmResampler, SaturatesAndTruncatesToPcm) {
    struct Case {
        float y;
        std::int16_t pcm;
    };
    const Case cases[] = {{1.2f, 32767},    {-1.5f, -32767}, {0.99999f, 32766}, {1.0f, 32767}, {-1.0f, -32767},
                          {0.0f, 0},        {-0.00001f, 0},  {0.5f, 16383},     {-0.5f, -16383},
                          {std::numeric_limits<float>::quiet_NaN(), 0},
                          {std::numeric_limits<float>::infinity(), 32767}};
    for (const auto& c : cases) EXPECT_EQ(quorvel::resampler::to_pcm(c.y), c.pcm) << c.y;
}

TEST(PcmResampler, RefusesARateOfZeroAndStopsOnZeroChannels) {
    EXPECT_FALSE(PcmResampler::create(0, 1).ok());
    EXPECT_DEATH((void)PcmResampler::create(48000, 0), "channels must be >= 1");
}

TEST(PcmResampler, ReusesItsBuffersOnceWarm) {
    auto r = make(44100, 2);
    std::vector<float> buf(882, 0.2f);  // 10 ms of stereo
    ASSERT_TRUE(r.process(buf).ok());
    const float* out = r.output_buffer.data();
    const std::size_t in_capacity = r.input_buffer.capacity();
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(r.process(buf).ok());
    EXPECT_EQ(r.output_buffer.data(), out);
    EXPECT_EQ(r.input_buffer.capacity(), in_capacity);
}

// The converter's output against the windowed sinc evaluated directly in double precision, for down- and
// up-sampling: only the table's interpolation and single-precision sums separate the two.
TEST(SincConverter, MatchesADirectDoublePrecisionEvaluation) {
    for (std::uint32_t rate : {48000u, 44100u, 22050u, 16000u, 8000u}) {
        SincSettings s;
        s.ratio = 16000.0 / rate;
        auto conv = SincConverter::create(s);
        ASSERT_TRUE(conv.ok());
        std::mt19937 rng(rate);
        std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
        const std::size_t chunks = 6;
        std::vector<float> x(chunks * s.chunk_frames);
        for (auto& v : x) v = dist(rng);

        std::vector<float> y, out(conv->max_output_frames());
        for (std::size_t c = 0; c < chunks; ++c) {
            auto n = conv->process(std::span<const float>(x).subspan(c * s.chunk_frames, s.chunk_frames), out);
            ASSERT_TRUE(n.ok());
            ASSERT_LE(*n, out.size());
            y.insert(y.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        ASSERT_EQ(y.size(), static_cast<std::size_t>(std::ceil(x.size() * s.ratio - 1e-9)));

        const double fc = 0.95 * std::min(1.0, s.ratio), half = 64.0;
        double worst = 0.0;
        for (std::size_t k = 0; k < y.size(); ++k) {
            const double centre = double(k) / s.ratio - half;
            double ref = 0.0;
            for (long g = long(std::floor(centre - half)); g <= long(std::ceil(centre + half)); ++g)
                if (g >= 0 && g < long(x.size())) ref += x[g] * quorvel::resampler::windowed_sinc(centre - g, fc, half);
            worst = std::max(worst, std::abs(ref - y[k]));
        }
        EXPECT_LT(worst, 3e-5) << rate << " Hz";
    }
}

double snr_db(const std::vector<double>& got, const std::vector<double>& want) {
    double sig = 0, noise = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        sig += want[i] * want[i];
        noise += (got[i] - want[i]) * (got[i] - want[i]);
    }
    return 10.0 * std::log10(sig / noise);
}

TEST(SincConverter, OneKilohertzSineFrom48kTo16kKeepsAtLeast80dB) {
    const double f = 1000.0, in_rate = 48000.0, amp = 0.9;
    std::vector<float> x(48 * 1024);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(amp * std::sin(2 * std::numbers::pi * f * i / in_rate));

    // The converter alone, in floating point.
    SincSettings s;
    s.ratio = 16000.0 / in_rate;
    auto conv = SincConverter::create(s);
    ASSERT_TRUE(conv.ok());
    std::vector<float> out(conv->max_output_frames());
    std::vector<double> got, want;
    std::size_t k = 0;
    for (std::size_t c = 0; c < x.size() / 1024; ++c) {
        auto n = conv->process(std::span<const float>(x).subspan(c * 1024, 1024), out);
        ASSERT_TRUE(n.ok());
        for (std::size_t i = 0; i < *n; ++i, ++k) {
            const double t = double(k) * 3.0 - double(conv->delay_frames());
            if (t < 128) continue;  // the zero history is still in the filter
            got.push_back(out[i]);
            want.push_back(amp * std::sin(2 * std::numbers::pi * f * t / in_rate));
        }
    }
    EXPECT_GE(snr_db(got, want), 80.0) << "measured " << snr_db(got, want);

    // The whole resampler, through the 16-bit step.
    auto r = make(48000, 1);
    auto block = r.process(x);
    ASSERT_TRUE(block.ok());
    got.clear();
    want.clear();
    for (std::size_t i = 0; i < block->size(); ++i) {
        const double t = double(i) * 3.0 - 64.0;
        if (t < 128) continue;
        got.push_back((*block)[i] / 32767.0);
        want.push_back(amp * std::sin(2 * std::numbers::pi * f * t / in_rate));
    }
    EXPECT_GE(snr_db(got, want), 80.0) << "measured " << snr_db(got, want);
}

TEST(SincConverter, YieldsTheAverageCountPerChunk) {
    auto r = make(48000, 1);
    std::size_t total = 0;
    for (int c = 1; c <= 30; ++c) {
        auto b = r.process(std::vector<float>(1024, 0.0f));
        ASSERT_TRUE(b.ok());
        EXPECT_TRUE(b->size() == 341 || b->size() == 342) << b->size();
        total += b->size();
        EXPECT_EQ(total, static_cast<std::size_t>(std::ceil(c * 1024 / 3.0)));
    }
}

}  // namespace
