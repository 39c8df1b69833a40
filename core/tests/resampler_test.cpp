/*
 * Tests the path from interleaved float input to 16-bit mono PCM and the windowed-sinc converter
 * at its core. PcmResampler downmixes each call's frames into input_buffer and converts only whole
 * 1024-frame chunks, keeping the rest for the next call. It then scales the result to int16
 * through to_pcm or to_pcm_all. SincConverter is checked against three references computed here: a
 * direct double-precision sinc sum, a two-row table interpolation, and double-precision dot
 * products. A 1 kHz sine checks the signal-to-noise ratio, and a per-chunk output count checks the
 * running total.
 */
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

// Builds a resampler and records a test failure with the creation error when create() returns an
// error.
PcmResampler make(std::uint32_t rate, std::size_t channels) {
    auto r = PcmResampler::create(rate, channels);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return std::move(r).value();
}

// Nothing is converted until 1024 frames are buffered. With 1023 frames the output is empty; one
// more frame completes a chunk, and input_buffer is drained.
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

    // At 16 kHz the ratio is 1. From 5000 frames, four whole chunks give 4 × 1024 = 4096 outputs,
    // and 5000 − 4096 = 904 frames stay buffered.
    auto same_rate = make(16000, 1);
    auto out = same_rate.process(std::vector<float>(5000, 0.25f));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->size(), 4096u);
    EXPECT_EQ(same_rate.input_buffer.size(), 904u);
}

// Each frame's channels are summed in float and divided by the channel count. A trailing partial
// frame is still divided by the full count, so {0.6} in stereo buffers 0.3. The sums are written
// starting from 0.0f because EXPECT_EQ demands bit-exact equality with the resampler's float
// arithmetic.
TEST(PcmResampler, DownmixesInSinglePrecisionDividingAShortLastFrameByAllChannels) {
    struct Case {
        std::size_t channels;
        std::vector<float> in;
        std::vector<float> buffered;
    };
    // Only 48 kHz input is used, so fewer than 1024 frames are converted and each case reads its
    // downmix straight from input_buffer.
    const Case cases[] = {
        {2, {0.5f, 0.25f}, {0.375f}},
        {2, {0.4f, 0.2f, 0.6f}, {(0.0f + 0.4f + 0.2f) / 2.0f, 0.6f / 2.0f}},
        {3, {0.3f, 0.3f, 0.3f, 0.9f}, {(0.3f + 0.3f + 0.3f) / 3.0f, 0.9f / 3.0f}},
        {1, {0.1f, -0.2f}, {0.1f, -0.2f}},
        // Nine whole frames (two groups of four and one left over), then a short one.
        {2,
         {0.1f, 0.3f, -0.5f, 0.25f, 1.0f, 1.0f, -0.0f, -0.0f, 0.7f, 0.1f, 0.2f, 0.2f, 0.3f, 0.9f, 1e-30f, 3e-30f, 0.6f,
          -0.6f, 0.5f},
         {(0.1f + 0.3f) / 2, (-0.5f + 0.25f) / 2, 1.0f, 0.0f, (0.7f + 0.1f) / 2, (0.2f + 0.2f) / 2, (0.3f + 0.9f) / 2,
          (1e-30f + 3e-30f) / 2, (0.6f - 0.6f) / 2, 0.5f / 2}},
    };
    for (const auto& c : cases) {
        auto r = make(48000, c.channels);
        ASSERT_TRUE(r.process(c.in).ok());
        EXPECT_EQ(r.input_buffer, c.buffered) << c.channels << " channels, " << c.in.size() << " samples";
    }
}

// Values are clamped to ±32767, so −1.5 gives −32767 and never −32768. After scaling they are
// truncated toward zero: 0.99999 × 32767 ≈ 32766.67 gives 32766, and 0.5 gives 16383. NaN maps to
// 0 and +infinity to 32767.
TEST(PcmResampler, SaturatesAndTruncatesToPcm) {
    struct Case {
        float y;
        std::int16_t pcm;
    };
    const Case cases[] = {{1.2f, 32767},
                          {-1.5f, -32767},
                          {0.99999f, 32766},
                          {1.0f, 32767},
                          {-1.0f, -32767},
                          {0.0f, 0},
                          {-0.00001f, 0},
                          {0.5f, 16383},
                          {-0.5f, -16383},
                          {std::numeric_limits<float>::quiet_NaN(), 0},
                          {std::numeric_limits<float>::infinity(), 32767}};
    for (const auto& c : cases) EXPECT_EQ(quorvel::resampler::to_pcm(c.y), c.pcm) << c.y;

    // A chunk goes through the same step four samples at a time: every case in every lane and in the tail.
    for (std::size_t shift = 0; shift < 4; ++shift) {
        // Each shift prepends 0 to 3 samples of 0.25, which convert to 8191 (8191.75 truncated).
        // This moves every case into each of the four lane positions and into the scalar tail.
        std::vector<float> y(shift, 0.25f);
        std::vector<std::int16_t> want(shift, 8191);
        for (const auto& c : cases) y.push_back(c.y), want.push_back(c.pcm);
        // The output starts filled with 1, so any slot to_pcm_all fails to write shows up as a
        // mismatch.
        std::vector<std::int16_t> got(y.size(), 1);
        quorvel::resampler::to_pcm_all(y, got.data());
        EXPECT_EQ(got, want) << "starting at lane " << shift;
    }
}

// A zero rate is returned as an error, while zero channels stops the process with the quoted
// message.
TEST(PcmResampler, RefusesARateOfZeroAndStopsOnZeroChannels) {
    EXPECT_FALSE(PcmResampler::create(0, 1).ok());
    EXPECT_DEATH((void)PcmResampler::create(48000, 0), "channels must be >= 1");
}

TEST(PcmResampler, ReusesItsBuffersOnceWarm) {
    auto r = make(44100, 2);
    std::vector<float> buf(882, 0.2f);  // 10 ms of stereo
    ASSERT_TRUE(r.process(buf).ok());
    // After the first call has sized the buffers, 500 more calls of the same size must keep the
    // output storage at the same address and the input capacity unchanged, so no reallocation
    // happens.
    const float* out = r.output_buffer.data();
    const std::size_t in_capacity = r.input_buffer.capacity();
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(r.process(buf).ok());
    EXPECT_EQ(r.output_buffer.data(), out);
    EXPECT_EQ(r.input_buffer.capacity(), in_capacity);
}

// The converter's output against the windowed sinc evaluated directly in double precision, for down- and
// up-sampling: only the table's interpolation and single-precision sums separate the two.
TEST(SincConverter, MatchesADirectDoublePrecisionEvaluation) {
    // Each input rate is converted to 16 kHz. 44056 Hz gives an input step that is not a short
    // fraction, so it covers the per-output interpolated path.
    for (std::uint32_t rate : {48000u, 44100u, 22050u, 16000u, 8000u, 44056u}) {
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
        // Total output must be ceil(frames × ratio). Subtracting 1e-9 keeps an exact product such
        // as 6144 / 3 = 2048 from being pushed up to the next integer by rounding.
        ASSERT_EQ(y.size(), static_cast<std::size_t>(std::ceil(x.size() * s.ratio - 1e-9)));

        // Downsampling scales the cutoff by the ratio to 0.95 × ratio, so 16 kHz from 48 kHz uses
        // 0.95 / 3. Upsampling keeps 0.95. Half is the window's half-width in input frames.
        const double fc = 0.95 * std::min(1.0, s.ratio), half = 64.0;
        double worst = 0.0;
        for (std::size_t k = 0; k < y.size(); ++k) {
            // Output k lies at input instant k / ratio, delayed by half = 64 frames. For ratio 1/3
            // and k = 30 the centre is 90 − 64 = 26.
            const double centre = double(k) / s.ratio - half;
            double ref = 0.0;
            // Inputs outside the signal count as zero, which matches the zero history the
            // converter starts from.
            for (long g = long(std::floor(centre - half)); g <= long(std::ceil(centre + half)); ++g)
                if (g >= 0 && g < long(x.size())) ref += x[g] * quorvel::resampler::windowed_sinc(centre - g, fc, half);
            worst = std::max(worst, std::abs(ref - y[k]));
        }
        EXPECT_LT(worst, 3e-5) << rate << " Hz";
    }
}

// Outputs fall on few sub-sample positions for the usual rates; those get one precomputed kernel per position.
TEST(SincConverter, PrecomputesAKernelPerPositionWhenTheRatioHasFewPositions) {
    struct Case {
        std::uint32_t rate;
        std::size_t phases;  // 0: interpolated per output
    };
    // The number of positions is the denominator of the input step in lowest terms. For 44100 Hz,
    // 44100 / 16000 = 441 / 160 gives 160, and 8000 Hz gives a step of 1/2, so 2. For 44056 Hz the
    // step 5507 / 2000 has 2000 positions and reports 0, meaning interpolation for each output.
    const Case cases[] = {{48000, 1},   {96000, 1},   {16000, 1}, {8000, 2}, {44100, 160},
                          {22050, 320}, {11025, 640}, {44056, 0}, {7999, 0}};
    for (const auto& c : cases) {
        SincSettings s;
        s.ratio = 16000.0 / c.rate;
        auto conv = SincConverter::create(s);
        ASSERT_TRUE(conv.ok());
        EXPECT_EQ(conv->phases(), c.phases) << c.rate << " Hz";
    }
}

// The table-driven converter as first written: for every output the two neighbouring rows of the float table,
// each dotted with the input, weighted by the position between them. Sums in double, so only the converter's own
// single-precision rounding separates it from this.
std::vector<double> two_row_reference(const std::vector<float>& x, double ratio) {
    // The table has 129 rows of 128 taps. Row p is the kernel for fractional position p / 128, and
    // the extra row 128 lets row 127 interpolate toward position 1.
    const std::size_t taps = 128, over = 128;
    const double fc = 0.95 * std::min(1.0, ratio), half = 64.0;
    std::vector<float> table((over + 1) * taps);
    // Tap j is later paired with x[whole − 127 + j], so its argument p / 128 + 63 − j equals that
    // input's distance from t, minus the 64-frame delay.
    for (std::size_t p = 0; p <= over; ++p)
        for (std::size_t j = 0; j < taps; ++j)
            table[p * taps + j] =
                float(quorvel::resampler::windowed_sinc(double(p) / double(over) + half - 1.0 - double(j), fc, half));
    // 128 leading zeros stand in for the history before the first frame, so the window can reach
    // back before index 0.
    std::vector<float> padded(taps, 0.0f);
    padded.insert(padded.end(), x.begin(), x.end());
    std::vector<double> y;
    for (std::size_t k = 0;; ++k) {
        // The time is kept in long double so that k / ratio loses no fraction over tens of
        // thousands of outputs.
        const long double t = static_cast<long double>(k) * (1.0 / ratio);
        const long double whole = std::floor(t);
        // Outputs stop once their integer instant passes the last input frame. This yields the
        // same ceil(frames × ratio) count as the converter.
        if (whole >= static_cast<long double>(x.size())) break;
        const double pos = double(t - whole) * double(over);
        // The row is clamped to 127 so that row + 1 stays inside the table, while alpha still
        // reaches up to 1.
        const std::size_t row = std::min(static_cast<std::size_t>(pos), over - 1);
        const double alpha = pos - double(row);
        double lo = 0, hi = 0;
        for (std::size_t j = 0; j < taps; ++j) {
            const double v = padded[static_cast<std::size_t>(whole) + 1 + j];
            lo += v * table[row * taps + j];
            hi += v * table[(row + 1) * taps + j];
        }
        y.push_back((1.0 - alpha) * lo + alpha * hi);
    }
    return y;
}

// Forty chunks of random full-scale input are used, so that single-precision rounding in the
// converter is the only expected difference, which must stay below 1e-6.
TEST(SincConverter, MatchesTheTwoRowInterpolationToSinglePrecision) {
    for (std::uint32_t rate : {48000u, 44100u, 22050u, 8000u, 44056u}) {
        SincSettings s;
        s.ratio = 16000.0 / rate;
        auto conv = SincConverter::create(s);
        ASSERT_TRUE(conv.ok());
        std::mt19937 rng(rate + 1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> x(40 * s.chunk_frames);
        for (auto& v : x) v = dist(rng);

        std::vector<float> y, out(conv->max_output_frames());
        for (std::size_t c = 0; c < x.size() / s.chunk_frames; ++c) {
            auto n = conv->process(std::span<const float>(x).subspan(c * s.chunk_frames, s.chunk_frames), out);
            ASSERT_TRUE(n.ok());
            y.insert(y.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        const std::vector<double> want = two_row_reference(x, s.ratio);
        ASSERT_EQ(y.size(), want.size()) << rate << " Hz";
        double worst = 0.0;
        for (std::size_t k = 0; k < y.size(); ++k) worst = std::max(worst, std::abs(want[k] - y[k]));
        EXPECT_LT(worst, 1e-6) << rate << " Hz";
    }
}

// Both dot-product kernels against sums in double, for lengths around the vector widths, with neighbouring outputs
// sharing a kernel (loaded once for both) or not.
TEST(SincConverter, DotProductKernelsAgreeWithDoubleSums) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // The portable kernel is compared with the one picked for the running CPU. On a CPU with no
    // faster variant, both may be the same function.
    const quorvel::resampler::DotManyFn kernels_under_test[] = {&quorvel::resampler::dot_many_portable,
                                                                quorvel::resampler::dot_many_for_this_cpu()};
    for (auto dot : kernels_under_test) {
        // The tap counts sit just below, at, and just above 8, 16, 32 and 128, which exercises
        // both the full vector blocks and the remainders.
        for (std::size_t taps : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 40u, 127u, 128u, 129u}) {
            std::vector<float> a(3 * taps), b(6 * taps);
            for (auto& v : a) v = dist(rng);
            for (auto& v : b) v = dist(rng);
            // Outputs 0-1 share kernel 0, 2 uses kernel 1, 3-5 share kernel 2; inputs overlap like a convolution.
            const float* ks[] = {
                a.data(), a.data(), a.data() + taps, a.data() + 2 * taps, a.data() + 2 * taps, a.data() + 2 * taps};
            // Input windows start at offsets that are not multiples of the vector width, such as
            // +3 and 4 × taps + 1, so unaligned loads are covered.
            const float* xs[] = {b.data(),
                                 b.data() + 3,
                                 b.data() + taps,
                                 b.data() + 2 * taps,
                                 b.data() + 5 * taps,
                                 b.data() + 4 * taps + 1};
            float got[6];
            dot(ks, xs, 6, taps, got);
            for (std::size_t o = 0; o < 6; ++o) {
                // The tolerance grows with the sum of the absolute products, because cancelling
                // terms can make the true sum tiny while rounding error follows the size of the
                // terms. The extra 1e-30 keeps the bound above zero.
                double want = 0.0, scale = 0.0;
                for (std::size_t j = 0; j < taps; ++j) {
                    want += double(ks[o][j]) * double(xs[o][j]);
                    scale += std::abs(double(ks[o][j]) * double(xs[o][j]));
                }
                EXPECT_NEAR(got[o], want, 1e-6 * scale + 1e-30) << taps << " taps, output " << o;
            }
        }
    }
}

// Returns signal power over error power, in decibels. A perfect match divides by zero noise and
// gives +infinity, which passes any lower bound.
double snr_db(const std::vector<double>& got, const std::vector<double>& want) {
    double sig = 0, noise = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        sig += want[i] * want[i];
        noise += (got[i] - want[i]) * (got[i] - want[i]);
    }
    return 10.0 * std::log10(sig / noise);
}

// The 1 kHz sine at 0.9 amplitude stays well inside the 16 kHz output band. Anything beyond the
// reference sine therefore counts as converter error.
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
    // The 48 × 1024 frames are fed in 1024-frame chunks, the same size the resampler converts at a
    // time.
    for (std::size_t c = 0; c < x.size() / 1024; ++c) {
        auto n = conv->process(std::span<const float>(x).subspan(c * 1024, 1024), out);
        ASSERT_TRUE(n.ok());
        for (std::size_t i = 0; i < *n; ++i, ++k) {
            // At 48 → 16 kHz each output advances three input frames, and the converter's reported
            // delay is subtracted to find the input instant it represents.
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
        // The resampler uses the same converter, so its delay is written here as 64 frames. That
        // is the half-width the reference tests assume.
        const double t = double(i) * 3.0 - 64.0;
        if (t < 128) continue;
        // Dividing by 32767 undoes the PCM scaling, so the 16-bit truncation is measured as part
        // of the noise.
        got.push_back((*block)[i] / 32767.0);
        want.push_back(amp * std::sin(2 * std::numbers::pi * f * t / in_rate));
    }
    EXPECT_GE(snr_db(got, want), 80.0) << "measured " << snr_db(got, want);
}

// One 1024-frame chunk holds 341⅓ outputs at ratio 1/3. Chunks give 342, 341, 341 in turn, and the
// running total is ceil(c × 1024 / 3): 342, then 683, then 1024.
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
