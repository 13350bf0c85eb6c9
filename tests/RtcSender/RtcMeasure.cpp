// Measurements of the sender layer on loopback, printed, not asserted:
//   against each receiver (aiortc, webrtcbin, libwebrtc), 20 runs: setLocalDescription -> gathering
//   complete; the WHIP POST's round trip (the receiver's own time to answer, apart); answer applied
//   (setRemoteDescription) -> connected (median, p95, max), with the answer applied at once and 150 ms
//   late;
//   threads and RSS per live connection beyond the process's baseline;
//   CPU per second of streamed audio of the layer alone (packetize, protect, send) against libopus's
//   encode of the same audio.
// Usage: RtcMeasure [runs]   (starts its own receivers on 127.0.0.1; webrtcbin's takes one publisher, so
// it is started anew for every run)

#include "ProcessUsage.h"
#include "Publisher.h"
#include "WhipPeer.h"

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

using namespace std::chrono;
using rtctest::ProcessUsage;
using rtctest::Publisher;

namespace
{
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return double (t.tv_sec) + double (t.tv_nsec) * 1e-9;
}

double processCpuSeconds()
{
    timespec t{};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
    return double (t.tv_sec) + double (t.tv_nsec) * 1e-9;
}

void report (const char* what, std::vector<double> ms)
{
    std::sort (ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p95 = ms[std::min (ms.size() - 1, size_t (std::ceil (0.95 * double (ms.size()))) - 1)];
    std::printf ("%-44s median %7.1f ms   p95 %7.1f ms   max %7.1f ms\n", what, median, p95, ms.back());
}

struct Timings
{
    double gatheredMs = 0, postMs = 0, connectedMs = 0;
};

// lateMs: the answer is applied that long after the POST returned, as when the HTTP client hands the
// reply over late (the plug-in's polls) while the receiver is already checking and starting DTLS.
std::unique_ptr<Publisher> connected (rtctest::WhipPeer& peer, Timings* timings = nullptr, int lateMs = 0)
{
    auto publisher = std::make_unique<Publisher>();
    const auto start = steady_clock::now();
    const std::string offer = publisher->offer();
    const auto gathered = steady_clock::now();
    const auto reply = peer.publish (offer);
    const auto posted = steady_clock::now();
    if (reply.status != 201)
    {
        std::fprintf (stderr, "the receiver refused the offer (%d)\n", reply.status);
        std::exit (1);
    }
    std::this_thread::sleep_for (milliseconds (lateMs));
    const auto answered = steady_clock::now();
    publisher->pc->setRemoteDescription (rtc::Description (reply.body, "answer"));
    if (! publisher->waitConnected (seconds (15)))
    {
        std::fprintf (stderr, "connection failed\n");
        std::exit (1);
    }
    const auto done = steady_clock::now();
    if (timings)
    {
        timings->gatheredMs = duration<double, std::milli> (gathered - start).count();
        timings->postMs = duration<double, std::milli> (posted - gathered).count();
        timings->connectedMs = duration<double, std::milli> (done - answered).count();
    }
    return publisher;
}

void measureAgainst (const char* name, const char* script, bool peerPerRun, int runs, int lateMs)
{
    std::unique_ptr<rtctest::WhipPeer> shared;
    if (! peerPerRun)
    {
        shared = std::make_unique<rtctest::WhipPeer> (script);
        connected (*shared); // warm-up: certificate, libraries, the receiver's first connection
    }
    std::vector<double> gathering, posting, connecting;
    for (int run = 0; run < runs; ++run)
    {
        std::unique_ptr<rtctest::WhipPeer> own;
        if (peerPerRun)
            own = std::make_unique<rtctest::WhipPeer> (script);
        Timings t;
        connected (own ? *own : *shared, &t, lateMs);
        gathering.push_back (t.gatheredMs);
        posting.push_back (t.postMs);
        connecting.push_back (t.connectedMs);
    }
    std::printf ("%s, %d runs, answer applied %d ms after the POST returned%s\n", name, runs, lateMs,
                 peerPerRun ? " (a new receiver process for each run)" : "");
    report ("  setLocalDescription -> gathering complete", gathering);
    report ("  WHIP POST round trip (the receiver answers)", posting);
    report ("  setRemoteDescription -> connected", connecting);
}
} // namespace

int main (int argc, char** argv)
{
    const int runs = argc > 1 ? std::max (1, std::atoi (argv[1])) : 20;
    std::printf ("loopback\n");
    for (const int lateMs : { 0, 150 })
    {
        measureAgainst ("aiortc", "whip_aiortc.py", false, runs, lateMs);
        measureAgainst ("webrtcbin", "whip_webrtcbin.py", true, runs, lateMs);
        measureAgainst ("libwebrtc", "whip_libwebrtc.js", false, runs, lateMs);
    }

    rtctest::WhipPeer peer ("whip_aiortc.py");
    const auto baseline = ProcessUsage::now();
    {
        auto one = connected (peer);
        const auto withOne = ProcessUsage::now();
        std::vector<std::unique_ptr<Publisher>> more;
        for (int i = 0; i < 9; ++i)
            more.push_back (connected (peer));
        const auto withTen = ProcessUsage::now();
        std::printf ("baseline: %d threads, %ld kB RSS\n", baseline.threads, baseline.rssKb);
        std::printf ("1 live connection:   +%d threads, +%ld kB RSS, +%d fds\n", withOne.threads - baseline.threads,
                     withOne.rssKb - baseline.rssKb, withOne.fds - baseline.fds);
        std::printf ("10 live connections: +%d threads, +%.0f kB RSS per connection\n",
                     withTen.threads - baseline.threads, double (withTen.rssKb - baseline.rssKb) / 10.0);
    }

    // 60 s of a stereo tone, encoded first so that the two costs are measured apart.
    constexpr int frames = 3000;
    std::vector<std::vector<unsigned char>> packets (frames);
    {
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl (encoder, OPUS_SET_BITRATE (256000));
        std::vector<float> pcm (960 * 2);
        double phase = 0;
        const double encodeStart = threadCpuSeconds();
        for (auto& packet : packets)
        {
            for (int i = 0; i < 960; ++i, phase += 2 * M_PI * 1000.0 / 48000.0)
                pcm[2 * i] = pcm[2 * i + 1] = float (0.5 * std::sin (phase));
            packet.resize (1500);
            packet.resize (size_t (opus_encode_float (encoder, pcm.data(), 960, packet.data(), 1500)));
        }
        const double encodeCpu = threadCpuSeconds() - encodeStart;
        opus_encoder_destroy (encoder);
        std::printf ("libopus encode (complexity default, 256 kb/s): %.1f us CPU per second of audio\n",
                     encodeCpu / (frames * 0.02) * 1e6);
    }
    {
        auto publisher = connected (peer);
        const double processStart = processCpuSeconds();
        const double sendStart = threadCpuSeconds();
        for (int k = 0; k < frames; ++k)
        {
            publisher->packetization->timestamp = publisher->packetization->startTimestamp + uint32_t ((k + 1) * 960);
            publisher->track->send (reinterpret_cast<const std::byte*> (packets[size_t (k)].data()),
                                    packets[size_t (k)].size());
        }
        const double sendCpu = threadCpuSeconds() - sendStart;
        const double processCpu = processCpuSeconds() - processStart;
        std::printf (
            "layer send (packetize, history, protect, send): %.1f us CPU per second of audio on the sending thread,"
            " %.1f us in the whole process\n",
            sendCpu / (frames * 0.02) * 1e6, processCpu / (frames * 0.02) * 1e6);
    }
    peer.finish();
    return 0;
}
