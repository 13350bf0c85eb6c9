#pragma once

#include <opus.h>

#include <memory>

// The session's Opus encoder: 48 kHz stereo music at the highest quality, with in-band FEC.
class OpusFrameEncoder
{
public:
    // Null when libopus cannot make an encoder.
    static std::unique_ptr<OpusFrameEncoder> create();
    ~OpusFrameEncoder();

    // Encodes one 960-sample stereo frame; the packet's size, or 0 / a negative libopus error.
    int encode (const float* interleaved, unsigned char* packet, int maxPacketBytes) noexcept;

    OpusEncoder* handle() const noexcept { return encoder; }

private:
    explicit OpusFrameEncoder (OpusEncoder* e) : encoder (e) {}
    OpusEncoder* encoder;
};
