#include "PluginProcessor/PluginProcessor.h"
#include "support/LogCapture.h"
#include "support/RealtimeGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
void expectClean (const rtguard::Counts& c)
{
    EXPECT_TRUE (c.clean()) << c.allocations << " allocations, " << c.frees << " frees, " << c.locks << " locks, "
                            << c.logs << " log calls; first: " << c.first;
}

// Blocks of the shapes a host may hand over, built before the measured region.
std::vector<juce::AudioBuffer<float>> blockShapes()
{
    std::vector<juce::AudioBuffer<float>> shapes;
    for (auto [channels, frames] :
         { std::pair{ 2, 512 }, { 1, 512 }, { 4, 128 }, { 2, 1 }, { 2, 0 }, { 0, 64 }, { 2, 4096 } })
    {
        juce::AudioBuffer<float> b (channels, frames);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                b.setSample (c, i, std::sin (0.01f * (float)(i + 100 * c)));
        shapes.push_back (std::move (b));
    }
    auto& odd = shapes.front();
    odd.setSample (0, 3, std::numeric_limits<float>::quiet_NaN());
    odd.setSample (1, 5, std::numeric_limits<float>::infinity());
    odd.setSample (0, 7, 1.0e-40f); // a denormal
    return shapes;
}
} // namespace

// The guard must see what it is meant to catch, or a clean result below would prove nothing.
TEST (RealtimeGuard, CountsAllocationsLocksAndLogLinesOfTheArmedThreadOnly)
{
    std::mutex m;
    rtguard::Counts armed, other;
    {
        rtguard::Scope scope;
        auto p = std::make_unique<int[]> (16);
        static_cast<void> (static_cast<int* volatile> (p.get()));
        p.reset();
        {
            const std::lock_guard<std::mutex> lock (m);
        }
        zovlog::log ("guard check");
        armed = scope.counts();

        std::thread ([&] { other = rtguard::Scope().counts(); }).join();
    }
    EXPECT_GE (armed.allocations, 1);
    EXPECT_GE (armed.frees, 1);
    EXPECT_GE (armed.locks, 1);
    EXPECT_GE (armed.logs, 1);
    EXPECT_TRUE (other.clean());
}

// processBlock on an "audio thread" of its own, while a stream thread drains and resets the FIFO
// and the capture flag flips: not one allocation, lock or log call.
TEST (RealtimeGuard, ProcessBlockNeitherAllocatesNorLocksNorLogs)
{
    LogCapture log;
    auto proc = std::make_unique<ZovVelomarProcessor>();
    proc->prepareToPlay (48000.0, 4096);
    auto shapes = blockShapes();
    juce::MidiBuffer midi;

    std::atomic<bool> done{ false };
    std::thread consumer (
        [&]
        {
            std::vector<float> out (4096);
            for (int reads = 0; ! done.load(); ++reads)
            {
                proc->fifo.read (out.data(), 4096);
                if (reads % 64 == 0)
                    proc->fifo.reset();
                std::this_thread::yield();
            }
        });

    rtguard::Counts counts;
    std::thread audio (
        [&]
        {
            rtguard::Scope scope;
            for (int i = 0; i < 20000; ++i)
            {
                if (i == 5000)
                    proc->capturing = true; // the capture handler's store, made here to keep it in the region
                if (i == 6000)
                    proc->capturing = false;
                proc->processBlock (shapes[(size_t)i % shapes.size()], midi);
            }
            counts = scope.counts();
        });
    audio.join();
    done = true;
    consumer.join();

    expectClean (counts);
    EXPECT_TRUE (log.lines().empty());
}

// With nobody reading, the FIFO fills and every further block takes the drop path.
TEST (RealtimeGuard, ProcessBlockIntoAFullFifoStaysClean)
{
    auto proc = std::make_unique<ZovVelomarProcessor>();
    proc->prepareToPlay (44100.0, 512);
    auto shapes = blockShapes();
    juce::MidiBuffer midi;

    rtguard::Counts counts;
    {
        rtguard::Scope scope;
        for (int i = 0; i < 400; ++i)
            proc->processBlock (shapes.front(), midi);
        counts = scope.counts();
    }
    expectClean (counts);
    EXPECT_LT (proc->fifo.freeSpace(), 2);
}
