// The bounded request on JUCE's own web stream, for the platforms whose stream is not libcurl's. Name lookup,
// content decoding and redirects are the platform's there.
#include "BoundedRequest.h"

#if ! JUCE_LINUX

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zovapi
{
namespace
{
    using Ending = RequestOutcome::Ending;

    class StreamRequest final : public CancellableRequest
    {
    public:
        explicit StreamRequest (juce::WebInputStream& s) : stream (s) {}
        void cancel() override { stream.cancel(); }

    private:
        juce::WebInputStream& stream;
    };

    // Cancels the stream once limitMs have passed, whatever it is doing: the stream's own time-out only fires
    // below 100 bytes a second, so a server that trickles or floods would otherwise hold the caller for as
    // long as it likes. Stops watching when destroyed; it must go before the stream does.
    class RequestDeadline
    {
    public:
        RequestDeadline (juce::WebInputStream& stream, int limitMs)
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

        ~RequestDeadline()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                done = true;
            }
            finished.notify_all();
            watcher.join();
        }

        // True once its time is up; fired() only once it has cancelled the stream.
        bool passed() const { return expired.load() || std::chrono::steady_clock::now() >= due; }
        bool fired() const { return expired.load(); }

        RequestDeadline (const RequestDeadline&) = delete;
        RequestDeadline& operator= (const RequestDeadline&) = delete;

    private:
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::atomic<bool> expired{ false };
        std::chrono::steady_clock::time_point due;
        std::thread watcher;
    };

    // Reads until the reply ends or a cancel cuts it short, but never past the limit: one byte more than
    // it allows is enough to know the reply is too long.
    Ending readBody (juce::WebInputStream& stream, int limit, std::string& bytes)
    {
        if (stream.getTotalLength() > limit)
            return Ending::tooLarge;

        constexpr int chunkSize = 16384;
        juce::HeapBlock<char> chunk (chunkSize);
        juce::MemoryOutputStream body;

        for (;;)
        {
            const auto room = limit + 1 - (int)body.getDataSize();
            const auto got = stream.read (chunk.get(), juce::jmin (chunkSize, room));
            if (got <= 0)
                break;
            body.write (chunk.get(), (size_t)got);
            if (body.getDataSize() > (size_t)limit)
                return Ending::tooLarge;
        }

        // The bytes as they came: whoever reads them as text decides what text they are.
        bytes.assign (static_cast<const char*> (body.getData()), body.getDataSize());
        return Ending::answered;
    }
} // namespace

RequestOutcome performBoundedRequest (const BoundedPost& post, Inflight* inflight)
{
    // Unparsed, so the query stays in the URL instead of moving into the body.
    juce::WebInputStream stream (juce::URL::createWithoutParsing (post.url).withPOSTData (post.body), false);
    stream.withExtraHeaders (post.headers.joinIntoString ("\r\n")).withConnectionTimeout (post.timeoutMs);

    StreamRequest request (stream);
    const InflightPublication published (inflight, request);
    if (published.refused())
        return { Ending::notMade, 0, {} };

    RequestOutcome outcome;
    {
        const RequestDeadline deadline (stream, post.timeoutMs);

        // connect() also reports success when nothing answered (refused, timed out, cancelled): a response is
        // known only by its status.
        if (stream.connect (nullptr) && stream.getStatusCode() != 0)
        {
            outcome.status = stream.getStatusCode();
            outcome.ending = readBody (stream, juce::jmax (0, post.replyLimit), outcome.body);
        }

        // Cut short by the deadline, or given up by the stream's own time-out at about the same moment: either
        // way the call's time ran out. A reply read whole in time stands, however close to the end.
        const bool cutShort = deadline.fired() || (deadline.passed() && stream.isError());
        if ((outcome.ending == Ending::noAnswer && deadline.passed()) ||
            (outcome.ending == Ending::answered && cutShort))
            outcome.ending = Ending::timedOut;
    }

    if (outcome.ending == Ending::tooLarge)
        return { outcome.ending, outcome.status, {} };
    if (outcome.ending != Ending::answered)
        return { outcome.ending, 0, {} };
    return outcome;
}
} // namespace zovapi

#endif
