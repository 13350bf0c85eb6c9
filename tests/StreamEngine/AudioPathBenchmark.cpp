// One second of 44.1 kHz stereo through the live audio path (FIFO drain, resampling, encoding)
// against libopus's encode of the same second at 48 kHz alone.
#include "StreamEngine/AudioStreamer.h"

#include "PluginProcessor/HandoffFifo.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
struct NullSink : FrameSink
{
    size_t bytes = 0;
    bool isOpen() const override { return true; }
    void send (const std::byte*, size_t size, uint32_t) override { bytes += size; }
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
} // namespace

BENCHMARK (audioPathOneSecondAt44k)->Unit (benchmark::kMillisecond);
BENCHMARK (opusEncodeOneSecondAt48k)->Unit (benchmark::kMillisecond);
BENCHMARK_MAIN();
