#pragma once

// The few RTP and RTCP wire formats the sender writes and reads (RFC 3550, RFC 4585).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtc::detail
{
constexpr size_t rtpHeaderSize = 12;

struct RtpHeader
{
    uint8_t payloadType = 0;
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

// Writes a 12-byte header (version 2, no padding, extension, CSRC or marker) in front of the payload.
std::vector<std::byte> makeRtpPacket (const RtpHeader& header, const std::byte* payload, size_t size);
bool readRtpHeader (const std::byte* packet, size_t size, RtpHeader& header);

// RTCP tells itself apart from RTP on a muxed port by its packet type (RFC 5761).
bool looksLikeRtcp (const std::byte* packet, size_t size);

struct SenderInfo
{
    uint32_t ssrc = 0;
    uint64_t ntpTime = 0; // 32.32 fixed point seconds since 1900
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

void appendSenderReport (std::vector<std::byte>& out, const SenderInfo& info);
// A receiver report with no report block: what a participant that is not sending reports.
void appendReceiverReport (std::vector<std::byte>& out, uint32_t ssrc);
void appendSdesCname (std::vector<std::byte>& out, uint32_t ssrc, const std::string& cname);
void appendBye (std::vector<std::byte>& out, uint32_t ssrc);

// Every sequence number that the generic NACKs of a compound packet ask for on `mediaSsrc`.
std::vector<uint16_t> readGenericNacks (const std::byte* compound, size_t size, uint32_t mediaSsrc);

uint64_t ntpNow();
} // namespace rtc::detail
