#include "CaptureFixture.h"

#include <atomic>
#include <thread>

using namespace captest;

namespace
{
// Every frame of a host block carries (b, b + 0.5) and every frame of a capture cycle (-b, -b - 0.5),
// b counting that source's blocks from 1: the reader tells each frame's origin and sees a split,
// swapped or stale frame. Floats hold every such half up to 2^23 blocks.
constexpr std::int64_t maxBlocks = std::int64_t (1) << 23;

struct FrameChecker
{
    float lastHost = 0.0f, lastCapture = 0.0f;
    std::int64_t hostFrames = 0, captureFrames = 0;
    std::int64_t broken = 0;

    void check (float left, float right)
    {
        if (left > 0.0f && right == left + 0.5f && left >= lastHost)
        {
            lastHost = left;
            ++hostFrames;
        }
        else if (left < 0.0f && right == left - 0.5f && -left >= lastCapture)
        {
            lastCapture = -left;
            ++captureFrames;
        }
        else
            ++broken;
    }
};
} // namespace

TEST_F (CaptureFixture, HostAndCaptureNeverWriteTheFifoAtOnce)
{
    // Long host blocks keep the host inside its FIFO write for a good part of the time, so a
    // capture cycle that did not wait for it would meet it there (without the writer token this
    // test sees split frames and ThreadSanitizer reports the race).
    constexpr int hostFrames = 16384;
    constexpr int cycleFrames = 256;
    constexpr int toggles = 150;

    // The capture side: each IO cycle hands the next captured frames, as fast as it can.
    std::vector<float> captured (2 * cycleFrames);
    InputList cycle ({ { 2, captured } });
    std::int64_t captureSeq = 0; // touched only by the current IO thread
    sim.setInputSource (
        [&]
        {
            auto& samples = cycle.buffers[0].samples;
            const float b = float (++captureSeq);
            for (int f = 0; f < cycleFrames; ++f)
            {
                samples[size_t (2 * f)] = -b;
                samples[size_t (2 * f + 1)] = -b - 0.5f;
            }
            return cycle.get();
        });

    std::atomic<bool> done{ false };
    std::atomic<std::int64_t> hostBlocks{ 0 };

    std::thread host (
        [&]
        {
            juce::AudioBuffer<float> block (2, hostFrames);
            juce::MidiBuffer midi;
            while (! done.load() && hostBlocks.load() < maxBlocks)
            {
                const float b = float (hostBlocks.load() + 1);
                for (int f = 0; f < hostFrames; ++f)
                {
                    block.setSample (0, f, b);
                    block.setSample (1, f, b + 0.5f);
                }
                proc->processBlock (block, midi);
                hostBlocks.fetch_add (1);
            }
        });

    FrameChecker checker;
    std::thread reader (
        [&]
        {
            std::vector<float> chunk (1 << 16);
            auto drainOnce = [&]
            {
                const int n = proc->fifo.read (chunk.data(), int (chunk.size()));
                for (int i = 0; i + 1 < n; i += 2)
                    checker.check (chunk[size_t (i)], chunk[size_t (i + 1)]);
                if (n % 2 != 0)
                    ++checker.broken;
                return n;
            };
            while (! done.load())
                if (drainOnce() == 0)
                    std::this_thread::yield();
            while (drainOnce() > 0)
            {
            }
        });

    bool progressed = true;
    for (int i = 0; i < toggles && progressed; ++i)
    {
        const auto blocks = hostBlocks.load();
        EXPECT_EQ (toggle(), "");
        const auto cycles = tap().callbackCount.load();
        progressed = waitUntil ([&] { return tap().callbackCount.load() >= cycles + 2; });
        EXPECT_EQ (toggle(), "");
        progressed = progressed && waitUntil ([&] { return hostBlocks.load() >= blocks + 2; });
    }
    EXPECT_TRUE (progressed);

    done.store (true);
    host.join();
    reader.join();

    EXPECT_EQ (checker.broken, 0);
    EXPECT_GT (checker.hostFrames, 0);
    EXPECT_GT (checker.captureFrames, 0);
    EXPECT_LT (hostBlocks.load(), maxBlocks);
    EXPECT_LT (captureSeq, maxBlocks);
}
