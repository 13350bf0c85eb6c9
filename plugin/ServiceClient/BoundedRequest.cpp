#include "BoundedRequest.h"

#include <chrono>

namespace zovapi
{
InflightPublication::InflightPublication (Inflight* handle, juce::WebInputStream& stream)
{
    if (handle == nullptr)
        return;

    const juce::ScopedLock sl (handle->lock);
    if (handle->cancelled.load())
    {
        wasRefused = true;
        return;
    }
    handle->stream = &stream;
    inflight = handle;
}

InflightPublication::~InflightPublication()
{
    if (inflight == nullptr)
        return;

    const juce::ScopedLock sl (inflight->lock);
    inflight->stream = nullptr;
}

RequestDeadline::RequestDeadline (juce::WebInputStream& stream, int limitMs)
    : due (std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, limitMs)))
{
    watcher = std::thread (
        [this, &stream]
        {
            std::unique_lock<std::mutex> lock (mutex);
            if (finished.wait_until (lock, due, [this] { return done; }))
                return;
            expired.store (true);
            stream.cancel();
        });
}

bool RequestDeadline::passed() const
{
    return expired.load() || std::chrono::steady_clock::now() >= due;
}

RequestDeadline::~RequestDeadline()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        done = true;
    }
    finished.notify_all();
    watcher.join();
}

namespace
{
    using Ending = RequestOutcome::Ending;

    // Reads until the reply ends or a cancel cuts it short, but never past the limit: one byte more than
    // it allows is enough to know the reply is too long.
    Ending readBody (juce::WebInputStream& stream, juce::String& text)
    {
        if (stream.getTotalLength() > maxReplyBytes)
            return Ending::tooLarge;

        constexpr int chunkSize = 16384;
        juce::HeapBlock<char> chunk (chunkSize);
        juce::MemoryOutputStream body;

        for (;;)
        {
            const auto room = maxReplyBytes + 1 - (int)body.getDataSize();
            const auto got = stream.read (chunk.get(), juce::jmin (chunkSize, room));
            if (got <= 0)
                break;
            body.write (chunk.get(), (size_t)got);
            if (body.getDataSize() > (size_t)maxReplyBytes)
                return Ending::tooLarge;
        }

        text = body.toString();
        return Ending::answered;
    }
} // namespace

RequestOutcome performBoundedRequest (juce::WebInputStream& stream, Inflight* inflight, int timeoutMs)
{
    const InflightPublication published (inflight, stream);
    if (published.refused())
        return { Ending::notMade, 0, {} };

    RequestOutcome outcome;
    {
        const RequestDeadline deadline (stream, timeoutMs);

        // connect() also reports success when nothing answered (refused, timed out, cancelled): a response is
        // known only by its status.
        if (stream.connect (nullptr) && stream.getStatusCode() != 0)
        {
            outcome.status = stream.getStatusCode();
            outcome.ending = readBody (stream, outcome.body);
        }

        // Cut short by the deadline, or given up by curl's own time-out at about the same moment: either way
        // the call's time ran out. A reply read whole in time stands, however close to the end.
        const bool cutShort = deadline.fired() || (deadline.passed() && stream.isError());
        if ((outcome.ending == Ending::noAnswer && deadline.passed()) ||
            (outcome.ending == Ending::answered && cutShort))
            outcome.ending = Ending::timedOut;
    }

    if (outcome.ending != Ending::answered)
        return { outcome.ending, 0, {} };
    return outcome;
}

juce::String endingNote (RequestOutcome::Ending ending)
{
    switch (ending)
    {
    case Ending::tooLarge:
        return "reply over " + juce::String (maxReplyBytes / (1 << 20)) + " MiB";
    case Ending::timedOut:
        return "timed out";
    case Ending::answered:
    case Ending::noAnswer:
    case Ending::notMade:
        break;
    }
    return {};
}
} // namespace zovapi
