/*
 * Shared helpers for tests that drive capture against the process-wide SimulatedAudioSystem.
 * InputList builds a platform buffer list from plain vectors, waitUntil polls a condition, and
 * kinds reduces recorded events to their kinds. CaptureFixture resets the simulator, adds two
 * processes that both play on AvidOutput plus a separate default output device, and creates a
 * processor. In TearDown the processor is destroyed first, and then the simulator must report no
 * live objects and no misuse.
 */
#pragma once

#include "PluginProcessor/PluginProcessor.h"
#include "ProcessTap/SimulatedAudioSystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace captest
{
using Event = SimulatedAudioSystem::Event;

// proTools matches the second process added in SetUp, proToolsDevice is its output, and
// defaultDevice is a distinct system default.
constexpr coreaudio::ObjectId proTools = 41;
constexpr coreaudio::ObjectId proToolsDevice = 51;
constexpr coreaudio::ObjectId defaultDevice = 60;

inline const juce::String notRunningText = "app not running (or not registered with core audio yet - press play once).";

// A buffer list in the platform's layout, built from plain vectors.
class InputList
{
public:
    // byteSize overrides the size computed from samples, for truncated or padded buffers;
    // withoutData sets mData to null while keeping the size.
    struct Buffer
    {
        std::uint32_t channels = 2;
        std::vector<float> samples;
        std::optional<std::uint32_t> byteSize; // default: all samples
        bool withoutData = false;
    };

    explicit InputList (std::vector<Buffer> buffers) : buffers (std::move (buffers))
    {
        // At least one Buffer slot is reserved, so the mBuffers array is backed by storage even
        // when the list holds zero buffers.
        const auto count = std::max<std::size_t> (this->buffers.size(), 1);
        const auto bytes = offsetof (coreaudio::BufferList, mBuffers) + count * sizeof (coreaudio::Buffer);
        // Storage is counted in max_align_t units and rounded up by one element, so the
        // reinterpret_cast lands on aligned, large-enough memory.
        storage.resize (bytes / sizeof (std::max_align_t) + 1);
        auto* list = reinterpret_cast<coreaudio::BufferList*> (storage.data());
        list->mNumberBuffers = std::uint32_t (this->buffers.size());
        coreaudio::Buffer* out = list->mBuffers;
        for (std::size_t i = 0; i < this->buffers.size(); ++i)
        {
            auto& b = this->buffers[i];
            out[i].mNumberChannels = b.channels;
            out[i].mDataByteSize = b.byteSize.value_or (std::uint32_t (b.samples.size() * sizeof (float)));
            // mData points into this object's own sample vectors, so the list from get() is valid
            // only while this InputList lives.
            out[i].mData = b.withoutData ? nullptr : b.samples.data();
        }
    }

    const coreaudio::BufferList* get() const { return reinterpret_cast<const coreaudio::BufferList*> (storage.data()); }

    std::vector<Buffer> buffers;

private:
    std::vector<std::max_align_t> storage;
};

// Polls every millisecond and gives up after 20 seconds, returning false on timeout.
inline bool waitUntil (const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

inline std::vector<Event::Kind> kinds (const std::vector<Event>& events)
{
    std::vector<Event::Kind> out;
    for (auto& e : events)
        out.push_back (e.kind);
    return out;
}

// A fresh simulated system with the target application running on its own output device.
struct CaptureFixture : ::testing::Test
{
    // The simulator is a singleton shared by all tests, which is why it is reset both before and
    // after each one.
    SimulatedAudioSystem& sim = SimulatedAudioSystem::instance();
    std::unique_ptr<ZovVelomarProcessor> proc;

    void SetUp() override
    {
        sim.reset();
        sim.addProcess ({ 7, juce::String ("com.apple.Music"), 0, { proToolsDevice }, 0 });
        sim.addProcess ({ proTools, juce::String ("com.avid.ProTools"), 0, { proToolsDevice }, 0 });
        sim.addDevice ({ proToolsDevice, juce::String ("AvidOutput"), 0 });
        sim.addDevice ({ defaultDevice, juce::String ("BuiltInSpeakers"), 0 });
        sim.setDefaultOutputDevice (defaultDevice);
        proc = std::make_unique<ZovVelomarProcessor>();
    }

    void TearDown() override
    {
        // Destroying the processor first lets it release its simulated objects before liveObjects
        // is checked.
        proc.reset();
        EXPECT_EQ (sim.liveObjects(), 0);
        EXPECT_EQ (sim.misuses(), 0);
        sim.reset();
    }

    // Dereferences proc->tap without a check, so it is usable only while the processor holds a
    // tap.
    ProcessTap& tap() { return *proc->tap; }
    juce::String toggle() { return capture::toggleCapture (*proc); }

    // The IO proc as the audio system holds it: registered by one start, kept after the stop.
    coreaudio::IOProcCallback registeredIOProc()
    {
        coreaudio::IOProcCallback callback = nullptr;
        sim.setObserver (
            [&] (const Event& e)
            {
                if (e.kind == Event::createIOProc)
                {
                    const auto r = sim.registration (e.id);
                    EXPECT_EQ (r.clientData, proc->tap.get());
                    callback = r.callback;
                }
            });
        EXPECT_EQ (toggle(), "");
        EXPECT_EQ (toggle(), "");
        sim.setObserver ({});
        return callback;
    }

    std::vector<float> drain()
    {
        std::vector<float> out (HandoffFifo::capacity);
        out.resize ((std::size_t)proc->fifo.read (out.data(), HandoffFifo::capacity));
        return out;
    }
};
} // namespace captest
