// Plays a stereo signal through another JACK client's two audio inputs and records its two
// outputs, then checks that every sample came back bit for bit.
//   zov_jack_roundtrip CLIENT
// The JACK server is the one named by JACK_DEFAULT_SERVER; CLIENT's ports must appear within 10 s.
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int signalFrames = 48000;
constexpr int leadIn = 2048;        // silence first, so the plug-in's start-up blocks carry no signal
constexpr int recordFrames = 96000; // room for the signal plus any routing latency

struct RoundTrip
{
    std::vector<float> play[2], recorded[2];
    std::atomic<int> position{ 0 };
    std::atomic<bool> restart{ false };
    std::atomic<int> xruns{ 0 };
    jack_port_t* out[2]{};
    jack_port_t* in[2]{};
};

int process (jack_nframes_t frames, void* arg)
{
    auto& rt = *static_cast<RoundTrip*> (arg);
    const int start = rt.restart.exchange (false) ? 0 : rt.position.load (std::memory_order_relaxed);
    for (int c = 0; c < 2; ++c)
    {
        auto* o = static_cast<float*> (jack_port_get_buffer (rt.out[c], frames));
        const auto* i = static_cast<const float*> (jack_port_get_buffer (rt.in[c], frames));
        for (jack_nframes_t k = 0; k < frames; ++k)
        {
            const int n = start + (int)k;
            o[k] = n < (int)rt.play[c].size() ? rt.play[c][(size_t)n] : 0.0f;
            if (n < recordFrames)
                rt.recorded[c][(size_t)n] = i[k];
        }
    }
    rt.position.store (start + (int)frames, std::memory_order_release);
    return 0;
}

int xrun (void* arg)
{
    ++static_cast<RoundTrip*> (arg)->xruns;
    return 0;
}

std::vector<std::string> portsOf (jack_client_t* client, const std::string& other, unsigned long flags)
{
    std::vector<std::string> names;
    if (const char** ports = jack_get_ports (client, ("^" + other + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, flags))
    {
        for (const char** p = ports; *p != nullptr; ++p)
            names.emplace_back (*p);
        jack_free (ports);
    }
    return names;
}

// Random samples in [-1, 1] that are never 0, so the signal's start can be found in the recording.
std::vector<float> signal (unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (0.001f, 1.0f);
    std::vector<float> s ((size_t)(leadIn + signalFrames), 0.0f);
    for (int i = leadIn; i < leadIn + signalFrames; ++i)
        s[(size_t)i] = (rng() & 1) ? dist (rng) : -dist (rng);
    return s;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: zov_jack_roundtrip CLIENT\n");
        return 2;
    }
    const std::string other = argv[1];

    jack_status_t status{};
    jack_client_t* client = jack_client_open ("zov_roundtrip", JackNoStartServer, &status);
    if (client == nullptr)
    {
        std::fprintf (stderr, "cannot reach the JACK server (status 0x%x)\n", (unsigned)status);
        return 1;
    }

    std::vector<std::string> theirInputs, theirOutputs;
    for (int tries = 0; tries < 100; ++tries)
    {
        theirInputs = portsOf (client, other, JackPortIsInput);
        theirOutputs = portsOf (client, other, JackPortIsOutput);
        if (theirInputs.size() >= 2 && theirOutputs.size() >= 2)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    if (theirInputs.size() != 2 || theirOutputs.size() != 2)
    {
        std::fprintf (stderr, "%s has %zu audio inputs and %zu outputs, expected 2 and 2\n", other.c_str(),
                      theirInputs.size(), theirOutputs.size());
        return 1;
    }

    RoundTrip rt;
    for (int c = 0; c < 2; ++c)
    {
        rt.play[c] = signal (17u + (unsigned)c);
        rt.recorded[c].assign (recordFrames, 0.0f);
        const std::string n = std::to_string (c + 1);
        rt.out[c] = jack_port_register (client, ("play_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        rt.in[c] = jack_port_register (client, ("record_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    }
    jack_set_process_callback (client, process, &rt);
    jack_set_xrun_callback (client, xrun, &rt);
    if (jack_activate (client) != 0)
        return 1;
    // The other client registers its ports before it activates; until then connecting fails.
    auto connect = [client] (const std::string& from, const std::string& to)
    {
        const int rc = jack_connect (client, from.c_str(), to.c_str());
        return rc == 0 || rc == EEXIST;
    };
    bool connected = false;
    for (int tries = 0; tries < 100 && ! connected; ++tries)
    {
        connected = true;
        for (int c = 0; c < 2; ++c)
            connected = connect (jack_port_name (rt.out[c]), theirInputs[(size_t)c]) &&
                        connect (theirOutputs[(size_t)c], jack_port_name (rt.in[c])) && connected;
        if (! connected)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    if (! connected)
    {
        std::fprintf (stderr, "cannot connect to %s\n", other.c_str());
        return 1;
    }
    // A busy machine can make the server skip a cycle (an xrun), which loses samples on the way
    // through any client; such a take says nothing about the plug-in, so it is played again.
    bool clean = false;
    for (int take = 1; take <= 5 && ! clean; ++take)
    {
        rt.xruns = 0;
        rt.restart = true;
        while (rt.restart.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (rt.position.load (std::memory_order_acquire) < recordFrames)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                std::fprintf (stderr, "the JACK server stopped running cycles\n");
                return 1;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        clean = rt.xruns.load() == 0;
        if (! clean)
            std::fprintf (stderr, "take %d had %d xruns; playing it again\n", take, rt.xruns.load());
    }
    if (! clean)
    {
        std::fprintf (stderr, "no take without xruns: the machine is too busy to judge\n");
        return 1;
    }
    jack_deactivate (client);
    jack_client_close (client);

    // The routing delay is whole periods; find it from the first sample, then compare everything.
    const auto& rec = rt.recorded[0];
    const auto first = std::find (rec.begin(), rec.end(), rt.play[0][leadIn]);
    if (first == rec.end())
    {
        std::fprintf (stderr, "the signal never came back\n");
        return 1;
    }
    const int delay = (int)(first - rec.begin()) - leadIn;
    if (delay < 0 || leadIn + delay + signalFrames > recordFrames)
    {
        std::fprintf (stderr, "implausible delay %d\n", delay);
        return 1;
    }
    for (int c = 0; c < 2; ++c)
    {
        const float* expected = rt.play[c].data() + leadIn;
        const float* got = rt.recorded[c].data() + leadIn + delay;
        if (std::memcmp (expected, got, sizeof (float) * signalFrames) != 0)
        {
            int k = 0;
            while (std::memcmp (expected + k, got + k, sizeof (float)) == 0)
                ++k;
            std::fprintf (stderr, "channel %d differs at frame %d: sent %.9g, got %.9g\n", c + 1, k, expected[k],
                          got[k]);
            return 1;
        }
    }
    std::printf ("%d stereo frames came back bit-exact through %s (delay %d frames)\n", signalFrames, other.c_str(),
                 delay);
    return 0;
}
