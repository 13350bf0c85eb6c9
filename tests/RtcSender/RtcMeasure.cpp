// Measurements of the sender layer on loopback, printed, not asserted:
//   setLocalDescription -> gathering complete and -> connected (median, p95 over 20 runs);
//   threads and RSS per live connection beyond the process's baseline;
//   CPU per second of streamed audio of the layer alone (packetize, protect, send) against libopus's
//   encode of the same audio.
// Usage: RtcMeasure   (starts its own aiortc receiver on 127.0.0.1)

#include "ProcessUsage.h"
#include "Publisher.h"
#include "WhipPeer.h"

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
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

std::unique_ptr<Publisher> connected (rtctest::WhipPeer& peer, double* gatheredMs = nullptr,
                                      double* connectedMs = nullptr)
{
    auto publisher = std::make_unique<Publisher>();
    const auto start = steady_clock::now();
    const std::string offer = publisher->offer();
    const auto gathered = steady_clock::now();
    const auto reply = peer.publish (offer);
    if (reply.status != 201 || ! publisher->connect (reply.body))
    {
        std::fprintf (stderr, "connection failed\n");
        std::exit (1);
    }
    const auto done = steady_clock::now();
    if (gatheredMs)
        *gatheredMs = duration<double, std::milli> (gathered - start).count();
    if (connectedMs)
        *connectedMs = duration<double, std::milli> (done - start).count();
    return publisher;
}
} // namespace

int main()
{
    rtctest::WhipPeer peer ("whip_aiortc.py");
    connected (peer); // warm-up: certificate, libraries

    std::vector<double> gathering, connecting;
    for (int run = 0; run < 20; ++run)
    {
        double g = 0, c = 0;
        connected (peer, &g, &c);
        gathering.push_back (g);
        connecting.push_back (c);
    }
    std::printf ("loopback, 20 runs (the connected time includes the WHIP POST to aiortc)\n");
    report ("setLocalDescription -> gathering complete", gathering);
    report ("setLocalDescription -> connected", connecting);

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
