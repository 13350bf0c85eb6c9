#include "ProcessTap.h"

#include "CaptureTargets.h"
#include "CoreAudioLayer.h"
#include "PluginProcessor/PluginProcessor.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace
{
// Captured interleaved frames are split into left and right here before they enter the FIFO.
constexpr std::size_t scratchFrames = 2048;

juce::String startFailure (coreaudio::Status s)
{
    return "couldn't start capture (" + juce::String (s) + ").";
}
} // namespace

struct ProcessTap::Impl
{
    coreaudio::ObjectId tapId = 0;
    coreaudio::ObjectId aggregateDeviceId = 0;
    coreaudio::IOProcId ioProcId = nullptr;

    // IO thread only; allocated with the object so the IO proc never allocates.
    std::array<float, scratchFrames> left{};
    std::array<float, scratchFrames> right{};
};

namespace
{
// Appends whole frames of an interleaved buffer to the owner's FIFO: channel 0 and channel 1, or
// channel 0 twice when mono. What does not fit is dropped, and so is the whole buffer while the
// host's audio thread still holds the FIFO (only around the capture's start).
void appendToFifo (ProcessTap& tap, const float* data, std::size_t channels, std::size_t frames) noexcept
{
    auto& owner = *tap.owner;
    if (! owner.fifoWriter.tryAcquire (FifoWriterToken::capture))
        return;

    auto& scratch = *tap.impl;
    const std::size_t rightChannel = channels >= 2 ? 1 : 0;
    for (std::size_t done = 0; done < frames;)
    {
        const auto n = std::min (frames - done, scratchFrames);
        for (std::size_t i = 0; i < n; ++i)
        {
            const float* frame = data + (done + i) * channels;
            scratch.left[i] = frame[0];
            scratch.right[i] = frame[rightChannel];
        }
        const float* right = rightChannel == 0 ? scratch.left.data() : scratch.right.data();
        const int stored = owner.fifo.write (scratch.left.data(), right, int (n));
        done += n;
        if (stored < int (2 * n))
            break; // full: the rest of this buffer is dropped, as one write would drop it
    }

    owner.fifoWriter.release();
}

// Called by the audio system on the aggregate device's IO thread once per cycle. Real-time: no
// lock, no allocation, no log, no platform call.
coreaudio::Status tapIOProc (coreaudio::ObjectId, const coreaudio::TimeStamp*, const coreaudio::BufferList* input,
                             const coreaudio::TimeStamp*, coreaudio::BufferList*, const coreaudio::TimeStamp*,
                             void* clientData)
{
    if (clientData == nullptr)
        return 0;
    auto& tap = *static_cast<ProcessTap*> (clientData);
    tap.callbackCount.fetch_add (1, std::memory_order_relaxed);

    if (input == nullptr || input->mNumberBuffers == 0)
        return 0;
    const coreaudio::Buffer* buffers = input->mBuffers;
    const std::uint32_t count = input->mNumberBuffers;

    // Held peak over every sample of every buffer; a NaN never compares greater.
    const float heldBefore = tap.peakHold.load (std::memory_order_relaxed);
    float held = heldBefore;
    for (std::uint32_t b = 0; b < count; ++b)
    {
        if (buffers[b].mDataByteSize < sizeof (float) || buffers[b].mData == nullptr)
            continue;
        const auto* samples = static_cast<const float*> (buffers[b].mData);
        const std::size_t n = buffers[b].mDataByteSize / sizeof (float);
        for (std::size_t i = 0; i < n; ++i)
            if (const float a = std::abs (samples[i]); a > held)
                held = a;
    }
    if (held > heldBefore)
        tap.peakHold.store (held, std::memory_order_relaxed);

    // The tap's stereo mixdown: the last stereo buffer, else the last buffer.
    const coreaudio::Buffer* metered = &buffers[count - 1];
    for (std::uint32_t b = count; b-- > 0;)
        if (buffers[b].mNumberChannels == 2)
        {
            metered = &buffers[b];
            break;
        }
    if (metered->mData == nullptr || metered->mNumberChannels == 0)
        return 0;

    const std::size_t channels = metered->mNumberChannels;
    const std::size_t frames = (metered->mDataByteSize / sizeof (float)) / channels;
    const auto* data = static_cast<const float*> (metered->mData);

    float left = 0.0f, right = 0.0f;
    for (std::size_t f = 0; f < frames; ++f)
    {
        if (const float a = std::abs (data[f * channels]); a > left)
            left = a;
        if (channels >= 2)
            if (const float a = std::abs (data[f * channels + 1]); a > right)
                right = a;
    }
    if (channels == 1)
        right = left;

    auto& owner = *tap.owner;
    owner.peakL.store (left, std::memory_order_relaxed);
    owner.peakR.store (right, std::memory_order_relaxed);

    if (left > 1e-6f || right > 1e-6f)
        tap.signalCallbackCount.fetch_add (1, std::memory_order_relaxed);

    appendToFifo (tap, data, channels, frames);
    return 0;
}
} // namespace

ProcessTap::ProcessTap (ZovVelomarProcessor& o) : owner (&o), impl (std::make_unique<Impl>()) {}

ProcessTap::~ProcessTap()
{
    stop();
}

bool ProcessTap::start (const juce::String& bundleId)
{
    if (running)
        return true;
    lastError.clear();

    auto& system = coreaudio::audioSystem();
    auto fail = [this] (juce::String text)
    {
        lastError = std::move (text);
        return false;
    };

    const auto process = capture::findProcess (system, bundleId);
    if (process == 0)
        return fail ("app not running (or not registered with core audio yet - press play once).");

    // Unmuted: the tapped application stays audible on its own device.
    const coreaudio::TapDescription tapDescription{ process, "zov VELOMAR tap", true, 0 };
    juce::String tapUuid;
    coreaudio::ObjectId tapId = 0;
    if (const auto s = system.createProcessTap (tapDescription, tapUuid, tapId); s != 0)
        return fail ("tap denied (" + juce::String (s) + ") - allow system audio recording in privacy settings.");
    impl->tapId = tapId;

    const auto anchorUid = capture::anchorDeviceUid (system, process);
    if (anchorUid.isEmpty())
    {
        stop();
        return fail ("no output device to anchor the capture to.");
    }

    const coreaudio::AggregateDescription aggregate{
        "zov VELOMAR capture",
        juce::Uuid().toDashedString().toUpperCase(), // a new device every start
        true,
        false,
        true,
        anchorUid,
        { { anchorUid } },
        { { tapUuid, true } },
    };
    coreaudio::ObjectId deviceId = 0;
    if (const auto s = system.createAggregateDevice (aggregate, deviceId); s != 0)
    {
        stop();
        return fail ("couldn't wrap the tap (" + juce::String (s) + ").");
    }
    impl->aggregateDeviceId = deviceId;

    callbackCount.store (0);
    signalCallbackCount.store (0);
    coreaudio::IOProcId ioProc = nullptr;
    if (const auto s = system.createIOProc (deviceId, tapIOProc, this, ioProc); s != 0)
    {
        stop();
        return fail (startFailure (s));
    }
    impl->ioProcId = ioProc;

    // From here the host's audio thread begins no new FIFO or peak write.
    owner->capturing.store (true);
    if (const auto s = system.startDevice (deviceId, ioProc); s != 0)
    {
        stop();
        owner->capturing.store (false);
        return fail (startFailure (s));
    }

    running = true;
    return true;
}

void ProcessTap::stop()
{
    auto& system = coreaudio::audioSystem();
    auto& h = *impl;
    if (h.aggregateDeviceId != 0)
    {
        if (h.ioProcId != nullptr)
        {
            system.stopDevice (h.aggregateDeviceId, h.ioProcId);
            // A proc that could not be destroyed may still be called after this tap is freed with its
            // processor: from here on it is called without the tap.
            if (system.destroyIOProc (h.aggregateDeviceId, h.ioProcId) != 0)
                system.detachIOProc (h.ioProcId);
            h.ioProcId = nullptr;
        }
        system.destroyAggregateDevice (h.aggregateDeviceId);
        h.aggregateDeviceId = 0;
    }
    if (h.tapId != 0)
    {
        system.destroyProcessTap (h.tapId);
        h.tapId = 0;
    }
    running = false;
}

juce::String capture::toggleCapture (ZovVelomarProcessor& processor)
{
    auto& tap = *processor.tap;
    if (processor.capturing.load())
    {
        // The device stops before the flag drops, so the host never meets a running IO proc.
        tap.stop();
        processor.capturing.store (false);
        return {};
    }
    if (tap.start ("com.avid.ProTools"))
        return {};
    return tap.lastError;
}
