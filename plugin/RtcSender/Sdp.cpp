/*
 * Writes the local offer for a list of bundled audio sections and reads a remote offer or answer
 * down to what the connection needs. writeOffer emits session lines and then, for each media, an
 * m=audio block that repeats the same ICE credentials, fingerprint and candidates. It uses the
 * first candidate's address as the default connection address. parseDescription checks the size
 * and characters first, then scans line by line, taking attributes only at session level or in the
 * first media section. It then lets media-level values win over session-level ones, validates the
 * result and throws Error through reject for anything the connection could not use.
 */
#include "Sdp.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string_view>

namespace rtc::detail
{
namespace
{
    // Descriptions above 64 KiB are rejected before any line is parsed.
    constexpr size_t maxSdpSize = 64 * 1024;
    // The most candidates kept from the first media section; one more rejects the whole
    // description.
    constexpr size_t maxCandidates = 64;

    // Maps a direction to its attribute. Unknown leaves the switch and falls through to
    // "inactive".
    const char* directionAttribute (Description::Direction direction)
    {
        switch (direction)
        {
        case Description::Direction::SendOnly:
            return "sendonly";
        case Description::Direction::RecvOnly:
            return "recvonly";
        case Description::Direction::SendRecv:
            return "sendrecv";
        case Description::Direction::Inactive:
            return "inactive";
        case Description::Direction::Unknown:
            break;
        }
        return "inactive";
    }

    // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ ..." -> address, port
    bool candidateAddress (const std::string& candidate, std::string& address, std::string& port)
    {
        // Takes the fifth and sixth whitespace-separated fields as address and port, and returns
        // false if fewer than six fields are present.
        std::istringstream fields (candidate);
        std::string foundation, component, transport, priority;
        return static_cast<bool> (fields >> foundation >> component >> transport >> priority >> address >> port);
    }

    bool isIceChar (char c)
    {
        // ICE ufrag and pwd characters: letters, digits, '+' and '/'.
        return std::isalnum (static_cast<unsigned char> (c)) || c == '+' || c == '/';
    }

    bool isIceText (std::string_view text, size_t minLength)
    {
        // Also caps the length at 256, whatever minLength is.
        return text.size() >= minLength && text.size() <= 256 && std::all_of (text.begin(), text.end(), isIceChar);
    }

    std::string normalisedFingerprint (std::string_view text)
    {
        // 32 bytes as hex pairs joined by ':'
        if (text.size() != 32 * 3 - 1)
            return {};
        // A valid value is 95 characters: every third character, at index 2, 5, 8 and so on, must
        // be ':' and every other one a hex digit.
        std::string result (text);
        for (size_t i = 0; i < result.size(); ++i)
        {
            const char c = result[i];
            if (i % 3 == 2)
            {
                if (c != ':')
                    return {};
            }
            else if (! std::isxdigit (static_cast<unsigned char> (c)))
                return {};
            // Hex letters become upper-case, so "ab:..." and "AB:..." normalise to the same
            // string; colons and digits pass through unchanged.
            result[i] = char (std::toupper (static_cast<unsigned char> (c)));
        }
        return result;
    }

    // Every validation failure ends here, so all such errors share the "invalid remote
    // description" prefix.
    [[noreturn]] void reject (const std::string& reason)
    {
        throw Error ("invalid remote description: " + reason);
    }
} // namespace

std::string writeOffer (const OfferParams& params)
{
    std::string defaultAddress = "0.0.0.0", defaultPort = "9";
    if (! params.candidates.empty())
        candidateAddress (params.candidates.front(), defaultAddress, defaultPort);
    // Any address containing ':' is written as IP6 on every c= line.
    const bool ipv6 = defaultAddress.find (':') != std::string::npos;

    std::ostringstream out;
    // The origin line uses version 1 and a loopback address; only the session ID comes from
    // params.
    out << "v=0\r\n"
        << "o=- " << params.sessionId << " 1 IN IP4 127.0.0.1\r\n"
        << "s=-\r\n"
        << "t=0 0\r\n";
    // Lists every mid in section order, so all sections share one bundled transport.
    out << "a=group:BUNDLE";
    for (const auto& media : params.media)
        out << ' ' << media.mid();
    out << "\r\n";

    for (const auto& media : params.media)
    {
        // Every section is written as audio, whatever its codecs are, with their payload types as
        // the format list.
        out << "m=audio " << defaultPort << " UDP/TLS/RTP/SAVPF";
        for (const auto& codec : media.codecs())
            out << ' ' << codec.payloadType;
        out << "\r\n";
        out << "c=IN " << (ipv6 ? "IP6 " : "IP4 ") << defaultAddress << "\r\n";
        out << "a=mid:" << media.mid() << "\r\n";
        out << "a=" << directionAttribute (media.direction()) << "\r\n";
        out << "a=rtcp-mux\r\n";
        for (const auto& codec : media.codecs())
        {
            out << "a=rtpmap:" << codec.payloadType << ' ' << codec.name << '/' << codec.clockRate;
            // The channel count is added only above 1, as in opus/48000/2.
            if (codec.channels > 1)
                out << '/' << codec.channels;
            out << "\r\n";
            if (! codec.fmtp.empty())
                out << "a=fmtp:" << codec.payloadType << ' ' << codec.fmtp << "\r\n";
            for (const auto& feedback : codec.feedback)
                out << "a=rtcp-fb:" << codec.payloadType << ' ' << feedback << "\r\n";
        }
        for (const auto& ssrc : media.ssrcs())
        {
            // Each SSRC gives up to two a=ssrc lines, one for cname and one for msid, with the
            // track ID after the msid when present.
            if (ssrc.cname)
                out << "a=ssrc:" << ssrc.ssrc << " cname:" << *ssrc.cname << "\r\n";
            if (ssrc.msid)
                out << "a=ssrc:" << ssrc.ssrc << " msid:" << *ssrc.msid << (ssrc.trackId ? " " + *ssrc.trackId : "")
                    << "\r\n";
        }
        // Credentials, fingerprint and candidates are repeated in each section rather than written
        // once at session level.
        out << "a=ice-ufrag:" << params.iceUfrag << "\r\n";
        out << "a=ice-pwd:" << params.icePwd << "\r\n";
        out << "a=fingerprint:sha-256 " << params.fingerprint << "\r\n";
        // actpass leaves the choice of DTLS role to the answerer.
        out << "a=setup:actpass\r\n";
        for (const auto& candidate : params.candidates)
            out << "a=" << candidate << "\r\n";
        if (params.gatheringComplete)
            out << "a=end-of-candidates\r\n";
    }
    return out.str();
}

Description::Impl parseDescription (const std::string& sdp, const std::string& type)
{
    // An unknown type throws without the "invalid remote description" prefix that reject adds.
    if (type != "offer" && type != "answer")
        throw Error ("unknown description type: " + type);
    if (sdp.size() > maxSdpSize)
        reject ("too long");

    // Control characters other than CR, LF and tab reject the whole description.
    const auto isControl = [] (char c)
    { return static_cast<unsigned char> (c) < 0x20 && c != '\r' && c != '\n' && c != '\t'; };
    if (std::any_of (sdp.begin(), sdp.end(), isControl))
        reject ("control characters");

    Description::Impl result;
    result.type = type;
    result.sdp = sdp;

    std::string sessionUfrag, sessionPwd, sessionFingerprint, sessionSetup;
    bool sawVersion = false, inFirstMedia = false, pastFirstMedia = false, hasOpus = false;
    std::vector<std::string> payloadTypes;

    size_t start = 0;
    int lineNumber = 0;
    // Splits on LF and strips a trailing CR, so both CRLF and bare LF endings parse. Blank lines
    // are skipped and do not count toward lineNumber.
    while (start < sdp.size())
    {
        size_t end = sdp.find ('\n', start);
        if (end == std::string::npos)
            end = sdp.size();
        std::string_view line (sdp.data() + start, end - start);
        start = end + 1;
        if (! line.empty() && line.back() == '\r')
            line.remove_suffix (1);
        if (line.empty())
            continue;
        ++lineNumber;
        // Every line must be a lower-case letter followed by '='.
        if (line.size() < 2 || line[1] != '=' || ! std::islower (static_cast<unsigned char> (line[0])))
            reject ("malformed line " + std::to_string (lineNumber));
        const char kind = line[0];
        const std::string_view value = line.substr (2);

        // The first non-blank line must be exactly v=0, or the description is rejected.
        if (lineNumber == 1)
        {
            if (kind != 'v' || value != "0")
                reject ("does not start with v=0");
            sawVersion = true;
            continue;
        }

        if (kind == 'm')
        {
            // A second m= line closes the first section; from then on pastFirstMedia makes every
            // later line be skipped.
            if (inFirstMedia || pastFirstMedia)
            {
                inFirstMedia = false;
                pastFirstMedia = true;
                continue;
            }
            // Reads media, port and protocol; the remaining tokens are collected as payload types.
            std::istringstream fields{ std::string (value) };
            std::string media, port, proto, pt;
            if (! (fields >> media >> port >> proto))
                reject ("malformed media line");
            if (media != "audio")
                reject ("the first media section is not audio");
            if (port == "0")
                reject ("the audio section was rejected");
            // The protocol only has to contain SAVPF, as UDP/TLS/RTP/SAVPF does.
            if (proto.find ("SAVPF") == std::string::npos)
                reject ("unsupported media protocol " + proto);
            while (fields >> pt)
                payloadTypes.push_back (pt);
            inFirstMedia = true;
            continue;
        }
        // Only attribute lines at session level or in the first media section are looked at.
        if (kind != 'a' || pastFirstMedia)
            continue;

        // With no colon the whole value is the name and the argument is empty, so "a=rtcp-mux" has
        // the name rtcp-mux.
        const size_t colon = value.find (':');
        const std::string_view name = value.substr (0, colon);
        const std::string_view argument =
            colon == std::string_view::npos ? std::string_view{} : value.substr (colon + 1);

        // Inside the first media section values go straight into result, otherwise into the
        // session fallbacks. A later line at the same level overwrites an earlier one.
        if (name == "ice-ufrag")
            (inFirstMedia ? result.iceUfrag : sessionUfrag) = std::string (argument);
        else if (name == "ice-pwd")
            (inFirstMedia ? result.icePwd : sessionPwd) = std::string (argument);
        else if (name == "fingerprint")
        {
            const size_t space = argument.find (' ');
            if (space == std::string_view::npos)
                reject ("malformed fingerprint");
            std::string hash (argument.substr (0, space));
            std::transform (hash.begin(), hash.end(), hash.begin(),
                            [] (char c) { return char (std::tolower (static_cast<unsigned char> (c))); });
            // The hash name is compared case-insensitively. Other hashes are skipped silently, but
            // a sha-256 line with a bad value rejects the description.
            if (hash != "sha-256")
                continue;
            const auto fingerprint = normalisedFingerprint (argument.substr (space + 1));
            if (fingerprint.empty())
                reject ("malformed sha-256 fingerprint");
            (inFirstMedia ? result.fingerprint : sessionFingerprint) = fingerprint;
        }
        else if (name == "setup")
            (inFirstMedia ? result.setup : sessionSetup) = std::string (argument);
        else if (name == "candidate" && inFirstMedia)
        {
            // The whole value, "candidate:..." without "a=", is kept. A value over 1024 characters
            // or a 65th candidate rejects the description.
            if (value.size() > 1024 || result.candidates.size() >= maxCandidates)
                reject ("too many or too long candidates");
            result.candidates.emplace_back (value);
        }
        else if (name == "rtpmap" && inFirstMedia)
        {
            std::string text (argument);
            std::transform (text.begin(), text.end(), text.begin(),
                            [] (char c) { return char (std::tolower (static_cast<unsigned char> (c))); });
            // Matching is done on a lower-cased copy, so "111 OPUS/48000/2" also counts.
            if (text.rfind ("111 opus/48000", 0) == 0)
                hasOpus = true;
        }
    }

    if (! sawVersion)
        reject ("empty");
    if (! inFirstMedia && ! pastFirstMedia)
        reject ("no media section");
    // Opus must be both listed on the m= line as 111 and mapped by an rtpmap; either one alone is
    // rejected.
    if (std::find (payloadTypes.begin(), payloadTypes.end(), "111") == payloadTypes.end() || ! hasOpus)
        reject ("Opus on payload type 111 was not accepted");

    // Media-level values win; session-level ones fill only the gaps.
    if (result.iceUfrag.empty())
        result.iceUfrag = sessionUfrag;
    if (result.icePwd.empty())
        result.icePwd = sessionPwd;
    if (result.fingerprint.empty())
        result.fingerprint = sessionFingerprint;
    // With no setup at either level, "active" is assumed.
    if (result.setup.empty())
        result.setup = sessionSetup.empty() ? "active" : sessionSetup;

    // The ufrag needs 4 to 256 ICE characters and the pwd 22 to 256.
    if (! isIceText (result.iceUfrag, 4) || ! isIceText (result.icePwd, 22))
        reject ("missing or malformed ICE credentials");
    if (result.fingerprint.empty())
        reject ("no sha-256 fingerprint");
    if (result.setup != "active" && result.setup != "passive" && result.setup != "actpass")
        reject ("unknown DTLS setup " + result.setup);
    return result;
}
} // namespace rtc::detail
