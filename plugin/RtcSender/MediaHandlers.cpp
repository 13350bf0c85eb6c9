// The handlers of a send-only audio track: packetizer, sender reporter and NACK responder.

#include "MediaSink.h"
#include "Rtc.h"
#include "RtpFormat.h"

#include <chrono>
#include <optional>
#include <random>

namespace rtc
{
using detail::MediaSink;

RtpPacketizationConfig::RtpPacketizationConfig (uint32_t ssrc_, std::string cname_, uint8_t payloadType_,
                                                uint32_t clockRate_, uint8_t videoOrientationId_)
    : ssrc (ssrc_), cname (std::move (cname_)), payloadType (payloadType_), clockRate (clockRate_),
      videoOrientationId (videoOrientationId_)
{
    std::random_device random;
    sequenceNumber = uint16_t (random());
    startTimestamp = uint32_t (random());
    timestamp = startTimestamp;
}

void MediaHandler::addToChain (std::shared_ptr<MediaHandler> next)
{
    MediaHandler* last = this;
    while (last->nextHandler)
        last = last->nextHandler.get();
    last->nextHandler = std::move (next);
}

void MediaHandler::outgoing (std::vector<std::byte>&, MediaSink&) {}
void MediaHandler::incomingControl (const std::byte*, size_t, MediaSink&) {}
void MediaHandler::tick (MediaSink&) {}
void MediaHandler::ending (MediaSink&) {}

void OpusRtpPacketizer::outgoing (std::vector<std::byte>& message, MediaSink&)
{
    detail::RtpHeader header;
    header.payloadType = rtpConfig->payloadType;
    header.sequenceNumber = rtpConfig->sequenceNumber++;
    header.timestamp = rtpConfig->timestamp;
    header.ssrc = rtpConfig->ssrc;
    message = detail::makeRtpPacket (header, message.data(), message.size());
}

// ---------------------------------------------------------------------------------------------

struct RtcpSrReporter::Counters
{
    using Clock = std::chrono::steady_clock;
    bool sending = false;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    uint32_t lastTimestamp = 0;
    Clock::time_point lastSendTime;
    Clock::time_point lastReportTime;

    detail::SenderInfo senderInfo (const RtpPacketizationConfig& config) const
    {
        detail::SenderInfo info;
        info.ssrc = config.ssrc;
        info.ntpTime = detail::ntpNow();
        // The media timestamp of this very instant: the last one sent plus the clock ticks since then.
        const auto elapsed = std::chrono::duration<double> (Clock::now() - lastSendTime).count();
        info.rtpTimestamp = lastTimestamp + uint32_t (int64_t (elapsed * config.clockRate));
        info.packetCount = packetCount;
        info.octetCount = octetCount;
        return info;
    }
};

RtcpSrReporter::RtcpSrReporter (std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig (std::move (config)), counters (std::make_unique<Counters>())
{
}

RtcpSrReporter::~RtcpSrReporter() = default;

void RtcpSrReporter::outgoing (std::vector<std::byte>& message, MediaSink&)
{
    detail::RtpHeader header;
    if (! detail::readRtpHeader (message.data(), message.size(), header))
        return;
    if (! counters->sending)
        counters->lastReportTime = Counters::Clock::now() - std::chrono::milliseconds (800); // first SR soon
    counters->sending = true;
    counters->packetCount++;
    counters->octetCount += uint32_t (message.size() - detail::rtpHeaderSize);
    counters->lastTimestamp = header.timestamp;
    counters->lastSendTime = Counters::Clock::now();
}

void RtcpSrReporter::tick (MediaSink& sink)
{
    const auto now = Counters::Clock::now();
    if (! counters->sending || now - counters->lastReportTime < std::chrono::seconds (1))
        return;
    counters->lastReportTime = now;
    std::vector<std::byte> compound;
    detail::appendSenderReport (compound, counters->senderInfo (*rtpConfig));
    detail::appendSdesCname (compound, rtpConfig->ssrc, rtpConfig->cname);
    sink.sendRtcp (compound);
}

void RtcpSrReporter::ending (MediaSink& sink)
{
    std::vector<std::byte> compound;
    detail::appendSenderReport (compound, counters->senderInfo (*rtpConfig));
    detail::appendSdesCname (compound, rtpConfig->ssrc, rtpConfig->cname);
    detail::appendBye (compound, rtpConfig->ssrc);
    sink.sendRtcp (compound);
}

// ---------------------------------------------------------------------------------------------

struct RtcpNackResponder::History
{
    struct Entry
    {
        uint16_t sequenceNumber = 0;
        uint32_t ssrc = 0;
        std::vector<std::byte> packet;
    };
    std::vector<Entry> ring;
    size_t next = 0;
    std::optional<uint32_t> ssrc; // of the packets sent, once there are any
};

RtcpNackResponder::RtcpNackResponder (size_t maxStoredPacketCount)
    : maxPackets (maxStoredPacketCount), history (std::make_unique<History>())
{
    history->ring.resize (maxPackets);
}

RtcpNackResponder::~RtcpNackResponder() = default;

void RtcpNackResponder::outgoing (std::vector<std::byte>& message, MediaSink&)
{
    detail::RtpHeader header;
    if (maxPackets == 0 || ! detail::readRtpHeader (message.data(), message.size(), header))
        return;
    auto& entry = history->ring[history->next];
    history->next = (history->next + 1) % maxPackets;
    entry.sequenceNumber = header.sequenceNumber;
    entry.ssrc = header.ssrc;
    entry.packet.assign (message.begin(), message.end()); // reuses the slot's buffer once warmed up
    history->ssrc = header.ssrc;
}

void RtcpNackResponder::incomingControl (const std::byte* rtcp, size_t size, MediaSink& sink)
{
    if (! history->ssrc)
        return;
    for (const uint16_t lost : detail::readGenericNacks (rtcp, size, *history->ssrc))
        for (const auto& entry : history->ring)
            if (! entry.packet.empty() && entry.sequenceNumber == lost && entry.ssrc == *history->ssrc)
            {
                sink.sendRtp (entry.packet);
                break;
            }
}
} // namespace rtc
