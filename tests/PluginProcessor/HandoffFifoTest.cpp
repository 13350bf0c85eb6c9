#include "PluginProcessor/HandoffFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace
{
struct Frames
{
    explicit Frames (int n, float base = 0.0f) : left (n), right (n)
    {
        for (int i = 0; i < n; ++i)
        {
            left[i] = base + i;
            right[i] = -(base + i);
        }
    }
    std::vector<float> left, right;
};

void fillUntilFull (HandoffFifo& fifo, int blockFrames)
{
    Frames f (blockFrames);
    while (fifo.write (f.left.data(), f.right.data(), blockFrames) > 0)
    {
    }
}
} // namespace

TEST (HandoffFifo, NewFifoIsEmptyAndAWriteStoresInterleavedFrames)
{
    HandoffFifo fifo;
    EXPECT_EQ (fifo.numReady(), 0);
    EXPECT_EQ (fifo.freeSpace(), HandoffFifo::capacity - 1);

    Frames f (512);
    EXPECT_EQ (fifo.write (f.left.data(), f.right.data(), 512), 1024);
    EXPECT_EQ (fifo.numReady(), 1024);

    std::vector<float> out (4096);
    ASSERT_EQ (fifo.read (out.data(), 4096), 1024);
    for (int i = 0; i < 512; ++i)
    {
        EXPECT_EQ (out[2 * i], f.left[i]);
        EXPECT_EQ (out[2 * i + 1], f.right[i]);
    }
}

TEST (HandoffFifo, ReadTakesAtMostWhatIsAskedOrReady)
{
    struct Case
    {
        int framesWritten;
        int ask;
        int expected;
    };
    for (auto c : { Case{ 5000, 4096, 4096 }, Case{ 0, 4096, 0 }, Case{ 2, 3, 3 }, Case{ 2, 4096, 4 } })
    {
        HandoffFifo fifo;
        Frames f (std::max (1, c.framesWritten));
        fifo.write (f.left.data(), f.right.data(), c.framesWritten);
        std::vector<float> out (4096);
        EXPECT_EQ (fifo.read (out.data(), c.ask), c.expected) << c.framesWritten << " frames, ask " << c.ask;
        EXPECT_EQ (fifo.numReady(), 2 * c.framesWritten - c.expected);
    }
}

TEST (HandoffFifo, InterleavingContinuesAcrossTheWrap)
{
    HandoffFifo fifo;
    std::vector<float> sink (HandoffFifo::capacity);

    // Move both indices to two slots before the end of the ring.
    Frames filler ((HandoffFifo::capacity - 2) / 2);
    fifo.write (filler.left.data(), filler.right.data(), (HandoffFifo::capacity - 2) / 2);
    fifo.read (sink.data(), HandoffFifo::capacity);

    Frames f (3, 100.0f);
    ASSERT_EQ (fifo.write (f.left.data(), f.right.data(), 3), 6);
    EXPECT_EQ (fifo.indexManager().getNumReady(), 6);
    const float* ring = fifo.storage();
    EXPECT_EQ (ring[HandoffFifo::capacity - 2], 100.0f);
    EXPECT_EQ (ring[HandoffFifo::capacity - 1], -100.0f);
    EXPECT_EQ (ring[0], 101.0f);
    EXPECT_EQ (ring[1], -101.0f);
    EXPECT_EQ (ring[2], 102.0f);
    EXPECT_EQ (ring[3], -102.0f);

    std::vector<float> out (6);
    ASSERT_EQ (fifo.read (out.data(), 6), 6);
    EXPECT_EQ (out, (std::vector<float>{ 100, -100, 101, -101, 102, -102 }));
}

TEST (HandoffFifo, AShortWriteStoresWholeFramesOnlyAndAFullFifoTakesNothing)
{
    HandoffFifo fifo;
    Frames f (512);
    int stored = 0;
    int writes = 0;
    while (true)
    {
        const int n = fifo.write (f.left.data(), f.right.data(), 512);
        if (n == 0)
            break;
        EXPECT_EQ (n % 2, 0);
        stored += n;
        ++writes;
    }
    EXPECT_EQ (writes, 188);
    EXPECT_EQ (stored, HandoffFifo::capacity - 2); // the kept-empty slot leaves one odd float unused

    const std::vector<float> before (fifo.storage(), fifo.storage() + HandoffFifo::capacity);
    EXPECT_EQ (fifo.write (f.left.data(), f.right.data(), 512), 0);
    EXPECT_EQ (std::vector<float> (fifo.storage(), fifo.storage() + HandoffFifo::capacity), before);

    // Everything read back still pairs left with right.
    std::vector<float> out (4096);
    int n;
    while ((n = fifo.read (out.data(), 4096)) > 0)
        for (int i = 0; i < n; i += 2)
            ASSERT_EQ (out[i], -out[i + 1]);
}

TEST (HandoffFifo, ExactlyEnoughRoomStoresTheWholeWrite)
{
    HandoffFifo fifo;
    fillUntilFull (fifo, 1000);
    std::vector<float> out (10);
    fifo.read (out.data(), 10); // 10 + the odd slot left over: room for exactly 5 frames
    Frames f (5);
    EXPECT_EQ (fifo.write (f.left.data(), f.right.data(), 5), 10);
}

TEST (HandoffFifo, BothResetsEmptyTheFifo)
{
    for (bool producerSide : { false, true })
    {
        HandoffFifo fifo;
        Frames f (1000);
        fifo.write (f.left.data(), f.right.data(), 1000);
        if (producerSide)
            fifo.requestReset();
        else
            fifo.reset();
        EXPECT_EQ (fifo.numReady(), 0);
        EXPECT_EQ (fifo.freeSpace(), HandoffFifo::capacity - 1);

        Frames g (4, 7.0f);
        fifo.write (g.left.data(), g.right.data(), 4);
        std::vector<float> out (16);
        ASSERT_EQ (fifo.read (out.data(), 16), 8);
        EXPECT_EQ (out[0], 7.0f);
    }
}

// One producer and one consumer running flat out, with resets from both sides, must never
// deliver a float that was not written or a frame whose halves do not belong together.
TEST (HandoffFifo, ConcurrentProducerConsumerAndResetsKeepFramesWhole)
{
    HandoffFifo fifo;
    std::atomic<bool> stop{ false };
    std::atomic<int> consumed{ 0 };
    constexpr int block = 256;

    std::thread producer (
        [&]
        {
            std::vector<float> l (block), r (block);
            float next = 1.0f;
            // Runs until the consumer has really taken data, however the two threads are scheduled.
            for (int i = 0; i < 4000 || consumed.load() < 100000; ++i)
            {
                for (int k = 0; k < block; ++k)
                {
                    l[k] = next;
                    r[k] = -next;
                    next = next >= 1.0e6f ? 1.0f : next + 1.0f;
                }
                fifo.write (l.data(), r.data(), block);
                if (i % 500 == 0)
                    fifo.requestReset();
            }
            stop = true;
        });

    std::vector<float> out (4096);
    int checked = 0;
    int reads = 0;
    while (! stop.load() || fifo.numReady() > 0)
    {
        const int n = fifo.read (out.data(), 4096);
        ASSERT_EQ (n % 2, 0);
        for (int i = 0; i < n; i += 2)
        {
            ASSERT_GT (out[i], 0.0f);
            ASSERT_EQ (out[i], -out[i + 1]);
        }
        checked += n;
        consumed.store (checked);
        if (++reads % 300 == 0)
            fifo.reset();
    }
    producer.join();
    EXPECT_GT (checked, 0);
}
