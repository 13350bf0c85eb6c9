#include "PluginProcessor/HandoffFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <utility>
#include <algorithm>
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
    // A write of 5 frames against the room left after reading some floats from a full FIFO. Full,
    // it holds capacity - 2 floats: 2 free slots, one of them the slot that always stays empty.
    struct Case
    {
        int floatsRead;
        int framesStored;
    };
    const Case cases[] = {
        { 10, 5 }, // 12 free: room to spare
        { 9, 5 },  // 11 free, exactly 2n + 1: the whole write
        { 8, 4 },  // 10 free: one float short, so one frame short (no frame is ever split)
        { 7, 4 },  // 9 free
        { 6, 3 },  // 8 free
    };
    for (const auto c : cases)
    {
        SCOPED_TRACE (c.floatsRead);
        HandoffFifo fifo;
        fillUntilFull (fifo, 1000);
        ASSERT_EQ (fifo.numReady(), HandoffFifo::capacity - 2);
        std::vector<float> out ((size_t)HandoffFifo::capacity);
        ASSERT_EQ (fifo.read (out.data(), c.floatsRead), c.floatsRead);

        Frames f (5, 500.0f);
        EXPECT_EQ (fifo.write (f.left.data(), f.right.data(), 5), 2 * c.framesStored);

        // The stored frames are the first ones, whole, right after what was already there.
        const int n = fifo.read (out.data(), HandoffFifo::capacity);
        ASSERT_EQ (n, HandoffFifo::capacity - 2 - c.floatsRead + 2 * c.framesStored);
        for (int j = 0; j < c.framesStored; ++j)
        {
            EXPECT_EQ (out[(size_t)(n - 2 * c.framesStored + 2 * j)], f.left[(size_t)j]);
            EXPECT_EQ (out[(size_t)(n - 2 * c.framesStored + 2 * j + 1)], f.right[(size_t)j]);
        }
    }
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

// prepareToPlay empties what was queued before it and nothing the host writes after it, however the
// stream thread's looks, reads and own emptying fall around it. Frames carry their numbers, counted
// from 1 across all writes; what is left must be exactly the frames first..last, whole and in order.
TEST (HandoffFifo, APrepareEmptiesOnlyWhatWasQueuedBeforeIt)
{
    struct Step
    {
        char op; // W: host writes n frames, P: host prepares, L: stream thread looks,
                 // D: stream thread reads n floats, R: stream thread empties the FIFO as it goes live
        int n = 0;
    };
    struct Row
    {
        const char* name;
        std::vector<Step> steps;
        int first, last; // frames left; first > last for none
    };
    constexpr int wrapLead = HandoffFifo::capacity / 2 - 100; // frames that bring both indices near the end
    const Row rows[] = {
        { "a block written right after a prepare", { { 'W', 1000 }, { 'P' }, { 'W', 256 } }, 1001, 1256 },
        { "a prepare with nothing queued", { { 'P' }, { 'W', 256 } }, 1, 256 },
        { "two prepares before the stream thread looks",
          { { 'W', 1000 }, { 'P' }, { 'W', 100 }, { 'P' }, { 'W', 256 } },
          1101,
          1356 },
        { "the stream thread looks between the prepare and the block",
          { { 'W', 1000 }, { 'P' }, { 'L' }, { 'W', 256 }, { 'L' } },
          1001,
          1256 },
        { "a prepare after part of the queue was read",
          { { 'W', 1000 }, { 'D', 600 }, { 'P' }, { 'W', 256 } },
          1001,
          1256 },
        { "a prepare across the end of the ring",
          { { 'W', wrapLead }, { 'D', 2 * wrapLead }, { 'W', 1000 }, { 'P' }, { 'W', 256 } },
          wrapLead + 1001,
          wrapLead + 1256 },
        { "streaming begins after a prepare",
          { { 'W', 1000 }, { 'P' }, { 'W', 100 }, { 'R' }, { 'W', 256 } },
          1101,
          1356 },
        { "the host prepares after streaming began",
          { { 'W', 1000 }, { 'R' }, { 'W', 100 }, { 'P' }, { 'W', 256 } },
          1101,
          1356 },
        { "a prepare, then the stream thread drains it all", { { 'W', 1000 }, { 'P' }, { 'D', 1000000 } }, 1, 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        HandoffFifo fifo;
        std::vector<float> out ((size_t)HandoffFifo::capacity);
        int next = 1;
        for (const auto& step : row.steps)
        {
            switch (step.op)
            {
            case 'W':
            {
                Frames f (step.n, (float)next);
                ASSERT_EQ (fifo.write (f.left.data(), f.right.data(), step.n), 2 * step.n);
                next += step.n;
                break;
            }
            case 'P':
                fifo.requestReset();
                break;
            case 'L':
                fifo.numReady();
                break;
            case 'D':
                fifo.read (out.data(), std::min (step.n, HandoffFifo::capacity));
                break;
            case 'R':
                fifo.reset();
                break;
            }
        }

        const int expected = std::max (0, 2 * (row.last - row.first + 1));
        EXPECT_EQ (fifo.numReady(), expected);
        ASSERT_EQ (fifo.read (out.data(), HandoffFifo::capacity), expected);
        for (int j = 0; j < expected / 2; ++j)
        {
            ASSERT_EQ (out[(size_t)(2 * j)], (float)(row.first + j)) << "frame " << j;
            ASSERT_EQ (out[(size_t)(2 * j + 1)], -(float)(row.first + j)) << "frame " << j;
        }
        EXPECT_EQ (fifo.numReady(), 0);
        EXPECT_EQ (fifo.freeSpace(), HandoffFifo::capacity - 1);
    }
}

// A reset made on one side while the other side's step is under way, landed at the worst moment:
// after that step has planned and copied, before it publishes its index. Frames carry their
// numbers: everything the consumer reads afterwards must be whole, in order, written after the
// reset, and the FIFO must go on carrying new frames. A reset that moves an index the other side
// is about to publish from lets the consumer read stale ring contents as new audio.
TEST (HandoffFifo, AResetLandingInsideTheOtherSidesStepLeavesNoStaleFrames)
{
    struct Row
    {
        const char* name;
        bool duringRead; // else during a write
    };
    const Row rows[] = {
        { "the host prepares again while the stream thread reads", true },
        { "streaming begins while the host writes", false },
    };

    constexpr int before = 3000, during = 100, after = 100;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        HandoffFifo fifo;
        Frames old (before, 1.0f);
        fifo.write (old.left.data(), old.right.data(), before);

        std::vector<float> out ((size_t)HandoffFifo::capacity);
        Frames fresh (during, 1.0f + before);
        float lastOfInterruptedRead = 0.0f;
        if (row.duringRead)
        {
            // prepareToPlay on the host's thread, and the host's first blocks after it.
            const int n = fifo.read (out.data(), 4096,
                                     [&]
                                     {
                                         fifo.requestReset();
                                         fifo.write (fresh.left.data(), fresh.right.data(), during);
                                     });
            ASSERT_EQ (n, 4096);
            lastOfInterruptedRead = out[(size_t)n - 2];
        }
        else
        {
            // The stream thread empties the FIFO as it goes live.
            ASSERT_EQ (fifo.write (fresh.left.data(), fresh.right.data(), during, [&] { fifo.reset(); }), 2 * during);
        }

        // The consumer's next step (a reset asked for by the producer applies here), then more audio.
        fifo.numReady();
        Frames later (after, 1.0f + before + during);
        fifo.write (later.left.data(), later.right.data(), after);

        const int n = fifo.read (out.data(), HandoffFifo::capacity);
        ASSERT_EQ (n % 2, 0);
        ASSERT_GT (n, 0);
        float last = std::max (lastOfInterruptedRead, (float)before);
        for (int i = 0; i < n; i += 2)
        {
            ASSERT_GT (out[(size_t)i], last) << "float " << i << " of " << n;
            ASSERT_EQ (out[(size_t)i + 1], -out[(size_t)i]);
            last = out[(size_t)i];
        }
        EXPECT_EQ (last, (float)(before + during + after)); // the FIFO still carries new audio
        EXPECT_EQ (fifo.numReady(), 0);
    }
}

// Where each side's step runs: once all its floats are in place (stored in the ring, or copied out
// of it) and before its index moves. The reset test above lands the other side exactly there; a step
// run earlier or later would let it pass without ever meeting the moment it is about. The second row
// wraps around the end of the ring, so a step run between the two stretches shows too.
TEST (HandoffFifo, EachSidesStepRunsWithItsFloatsInPlaceAndBeforeItsIndexMoves)
{
    struct Row
    {
        const char* name;
        int start; // ring slot where the write and the read begin
    };
    const Row rows[] = {
        { "within the ring", 0 },
        { "across the end of the ring", HandoffFifo::capacity - 6 },
    };

    constexpr int frames = 5;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        HandoffFifo fifo;
        std::vector<float> out ((size_t)HandoffFifo::capacity);
        if (row.start > 0)
        {
            Frames lead (row.start / 2);
            ASSERT_EQ (fifo.write (lead.left.data(), lead.right.data(), row.start / 2), row.start);
            ASSERT_EQ (fifo.read (out.data(), row.start), row.start);
        }

        Frames f (frames, 100.0f);
        const auto expected = [&f] (int k) { return k % 2 == 0 ? f.left[(size_t)k / 2] : f.right[(size_t)k / 2]; };
        const auto& indices = fifo.indexManager();
        int steps = 0;

        const int written =
            fifo.write (f.left.data(), f.right.data(), frames,
                        [&]
                        {
                            ++steps;
                            EXPECT_EQ (indices.getNumReady(), 0) << "the write index moved first";
                            for (int k = 0; k < 2 * frames; ++k)
                                EXPECT_EQ (fifo.storage()[(row.start + k) % HandoffFifo::capacity], expected (k))
                                    << "float " << k << " not yet stored";
                        });
        EXPECT_EQ (written, 2 * frames);
        EXPECT_EQ (steps, 1);
        EXPECT_EQ (indices.getNumReady(), 2 * frames);

        std::vector<float> dest ((size_t)(2 * frames), 0.0f);
        const int read = fifo.read (dest.data(), 2 * frames,
                                    [&]
                                    {
                                        ++steps;
                                        EXPECT_EQ (indices.getNumReady(), 2 * frames) << "the read index moved first";
                                        for (int k = 0; k < 2 * frames; ++k)
                                            EXPECT_EQ (dest[(size_t)k], expected (k))
                                                << "float " << k << " not yet copied";
                                    });
        EXPECT_EQ (read, 2 * frames);
        EXPECT_EQ (steps, 2);
        EXPECT_EQ (indices.getNumReady(), 0);
    }
}

namespace
{
// Joins a thread on every way out of a test, a failed ASSERT's early return among them, after
// raising the flag that tells it to finish: a thread still joinable at its destruction would abort
// the whole program instead of reporting the failure.
class JoinedThread
{
public:
    template <typename Body>
    JoinedThread (std::atomic<bool>& finishFlag, Body&& body) : finish (finishFlag), thread (std::forward<Body> (body))
    {
    }
    ~JoinedThread() { join(); }

    void join()
    {
        finish.store (true);
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool>& finish;
    std::thread thread;
};

// The consumer's side of the tests below: reads until the producer has stopped and the FIFO is
// empty, checking that every frame is whole and numbered above the one before. onFrame sees each
// frame with the one before it (0 for none), afterRead runs after each read.
template <typename OnFrame, typename AfterRead>
void consumeInOrder (HandoffFifo& fifo, const std::atomic<bool>& stop, std::atomic<int>& consumed, OnFrame&& onFrame,
                     AfterRead&& afterRead)
{
    std::vector<float> out (4096);
    int checked = 0;
    float last = 0.0f;
    while (! stop.load() || fifo.numReady() > 0)
    {
        const int n = fifo.read (out.data(), 4096);
        ASSERT_EQ (n % 2, 0);
        for (int i = 0; i < n; i += 2)
        {
            ASSERT_GT (out[(size_t)i], last) << "frame " << out[(size_t)i] << " after frame " << last;
            ASSERT_EQ (out[(size_t)i + 1], -out[(size_t)i]);
            onFrame (last, out[(size_t)i]);
            last = out[(size_t)i];
        }
        checked += n;
        consumed.store (checked);
        afterRead();
    }
}
} // namespace

// One producer and one consumer running flat out, with resets from both sides. Each frame carries
// its number: the consumer must see whole frames in strictly increasing order, so a float that was
// never written, a frame read twice, or stale ring contents after a reset all fail the test.
TEST (HandoffFifo, ConcurrentProducerConsumerAndResetsKeepFramesWholeAndInOrder)
{
    HandoffFifo fifo;
    std::atomic<bool> stop{ false };
    std::atomic<int> consumed{ 0 };
    constexpr int block = 256;
    // Frame numbers stay exact in a float up to 2^24.
    constexpr int maxBlocks = (1 << 24) / block - 1;

    std::atomic<bool> consumerGone{ false };
    JoinedThread producer (
        consumerGone,
        [&]
        {
            std::vector<float> l (block), r (block);
            float next = 1.0f;
            // Runs until the consumer has really taken data, however the two threads are scheduled.
            for (int i = 0; i < maxBlocks && ! consumerGone.load() && (i < 4000 || consumed.load() < 100000); ++i)
            {
                for (int k = 0; k < block; ++k)
                {
                    l[k] = next;
                    r[k] = -next;
                    next += 1.0f;
                }
                fifo.write (l.data(), r.data(), block);
                if (i % 500 == 0)
                    fifo.requestReset();
            }
            stop = true;
        });

    int reads = 0;
    consumeInOrder (
        fifo, stop, consumed, [] (float, float) {},
        [&]
        {
            if (++reads % 300 == 0)
                fifo.reset();
        });
    producer.join();
    EXPECT_GE (consumed.load(), 100000);
}

// The host preparing again and again while it writes flat out and the stream thread reads: a prepare
// may take only frames written before it. Frames carry their numbers (a write cut short by a full
// FIFO numbers on from what it stored), so every gap the consumer sees must end at the last frame
// written before some prepare.
TEST (HandoffFifo, ConcurrentPreparesTakeOnlyFramesWrittenBeforeThem)
{
    HandoffFifo fifo;
    constexpr int block = 256;
    constexpr int lastFrame = (1 << 24) - block; // frame numbers stay exact in a float
    std::vector<int> marks;                      // the last frame written before each prepare
    marks.reserve (lastFrame / block + 1);
    std::atomic<bool> stop{ false }, consumerGone{ false };
    std::atomic<int> consumed{ 0 }, gapsSeen{ 0 };

    JoinedThread producer (consumerGone,
                           [&]
                           {
                               std::vector<float> l (block), r (block);
                               int next = 1;
                               for (int i = 0; next < lastFrame && ! consumerGone.load() &&
                                               (i < 4000 || consumed.load() < 100000 || gapsSeen.load() < 20);
                                    ++i)
                               {
                                   for (int k = 0; k < block; ++k)
                                   {
                                       l[(size_t)k] = (float)(next + k);
                                       r[(size_t)k] = -(float)(next + k);
                                   }
                                   next += fifo.write (l.data(), r.data(), block) / 2;
                                   if (i % 7 == 0)
                                   {
                                       marks.push_back (next - 1);
                                       fifo.requestReset();
                                   }
                               }
                               stop = true;
                           });

    std::vector<int> gapEnds;
    consumeInOrder (
        fifo, stop, consumed,
        [&] (float before, float frame)
        {
            if (frame != before + 1.0f)
            {
                gapEnds.push_back ((int)frame - 1);
                gapsSeen.store ((int)gapEnds.size());
            }
        },
        [] {});
    producer.join();

    EXPECT_GE (consumed.load(), 100000);
    EXPECT_GT (gapEnds.size(), 0u);
    for (const int end : gapEnds)
        ASSERT_TRUE (std::binary_search (marks.begin(), marks.end(), end)) << "frames lost up to " << end;
}
