// Measurements of whole live sessions (not a test; run by hand, it moves itself into a network
// namespace of its own). Usage: stream_engine_measure [whip_aiortc.py | whip_webrtcbin.py | whip_libwebrtc.js]
//  - CPU of the stream thread plus the WebRTC layer per second of 44.1 kHz audio, against libopus's
//    encode of the same audio alone;
//  - the time from go live to the state live, 20 sessions;
//  - the delay from a block entering the FIFO to the packet carrying its last sample leaving.
// Packets are seen leaving at the socket: this program stands in front of the C library's send calls,
// which also tells which thread sends the media and which one the layer's own traffic.
#include "SessionRig.h"

#include "StreamEngine/FrameMaker.h"
#include "StreamEngine/OpusFrameEncoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <set>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

using namespace enginetest;
using Clock = std::chrono::steady_clock;

// --- packets leaving ---------------------------------------------------------------------------------
namespace
{
struct Sent
{
    Clock::time_point at;
    uint32_t timestamp;
};

std::array<Sent, 1 << 16> sentPackets;
std::atomic<size_t> sentCount{ 0 };
std::atomic<bool> watching{ false };
std::atomic<pid_t> mediaSender{ 0 }, otherSender{ 0 };
std::atomic<int64_t> mediaSendCpuNs{ 0 };

int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

bool isMedia (const void* data, size_t size)
{
    const auto* b = static_cast<const unsigned char*> (data);
    return watching.load() && size >= 12 && b[0] >= 128 && b[0] <= 191 && (b[1] & 0x7f) == 111;
}

void seen (const void* data, size_t size)
{
    if (! watching.load())
        return;
    const auto* b = static_cast<const unsigned char*> (data);
    // RTP (not RTCP) with the Opus payload type; the header is in the clear under SRTP.
    if (size < 12 || b[0] < 128 || b[0] > 191 || (b[1] & 0x7f) != 111)
    {
        otherSender = gettid();
        return;
    }
    mediaSender = gettid();
    const auto i = sentCount.fetch_add (1);
    if (i < sentPackets.size())
        sentPackets[i] = { Clock::now(), uint32_t (b[4]) << 24 | uint32_t (b[5]) << 16 | uint32_t (b[6]) << 8 | b[7] };
}

template <typename F> F real (const char* name)
{
    return reinterpret_cast<F> (dlsym (RTLD_NEXT, name));
}
} // namespace

extern "C" ssize_t sendmsg (int fd, const struct msghdr* m, int flags)
{
    static const auto next = real<ssize_t (*) (int, const msghdr*, int)> ("sendmsg");
    if (m == nullptr || m->msg_iovlen == 0)
        return next (fd, m, flags);
    seen (m->msg_iov[0].iov_base, m->msg_iov[0].iov_len);
    if (! isMedia (m->msg_iov[0].iov_base, m->msg_iov[0].iov_len))
        return next (fd, m, flags);
    const auto before = threadCpuNs();
    const auto sent = next (fd, m, flags);
    mediaSendCpuNs += threadCpuNs() - before;
    return sent;
}

extern "C" int sendmmsg (int fd, struct mmsghdr* v, unsigned int n, int flags)
{
    static const auto next = real<int (*) (int, mmsghdr*, unsigned int, int)> ("sendmmsg");
    for (unsigned int i = 0; i < n; ++i)
        if (v[i].msg_hdr.msg_iovlen > 0)
            seen (v[i].msg_hdr.msg_iov[0].iov_base, v[i].msg_hdr.msg_iov[0].iov_len);
    return next (fd, v, n, flags);
}

extern "C" ssize_t sendto (int fd, const void* data, size_t size, int flags, const sockaddr* to, socklen_t len)
{
    static const auto next = real<ssize_t (*) (int, const void*, size_t, int, const sockaddr*, socklen_t)> ("sendto");
    seen (data, size);
    return next (fd, data, size, flags, to, len);
}

// --- CPU time ----------------------------------------------------------------------------------------
namespace
{
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// The scheduler's exact run time of every thread of this process, by thread id.
std::map<pid_t, double> threadsCpuSeconds()
{
    std::map<pid_t, double> out;
    DIR* dir = opendir ("/proc/self/task");
    while (auto* e = dir != nullptr ? readdir (dir) : nullptr)
    {
        if (e->d_name[0] == '.')
            continue;
        double runNs = 0;
        std::ifstream (std::string ("/proc/self/task/") + e->d_name + "/schedstat") >> runNs;
        out[(pid_t)std::atoi (e->d_name)] = runNs * 1e-9;
    }
    if (dir != nullptr)
        closedir (dir);
    return out;
}

double percentile (std::vector<double> v, double p)
{
    std::sort (v.begin(), v.end());
    if (v.empty())
        return 0;
    const auto i = (size_t)std::max (1.0, std::ceil (p / 100.0 * (double)v.size())) - 1;
    return v[std::min (i, v.size() - 1)];
}

// libopus alone, with the session's settings, on the same tone already at 48 kHz: back to back, or
// one frame every 20 ms as a live stream encodes them.
double opusAloneCpuPerSecond (double seconds, bool paced)
{
    auto encoder = OpusFrameEncoder::create();
    const double left = std::pow (10.0, leftLevelDb / 20.0), right = std::pow (10.0, rightLevelDb / 20.0);
    std::vector<float> frame (1920);
    std::vector<unsigned char> packet (4000);
    const int frames = (int)(seconds * 50);
    int64_t n = 0;
    double cpu = 0;
    const auto start = Clock::now();
    for (int f = 0; f < frames; ++f)
    {
        for (int i = 0; i < 960; ++i, ++n)
        {
            const double s = std::sin (2.0 * juce::MathConstants<double>::pi * toneHz * (double)n / 48000.0);
            frame[(size_t)(2 * i)] = (float)(left * s);
            frame[(size_t)(2 * i + 1)] = (float)(right * s);
        }
        if (paced)
            std::this_thread::sleep_until (start + std::chrono::milliseconds (20 * f));
        const double before = threadCpuSeconds();
        encoder->encode (frame.data(), packet.data(), 4000);
        cpu += threadCpuSeconds() - before;
    }
    return cpu / seconds;
}

// What the engine's idle wait costs by itself: 5 ms waits on a thread's event, for `seconds`.
double idleWaitCpuPerSecond (double seconds)
{
    juce::WaitableEvent event;
    const double before = threadCpuSeconds();
    const auto end = Clock::now() + std::chrono::duration<double> (seconds);
    while (Clock::now() < end)
        event.wait (5);
    return (threadCpuSeconds() - before) / seconds;
}

struct StreamedRun
{
    double streamThread = 0, layerThread = 0, restOfProcess = 0; // CPU seconds per second of audio
    double mediaSendCalls = 0;                                   // of which in the send system call
    std::vector<double> blockDelaysMs, reactionMs;
    int64_t packets = 0;
};

// One session: CPU while it streams, and each block's delay to the wire.
StreamedRun streamedRun (const std::string& peer, double rate, int blockSize, double seconds)
{
    StreamedRun run;
    SessionRig rig;
    rig.startPeer (peer);
    rig.grant (rig.peerWhipUrl());
    rig.processor->prepareToPlay (rate, blockSize);
    rig.engine().goLive (sessionToken);
    if (! rig.waitForState (StreamEngine::live) || ! rig.log.waitFor ("live: streaming"))
        throw std::runtime_error ("no session: " + rig.engine().statusText().toStdString());
    // The FIFO is emptied right after that line: from here on, sample 0 is the first one played.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));

    std::vector<Clock::time_point> written;
    written.reserve ((size_t)(rate * seconds / blockSize) + 2);
    sentCount = 0;
    mediaSendCpuNs = 0;
    watching = true;
    const auto host = gettid();
    const auto before = threadsCpuSeconds();
    rig.play (rate, seconds, blockSize, [&] (int64_t) { written.push_back (Clock::now()); });
    std::this_thread::sleep_for (std::chrono::milliseconds (100)); // the last frames leave
    const auto after = threadsCpuSeconds();
    watching = false;
    run.mediaSendCalls = (double)mediaSendCpuNs.load() * 1e-9 / seconds;
    rig.engine().endSession();
    rig.waitForThreadEnd();
    rig.drainWorker();

    for (const auto& [tid, cpu] : after)
    {
        const double used = (cpu - (before.count (tid) != 0 ? before.at (tid) : 0.0)) / seconds;
        if (tid == mediaSender.load())
            run.streamThread += used;
        else if (tid == otherSender.load())
            run.layerThread += used;
        else if (tid != host)
            run.restOfProcess += used;
    }

    // Frame k (from 1) leaves stamped start + 960 k and carries input up to sample C(k) - 1.
    std::map<int64_t, Clock::time_point> frameSent;
    const size_t count = std::min (sentCount.load(), sentPackets.size());
    if (count == 0)
        return run;
    const uint32_t start = sentPackets[0].timestamp - 960u;
    for (size_t i = 0; i < count; ++i)
        frameSent.emplace ((int64_t)((uint32_t)(sentPackets[i].timestamp - start) / 960u), sentPackets[i].at);
    run.packets = (int64_t)frameSent.size();

    const double ratio = FrameMaker::ratioFor (rate);
    const auto consumed = [&] (int64_t k) { return (int64_t)std::llround ((double)k * 960.0 * ratio); };
    const auto ms = [] (Clock::duration d) { return std::chrono::duration<double, std::milli> (d).count(); };
    int64_t k = 1;
    for (size_t b = 0; b < written.size(); ++b)
    {
        const int64_t lastSample = (int64_t)(b + 1) * blockSize - 1;
        while (consumed (k) <= lastSample)
            ++k;
        const auto sent = frameSent.find (k);
        if (sent == frameSent.end())
            break; // still pending when the session ended
        run.blockDelaysMs.push_back (ms (sent->second - written[b]));
        // How long frame k waited once the block that let it be made was in the FIFO.
        const auto completing = (size_t)((consumed (k - 1) + (int64_t)FrameMaker::need (ratio) - 1) / blockSize);
        if (completing < written.size())
            run.reactionMs.push_back (ms (sent->second - written[completing]));
    }
    return run;
}

// Go live to live, and the phases on the way: the live/start call, gathering and the WHIP request,
// and the connection up to the first pass of the audio path.
struct GoLiveTimes
{
    std::vector<double> total, liveStart, gatherAndPublish, connect;
};

GoLiveTimes goLiveToLiveMs (const std::string& peer, int sessions)
{
    GoLiveTimes times;
    const auto ms = [] (Clock::duration d) { return std::chrono::duration<double, std::milli> (d).count(); };
    for (int i = 0; i < sessions; ++i)
    {
        // A receiver of its own for every session: the webrtcbin one takes a single stream.
        SessionRig rig;
        rig.startPeer (peer);
        rig.grant (rig.peerWhipUrl());
        const auto t0 = Clock::now();
        rig.engine().goLive (sessionToken);
        while (rig.engine().state.load() == StreamEngine::connecting)
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        const auto t1 = Clock::now();
        if (rig.engine().state.load() != StreamEngine::live)
            throw std::runtime_error ("session " + std::to_string (i) +
                                      " failed: " + rig.engine().statusText().toStdString());
        times.total.push_back (ms (t1 - t0));
        const auto granted = rig.log.loggedAt ("liveStart ok:"), published = rig.log.loggedAt ("WHIP publish -> ");
        if (granted && published)
        {
            times.liveStart.push_back (ms (*granted - t0));
            times.gatherAndPublish.push_back (ms (*published - *granted));
            times.connect.push_back (ms (t1 - *published));
        }
        rig.engine().endSession();
        rig.waitForThreadEnd();
    }
    return times;
}

void row (const char* what, double value, const char* unit, const char* goal = "")
{
    std::printf ("  %-62s %9.2f %-3s %s\n", what, value, unit, goal);
}

void delays (const char* title, const StreamedRun& run)
{
    std::printf ("%s (%zu blocks, %lld packets)\n", title, run.blockDelaysMs.size(), (long long)run.packets);
    row ("block in the FIFO -> its packet leaving, median", percentile (run.blockDelaysMs, 50), "ms");
    row ("block in the FIFO -> its packet leaving, p99", percentile (run.blockDelaysMs, 99), "ms", "goal <= 26 ms");
    row ("block in the FIFO -> its packet leaving, max", percentile (run.blockDelaysMs, 100), "ms");
    row ("  the part after the frame's last block arrived, median", percentile (run.reactionMs, 50), "ms");
    row ("  the part after the frame's last block arrived, p99", percentile (run.reactionMs, 99), "ms");
    row ("  the part after the frame's last block arrived, max", percentile (run.reactionMs, 100), "ms");
}
} // namespace

int main (int argc, char** argv)
{
    enterTestNamespace (argc, argv);
    const std::string peer = argc > 1 ? argv[1] : "whip_aiortc.py";
    constexpr double seconds = 10.0;

    const auto host512 = streamedRun (peer, 44100.0, 512, seconds);
    const auto host128 = streamedRun (peer, 44100.0, 128, seconds / 2);
    double opus = 1e9, opusPaced = 1e9;
    for (int i = 0; i < 3; ++i)
        opus = std::min (opus, opusAloneCpuPerSecond (seconds / 2, false));
    opusPaced = opusAloneCpuPerSecond (seconds / 2, true);
    const double idle = idleWaitCpuPerSecond (3.0);
    const auto live = goLiveToLiveMs (peer, 20);

    const double engine = host512.streamThread + host512.layerThread;
    std::printf ("Whole sessions against %s inside a network namespace, 44.1 kHz host, 512-sample blocks\n\n",
                 peer.c_str());
    std::printf ("CPU per second of audio\n");
    row ("libopus encode alone, frames back to back", opus * 1e3, "ms");
    row ("libopus encode alone, one frame every 20 ms", opusPaced * 1e3, "ms");
    row ("stream thread", host512.streamThread * 1e3, "ms");
    row ("  of which in the system call sending each packet", host512.mediaSendCalls * 1e3, "ms");
    row ("WebRTC layer's event thread", host512.layerThread * 1e3, "ms");
    row ("stream thread + WebRTC layer", engine * 1e3, "ms");
    row ("  against libopus alone, back to back", engine / opus, "x", "goal <= 1.25x");
    row ("  against libopus alone, one frame every 20 ms", engine / opusPaced, "x");
    row ("the rest of the process (idle test service, worker)", host512.restOfProcess * 1e3, "ms");
    row ("for scale: a thread doing nothing but 5 ms waits", idle * 1e3, "ms");
    std::printf ("goLive -> live on loopback, 20 sessions\n");
    row ("median", percentile (live.total, 50), "ms", "goal < 500 ms");
    row ("p95", percentile (live.total, 95), "ms", "goal < 800 ms");
    row ("max", percentile (live.total, 100), "ms");
    row ("  median of the live/start call", percentile (live.liveStart, 50), "ms");
    row ("  median of gathering and the WHIP request", percentile (live.gatherAndPublish, 50), "ms");
    row ("  median of the connection, answer to live", percentile (live.connect, 50), "ms");
    delays ("Delay, 512-sample blocks (11.6 ms)", host512);
    delays ("Delay, 128-sample blocks (2.9 ms)", host128);
    return 0;
}
