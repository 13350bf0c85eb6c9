/*
 * Tests the capture IO proc by calling it directly with hand-built buffer lists and checking what
 * it does to the processor's peaks and FIFO and to the tap's call counters and held peak. The
 * fixture obtains the callback through one start/stop cycle, zeroes the counters and empties the
 * FIFO, so each test sees only the calls it makes itself.
 */
#include "CaptureFixture.h"

#include <cmath>
#include <limits>

using namespace captest;

namespace
{
// Calls the registered IO proc once, as the device's IO thread would, on the test's thread.
struct IOProcFixture : CaptureFixture
{
    coreaudio::IOProcCallback ioProc = nullptr;

    void SetUp() override
    {
        CaptureFixture::SetUp();
        // Capture is stopped again at this point, but the callback the simulator kept can still be
        // invoked directly.
        ioProc = registeredIOProc();
        ASSERT_NE (ioProc, nullptr);
        tap().callbackCount.store (0);
        tap().signalCallbackCount.store (0);
        drain();
    }

    coreaudio::Status call (const coreaudio::BufferList* input, void* clientData)
    {
        // The device id and null timestamps are fixed; only the input list and client data vary
        // between calls.
        return ioProc (1234, nullptr, input, nullptr, nullptr, nullptr, clientData);
    }
    coreaudio::Status call (const InputList& input) { return call (input.get(), &tap()); }

    void presetPeaks (float value)
    {
        proc->peakL.store (value);
        proc->peakR.store (value);
    }
};

std::vector<float> ramp (std::size_t n, float start, float step)
{
    std::vector<float> v (n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = start + step * float (i);
    return v;
}
} // namespace

// Null client data returns 0 without counting the call or touching meters and FIFO.
TEST_F (IOProcFixture, WithoutClientDataNothingHappens)
{
    InputList input ({ { 2, { 0.5f, 0.5f } } });
    presetPeaks (0.7f);
    EXPECT_EQ (call (input.get(), nullptr), 0);
    EXPECT_EQ (tap().callbackCount.load(), 0);
    EXPECT_EQ (proc->peakL.load(), 0.7f);
    EXPECT_TRUE (drain().empty());
}

// A null list and a list with zero buffers each count as a call but not as signal, and they change
// neither peaks, held peak nor FIFO.
TEST_F (IOProcFixture, WithoutBuffersOnlyTheCallIsCounted)
{
    InputList none ({});
    presetPeaks (0.7f);
    const float held = tap().peakHold.load();
    EXPECT_EQ (call (nullptr, &tap()), 0);
    EXPECT_EQ (call (none), 0);
    EXPECT_EQ (tap().callbackCount.load(), 2);
    EXPECT_EQ (tap().signalCallbackCount.load(), 0);
    EXPECT_EQ (tap().peakHold.load(), held);
    EXPECT_EQ (proc->peakL.load(), 0.7f);
    EXPECT_TRUE (drain().empty());
}

TEST_F (IOProcFixture, MetersAndWritesTheLastStereoBufferElseTheLastBuffer)
{
    struct Row
    {
        const char* name;
        std::vector<std::uint32_t> channels;
        std::size_t metered;
    };
    // 2/1/2 meters index 2, the last stereo buffer; 1/1 has no stereo buffer, so the last one
    // (index 1) is used; 2/4 meters index 0 because a 4-channel buffer is not stereo.
    for (const auto& row : { Row{ "2/1/2", { 2, 1, 2 }, 2 }, Row{ "1/1", { 1, 1 }, 1 }, Row{ "2/4", { 2, 4 }, 0 } })
    {
        SCOPED_TRACE (row.name);
        std::vector<InputList::Buffer> buffers;
        for (std::size_t b = 0; b < row.channels.size(); ++b)
        {
            // Buffer b carries values (b + 1) / 10 + sample / 1000: its origin shows in the FIFO.
            const auto ch = row.channels[b];
            // Two frames per buffer, e.g. buffer 2 with 2 channels holds 0.3, 0.301, 0.302, 0.303.
            buffers.push_back ({ ch, ramp (2 * ch, 0.1f * float (b + 1), 0.001f) });
        }
        InputList input (buffers);
        EXPECT_EQ (call (input), 0);

        const auto& m = input.buffers[row.metered];
        const auto ch = m.channels;
        const float l0 = m.samples[0], l1 = m.samples[ch];
        // A mono metered buffer mirrors left into right.
        const float r0 = ch >= 2 ? m.samples[1] : l0, r1 = ch >= 2 ? m.samples[ch + 1] : l1;
        EXPECT_EQ (drain(), (std::vector<float>{ l0, r0, l1, r1 }));
        EXPECT_EQ (proc->peakL.load(), std::max (l0, l1));
        EXPECT_EQ (proc->peakR.load(), std::max (r0, r1));
    }
}

TEST_F (IOProcFixture, MonoIsWrittenTwicePerFrame)
{
    InputList mono ({ { 1, { 0.5f, -0.25f } } });
    call (mono);
    EXPECT_EQ (proc->peakL.load(), 0.5f);
    EXPECT_EQ (proc->peakR.load(), 0.5f);
    EXPECT_EQ (drain(), (std::vector<float>{ 0.5f, 0.5f, -0.25f, -0.25f }));
}

TEST_F (IOProcFixture, SixChannelsUseTheFirstTwoOnly)
{
    // Frame f, channel c holds -(f * 10 + c) / 100; channels 2 to 5 are the loudest.
    std::vector<float> samples;
    for (int f = 0; f < 3; ++f)
        for (int c = 0; c < 6; ++c)
            samples.push_back (-float (f * 10 + c) / 100.0f);
    InputList six ({ { 6, samples } });
    call (six);
    // Frame 2 gives channel 0 = -0.2 and channel 1 = -0.21, so the meters show 0.2 and 0.21.
    EXPECT_EQ (proc->peakL.load(), 0.2f);
    EXPECT_EQ (proc->peakR.load(), 0.21f);
    // Only channels 0 and 1 of each 6-sample frame are written: indices 0, 1, 6, 7, 12, 13.
    EXPECT_EQ (drain(),
               (std::vector<float>{ samples[0], samples[1], samples[6], samples[7], samples[12], samples[13] }));
    EXPECT_EQ (tap().peakHold.load(), 0.25f); // every channel counts for the held peak
}

TEST_F (IOProcFixture, TrailingPartialFramesAreNeitherMeteredNorWritten)
{
    struct Row
    {
        const char* name;
        std::uint32_t byteSize;
        std::vector<float> expectedFifo;
        float expectedPeak;
    };
    const std::vector<float> samples{ 0.1f, 0.2f, 0.3f, 0.4f, 0.9f, 0.9f };
    // 20 bytes is 5 floats, which holds 2 whole stereo frames (4 floats), so 0.9 is excluded and
    // the peak is 0.3. 23 bytes rounds down to the same 5 floats. 7 bytes is 1 float, less than
    // one frame, so the peak is 0 and no signal is counted.
    for (const auto& row : { Row{ "one float over", 20, { 0.1f, 0.2f, 0.3f, 0.4f }, 0.3f },
                             Row{ "bytes not a multiple of 4", 23, { 0.1f, 0.2f, 0.3f, 0.4f }, 0.3f },
                             Row{ "shorter than a frame", 7, {}, 0.0f } })
    {
        SCOPED_TRACE (row.name);
        presetPeaks (0.7f);
        tap().signalCallbackCount.store (0);
        InputList input ({ { 2, samples, row.byteSize } });
        call (input);
        EXPECT_EQ (drain(), row.expectedFifo);
        EXPECT_EQ (proc->peakL.load(), row.expectedPeak);
        EXPECT_EQ (tap().signalCallbackCount.load(), row.expectedPeak > 0.0f ? 1 : 0);
    }
}

// Silence replaces the preset 0.7 with 0 and is still queued; only the signal counter ignores it.
TEST_F (IOProcFixture, SilenceIsWrittenButNotCountedAsSignal)
{
    presetPeaks (0.7f);
    InputList silent ({ { 2, std::vector<float> (8, 0.0f) } });
    call (silent);
    EXPECT_EQ (proc->peakL.load(), 0.0f);
    EXPECT_EQ (proc->peakR.load(), 0.0f);
    EXPECT_EQ (tap().signalCallbackCount.load(), 0);
    EXPECT_EQ (tap().callbackCount.load(), 1);
    EXPECT_EQ (drain(), std::vector<float> (8, 0.0f));
}

TEST_F (IOProcFixture, SignalMeansAPeakAboveOneMillionth)
{
    const float threshold = 1e-6f;
    const float above = std::nextafter (threshold, 1.0f);
    struct Row
    {
        float left, right;
        int counted;
    };
    // The threshold is strict and sign-blind: exactly 1e-6 on both channels does not count, while
    // the next float above it on either channel does.
    for (const auto& row : { Row{ threshold, -threshold, 0 }, Row{ above, 0.0f, 1 }, Row{ 0.0f, -above, 1 } })
    {
        tap().signalCallbackCount.store (0);
        InputList input ({ { 2, { row.left, row.right } } });
        call (input);
        EXPECT_EQ (tap().signalCallbackCount.load(), row.counted) << row.left << " " << row.right;
    }
}

TEST_F (IOProcFixture, HeldPeakTakesEveryBufferIgnoresNaNAndNeverDrops)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    tap().peakHold.store (0.3f);
    // A mono buffer (-0.8, NaN), a mono buffer with byteSize 0, a dataless one, and a stereo
    // buffer that gets metered.
    InputList input ({ { 1, { -0.8f, nan } }, { 1, { 5.0f }, 0 }, { 1, { 6.0f }, 4, true }, { 2, { 0.1f, 0.2f } } });
    call (input);
    EXPECT_EQ (tap().peakHold.load(), 0.8f); // not from the metered buffer, nor from empty ones
    EXPECT_EQ (proc->peakL.load(), 0.1f);

    InputList quiet ({ { 2, { nan, 0.01f } } });
    call (quiet);
    // The held peak stays 0.8 although this call's largest value is 0.01: it never decreases.
    EXPECT_EQ (tap().peakHold.load(), 0.8f);
    // A NaN left sample meters as 0 rather than leaving the old 0.1.
    EXPECT_EQ (proc->peakL.load(), 0.0f);
    EXPECT_EQ (proc->peakR.load(), 0.01f);
}

// Unlike silence, a buffer with null data or zero channels leaves the preset 0.7 in place, yet the
// call is still counted.
TEST_F (IOProcFixture, AMeteredBufferWithoutDataOrChannelsLeavesPeaksAndFifo)
{
    for (const auto& buffer :
         { InputList::Buffer{ 2, { 0.5f, 0.5f }, std::nullopt, true }, InputList::Buffer{ 0, { 0.5f, 0.5f } } })
    {
        presetPeaks (0.7f);
        InputList input ({ buffer });
        call (input);
        EXPECT_EQ (proc->peakL.load(), 0.7f);
        EXPECT_TRUE (drain().empty());
    }
    EXPECT_EQ (tap().callbackCount.load(), 2);
}

TEST_F (IOProcFixture, AFullFifoTakesNothingWhileMetersAndCountersCarryOn)
{
    const std::vector<float> filler (4096, 0.01f);
    // Writes until the FIFO accepts nothing more.
    while (proc->fifo.write (filler.data(), filler.data(), 4096) > 0)
    {
    }
    const auto freeBefore = proc->fifo.freeSpace();

    InputList loud ({ { 2, { 0.9f, -0.95f } } });
    call (loud);
    EXPECT_EQ (proc->fifo.freeSpace(), freeBefore);
    EXPECT_EQ (proc->peakL.load(), 0.9f);
    EXPECT_EQ (proc->peakR.load(), 0.95f);
    // Meters, held peak (|-0.95|) and both counters still update even though the FIFO took
    // nothing.
    EXPECT_EQ (tap().peakHold.load(), 0.95f);
    EXPECT_EQ (tap().callbackCount.load(), 1);
    EXPECT_EQ (tap().signalCallbackCount.load(), 1);
}

TEST_F (IOProcFixture, LongBuffersArriveWholeAndInOrder)
{
    // 5000 stereo frames are 10000 floats, which must all come back from a single drain in their
    // original order.
    constexpr std::size_t frames = 5000;
    std::vector<float> samples;
    for (std::size_t f = 0; f < frames; ++f)
    {
        samples.push_back (float (f));
        samples.push_back (-float (f));
    }
    InputList input ({ { 2, samples } });
    call (input);
    EXPECT_EQ (drain(), samples);
}

TEST_F (IOProcFixture, LeavesTheFifoAloneWhileTheHostStillWritesIt)
{
    // While the host holds the writer token, the IO proc meters and counts but writes nothing;
    // after release, the same input is queued.
    ASSERT_TRUE (proc->fifoWriter.tryAcquire (FifoWriterToken::host));
    InputList input ({ { 2, { 0.5f, 0.25f } } });
    call (input);
    proc->fifoWriter.release();
    EXPECT_EQ (proc->peakL.load(), 0.5f);
    EXPECT_EQ (tap().signalCallbackCount.load(), 1);
    EXPECT_TRUE (drain().empty());

    call (input);
    EXPECT_EQ (drain(), (std::vector<float>{ 0.5f, 0.25f }));
}
