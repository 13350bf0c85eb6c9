#pragma once

#include "FrameMaker.h"
#include "OpusFrameEncoder.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class HandoffFifo;

// Where encoded frames go: the session's track, or a stand-in in tests.
class FrameSink
{
public:
    virtual ~FrameSink() = default;
    virtual bool isOpen() const = 0;
    // Sends one packet stamped with the given RTP timestamp; may throw.
    virtual void send (const std::byte* data, size_t size, uint32_t rtpTimestamp) = 0;
};

// One pass at a time of the live audio path: drain the FIFO, make 48 kHz frames, encode, send.
class AudioStreamer
{
public:
    static constexpr int drainFloats = 4096;
    static constexpr int maxPacketBytes = 4000;

    AudioStreamer (HandoffFifo& fifo, OpusFrameEncoder& encoder, FrameSink& sink, uint32_t startTimestamp);

    // The stream loop: passes at the host's current rate until shouldExit, with rest() (a short
    // wait that a stop cuts short) after each pass that leaves nothing to do at once.
    void stream (const std::function<double()>& sampleRate, const std::function<bool()>& shouldExit,
                 const std::function<void()>& rest);

    // One pass at the given host rate. Returns true when the caller should go on at once: a frame
    // went out, or the FIFO still holds a whole drain and the track is open. Otherwise it should
    // wait a little. shouldExit is checked before every frame.
    bool pass (double sampleRate, const std::function<bool()>& shouldExit);

    // Frames handed to the sink's send.
    int64_t framesSent() const noexcept { return frames; }
    const FrameMaker& frameMaker() const noexcept { return maker; }

private:
    bool sendFrame (double ratio);

    HandoffFifo& fifo;
    OpusFrameEncoder& encoder;
    FrameSink& sink;
    FrameMaker maker;
    std::vector<float> scratch, outLeft, outRight, interleaved;
    std::vector<unsigned char> packet;
    int64_t frames = 0;
    uint32_t startTimestamp;
};
