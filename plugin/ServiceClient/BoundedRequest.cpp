/*
 * Implements the guard that publishes a request in its cancel handle, and two helpers for bounded
 * POSTs. Under the handle's lock, InflightPublication either notes that the handle was already
 * cancelled or points the handle at the request until destruction clears the pointer. isHttpUrl
 * screens URLs, and endingNote words the log note for an ending.
 */
#include "BoundedRequest.h"

namespace zovapi
{
InflightPublication::InflightPublication (Inflight* handle, CancellableRequest& request)
{
    // A null handle publishes nothing and is not counted as refused.
    if (handle == nullptr)
        return;

    // The cancelled check and the store happen under the same lock, so a cancel cannot fall
    // between them.
    const juce::ScopedLock sl (handle->lock);
    if (handle->cancelled.load())
    {
        wasRefused = true;
        return;
    }
    handle->stream = &request;
    inflight = handle;
}

InflightPublication::~InflightPublication()
{
    // A refused or handle-less publication has nothing to withdraw.
    if (inflight == nullptr)
        return;

    const juce::ScopedLock sl (inflight->lock);
    inflight->stream = nullptr;
}

bool isHttpUrl (const juce::String& url)
{
    return url.startsWithIgnoreCase ("http://") || url.startsWithIgnoreCase ("https://");
}

juce::String endingNote (RequestOutcome::Ending ending, int replyLimit)
{
    using Ending = RequestOutcome::Ending;
    switch (ending)
    {
    case Ending::tooLarge:
        // Whole mebibytes print as MiB, anything else as KiB rounded down: 1048576 gives "1 MiB"
        // and 65536 gives "64 KiB".
        return "reply over " + (replyLimit % (1 << 20) == 0 ? juce::String (replyLimit >> 20) + " MiB"
                                                            : juce::String (replyLimit >> 10) + " KiB");
    case Ending::timedOut:
        return "timed out";
    case Ending::badCoding:
        return "unsupported transfer coding";
    case Ending::cutShort:
        return "reply cut short";
    case Ending::tunnelFailed:
        return "proxy tunnel failed";
    case Ending::badLength:
        return "disagreeing Content-Length";
    // Endings that the status alone explains get an empty note.
    case Ending::answered:
    case Ending::noAnswer:
    case Ending::notMade:
        break;
    }
    return {};
}
} // namespace zovapi
