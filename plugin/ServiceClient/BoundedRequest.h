#pragma once

#include "ServiceClient.h"

#include <string>

namespace zovapi
{
// What one call reads of a reply at most; a longer reply is not read any further. Sized to what real replies
// hold, so that reading and parsing the longest reply allowed costs no more than a few milliseconds: a service
// reply is a few hundred bytes of JSON, an SDP answer a few kilobytes (more with many candidates). Each limit
// leaves them dozens of times that room, far below the megabytes that took seconds to parse.
constexpr int serviceReplyLimit = 16 * 1024;
constexpr int whipAnswerLimit = 64 * 1024;

// How many 307/308 answers one request follows, as many as JUCE follows.
constexpr int maxRedirects = 5;

// One POST: the URL exactly as given (its query stays in it), these header lines, and the body byte for byte.
struct BoundedPost
{
    juce::String url;
    juce::StringArray headers;          // each line without its CR LF
    juce::String body;                  // sent as UTF-8
    int timeoutMs = 0;                  // for the whole call, however many redirects it follows
    int replyLimit = serviceReplyLimit; // bytes of the reply body, counted as they arrive
};

// Whether a URL is one the bounded request speaks: only http and https, never the other schemes libcurl knows
// (file, ftp, ...).
bool isHttpUrl (const juce::String& url);

// Publishes a request in a cancel handle for as long as it lives, and withdraws it however the request ends,
// so a canceller never reaches a request that is gone. A handle already cancelled refuses the request
// instead: then nothing may be sent.
class InflightPublication
{
public:
    InflightPublication (Inflight* handle, CancellableRequest& request);
    ~InflightPublication();

    bool refused() const { return wasRefused; }

    InflightPublication (const InflightPublication&) = delete;
    InflightPublication& operator= (const InflightPublication&) = delete;

private:
    Inflight* inflight = nullptr;
    bool wasRefused = false;
};

struct RequestOutcome
{
    enum class Ending
    {
        answered, // a status arrived; a cancel may have cut the reading of its body short
        noAnswer, // no connection, no response, or cancelled before the response

        // libcurl did not complete the transfer, so what arrived is no answer:
        cutShort,     // its body ended before the server said it would, or broke off
        tunnelFailed, // a proxy answered the tunnel request, but nothing came through the tunnel
        badLength,    // its Content-Length headers disagree

        notMade,  // the handle was cancelled before the request could be published
        tooLarge, // the reply's body was longer than the call's reply limit: its status stays, its body is
                  // not read (a refusal's error page counts by its status; a success's is no answer)
        timedOut, // the call's time ran out
        badCoding // the reply came in a transfer coding other than chunked
    };

    Ending ending = Ending::noAnswer;
    int status = 0;   // 0 for every ending but answered and tooLarge
    std::string body; // the reply's bytes as they came; empty for every ending but answered
};

// Makes the POST, cancellable through inflight (may be null), and reads the whole reply, but never for longer
// than its time-out and never more than the post's reply limit, counted as they arrive: nothing is decoded
// before the limit applies. Only http and https are spoken, and only in HTTP/1.1. A 307 or 308 is followed
// with the same method and body, any other answer (another redirect among them) is the call's answer. Throws
// only what running out of memory throws.
RequestOutcome performBoundedRequest (const BoundedPost& post, Inflight* inflight);

// What a request's log line adds for endings the status alone does not explain; empty for the others.
// replyLimit is the call's own, named when the reply went over it.
juce::String endingNote (RequestOutcome::Ending ending, int replyLimit);
} // namespace zovapi
