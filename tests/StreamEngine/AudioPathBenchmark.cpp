// One second of 44.1 kHz stereo through the live audio path (FIFO drain, resampling, encoding)
// against libopus's encode of the same second at 48 kHz alone; and the stream loop's wake-ups and the
// FIFO's drops with the track open and closed, fed by a host running faster than real time.
#include "StreamEngine/AudioStreamer.h"

#include "PluginProcessor/HandoffFifo.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

namespace
{
struct NullSink : FrameSink
{
    size_t bytes = 0;
    std::atomic<int64_t> sends{ 0 };
    bool open = true;
    bool isOpen() const override { return open; }
    void send (const std::byte*, size_t size, uint32_t) override
    {
        bytes += size;
        sends.fetch_add (1, std::memory_order_relaxed);
    }
};

std::vector<float> tone (int samples, double rate)
{
    std::vector<float> v ((size_t)samples);
    for (int i = 0; i < samples; ++i)
        v[(size_t)i] = 0.5f * (float)std::sin (2.0 * 3.141592653589793 * 1000.0 * i / rate);
    return v;
}

void audioPathOneSecondAt44k (benchmark::State& state)
{
    HandoffFifo fifo;
    auto encoder = OpusFrameEncoder::create();
    NullSink sink;
    AudioStreamer streamer (fifo, *encoder, sink, 0);
    const auto block = tone (512, 44100.0);
    const auto never = [] { return false; };

    for (auto _ : state)
    {
        for (int done = 0; done < 44100; done += 512)
        {
            fifo.write (block.data(), block.data(), 512);
            while (streamer.pass (44100.0, never))
            {
            }
        }
    }
    benchmark::DoNotOptimize (sink.bytes);
}

void opusEncodeOneSecondAt48k (benchmark::State& state)
{
    auto encoder = OpusFrameEncoder::create();
    const auto mono = tone (960, 48000.0);
    std::vector<float> frame (1920);
    for (size_t i = 0; i < 960; ++i)
        frame[2 * i] = frame[2 * i + 1] = mono[i];
    std::vector<unsigned char> packet (4000);

    for (auto _ : state)
        for (int f = 0; f < 50; ++f)
            benchmark::DoNotOptimize (encoder->encode (frame.data(), packet.data(), 4000));
}
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// The stream loop as the stream thread runs it (5 ms rests), for one wall-clock second from the
// session's start against a host writing 512-frame blocks at `rate` at `speed` times real time (0: as
// fast as the FIFO takes them, an offline bounce). Reports the loop's passes, rests and CPU per
// second, and the floats the FIFO dropped.
void runStreamLoop (benchmark::State& state, bool trackOpen, double rate, double speed)
{
    constexpr int block = 512;

    for (auto _ : state)
    {
        HandoffFifo fifo;
        auto encoder = OpusFrameEncoder::create();
        NullSink sink;
        sink.open = trackOpen;
        AudioStreamer streamer (fifo, *encoder, sink, 0);

        std::atomic<bool> stop{ false };
        std::atomic<int64_t> passes{ 0 }, rests{ 0 };
        double loopCpu = 0;
        juce::WaitableEvent wake;
        std::thread loop (
            [&]
            {
                const double cpuBefore = threadCpuSeconds();
                streamer.stream (
                    [&]
                    {
                        passes.fetch_add (1, std::memory_order_relaxed);
                        return rate;
                    },
                    [&] { return stop.load(); },
                    [&]
                    {
                        rests.fetch_add (1, std::memory_order_relaxed);
                        wake.wait (5);
                    });
                loopCpu = threadCpuSeconds() - cpuBefore;
            });

        const auto hostBlock = tone (block, rate);
        int64_t dropped = 0, droppedBeforeFirstPacket = 0;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds (1);
        for (int64_t b = 0; std::chrono::steady_clock::now() < end; ++b)
        {
            if (speed > 0)
                std::this_thread::sleep_until (start + std::chrono::duration<double> (b * block / (rate * speed)));
            else if (fifo.freeSpace() < 2 * block)
                std::this_thread::yield();
            const int lost = 2 * block - fifo.write (hostBlock.data(), hostBlock.data(), block);
            dropped += lost;
            if (sink.sends.load (std::memory_order_relaxed) == 0)
                droppedBeforeFirstPacket += lost;
        }
        stop = true;
        wake.signal();
        loop.join();

        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.counters["passes/s"] = (double)passes.load() / seconds;
        state.counters["rests/s"] = (double)rests.load() / seconds;
        state.counters["loop CPU %"] = 100.0 * loopCpu / seconds;
        state.counters["frames sent/s"] = (double)streamer.framesSent() / seconds;
        state.counters["floats dropped"] = (double)dropped;
        state.counters["before 1st packet"] = (double)droppedBeforeFirstPacket;
    }
}

void streamLoopAt48k (benchmark::State& state)
{
    runStreamLoop (state, state.range (0) != 0, 48000.0, (double)state.range (1));
}

// The highest host rates, faster than real time.
void streamLoopFast (benchmark::State& state)
{
    runStreamLoop (state, state.range (0) != 0, (double)state.range (1) * 100.0, (double)state.range (2));
}
} // namespace

BENCHMARK (audioPathOneSecondAt44k)->Unit (benchmark::kMillisecond);
BENCHMARK (opusEncodeOneSecondAt48k)->Unit (benchmark::kMillisecond);
// Arguments: track open (1) or closed (0), host speed (times real time; 0 as fast as it can).
BENCHMARK (streamLoopAt48k)
    ->ArgNames ({ "open", "speed" })
    ->ArgsProduct ({ { 1, 0 }, { 1, 4, 0 } })
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();
// Arguments: track open or closed, host rate in hundreds of hertz, host speed.
BENCHMARK (streamLoopFast)
    ->ArgNames ({ "open", "rate/100", "speed" })
    ->Args ({ 1, 3840, 4 })
    ->Args ({ 1, 3840, 8 })
    ->Args ({ 1, 7056, 4 })
    ->Args ({ 1, 7056, 8 })
    ->Args ({ 1, 7680, 4 })
    ->Args ({ 1, 7680, 8 })
    ->Args ({ 1, 480, 16 })
    ->Args ({ 0, 7680, 8 })
    ->Args ({ 0, 480, 16 })
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
