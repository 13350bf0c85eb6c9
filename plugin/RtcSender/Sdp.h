#pragma once

// Writing the offer and reading the answer (SDP, JSEP). Only what one send-only Opus section needs.

#include "Rtc.h"

#include <string>
#include <vector>

namespace rtc
{
struct Description::Impl
{
    std::string type;
    std::string sdp;

    // What the connection takes from a remote description.
    std::string iceUfrag;
    std::string icePwd;
    std::string fingerprint;             // sha-256, upper-case hex pairs joined by ':'
    std::string setup;                   // "active", "passive" or "actpass"
    std::vector<std::string> candidates; // each "candidate:..." without the "a="
};

namespace detail
{
    struct OfferParams
    {
        uint64_t sessionId = 0;
        std::string iceUfrag;
        std::string icePwd;
        std::string fingerprint;
        std::vector<std::string> candidates; // each "candidate:..." without the "a="
        bool gatheringComplete = false;
        std::vector<Description::Media> media;
    };

    std::string writeOffer (const OfferParams& params);

    // Throws rtc::Error with a short reason for anything the connection could not use.
    Description::Impl parseDescription (const std::string& sdp, const std::string& type);
} // namespace detail
} // namespace rtc
