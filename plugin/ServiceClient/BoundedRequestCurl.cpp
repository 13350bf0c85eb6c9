// The bounded request on libcurl, driven by the calling thread alone. A cancel only sets a flag and wakes that
// thread; the thread then lets go of the transfer without waiting for anything, a name lookup that never ends
// included. Nothing is decoded on the way in, so the limit counts the bytes the server sent.
#include "BoundedRequest.h"

#if JUCE_LINUX

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace zovapi
{
namespace
{
    using Ending = RequestOutcome::Ending;
    using Clock = std::chrono::steady_clock;

    void initialiseCurl()
    {
        [[maybe_unused]] static const auto initialised = curl_global_init (CURL_GLOBAL_DEFAULT);
    }

    // As JUCE named itself to servers, so a service sees the same request as ever.
    const char* userAgent()
    {
        static const std::string agent = std::string ("curl/") + curl_version_info (CURLVERSION_NOW)->version;
        return agent.c_str();
    }

    bool sameText (std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char)a[i]) !=
                juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char)b[i]))
                return false;
        return true;
    }

    std::string_view trimmed (std::string_view s)
    {
        const auto first = s.find_first_not_of (" \t\r\n");
        if (first == std::string_view::npos)
            return {};
        return s.substr (first, s.find_last_not_of (" \t\r\n") - first + 1);
    }

    bool startsWithText (std::string_view s, std::string_view prefix)
    {
        return s.size() >= prefix.size() && sameText (s.substr (0, prefix.size()), prefix);
    }

    // What one request to one URL brought back, filled in by libcurl's callbacks.
    struct Reception
    {
        explicit Reception (int limit) : replyLimit ((size_t)juce::jmax (0, limit)) {}

        size_t replyLimit;
        int statusLine = 0; // of the latest response begun
        int status = 0;     // set once the header of a final (not 1xx) response is complete
        std::string body;
        bool tooLarge = false;
        bool badCoding = false;
        bool completed = false;
        std::exception_ptr failure;
        bool announcedTooLarge = false;         // of the latest response begun: its length is over the limit
        std::optional<long long> contentLength; // of the latest response begun, once it names one
        bool lengthsDisagree = false;
        bool tunnelAnswered = false; // a proxy answered a tunnel request on the way
        bool chunked = false;        // of the latest response begun: its length, if any, is not its end

        // Whether the body that arrived is all the response announced. libcurl ends a stream that its peer
        // resets without an error code as if it were complete, so the count is checked here too.
        bool bodyIsWhole() const
        {
            return chunked || ! contentLength.has_value() || (long long)body.size() == *contentLength;
        }

        // Any transfer coding but chunked would be decoded by libcurl before the limit could count it.
        bool acceptsCodings (std::string_view codings) const
        {
            while (! codings.empty())
            {
                const auto comma = codings.find (',');
                if (! sameText (trimmed (codings.substr (0, comma)), "chunked"))
                    return false;
                codings = comma == std::string_view::npos ? std::string_view() : codings.substr (comma + 1);
            }
            return true;
        }

        // Two lengths that differ leave the reply's end to whichever one is believed, so they fail the call.
        // The same length repeated (in more headers, or as a list in one) is harmless: HTTP lets a recipient
        // take it as one, as libcurl does.
        bool agreesWithEarlierLengths (std::string_view values)
        {
            while (! values.empty())
            {
                const auto comma = values.find (',');
                if (const auto value = trimmed (values.substr (0, comma)); ! value.empty())
                {
                    const auto length = std::strtoll (std::string (value).c_str(), nullptr, 10);
                    if (contentLength.has_value() && *contentLength != length)
                        return false;
                    contentLength = length;
                }
                values = comma == std::string_view::npos ? std::string_view() : values.substr (comma + 1);
            }
            return true;
        }

        bool takeHeaderLine (std::string_view line)
        {
            if (startsWithText (line, "HTTP/"))
            {
                const auto space = line.find (' ');
                statusLine =
                    space == std::string_view::npos ? 0 : std::atoi (std::string (line.substr (space + 1, 3)).c_str());
                status = 0;
                body.clear();
                announcedTooLarge = false;
                contentLength.reset();
                chunked = false;
                return true;
            }
            // A length over the limit ends the call, but only once the header is whole: the status stays.
            if (trimmed (line).empty())
            {
                if (statusLine >= 200)
                    status = statusLine;
                tooLarge = status != 0 && announcedTooLarge;
                return ! tooLarge;
            }

            const auto colon = line.find (':');
            if (colon == std::string_view::npos)
                return true;
            const auto name = trimmed (line.substr (0, colon));
            const auto value = trimmed (line.substr (colon + 1));

            if (sameText (name, "Transfer-Encoding") && ! acceptsCodings (value))
            {
                badCoding = true;
                return false;
            }
            if (sameText (name, "Transfer-Encoding"))
                chunked = true;
            if (sameText (name, "Content-Length") &&
                std::strtoll (std::string (value).c_str(), nullptr, 10) > (long long)replyLimit)
            {
                announcedTooLarge = true;
                return true;
            }
            if (sameText (name, "Content-Length") && ! announcedTooLarge && ! agreesWithEarlierLengths (value))
            {
                lengthsDisagree = true;
                return false;
            }
            return true;
        }

        // One byte more than the limit allows is enough to know the reply is too long.
        bool takeBody (const char* data, size_t size)
        {
            if (body.size() + size > replyLimit)
            {
                tooLarge = true;
                return false;
            }
            body.append (data, size);
            return true;
        }
    };

    size_t onHeader (char* data, size_t size, size_t count, void* user)
    {
        auto& reception = *static_cast<Reception*> (user);
        try
        {
            return reception.takeHeaderLine ({ data, size * count }) ? size * count : 0;
        }
        catch (...)
        {
            reception.failure = std::current_exception();
        }
        return 0;
    }

    size_t onBody (char* data, size_t size, size_t count, void* user)
    {
        auto& reception = *static_cast<Reception*> (user);
        try
        {
            return reception.takeBody (data, size * count) ? size * count : 0;
        }
        catch (...)
        {
            reception.failure = std::current_exception();
        }
        return 0;
    }

    class HeaderList
    {
    public:
        HeaderList() = default;
        ~HeaderList() { curl_slist_free_all (lines); }
        HeaderList (const HeaderList&) = delete;
        HeaderList& operator= (const HeaderList&) = delete;

        void add (const juce::String& line)
        {
            auto* more = curl_slist_append (lines, line.toRawUTF8());
            if (more == nullptr)
                throw std::bad_alloc();
            lines = more;
        }

        curl_slist* get() const { return lines; }

    private:
        curl_slist* lines = nullptr;
    };

    // Scheme, host and port, as libcurl reads a URL: the bearer credential goes to no other origin.
    juce::String originOf (const juce::String& url)
    {
        const std::unique_ptr<CURLU, decltype (&curl_url_cleanup)> parsed (curl_url(), curl_url_cleanup);
        if (parsed == nullptr || curl_url_set (parsed.get(), CURLUPART_URL, url.toRawUTF8(), 0) != CURLUE_OK)
            return {};

        const auto part = [&] (CURLUPart which, unsigned int flags)
        {
            char* text = nullptr;
            if (curl_url_get (parsed.get(), which, &text, flags) != CURLUE_OK)
                return juce::String();
            const auto result = juce::String::fromUTF8 (text);
            curl_free (text);
            return result;
        };
        return part (CURLUPART_SCHEME, 0).toLowerCase() + "://" + part (CURLUPART_HOST, 0).toLowerCase() + ":" +
               part (CURLUPART_PORT, CURLU_DEFAULT_PORT);
    }

    // One easy handle on a multi handle of its own, so the calling thread can wait on it and be woken.
    class CurlExchange final : public CancellableRequest
    {
    public:
        CurlExchange (const BoundedPost& post, Clock::time_point end) : deadline (end)
        {
            initialiseCurl();
            multi = curl_multi_init();
            easy = curl_easy_init();
            if (multi == nullptr || easy == nullptr)
                return;

            const auto& body = post.body;
            ready = curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                    curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    // Clean-up never waits for a name lookup still running; its thread ends by itself.
                    curl_easy_setopt (easy, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
                    curl_easy_setopt (easy, CURLOPT_USERAGENT, userAgent()) == CURLE_OK &&
                    // A proxy's answer to the tunnel request (libcurl honours https_proxy) is no response of
                    // the server asked: its status must never become the call's.
                    curl_easy_setopt (easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
                    // HTTP/1.1 alone, offered and spoken: only there is a reply's end the server's own word
                    // (its length or its last chunk), which the checks here hold it to. Over HTTP/2 libcurl
                    // ends a body of no announced length where the server resets the stream, even in its
                    // middle, and reports nothing that tells the two apart.
                    curl_easy_setopt (easy, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1) == CURLE_OK &&
                    curl_easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.getNumBytesAsUTF8()) ==
                        CURLE_OK &&
                    curl_easy_setopt (easy, CURLOPT_POSTFIELDS, body.toRawUTF8()) == CURLE_OK &&
                    curl_easy_setopt (easy, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
                    curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK;
        }

        ~CurlExchange()
        {
            if (easy != nullptr)
                curl_easy_cleanup (easy);
            if (multi != nullptr)
                curl_multi_cleanup (multi);
        }

        CurlExchange (const CurlExchange&) = delete;
        CurlExchange& operator= (const CurlExchange&) = delete;

        void cancel() override
        {
            cancelRequested.store (true);
            if (multi != nullptr)
                curl_multi_wakeup (multi);
        }

        bool isReady() const { return ready; }
        bool wasCancelled() const { return cancelRequested.load(); }
        bool timeIsUp() const { return Clock::now() >= deadline; }

        // One request to url, until it completes, fails, is cancelled or runs out of time.
        Reception transfer (const juce::String& url, const HeaderList& headers, int replyLimit)
        {
            Reception reception (replyLimit);
            if (stopWanted() || curl_easy_setopt (easy, CURLOPT_URL, url.toRawUTF8()) != CURLE_OK ||
                curl_easy_setopt (easy, CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
                curl_easy_setopt (easy, CURLOPT_HEADERDATA, &reception) != CURLE_OK ||
                curl_easy_setopt (easy, CURLOPT_WRITEDATA, &reception) != CURLE_OK ||
                curl_multi_add_handle (multi, easy) != CURLM_OK)
                return reception;

            for (;;)
            {
                int running = 0;
                if (curl_multi_perform (multi, &running) != CURLM_OK)
                    break;

                int queued = 0;
                bool done = running == 0;
                while (auto* message = curl_multi_info_read (multi, &queued))
                    if (message->msg == CURLMSG_DONE)
                    {
                        done = true;
                        reception.completed = message->data.result == CURLE_OK;
                    }

                if (done || stopWanted())
                    break;
                curl_multi_poll (multi, nullptr, 0, waitMs(), nullptr);
            }

            long tunnelStatus = 0;
            reception.tunnelAnswered =
                curl_easy_getinfo (easy, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus) == CURLE_OK && tunnelStatus != 0;
            curl_multi_remove_handle (multi, easy);
            return reception;
        }

        juce::String redirectUrl() const
        {
            char* location = nullptr;
            if (curl_easy_getinfo (easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
                return {};
            return juce::String::fromUTF8 (location);
        }

    private:
        bool stopWanted() const { return cancelRequested.load() || timeIsUp(); }

        // Until the deadline at most; a cancel wakes the wait early.
        int waitMs() const
        {
            const auto left = std::chrono::duration<double, std::milli> (deadline - Clock::now()).count();
            return (int)juce::jlimit (0.0, 1000.0, std::ceil (left));
        }

        const Clock::time_point deadline;
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
        bool ready = false;
        std::atomic<bool> cancelRequested{ false };
    };

    // The header lines for one hop: the bearer credential stays with the origin the call was made to, as
    // libcurl itself handles a redirect.
    void fillHeaders (HeaderList& list, const BoundedPost& post, bool sameOrigin)
    {
        for (const auto& line : post.headers)
            if (sameOrigin || ! line.startsWithIgnoreCase ("Authorization:"))
                list.add (line);
        list.add ("Content-length: " + juce::String ((int)post.body.getNumBytesAsUTF8()));
    }

    RequestOutcome endingOf (Reception& reception, bool timeIsUp, bool cancelled)
    {
        // The status that came stays: a refusal is a refusal whatever its page's size.
        if (reception.tooLarge)
            return { Ending::tooLarge, reception.status, {} };
        if (reception.badCoding)
            return { Ending::badCoding, 0, {} };
        if (reception.lengthsDisagree)
            return { Ending::badLength, 0, {} };
        if (reception.completed && reception.status != 0 && reception.bodyIsWhole())
            return { Ending::answered, reception.status, std::move (reception.body) };
        if (reception.completed && reception.status != 0)
            return { Ending::cutShort, 0, {} };
        if (timeIsUp)
            return { Ending::timedOut, 0, {} };
        // Cancelled while the body was read: the status that arrived stays.
        if (cancelled && reception.status != 0)
            return { Ending::answered, reception.status, std::move (reception.body) };
        if (cancelled)
            return { Ending::noAnswer, 0, {} };
        // Otherwise libcurl did not complete the transfer by itself: what arrived is no answer, whatever its
        // status said.
        if (reception.status != 0)
            return { Ending::cutShort, 0, {} };
        if (reception.tunnelAnswered)
            return { Ending::tunnelFailed, 0, {} };
        return { Ending::noAnswer, 0, {} };
    }
} // namespace

RequestOutcome performBoundedRequest (const BoundedPost& post, Inflight* inflight)
{
    CurlExchange exchange (post, Clock::now() + std::chrono::milliseconds (juce::jmax (0, post.timeoutMs)));
    const InflightPublication published (inflight, exchange);
    if (published.refused())
        return { Ending::notMade, 0, {} };
    if (! exchange.isReady())
        return { Ending::noAnswer, 0, {} };

    const auto origin = originOf (post.url);
    auto url = post.url;
    for (int redirects = 0;; ++redirects)
    {
        HeaderList headers;
        fillHeaders (headers, post, origin.isNotEmpty() && originOf (url) == origin);

        auto reception = exchange.transfer (url, headers, post.replyLimit);
        if (reception.failure != nullptr)
            std::rethrow_exception (reception.failure);

        auto outcome = endingOf (reception, exchange.timeIsUp(), exchange.wasCancelled());

        // Only a 307 or 308 keeps the POST and its body; a 301, 302 or 303 would turn it into a GET, so it
        // stays the answer. So does a redirect to anything but http or https.
        const bool keepsTheMethod = outcome.status == 307 || outcome.status == 308;
        if (outcome.ending == Ending::answered && reception.completed && keepsTheMethod && redirects < maxRedirects)
            if (const auto next = exchange.redirectUrl(); isHttpUrl (next))
            {
                url = next;
                continue;
            }
        return outcome;
    }
}
} // namespace zovapi

#endif
