/*
 * Checks that FrameMaker turns interleaved stereo input into 960-sample left and right frames,
 * taking input at a ratio derived from the host sample rate. Each case appends input, then calls
 * hasFrame and make, and tracks how many input frames each make used and how many stay pending.
 * Other cases cover channel order on the copy path, an odd float count, and a drop from a very
 * high rate to a low one.
 */
#include "StreamEngine/FrameMaker.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
// Frame i holds i on the left and -i on the right, so any output sample tells which input frame
// and channel it came from.
std::vector<float> interleavedRamp (int frames)
{
    std::vector<float> v ((size_t)frames * 2);
    for (int i = 0; i < frames; ++i)
    {
        v[(size_t)(2 * i)] = (float)i;
        v[(size_t)(2 * i + 1)] = (float)-i;
    }
    return v;
}

// need is the expected FrameMaker::need for the rate's ratio; usedPerFrame lists the input frames
// each successive make should use.
struct RateCase
{
    double sampleRate;
    size_t need;
    std::vector<int> usedPerFrame;
};
} // namespace

TEST (FrameMaker, NeedAndInputUsedPerFrameAtCommonRates)
{
    // At 96 kHz the first frame uses 1919 input frames and the next ones 1920, so usage is checked
    // frame by frame and not as a fixed multiple.
    const RateCase cases[] = {
        { 48000.0, 968, { 960, 960, 960 } },
        { 0.0, 968, { 960, 960 } }, // unprepared host: treated as 48 kHz and copied
        { 44100.0, 890, { 882, 882, 882 } },
        { 96000.0, 1928, { 1919, 1920, 1920 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sampleRate);
        const double ratio = FrameMaker::ratioFor (c.sampleRate);
        EXPECT_EQ (FrameMaker::need (ratio), c.need);

        FrameMaker maker;
        // 10000 input frames is more than three frames use at any rate listed (at most 5759 at 96
        // kHz), so hasFrame is never starved here.
        const auto input = interleavedRamp (10000);
        maker.append (input.data(), (int)input.size());

        std::vector<float> l (960), r (960);
        size_t pending = maker.pending();
        for (int expected : c.usedPerFrame)
        {
            ASSERT_TRUE (maker.hasFrame (ratio));
            EXPECT_EQ (maker.make (ratio, l.data(), r.data()), expected);
            // pending counts frames, not floats, and each make lowers it by exactly what it
            // reports using.
            pending -= (size_t)expected;
            EXPECT_EQ (maker.pending(), pending);
        }
    }
}

TEST (FrameMaker, CopyPathKeepsChannelsAndOrder)
{
    FrameMaker maker;
    const auto input = interleavedRamp (2000);
    maker.append (input.data(), (int)input.size());

    std::vector<float> l (960), r (960);
    maker.make (1.0, l.data(), r.data());
    maker.make (1.0, l.data(), r.data());
    // The second make starts at input frame 960; 960 on the left and -960 on the right show that
    // no frame was skipped and that the channels are not swapped.
    EXPECT_EQ (l[0], 960.0f);
    EXPECT_EQ (r[0], -960.0f);
    EXPECT_EQ (l[959], 1919.0f);
    EXPECT_EQ (r[959], -1919.0f);
}

TEST (FrameMaker, OddFloatCountDropsTheLastFloat)
{
    FrameMaker maker;
    const float in[] = { 1.0f, -1.0f, 2.0f, -2.0f, 3.0f };
    maker.append (in, 5);
    // Five floats give two whole pairs; the trailing 3.0 is dropped, not kept as half a frame.
    EXPECT_EQ (maker.pending(), 2u);

    // The next read starts a fresh pair: left stays left.
    const float more[] = { 4.0f, -4.0f };
    maker.append (more, 2);
    ASSERT_EQ (maker.pending(), 3u);

    // 1000 zero frames bring pending to 1003, enough for one make at ratio 1.0.
    std::vector<float> tail (1000 * 2, 0.0f);
    maker.append (tail.data(), (int)tail.size());
    std::vector<float> l (960), r (960);
    maker.make (1.0, l.data(), r.data());
    // Index 2 is the third pair, (4, -4), so the dropped float shifted nothing.
    EXPECT_EQ (l[2], 4.0f);
    EXPECT_EQ (r[2], -4.0f);
}

TEST (FrameMaker, RateDropFromVeryHighRateNeverReadsPastPending)
{
    FrameMaker maker;
    const double high = FrameMaker::ratioFor (768000.0); // carries a fractional position near 16
    const double low = FrameMaker::ratioFor (44100.0);

    // Exactly need(high) frames, so one make at the high rate leaves only its remainder pending.
    auto input = interleavedRamp ((int)FrameMaker::need (high));
    maker.append (input.data(), (int)input.size());
    std::vector<float> l (960), r (960);
    maker.make (high, l.data(), r.data());

    // Top up to exactly what the new rate needs; the carried position asks for more than that.
    const auto missing = FrameMaker::need (low) - maker.pending();
    input = interleavedRamp ((int)missing);
    maker.append (input.data(), (int)input.size());
    ASSERT_EQ (maker.pending(), FrameMaker::need (low));

    const auto before = maker.pending();
    const int used = maker.make (low, l.data(), r.data());
    EXPECT_EQ ((size_t)used, before); // it wanted more: everything pending was used, nothing beyond
    EXPECT_EQ (maker.pending(), before - (size_t)used);

    // And the path keeps working afterwards.
    input = interleavedRamp (2000);
    maker.append (input.data(), (int)input.size());
    // A positive count shows that the over-asking make left the maker able to go on.
    EXPECT_GT (maker.make (low, l.data(), r.data()), 0);
}
