// Cost of one paint of the live window: the timer repaints it 30 times a second while the window is open.
#include "EditorHarness.h"
#include "support/TemporaryHome.h"

#include <benchmark/benchmark.h>

namespace
{
struct LiveWindow : OpenEditor
{
    LiveWindow()
    {
        processor.sampleRate.store (48000.0);
        processor.numChannels.store (2);
        pair ("tok", "Friday set");
        setState (StreamEngine::live);
        processor.engine.liveSinceMs.store (juce::Time::currentTimeMillis() - 3723000);
        editor->shownLevel = { 0.62f, 0.48f };
    }
    ~LiveWindow() { processor.engine.state.store (StreamEngine::idle); }
};

void paintLiveWindow (benchmark::State& state)
{
    LiveWindow window;
    juce::Image image (juce::Image::ARGB, 480, 304, true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        window.editor->paint (g);
        benchmark::DoNotOptimize (image.getPixelAt (100, 90));
    }
}
BENCHMARK (paintLiveWindow)->Unit (benchmark::kMicrosecond);

// The whole window as the host sees it each tick: paint plus the row of controls on top.
void snapshotLiveWindow (benchmark::State& state)
{
    LiveWindow window;
    for (auto _ : state)
        benchmark::DoNotOptimize (window.snapshot());
}
BENCHMARK (snapshotLiveWindow)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    zovtest::temporaryHome();
    const juce::ScopedJuceInitialiser_GUI gui;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
