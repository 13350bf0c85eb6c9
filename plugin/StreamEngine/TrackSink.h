#pragma once

#include "AudioStreamer.h"
#include "RtcSender/Rtc.h"

#include <memory>

// The session's audio track as the streamer's sink: the packetizer stamps each packet with the
// timestamp set just before the send.
class TrackSink : public FrameSink
{
public:
    TrackSink (rtc::Track& t, rtc::RtpPacketizationConfig& c) : track (t), config (c) {}

    bool isOpen() const override { return track.isOpen(); }

    void send (const std::byte* data, size_t size, uint32_t rtpTimestamp) override
    {
        config.timestamp = rtpTimestamp;
        track.send (data, size);
    }

private:
    rtc::Track& track;
    rtc::RtpPacketizationConfig& config;
};
