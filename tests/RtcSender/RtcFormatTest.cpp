// The formats the sender writes and reads: the offer, the answer parser, RTP/RTCP, and the handler chain.

#include "MediaSink.h"
#include "Publisher.h"
#include "RtpFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace
{
// Splits an SDP blob at line feeds. Each line not ending in CR fails the test without stopping it,
// and the CR is stripped so the lines compare as plain strings.
std::vector<std::string> linesOf (const std::string& sdp)
{
    std::vector<std::string> lines;
    std::istringstream in (sdp);
    for (std::string line; std::getline (in, line);)
    {
        EXPECT_TRUE (! line.empty() && line.back() == '\r') << "every line ends in CRLF: " << line;
        if (! line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back (line);
    }
    return lines;
}

TEST (RtcOfferTest, CarriesExactlyTheMediaSettingsTheServerExpects)
{
    rtctest::Publisher publisher;
    const std::string offer = publisher.offer();
    ASSERT_FALSE (offer.empty());
    const auto lines = linesOf (offer);
    // A set makes the checks below order-free: each expected line must appear somewhere,
    // regardless of its position or of repeats.
    const std::set<std::string> present (lines.begin(), lines.end());
    const std::string ssrc = std::to_string (publisher.ssrc);
    for (const std::string expected :
         { "v=0", "a=group:BUNDLE audio", "a=mid:audio", "a=sendonly", "a=rtcp-mux", "a=rtpmap:111 opus/48000/2",
           "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=510000",
           "a=rtcp-fb:111 nack", "a=setup:actpass", "a=end-of-candidates" })
        EXPECT_TRUE (present.count (expected)) << expected;
    // The SSRC line must carry the publisher's own SSRC with the fixed cname.
    EXPECT_TRUE (present.count ("a=ssrc:" + ssrc + " cname:zov-velomar"));
    EXPECT_EQ (offer.find ("msid"), std::string::npos);
    EXPECT_EQ (publisher.ssrc % 2, 1u);
    EXPECT_TRUE (std::regex_search (offer, std::regex ("\r\nm=audio \\d+ UDP/TLS/RTP/SAVPF 111\r\n")));
    // The fingerprint must be 32 bytes as uppercase hex pairs joined by colons, i.e. 31 "XX:"
    // groups and a final pair.
    EXPECT_TRUE (std::regex_search (offer, std::regex ("\r\na=fingerprint:sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}\r\n")));

    // Every candidate must be a component-1 UDP host candidate on loopback, and there must be at
    // least one.
    int candidates = 0;
    for (const auto& line : lines)
        if (line.rfind ("a=candidate:", 0) == 0)
        {
            ++candidates;
            EXPECT_TRUE (std::regex_search (line, std::regex (" 1 UDP \\d+ 127\\.0\\.0\\.1 \\d+ typ host$"))) << line;
        }
    EXPECT_GE (candidates, 1);
    // The offer must also parse back through the library's own parser as an offer.
    EXPECT_EQ (rtc::Description (offer, "offer").typeString(), "offer");
}

// A minimal answer the parser must accept. Its fingerprint mixes lower- and uppercase hex, so the
// Good case also shows that either case is taken. Each case below changes this answer by one
// textual edit.
const std::string goodAnswer =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE audio\r\n"
    "m=audio 4000 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=mid:audio\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:active\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 4000 typ host\r\n"
    "a=end-of-candidates\r\n";

struct AnswerCase
{
    const char* name;
    std::string sdp;
    bool usable;
};

// Replaces only the first occurrence and returns the text unchanged when from is absent. A stale
// from string therefore leaves goodAnswer intact, and a usable case would then pass without
// testing its change.
std::string replaced (std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find (from);
    return at == std::string::npos ? text : text.replace (at, from.size(), to);
}

// OnlySha1Fingerprint replaces "sha-256 " and everything up to the CR. ShortFingerprint drops four
// bytes, leaving 28. ExtraSha1Fingerprint adds a sha-1 line before the first a=setup and keeps the
// sha-256 one. SessionLevelIce moves both ICE lines from the media section to just after t=.
const AnswerCase answerCases[] = {
    { "Good", goodAnswer, true },
    { "BareLineFeeds", std::regex_replace (goodAnswer, std::regex ("\r\n"), "\n"), true },
    { "SessionLevelIce",
      replaced (replaced (goodAnswer, "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n", ""), "t=0 0\r\n",
                "t=0 0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"),
      true },
    { "PassiveSetup", replaced (goodAnswer, "a=setup:active", "a=setup:passive"), true },
    { "NoSetupMeansActive", replaced (goodAnswer, "a=setup:active\r\n", ""), true },
    { "ExtraSha1Fingerprint", replaced (goodAnswer, "a=setup", "a=fingerprint:sha-1 00:11\r\na=setup"), true },
    { "OnlySha1Fingerprint", std::regex_replace (goodAnswer, std::regex ("sha-256 [^\r]*"), "sha-1 00:11:22"), false },
    { "ShortFingerprint", replaced (goodAnswer, "00:11:22:33:", ""), false },
    { "ShortIcePassword", replaced (goodAnswer, "abcdefghijklmnopqrstuv", "short"), false },
    { "IceUfragWithSpace", replaced (goodAnswer, "ice-ufrag:abcd", "ice-ufrag:ab cd"), false },
    { "UnknownSetup", replaced (goodAnswer, "a=setup:active", "a=setup:holdconn"), false },
    { "VideoFirst", replaced (goodAnswer, "m=audio", "m=video"), false },
    { "PlainRtp", replaced (goodAnswer, "UDP/TLS/RTP/SAVPF", "RTP/AVP"), false },
    { "OpusOnAnotherType", replaced (goodAnswer, "rtpmap:111 opus", "rtpmap:111 PCMU"), false },
    { "NoVersion", replaced (goodAnswer, "v=0\r\n", ""), false },
    { "UpperCaseType", replaced (goodAnswer, "a=mid", "A=mid"), false },
};

class RtcAnswerParserTest : public ::testing::TestWithParam<AnswerCase>
{
};

TEST_P (RtcAnswerParserTest, TakesWhatItCanUseAndRefusesTheRest)
{
    // Usable answers must construct without throwing. Every other case must throw rtc::Error
    // specifically, not some other exception type.
    if (GetParam().usable)
        EXPECT_NO_THROW (rtc::Description (GetParam().sdp, "answer"));
    else
        EXPECT_THROW (rtc::Description (GetParam().sdp, "answer"), rtc::Error);
}

INSTANTIATE_TEST_SUITE_P (Answers, RtcAnswerParserTest, ::testing::ValuesIn (answerCases),
                          [] (const auto& info) { return std::string (info.param.name); });

// A few thousand answers mutated from a real one: each either parses or raises rtc::Error.
TEST (RtcAnswerParserTest, SurvivesThousandsOfMutatedAnswers)
{
    // The fixed seed gives the same 5000 mutated answers on every run, so a failure reproduces.
    std::mt19937 random (20261214);
    const std::string alphabet = "v=0amc:IN IP4 \r\n/1234567890abcdef-+ sha256 UDPTLS\x01\xff";
    int parsed = 0;
    for (int round = 0; round < 5000; ++round)
    {
        std::string sdp = goodAnswer;
        // One to six mutations per round. The loop stops early if an erase or cut empties the
        // text, since the positions below take a modulus of its size.
        const int mutations = 1 + int (random() % 6);
        for (int m = 0; m < mutations && ! sdp.empty(); ++m)
        {
            const size_t at = random() % sdp.size();
            // Five mutation kinds: overwrite one character from alphabet, erase 1 to 40
            // characters, copy up to 60 characters from a random place, cut the text at the
            // position, or insert one arbitrary byte.
            switch (random() % 5)
            {
            case 0:
                sdp[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                sdp.erase (at, 1 + random() % 40);
                break;
            case 2:
                sdp.insert (at, sdp.substr (random() % sdp.size(), 1 + random() % 60));
                break;
            case 3:
                sdp.resize (at);
                break;
            default:
                sdp.insert (at, 1, char (random() % 256));
                break;
            }
        }
        try
        {
            rtc::Description description (sdp, "answer");
            ++parsed;
            // Whatever parses must regenerate exactly the text it was given.
            EXPECT_EQ (description.generateSdp(), sdp);
        }
        catch (const rtc::Error&)
        {
        }
    }
    EXPECT_GT (parsed, 0); // the mutations leave some answers usable, so both paths ran
}

// ---------------------------------------------------------------------------------------------

struct RecordingSink final : rtc::detail::MediaSink
{
    // Copies of each packet, in the order the handler emitted them.
    std::vector<std::vector<std::byte>> rtp, rtcp;
    void sendRtp (const std::vector<std::byte>& packet) override { rtp.push_back (packet); }
    void sendRtcp (const std::vector<std::byte>& compound) override { rtcp.push_back (compound); }
};

// Each int is cut to one byte, so callers pass values from 0 to 255 or the shifted halves of wider
// fields.
std::vector<std::byte> bytes (std::initializer_list<int> values)
{
    std::vector<std::byte> out;
    for (int v : values)
        out.push_back (std::byte (v));
    return out;
}

// A 16-byte RTCP generic NACK. 0x81 is version 2 with FMT 1, 205 is transport-layer feedback, and
// the length is 3 words after the header. Then come sender SSRC 1, the media SSRC, and one PID/BLP
// pair, all in network byte order.
std::vector<std::byte> nack (uint32_t mediaSsrc, uint16_t pid, uint16_t blp)
{
    return bytes ({ 0x81, 205, 0, 3, 0, 0, 0, 1, int (mediaSsrc >> 24), int ((mediaSsrc >> 16) & 0xff),
                    int ((mediaSsrc >> 8) & 0xff), int (mediaSsrc & 0xff), pid >> 8, pid & 0xff, blp >> 8,
                    blp & 0xff });
}

TEST (RtcRtpTest, PacketizerStampsWhatTheSettingsSay)
{
    // The packetizer writes a 12-byte RTP header in front of the payload: 0x80 (version 2, no
    // marker), type 111, the current sequence number and timestamp, then SSRC bytes 01 02 03 05.
    // The sequence number advances after use, so 0xffff goes out and the next one is 0.
    auto config = std::make_shared<rtc::RtpPacketizationConfig> (0x01020305u, "zov-velomar", 111, 48000, 0);
    EXPECT_EQ (config->timestamp, config->startTimestamp);
    config->sequenceNumber = 0xffff;
    config->timestamp = 0xdeadbeef;
    rtc::AudioRtpPacketizer<48000> packetizer (config);
    RecordingSink sink;
    auto message = bytes ({ 0xfc, 0x01 });
    packetizer.outgoing (message, sink);
    EXPECT_EQ (message, bytes ({ 0x80, 111, 0xff, 0xff, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 5, 0xfc, 0x01 }));
    EXPECT_EQ (config->sequenceNumber, 0); // wraps
}

TEST (RtcRtpTest, NacksNameThePidAndEveryBitOfTheMask)
{
    // BLP bit i marks pid + 1 + i as lost. Bits 0, 1 and 15 of 0x8003 give 65535, 65536 → 0, and
    // 65550 → 14 modulo 2^16. A different media SSRC, or a packet cut to 13 bytes, yields nothing.
    const auto packet = nack (7, 65534, 0x8003);
    const auto lost = rtc::detail::readGenericNacks (packet.data(), packet.size(), 7);
    EXPECT_EQ (lost, (std::vector<uint16_t>{ 65534, 65535, 0, 14 }));
    EXPECT_TRUE (rtc::detail::readGenericNacks (packet.data(), packet.size(), 8).empty());
    EXPECT_TRUE (rtc::detail::readGenericNacks (packet.data(), packet.size() - 3, 7).empty()); // cut short
}

TEST (RtcRtpTest, SenderReportAndCnameAreWellFormedCompoundRtcp)
{
    std::vector<std::byte> out;
    rtc::detail::SenderInfo info;
    info.ssrc = 9;
    info.ntpTime = 0x0102030405060708ull;
    info.rtpTimestamp = 0x0a0b0c0d;
    info.packetCount = 3;
    info.octetCount = 300;
    rtc::detail::appendSenderReport (out, info);
    rtc::detail::appendSdesCname (out, 9, "zov-velomar");
    rtc::detail::appendBye (out, 9);
    // The SR is an 8-byte header plus 20 bytes of sender info with no report blocks, so its length
    // field is 6. The SDES length field is 5. The BYE is one word after its header. Byte 36 is the
    // CNAME item type (1) and byte 37 is its length.
    ASSERT_EQ (out.size(), 28u + 24u + 8u); // SDES: 8 + 2 + 11 + 1 (end) padded to a word
    EXPECT_EQ (std::vector<std::byte> (out.begin(), out.begin() + 8), bytes ({ 0x80, 200, 0, 6, 0, 0, 0, 9 }));
    EXPECT_EQ (std::vector<std::byte> (out.begin() + 28, out.begin() + 36), bytes ({ 0x81, 202, 0, 5, 0, 0, 0, 9 }));
    EXPECT_EQ (out[36], std::byte (1));
    EXPECT_EQ (out[37], std::byte (11));
    EXPECT_EQ (std::vector<std::byte> (out.end() - 8, out.end()), bytes ({ 0x81, 203, 0, 1, 0, 0, 0, 9 }));
    EXPECT_TRUE (rtc::detail::looksLikeRtcp (out.data(), out.size()));
}

TEST (RtcRtpTest, NackResponderResendsOnlyWhatItsHistoryHolds)
{
    auto config = std::make_shared<rtc::RtpPacketizationConfig> (11u, "zov-velomar", 111, 48000, 0);
    config->sequenceNumber = 65000; // the history spans a wrap
    rtc::AudioRtpPacketizer<48000> packetizer (config);
    rtc::RtcpNackResponder responder (512);
    RecordingSink sink;
    std::vector<std::vector<std::byte>> sent;
    for (int i = 0; i < 600; ++i)
    {
        // The packetizer rewrites message in place, so sent holds each full RTP packet as the
        // responder saw it.
        auto message = bytes ({ i & 0xff });
        packetizer.outgoing (message, sink);
        responder.outgoing (message, sink);
        sent.push_back (message);
    }
    // Sequence numbers run from 65000 to 65599 mod 2^16, wrapping after 536 packets. With a
    // history of 512 the oldest kept is 65088. Requests for 63 (the newest) and 65088 are
    // answered, while 65087 and 65000 have aged out, so exactly two packets are resent, in request
    // order.
    const uint16_t newest = uint16_t (65000 + 599), oldestKept = uint16_t (65000 + 600 - 512);
    for (const uint16_t seq : { newest, oldestKept, uint16_t (oldestKept - 1), uint16_t (65000) })
    {
        const auto request = nack (11, seq, 0);
        responder.incomingControl (request.data(), request.size(), sink);
    }
    ASSERT_EQ (sink.rtp.size(), 2u);
    EXPECT_EQ (sink.rtp[0], sent[599]);
    EXPECT_EQ (sink.rtp[1], sent[600 - 512]);
}

// ---------------------------------------------------------------------------------------------
// Sender reports against a clock the test drives: packets every 20 ms, the event thread's 100 ms tick.

struct Report
{
    int type = 0; // 200 SR, 201 RR
    uint64_t ntp = 0;
    uint32_t rtp = 0;
    bool bye = false;
    // Simulated milliseconds at which the report was collected.
    int64_t atMs = 0;
    std::optional<uint32_t> lastSentTimestamp; // of the newest packet sent before this report
    // Simulated milliseconds at which that newest packet went out.
    int64_t lastSentAtMs = 0;
    uint32_t packetCount = 0, octetCount = 0; // as the report says
    int64_t packetsBefore = 0;                // sent before this report
};

struct ReportRun
{
    const char* name;
    const char* script;                                    // "send N" (N packets 20 ms apart), "quiet MS", "end"
    bool reportsDuringQuiet;                               // SRs keep coming while nothing is sent, then RRs
    int finalType;                                         // of the report that carries the BYE
    std::optional<uint32_t> startTimestamp = std::nullopt; // random when not given
};

constexpr size_t payloadSize = 3; // of every test frame

// Runs a script against a simulated clock that starts at steady_clock's epoch. advance moves the
// shared time point 1 ms at a time, calls tick every 100 ms and collects what was emitted. Frame n
// carries timestamp start + 960 × n (20 ms at 48 kHz), so frame 1 is start + 960; after each
// frame, 20 ms pass.
std::vector<Report> runReporter (const std::string& script, std::optional<uint32_t> startTimestamp)
{
    using Clock = std::chrono::steady_clock;
    auto now = std::make_shared<Clock::time_point>();
    auto config = std::make_shared<rtc::RtpPacketizationConfig> (77u, "zov-velomar", 111, 48000, 0);
    if (startTimestamp)
        config->startTimestamp = *startTimestamp;
    rtc::AudioRtpPacketizer<48000> packetizer (config);
    rtc::RtcpSrReporter reporter (config, [now] { return *now; });
    RecordingSink sink;
    std::vector<Report> reports;
    int64_t ms = 0;
    std::optional<uint32_t> lastSent;
    int64_t lastSentAt = 0;
    int64_t frames = 0;
    // Turns each compound in the sink into a Report, taking the type from its first packet. For an
    // SR it reads the NTP time, RTP time and both counts from bytes 8 to 27. It then walks the
    // packets by length field, (length + 1) words each, to find a BYE. The send-side snapshot is
    // taken at collection time.
    const auto collect = [&]
    {
        for (auto& compound : sink.rtcp)
        {
            Report r;
            r.type = std::to_integer<int> (compound[1]);
            auto word = [&] (size_t at)
            {
                return (uint32_t (compound[at]) << 24) | (uint32_t (compound[at + 1]) << 16) |
                       (uint32_t (compound[at + 2]) << 8) | uint32_t (compound[at + 3]);
            };
            if (r.type == 200)
            {
                r.ntp = (uint64_t (word (8)) << 32) | word (12);
                r.rtp = word (16);
                r.packetCount = word (20);
                r.octetCount = word (24);
            }
            for (size_t at = 0; at + 4 <= compound.size(); at += (size_t (word (at) & 0xffff) + 1) * 4)
                r.bye |= std::to_integer<int> (compound[at + 1]) == 203;
            r.atMs = ms;
            r.lastSentTimestamp = lastSent;
            r.lastSentAtMs = lastSentAt;
            r.packetsBefore = frames;
            reports.push_back (r);
        }
        sink.rtcp.clear();
    };
    const auto advance = [&] (int64_t by)
    {
        for (int64_t i = 0; i < by; ++i)
        {
            ++ms;
            *now += std::chrono::milliseconds (1);
            if (ms % 100 == 0)
            {
                reporter.tick (sink);
                collect();
            }
        }
    };
    std::istringstream in (script);
    // Every step except end reads a count after it. An unknown step consumes that count and does
    // nothing.
    for (std::string step; in >> step;)
    {
        if (step == "end")
        {
            // The closing compound is collected at the current simulated time, with no further
            // tick.
            reporter.ending (sink);
            collect();
            continue;
        }
        int64_t count = 0;
        in >> count;
        if (step == "quiet")
            advance (count);
        for (int64_t k = 0; step == "send" && k < count; ++k)
        {
            ++frames;
            config->timestamp = config->startTimestamp + uint32_t (frames * 960);
            auto message = bytes ({ 0xfc, 0x01, 0x02 });
            packetizer.outgoing (message, sink);
            reporter.outgoing (message, sink);
            lastSent = config->timestamp;
            lastSentAt = ms;
            advance (20);
        }
    }
    return reports;
}

// EndsInSilence must end on an RR that carries the BYE, and NoPacketEver must emit only RRs.
const ReportRun reportRuns[] = {
    { "SteadyStream", "send 150 end", false, 200 },
    { "FiveSecondsOfSilence", "send 100 quiet 5000 send 100 end", true, 200 },
    { "EndsInSilence", "send 50 quiet 4000 end", true, 201 },
    { "NoPacketEver", "quiet 3000 end", false, 201 },
    // Starts 1.5 s below 2^32: the reports on either side of the wrap still follow the media time.
    { "AcrossTheTimestampWrap", "send 150 end", false, 200, uint32_t (0u - 72000u) },
};

class RtcSenderReportTest : public ::testing::TestWithParam<ReportRun>
{
};

TEST_P (RtcSenderReportTest, ReportsOnlyWhatWasSentWithTimesThatMatchAndNeverStepBack)
{
    const auto reports = runReporter (GetParam().script, GetParam().startTimestamp);
    ASSERT_FALSE (reports.empty());
    EXPECT_TRUE (reports.back().bye);
    EXPECT_EQ (reports.back().type, GetParam().finalType);

    const Report* previousSr = nullptr;
    bool receiverReportBetweenSenderReports = false, sawReceiverReport = false, crossedTheWrap = false;
    for (const auto& r : reports)
    {
        ASSERT_TRUE (r.type == 200 || r.type == 201) << r.type;
        if (r.type == 201)
        {
            sawReceiverReport = true;
            continue;
        }
        if (! r.lastSentTimestamp)
        {
            ADD_FAILURE() << "a sender report before any packet, at " << r.atMs << " ms";
            continue;
        }
        receiverReportBetweenSenderReports |= sawReceiverReport;
        // The media time of the report: the newest packet's timestamp plus the ticks since it went out, for
        // up to 250 ms (a late frame, not a pause), and never behind the report before.
        const int64_t ticksSince = (r.atMs - r.lastSentAtMs) * 48;
        uint32_t expected = *r.lastSentTimestamp + uint32_t (std::min<int64_t> (ticksSince, 250 * 48));
        if (previousSr && int32_t (expected - previousSr->rtp) < 0)
            expected = previousSr->rtp;
        EXPECT_EQ (r.rtp, expected) << "at " << r.atMs << " ms";
        // The counts cover exactly the packets sent before the report: at 100 ms that is 5 packets
        // and 15 octets.
        EXPECT_EQ (r.packetCount, uint32_t (r.packetsBefore)) << "at " << r.atMs << " ms";
        EXPECT_EQ (r.octetCount, uint32_t (r.packetsBefore * payloadSize)) << "at " << r.atMs << " ms";
        if (previousSr)
        {
            // An unsigned decrease while the signed difference stays non-negative means the
            // timestamp wrapped between two SRs. 0u - 72000u is 1.5 s of ticks below 2^32 and the
            // 150 frames add 3 s, so the wrap falls mid-run.
            crossedTheWrap |= r.rtp < previousSr->rtp;
            EXPECT_GT (r.ntp, previousSr->ntp);
            EXPECT_GE (int32_t (r.rtp - previousSr->rtp), 0) << "stepped back at " << r.atMs << " ms";
            // NTP follows the clock the reporter was given.
            const double ntpSeconds = double (r.ntp - previousSr->ntp) / 4294967296.0;
            EXPECT_NEAR (ntpSeconds, double (r.atMs - previousSr->atMs) / 1000.0, 1e-6);
        }
        previousSr = &r;
    }
    if (GetParam().startTimestamp)
        EXPECT_TRUE (crossedTheWrap) << "no two reports on either side of the wrap";
    // RRs must appear exactly when the run either reports during a silence or ends on an RR.
    EXPECT_EQ (sawReceiverReport, GetParam().reportsDuringQuiet || GetParam().finalType == 201);
    if (std::string (GetParam().name) == "FiveSecondsOfSilence")
        EXPECT_TRUE (receiverReportBetweenSenderReports) << "a long silence turns the reports into RRs, and back";
}

INSTANTIATE_TEST_SUITE_P (Runs, RtcSenderReportTest, ::testing::ValuesIn (reportRuns),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
