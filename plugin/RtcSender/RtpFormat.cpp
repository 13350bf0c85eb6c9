/*
 * Builds and parses the byte layouts of RTP headers and a few RTCP packets, big-endian, through
 * the small put and get helpers. Each RTCP writer calls beginRtcp to lay down a four-byte header
 * with a zero length, appends its body, then calls finishRtcp to pad to a word and patch the
 * length in. Writers append to a caller's vector, so several calls in a row form one compound
 * packet. readGenericNacks walks such a compound packet the other way. ntpNow supplies the 32.32
 * wall-clock time that sender reports carry.
 */
#include "RtpFormat.h"

#include <chrono>

namespace rtc::detail
{
namespace
{
    // Network byte order, high byte first: 0x1234 is written as 0x12 then 0x34.
    void put16 (std::vector<std::byte>& out, uint16_t v)
    {
        out.push_back (std::byte (v >> 8));
        out.push_back (std::byte (v & 0xff));
    }

    void put32 (std::vector<std::byte>& out, uint32_t v)
    {
        put16 (out, uint16_t (v >> 16));
        put16 (out, uint16_t (v & 0xffff));
    }

    uint16_t get16 (const std::byte* p)
    {
        // Reads two bytes without a bounds check; the caller must have checked that they exist.
        return uint16_t ((std::to_integer<unsigned> (p[0]) << 8) | std::to_integer<unsigned> (p[1]));
    }
    uint32_t get32 (const std::byte* p)
    {
        return (uint32_t (get16 (p)) << 16) | get16 (p + 2);
    }

    // Starts an RTCP packet; the length is filled in by `finishRtcp`.
    size_t beginRtcp (std::vector<std::byte>& out, uint8_t countOrFormat, uint8_t packetType)
    {
        const size_t start = out.size();
        // 0x80 puts version 2 in the top two bits with padding clear; only the low five bits of
        // countOrFormat survive, so 32 would become 0.
        out.push_back (std::byte (0x80 | (countOrFormat & 0x1f)));
        out.push_back (std::byte (packetType));
        // Placeholder that finishRtcp overwrites once the body's size is known.
        put16 (out, 0);
        return start;
    }

    void finishRtcp (std::vector<std::byte>& out, size_t start)
    {
        // RTCP packets must end on a 32-bit boundary, so zero bytes are added until the size from
        // start is a multiple of four.
        while ((out.size() - start) % 4 != 0)
            out.push_back (std::byte (0));
        // The length field counts 32-bit words minus one: an 8-byte receiver report gives 1, a
        // 28-byte sender report gives 6.
        const auto words = uint16_t ((out.size() - start) / 4 - 1);
        out[start + 2] = std::byte (words >> 8);
        out[start + 3] = std::byte (words & 0xff);
    }
} // namespace

std::vector<std::byte> makeRtpPacket (const RtpHeader& header, const std::byte* payload, size_t size)
{
    std::vector<std::byte> packet;
    packet.reserve (rtpHeaderSize + size);
    // Version 2 with padding, extension and CSRC count all zero, so the header is exactly the
    // fixed 12 bytes.
    packet.push_back (std::byte (0x80));
    // Masking to seven bits keeps the marker bit clear.
    packet.push_back (std::byte (header.payloadType & 0x7f));
    put16 (packet, header.sequenceNumber);
    put32 (packet, header.timestamp);
    put32 (packet, header.ssrc);
    packet.insert (packet.end(), payload, payload + size);
    return packet;
}

bool readRtpHeader (const std::byte* packet, size_t size, RtpHeader& header)
{
    // Only the version is checked; the CSRC count and extension flag in the first byte are not
    // read.
    if (size < rtpHeaderSize || (std::to_integer<unsigned> (packet[0]) >> 6) != 2)
        return false;
    header.payloadType = uint8_t (std::to_integer<unsigned> (packet[1]) & 0x7f);
    header.sequenceNumber = get16 (packet + 2);
    header.timestamp = get32 (packet + 4);
    header.ssrc = get32 (packet + 8);
    return true;
}

bool looksLikeRtcp (const std::byte* packet, size_t size)
{
    if (size < 4)
        return false;
    // Packet types 192 to 223 are the RTCP range; an RTP packet whose marker bit is set and whose
    // payload type is 64 to 95 would also land here.
    const auto type = std::to_integer<unsigned> (packet[1]);
    return type >= 192 && type <= 223;
}

void appendSenderReport (std::vector<std::byte>& out, const SenderInfo& info)
{
    // Type 200 with a count of 0: no report blocks follow the sender info.
    const size_t start = beginRtcp (out, 0, 200);
    put32 (out, info.ssrc);
    // The 32.32 NTP time is written as a seconds word then a fraction word.
    put32 (out, uint32_t (info.ntpTime >> 32));
    put32 (out, uint32_t (info.ntpTime & 0xffffffffu));
    put32 (out, info.rtpTimestamp);
    put32 (out, info.packetCount);
    put32 (out, info.octetCount);
    finishRtcp (out, start);
}

void appendReceiverReport (std::vector<std::byte>& out, uint32_t ssrc)
{
    // Type 201 with a count of 0, so the body is only the sender's SSRC.
    const size_t start = beginRtcp (out, 0, 201);
    put32 (out, ssrc);
    finishRtcp (out, start);
}

void appendSdesCname (std::vector<std::byte>& out, uint32_t ssrc, const std::string& cname)
{
    // Type 202 with one chunk: this SSRC followed by a single CNAME item.
    const size_t start = beginRtcp (out, 1, 202);
    put32 (out, ssrc);
    // The item length is one byte, so a longer name is cut to 255 bytes. A 16-byte name gives 4 +
    // 4 + 2 + 16 + 1 = 27 bytes, padded to 28.
    const size_t length = std::min<size_t> (cname.size(), 255);
    out.push_back (std::byte (1)); // CNAME
    out.push_back (std::byte (length));
    for (size_t i = 0; i < length; ++i)
        out.push_back (std::byte (cname[i]));
    out.push_back (std::byte (0)); // end of the item list; finishRtcp pads to a word
    finishRtcp (out, start);
}

void appendBye (std::vector<std::byte>& out, uint32_t ssrc)
{
    // Type 203 naming one source, with no reason text.
    const size_t start = beginRtcp (out, 1, 203);
    put32 (out, ssrc);
    finishRtcp (out, start);
}

std::vector<uint16_t> readGenericNacks (const std::byte* compound, size_t size, uint32_t mediaSsrc)
{
    std::vector<uint16_t> lost;
    size_t offset = 0;
    // Steps from packet to packet by each one's own length field, so the loop stops only at a bad
    // header, an overrun or the end.
    while (offset + 4 <= size)
    {
        const std::byte* p = compound + offset;
        // A packet that is not version 2 ends the walk; anything after it is ignored.
        if ((std::to_integer<unsigned> (p[0]) >> 6) != 2)
            break;
        // Length in bytes is (words + 1) * 4, so a field of 3 means 16 bytes.
        const size_t length = (size_t (get16 (p + 2)) + 1) * 4;
        if (offset + length > size)
            break;
        const unsigned format = std::to_integer<unsigned> (p[0]) & 0x1f;
        const unsigned type = std::to_integer<unsigned> (p[1]);
        // Type 205 with format 1 is a transport-layer generic NACK; the media SSRC sits at offset
        // 8, after the sender's SSRC at offset 4.
        if (type == 205 && format == 1 && length >= 12 && get32 (p + 8) == mediaSsrc)
        {
            // Each 4-byte FCI entry holds a packet ID and a bitmask of the 16 packets after it.
            for (size_t fci = 12; fci + 4 <= length; fci += 4)
            {
                const uint16_t pid = get16 (p + fci);
                const uint16_t blp = get16 (p + fci + 2);
                lost.push_back (pid);
                // Bit i marks pid + i + 1: pid 100 with mask 0x0005 yields 100, 101 and 103. The
                // cast wraps, so pid 65535 with bit 0 yields 0. Duplicates across entries are
                // kept.
                for (int bit = 0; bit < 16; ++bit)
                    if (blp & (1u << bit))
                        lost.push_back (uint16_t (pid + bit + 1));
            }
        }
        offset += length;
    }
    return lost;
}

uint64_t ntpNow()
{
    using namespace std::chrono;
    // Seconds between the NTP era start in 1900 and the Unix epoch in 1970.
    constexpr uint64_t secondsFrom1900To1970 = 2208988800ull;
    const auto sinceEpoch = duration_cast<nanoseconds> (system_clock::now().time_since_epoch()).count();
    const uint64_t seconds = uint64_t (sinceEpoch / 1000000000) + secondsFrom1900To1970;
    // Scales the nanoseconds within the second to a 32-bit fraction: 500000000 ns gives 2^31. The
    // shifted value stays below 2^62, so it fits in 64 bits.
    const uint64_t fraction = (uint64_t (sinceEpoch % 1000000000) << 32) / 1000000000;
    return (seconds << 32) | fraction;
}
} // namespace rtc::detail
