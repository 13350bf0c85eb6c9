// processBlock against the least any pass-through-and-hand-off must do: one peak pass over both
// channels and one interleaving copy into a ring. Prints the ratio of the two at the end.
#include "PluginProcessor/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

namespace
{
constexpr int frames = 512;

juce::AudioBuffer<float> noiseBlock()
{
    juce::AudioBuffer<float> b (2, frames);
    std::mt19937 rng (1);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, dist (rng));
    return b;
}

void processBlock (benchmark::State& state)
{
    auto proc = std::make_unique<ZovVelomarProcessor>();
    proc->prepareToPlay (48000.0, frames);
    auto buffer = noiseBlock();
    juce::MidiBuffer midi;
    int blocks = 0;
    for (auto _ : state)
    {
        proc->processBlock (buffer, midi);
        // Play the stream thread now and then so every block takes the full write path.
        if (++blocks == 150)
        {
            state.PauseTiming();
            proc->fifo.reset();
            blocks = 0;
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize (proc->peakL.load());
}

void baseline (benchmark::State& state)
{
    auto buffer = noiseBlock();
    std::vector<float> ring (HandoffFifo::capacity);
    std::atomic<float> peakL{ 0.0f }, peakR{ 0.0f };
    int writePos = 0;
    for (auto _ : state)
    {
        const float* left = buffer.getReadPointer (0);
        const float* right = buffer.getReadPointer (1);
        float pl = 0.0f, pr = 0.0f;
        for (int i = 0; i < frames; ++i)
        {
            const float l = std::abs (left[i]), r = std::abs (right[i]);
            if (l > pl)
                pl = l;
            if (r > pr)
                pr = r;
        }
        peakL.store (pl, std::memory_order_relaxed);
        peakR.store (pr, std::memory_order_relaxed);

        // The ring holds a whole number of blocks' worth of frames, so a block never straddles its end.
        if (writePos + 2 * frames > HandoffFifo::capacity)
            writePos = 0;
        float* out = ring.data() + writePos;
        for (int i = 0; i < frames; ++i)
        {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
        writePos += 2 * frames;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize (peakL.load());
}

// The console report plus one closing line with the ratio of the two.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter (isatty (STDOUT_FILENO) ? OO_Defaults : OO_None) {}

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        // The median when repeated, else the single run.
        for (const auto& run : runs)
            if ((run.run_type == Run::RT_Iteration && run.repetitions <= 1) || run.aggregate_name == "median")
                nsPerBlock[run.run_name.function_name] = run.GetAdjustedRealTime();
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto p = nsPerBlock.find ("processBlock"), b = nsPerBlock.find ("baseline");
        if (p != nsPerBlock.end() && b != nsPerBlock.end() && b->second > 0)
            std::printf ("processBlock / baseline: %.2fx (%.1f ns vs %.1f ns per %d-frame stereo block)\n",
                         p->second / b->second, p->second, b->second, frames);
    }

private:
    std::map<std::string, double> nsPerBlock;
};
} // namespace

BENCHMARK (baseline);
BENCHMARK (processBlock);

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
}
