// The stream loop as the stream thread runs it, fed by a producer paced like a host's audio thread:
// every frame the audio makes must go out and the FIFO must drop nothing, at every host rate.
#include "StreamEngine/AudioStreamer.h"

#include "PluginProcessor/HandoffFifo.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
struct CountingSink : FrameSink
{
    std::atomic<int64_t> packets{ 0 };
    bool open = true;
    bool throws = false;
    int64_t throwingSend = 0; // the one send, counted from 1, that throws; 0 for none
    int64_t sends = 0;
    bool isOpen() const override { return open; }
    void send (const std::byte*, size_t, uint32_t) override
    {
        if (throws || ++sends == throwingSend)
            throw std::runtime_error ("send failed");
        packets.fetch_add (1);
    }
};

struct LoopRun
{
    double rate = 0;
    int64_t framesSent = 0;
    int64_t packets = 0;
    int64_t framesMade = 0; // what the same audio makes with nothing lost
    int64_t floatsDropped = 0;
    double restsPerSecond = 0;
    double passesPerSecond = 0;
    double audioSeconds = 0; // of audio played, by the samples written
    int64_t passes = 0;      // while playing
    int64_t rests = 0;       // while playing
};

constexpr int hostBlock = 512;

// Frames that the given number of samples per channel make when none is lost. Feeding a frame
// maker in drain-sized pieces gives the same count as any other way of feeding it.
int64_t framesFrom (int64_t samples, double rate)
{
    FrameMaker maker;
    const double ratio = FrameMaker::ratioFor (rate);
    std::vector<float> piece ((size_t)AudioStreamer::drainFloats, 0.25f);
    std::vector<float> outLeft (FrameMaker::frameSamples), outRight (FrameMaker::frameSamples);
    int64_t frames = 0;
    for (int64_t fed = 0; fed < samples; fed += AudioStreamer::drainFloats / 2)
    {
        const auto n = std::min<int64_t> (AudioStreamer::drainFloats / 2, samples - fed);
        maker.append (piece.data(), (int)(2 * n));
        for (; maker.hasFrame (ratio); ++frames)
            maker.make (ratio, outLeft.data(), outRight.data());
    }
    return frames;
}

// Plays seconds of a tone into the FIFO in host blocks, each at its time on the clock, while the
// stream loop runs on a thread of its own with the stream thread's 5 ms rest.
LoopRun runPaced (double rate, double seconds)
{
    using clock = std::chrono::steady_clock;

    HandoffFifo fifo;
    auto encoder = OpusFrameEncoder::create();
    CountingSink sink;
    AudioStreamer streamer (fifo, *encoder, sink, 0);

    std::atomic<bool> stop{ false };
    std::atomic<int64_t> rests{ 0 }, passes{ 0 };
    juce::WaitableEvent wake;
    std::thread streamThread (
        [&]
        {
            streamer.stream (
                [&]
                {
                    passes.fetch_add (1);
                    return rate;
                },
                [&] { return stop.load(); },
                [&]
                {
                    rests.fetch_add (1);
                    wake.wait (5);
                });
        });

    const int64_t blocks = (int64_t)(rate * seconds) / hostBlock;
    std::vector<float> left (hostBlock), right (hostBlock);
    LoopRun run;
    run.rate = rate;

    const auto start = clock::now();
    for (int64_t b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < hostBlock; ++i)
        {
            const double t = (double)(b * hostBlock + i) / rate;
            left[(size_t)i] = 0.5f * (float)std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * t);
            right[(size_t)i] = 0.5f * left[(size_t)i];
        }
        std::this_thread::sleep_until (start + std::chrono::duration<double> ((double)(b * hostBlock) / rate));
        run.floatsDropped += 2 * hostBlock - fifo.write (left.data(), right.data(), hostBlock);
    }
    const double played = std::chrono::duration<double> (clock::now() - start).count();
    const auto restsWhilePlaying = rests.load(), passesWhilePlaying = passes.load();

    // What is still queued goes out within a few passes; the wait is only a bound for a stuck loop.
    run.framesMade = framesFrom (blocks * hostBlock, rate);
    const auto deadline = clock::now() + std::chrono::seconds (10);
    while (sink.packets.load() < run.framesMade && clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    std::this_thread::sleep_for (std::chrono::milliseconds (50)); // a frame too many would show now

    stop = true;
    wake.signal();
    streamThread.join();

    run.framesSent = streamer.framesSent();
    run.packets = sink.packets.load();
    run.restsPerSecond = (double)restsWhilePlaying / played;
    run.passesPerSecond = (double)passesWhilePlaying / played;
    run.audioSeconds = (double)(blocks * hostBlock) / rate;
    run.passes = passesWhilePlaying;
    run.rests = restsWhilePlaying;
    return run;
}
} // namespace

TEST (StreamLoop, EveryHostRateUpTo768kHzSendsEveryFrameAndLosesNothing)
{
    const double rates[] = { 44100.0, 48000.0, 96000.0, 192000.0, 384000.0, 705600.0, 768000.0 };
    constexpr double seconds = 2.5;

    // The rates run side by side: each loop and its producer only wait on the clock.
    std::vector<LoopRun> runs (std::size (rates));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size (rates); ++i)
        threads.emplace_back ([&runs, &rates, i] { runs[i] = runPaced (rates[i], seconds); });
    for (auto& t : threads)
        t.join();

    std::printf ("%10s %8s %8s %8s %10s %10s\n", "rate", "made", "sent", "dropped", "rests/s", "passes/s");
    for (const auto& run : runs)
    {
        std::printf ("%10.0f %8lld %8lld %8lld %10.1f %10.1f\n", run.rate, (long long)run.framesMade,
                     (long long)run.framesSent, (long long)run.floatsDropped, run.restsPerSecond, run.passesPerSecond);

        SCOPED_TRACE (run.rate);
        EXPECT_EQ (run.floatsDropped, 0);
        EXPECT_GE (run.framesMade, (int64_t)(seconds * 50) - 2);
        EXPECT_EQ (run.framesSent, run.framesMade);
        EXPECT_EQ (run.packets, run.framesSent);

        // At common rates the loop sleeps between a host's blocks: about 200 rests and a pass or
        // two after each per second of audio. A loop that never rests makes millions of passes.
        // Counted against the audio played, so a slow machine only lowers the count.
        if (run.rate <= 48000.0)
        {
            EXPECT_GT (run.rests, 0);
            EXPECT_LT ((double)run.passes / run.audioSeconds, 2000.0) << run.passes << " passes";
        }
    }
}

namespace
{
// The stream loop with a host that writes only while the loop rests, each rest standing for the
// stream thread's 5 ms: a host at `speed` times real time writes that much audio in its blocks
// during every rest. Nothing waits on the clock, so every count is exact.
struct DrivenRow
{
    const char* name;
    double rate;
    double speed; // times real time; 16 is an offline bounce
    bool open = true;
    bool throws = false;
    int64_t throwingSend = 0; // one send that throws, counted from 1
};

struct DrivenRun
{
    int64_t passes = 0, rests = 0, floatsDropped = 0, framesMade = 0, framesSent = 0, packets = 0;
};

DrivenRun runDriven (const DrivenRow& row)
{
    constexpr int writingRests = 400, drainingRests = 40; // two seconds of host, then a quiet end
    constexpr int64_t passCap = 1000000;                  // a loop that never rests still ends

    HandoffFifo fifo;
    auto encoder = OpusFrameEncoder::create();
    CountingSink sink;
    sink.open = row.open;
    sink.throws = row.throws;
    sink.throwingSend = row.throwingSend;
    AudioStreamer streamer (fifo, *encoder, sink, 0);

    std::vector<float> block ((size_t)hostBlock, 0.25f);
    const double framesPerRest = row.rate * row.speed * 0.005;
    double owed = 0;
    int64_t written = 0;
    DrivenRun run;

    streamer.stream (
        [&]
        {
            ++run.passes;
            return row.rate;
        },
        [&] { return run.rests >= writingRests + drainingRests || run.passes >= passCap; },
        [&]
        {
            if (++run.rests > writingRests)
                return;
            for (owed += framesPerRest; owed >= hostBlock; owed -= hostBlock)
            {
                run.floatsDropped += 2 * hostBlock - fifo.write (block.data(), block.data(), hostBlock);
                written += hostBlock;
            }
        });

    run.framesMade = framesFrom (written - run.floatsDropped / 2, row.rate);
    run.framesSent = streamer.framesSent();
    run.packets = sink.packets.load();
    return run;
}
} // namespace

// On an open track the loop keeps up with any host, whatever its rate or speed, from the session's
// first frame on: at the highest rates a frame needs several drains, and a rest after each would let a
// fast host overflow the FIFO, before the first packet or after a frame that failed to go out. While
// the track is closed it rests after every pass and lets the FIFO drop what does not fit, instead of
// encoding a fast host's audio for nothing as fast as it can.
TEST (StreamLoop, GoesOnAtOnceOnlyWhileTheTrackIsOpen)
{
    const DrivenRow rows[] = {
        { "48 kHz, real time", 48000.0, 1.0 },
        { "48 kHz, offline bounce", 48000.0, 16.0 },
        { "768 kHz, real time", 768000.0, 1.0 },
        { "384 kHz, 4x", 384000.0, 4.0 },
        { "384 kHz, 8x", 384000.0, 8.0 },
        { "705.6 kHz, 4x", 705600.0, 4.0 },
        { "705.6 kHz, 8x", 705600.0, 8.0 },
        { "768 kHz, 4x", 768000.0, 4.0 },
        { "768 kHz, 8x", 768000.0, 8.0 },
        { "48 kHz, track closed, 4x", 48000.0, 4.0, false },
        { "48 kHz, track closed, offline bounce", 48000.0, 16.0, false },
        { "768 kHz, track closed, real time", 768000.0, 1.0, false },
        { "384 kHz, track closed, 8x", 384000.0, 8.0, false },
        { "768 kHz, track closed, 8x", 768000.0, 8.0, false },
        { "48 kHz, every send throws, offline bounce", 48000.0, 16.0, true, true },
        { "768 kHz, every send throws, 8x", 768000.0, 8.0, true, true },
        { "768 kHz, one send throws after frame 10, 4x", 768000.0, 4.0, true, false, 11 },
        { "768 kHz, one send throws after frame 10, 8x", 768000.0, 8.0, true, false, 11 },
    };

    std::printf ("%-46s %8s %8s %8s %10s %10s\n", "row", "made", "sent", "dropped", "passes", "rests");
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto run = runDriven (row);
        std::printf ("%-46s %8lld %8lld %8lld %10lld %10lld\n", row.name, (long long)run.framesMade,
                     (long long)run.framesSent, (long long)run.floatsDropped, (long long)run.passes,
                     (long long)run.rests);
        if (row.open)
        {
            // A send that throws still counts as handed to the track; it only brings no packet.
            const int64_t failed = row.throws ? run.framesSent : (row.throwingSend > 0 ? 1 : 0);
            EXPECT_EQ (run.floatsDropped, 0);
            EXPECT_EQ (run.framesSent, run.framesMade);
            EXPECT_EQ (run.packets, run.framesSent - failed);
            EXPECT_GT (run.framesSent, row.throwingSend);
        }
        else
        {
            EXPECT_EQ (run.passes, run.rests) << "every pass rests";
            EXPECT_EQ (run.packets, 0);
        }
    }
}
