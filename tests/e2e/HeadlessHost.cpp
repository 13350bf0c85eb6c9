// zov-host: a headless plug-in host that acts as a user would.
//
// It builds the plug-in's processor and editor from the plug-in's own shared code, prepares them at
// a chosen rate and block size, and then works the window: types the pairing code into the code
// field and presses "pair", presses "go live", feeds audio through processBlock in real time from an
// audio thread of its own, presses "end session", and closes the editor and the plug-in. After every
// step it prints what the window's row shows and saves a snapshot of the window.
//
//   zov-host --base-url URL [--code NNNNNN] [--rate 48000] [--block 512] [--seconds 5]
//            [--wav FILE] [--instances 1] [--out DIR] [--summary FILE]
//
// --instances takes 1 to 8 (maxInstances); anything else is refused (exit 2).
// --base-url is stored as the settings' "baseUrl" (as a user would add it by hand); use HOME to keep
// the run's settings apart from your own. A WAV file plays at its own speed (resampled to --rate once,
// when it is loaded). Exit status 0 only when every instance went live, stayed live for the whole
// --seconds, ended its session and passed its audio through unchanged. The summary says for each
// instance how long it was live, the frames its session sent and whether the service acknowledged its
// live/stop, and what the whole process cost while streaming: resident memory at its start and end,
// the peak, and CPU time. A run that fails ends with one line "zov-host: " and its first cause on
// stderr: the pairing's message and the service's answer, an instance that did not go live or stopped
// streaming with its message and log line, a file it cannot read.
//
// ZOV_HOST_TEST_LEAK=1 makes every instance's audio thread keep a copy of each block it plays: a leak
// of the host's own, for tests that the run's memory bound catches one.
//
// SIGINT or SIGTERM ends the run early as a user would: a live session's "end session" is pressed, a
// plug-in still connecting is closed (its session, once granted, is stopped as it closes), the
// summary is written with the signal's name under "interrupted", and the exit status is 128 + the
// signal's number.

#include "PluginEditor/PluginEditor.h"
#include "PluginProcessor/PluginProcessor.h"
#include "PluginProcessor/SystemLog.h"
#include "PluginProcessor/ZovWorker.h"
#include "ServiceClient/ServiceClient.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{
// As many plug-ins as one host process opens.
constexpr int maxInstances = 8;

struct Options
{
    juce::String baseUrl, code, wavPath, summaryPath;
    double rate = 48000.0;
    int block = 512;
    double seconds = 5.0;
    int instances = 1;
    juce::File outDir = juce::File::getCurrentWorkingDirectory();
};

void say (const juce::String& line)
{
    std::cout << line << std::endl;
}

// The signal that asked the run to end, or 0.
volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal (int signal)
{
    if (stopSignal == 0)
        stopSignal = signal;
}

void catchStopSignals()
{
    std::signal (SIGINT, onStopSignal);
    std::signal (SIGTERM, onStopSignal);
}

bool stopAsked()
{
    return stopSignal != 0;
}

// The plug-in's log lines in the order they came, from whichever thread wrote them.
class LogBook
{
public:
    void add (const juce::String& line)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        all.add (line);
    }

    int size() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return all.size();
    }

    juce::StringArray from (int first) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        juce::StringArray out;
        for (int i = juce::jmax (0, first); i < all.size(); ++i)
            out.add (all[i]);
        return out;
    }

    // The word after `key` in the first of these lines that starts with `prefix`, or "".
    static juce::String valueAfter (const juce::StringArray& some, const juce::String& prefix, const juce::String& key)
    {
        for (auto& line : some)
            if (line.startsWith (prefix) && line.contains (key))
                return line.fromFirstOccurrenceOf (key, false, false).upToFirstOccurrenceOf (" ", false, false);
        return {};
    }

private:
    mutable std::mutex mutex;
    juce::StringArray all;
};

// The source of the audio the host plays: a test tone (1 kHz, left at -6 dBFS, right at -12 dBFS)
// or a WAV file, looped at its own speed.
class Source
{
public:
    Source (const Options& o) : rate (o.rate)
    {
        if (o.wavPath.isEmpty())
            return;
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (o.wavPath)));
        if (reader == nullptr)
            throw std::runtime_error ("cannot read " + o.wavPath.toStdString());
        juce::AudioBuffer<float> read ((int)reader->numChannels, (int)reader->lengthInSamples);
        reader->read (&read, 0, (int)reader->lengthInSamples, 0, true, true);
        file = atRate (read, reader->sampleRate, rate);
    }

    void fill (juce::AudioBuffer<float>& buffer)
    {
        for (int i = 0; i < buffer.getNumSamples(); ++i, ++position)
        {
            if (file.getNumSamples() > 0)
            {
                const int at = (int)(position % file.getNumSamples());
                buffer.setSample (0, i, file.getSample (0, at));
                buffer.setSample (1, i, file.getSample (juce::jmin (1, file.getNumChannels() - 1), at));
            }
            else
            {
                const auto s =
                    (float)std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double)position / rate);
                buffer.setSample (0, i, 0.5f * s);
                buffer.setSample (1, i, 0.25f * s);
            }
        }
    }

    juce::String describe() const
    {
        return file.getNumSamples() > 0 ? juce::String ("a WAV file, looped")
                                        : juce::String ("a 1 kHz tone, left -6 dBFS, right -12 dBFS");
    }

private:
    // The whole file at the host's rate, so that it plays at its own speed. The interpolator runs
    // over the loop twice and keeps the second pass, so the loop's start joins its end seamlessly.
    static juce::AudioBuffer<float> atRate (const juce::AudioBuffer<float>& in, double fromRate, double toRate)
    {
        if (fromRate <= 0 || fromRate == toRate || in.getNumSamples() == 0)
            return in;
        const auto ratio = fromRate / toRate;
        const int length = juce::jmax (1, juce::roundToInt (in.getNumSamples() / ratio));
        juce::AudioBuffer<float> out (in.getNumChannels(), length);
        std::vector<float> twice ((size_t)(2 * length));
        for (int c = 0; c < in.getNumChannels(); ++c)
        {
            juce::WindowedSincInterpolator interpolator;
            interpolator.process (ratio, in.getReadPointer (c), twice.data(), 2 * length, in.getNumSamples(),
                                  in.getNumSamples());
            out.copyFrom (c, 0, twice.data() + length, length);
        }
        return out;
    }

    double rate;
    int64_t position = 0;
    juce::AudioBuffer<float> file;
};

// One plug-in instance with its window and its audio thread.
struct Instance
{
    Instance (int index, const Options& o) : number (index), options (o), source (o)
    {
        leaking = juce::SystemStats::getEnvironmentVariable ("ZOV_HOST_TEST_LEAK", {}) == "1";
        processor = std::make_unique<ZovVelomarProcessor>();
        processor->setPlayConfigDetails (2, 2, o.rate, o.block);
        processor->prepareToPlay (o.rate, o.block);
        editor.reset (processor->createEditor());
        editor->setVisible (true);
    }

    ~Instance() { close(); }

    // Closes the window, then the plug-in, as a host does when its user closes them.
    void close()
    {
        stopAudio();
        editor.reset();
        processor.reset();
    }

    bool isOpen() const { return processor != nullptr; }

    int state() const { return processor != nullptr ? processor->engine.state.load() : (int)StreamEngine::idle; }

    void startAudio()
    {
        running = true;
        audio = std::thread (
            [this]
            {
                juce::AudioBuffer<float> buffer (2, options.block), copy (2, options.block);
                juce::MidiBuffer midi;
                const auto period = std::chrono::duration<double> (options.block / options.rate);
                auto next = std::chrono::steady_clock::now();
                while (running.load())
                {
                    source.fill (buffer);
                    copy.makeCopyOf (buffer, true);
                    processor->processBlock (buffer, midi);
                    if (leaking)
                        for (int c = 0; c < 2; ++c)
                            leaked.emplace_back (buffer.getReadPointer (c), buffer.getReadPointer (c) + options.block);
                    for (int c = 0; c < 2; ++c)
                        if (std::memcmp (buffer.getReadPointer (c), copy.getReadPointer (c),
                                         sizeof (float) * (size_t)options.block) != 0)
                            ++alteredBlocks;
                    ++blocks;
                    next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
                    std::this_thread::sleep_until (next);
                }
            });
    }

    void stopAudio()
    {
        running = false;
        if (audio.joinable())
            audio.join();
    }

    juce::Component* child (const juce::String& name) const
    {
        for (auto* c : editor->getChildren())
            if (c->getName() == name)
                return c;
        return nullptr;
    }

    juce::TextEditor* codeField() const
    {
        for (auto* c : editor->getChildren())
            if (auto* t = dynamic_cast<juce::TextEditor*> (c))
                return t;
        return nullptr;
    }

    bool shows (const juce::String& name) const
    {
        auto* c = child (name);
        return c != nullptr && c->isVisible();
    }

    juce::String describeRow() const
    {
        juce::StringArray shown;
        for (auto* c : editor->getChildren())
        {
            if (! c->isVisible())
                continue;
            if (auto* b = dynamic_cast<juce::Button*> (c))
                shown.add ("[" + b->getButtonText().toUpperCase() + (b->isEnabled() ? "]" : " (disabled)]"));
            else if (auto* t = dynamic_cast<juce::TextEditor*> (c))
                shown.add ("code field \"" + t->getText() + "\"");
        }
        return shown.joinIntoString (" ");
    }

    juce::String message() const
    {
        auto& e = static_cast<ZovVelomarEditor&> (*editor);
        juce::String text = e.pairError.isNotEmpty()      ? e.pairError
                            : e.captureError.isNotEmpty() ? e.captureError
                                                          : processor->engine.statusText();
        if (text.isNotEmpty() && processor->engine.state.load() != StreamEngine::live)
            return text;
        if (processor->pairing().token.isEmpty())
            return "get a code from the round's live page on zov, then pair.";
        return {};
    }

    void report (const juce::String& step)
    {
        const auto msg = message();
        say ("[instance " + juce::String (number) + "] " + step + ": " + describeRow() +
             (msg.isNotEmpty() ? "  message: \"" + msg + "\"" : juce::String()));
        snapshot (step);
    }

    void snapshot (const juce::String& step)
    {
        const auto image = editor->createComponentSnapshot (editor->getLocalBounds());
        const auto name = "window-" + juce::String (number) + "-" + juce::String (++shots).paddedLeft ('0', 2) + "-" +
                          step.replaceCharacters (" ", "-").retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789-") +
                          ".png";
        auto file = options.outDir.getChildFile (name);
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat().writeImageToStream (image, out);
        snapshots.add (file.getFullPathName());
    }

    const int number;
    const Options& options;
    Source source;
    std::unique_ptr<ZovVelomarProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::thread audio;
    std::atomic<bool> running{ false };
    bool leaking = false;
    std::vector<std::vector<float>> leaked; // only with ZOV_HOST_TEST_LEAK=1
    std::atomic<int64_t> blocks{ 0 }, alteredBlocks{ 0 };
    int shots = 0;
    juce::StringArray snapshots;
    double goLiveToLiveMs = -1.0;
    double liveAtMs = -1.0, endPressedAtMs = -1.0;
    juce::String sessionId;
    int goLiveLogLine = 0; // where this instance's lines begin in the log
    int64_t framesSent = -1;
};

// What the whole host process holds and has used at one moment.
struct ProcessSample
{
    double rssMb = 0, peakRssMb = 0, cpuSeconds = 0, atMs = 0;
};

ProcessSample sampleProcess()
{
    ProcessSample s;
    s.atMs = juce::Time::getMillisecondCounterHiRes();
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
    {
        const auto kb = [&line] { return std::stod (line.substr (line.find (':') + 1)) / 1024.0; };
        if (line.rfind ("VmRSS:", 0) == 0)
            s.rssMb = kb();
        else if (line.rfind ("VmHWM:", 0) == 0)
            s.peakRssMb = kb();
    }
    rusage usage{};
    getrusage (RUSAGE_SELF, &usage);
    const auto seconds = [] (const timeval& t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; };
    s.cpuSeconds = seconds (usage.ru_utime) + seconds (usage.ru_stime);
    return s;
}

// Runs the message loop until the condition holds or the time is up.
bool waitFor (std::function<bool()> condition, double timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() - start > timeoutMs)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

// Clicks like a user and lets the window's next tick (33 ms) show the result.
// Like waitFor, but a stop signal ends the wait too.
bool waitUnlessStopped (std::function<bool()> condition, double timeoutMs)
{
    return waitFor ([&] { return stopAsked() || condition(); }, timeoutMs) && ! stopAsked();
}

void click (juce::Component* c)
{
    if (auto* b = dynamic_cast<juce::Button*> (c))
        b->triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

void typeText (juce::TextEditor& field, const juce::String& text)
{
    field.grabKeyboardFocus();
    for (auto ch : text)
        field.keyPressed (juce::KeyPress (0, juce::ModifierKeys(), ch));
}

// Waits until every task posted to the worker so far has run (tasks run in order).
void drainWorker()
{
    std::atomic<bool> done{ false };
    ZovWorker::instance().post ([&done] { done = true; });
    waitFor ([&] { return done.load(); }, 10000);
}

Options parse (const juce::StringArray& args)
{
    Options o;
    for (int i = 1; i < args.size(); ++i)
    {
        const auto& a = args[i];
        const auto value = [&] { return i + 1 < args.size() ? args[++i] : juce::String(); };
        if (a == "--base-url")
            o.baseUrl = value();
        else if (a == "--code")
            o.code = value();
        else if (a == "--rate")
            o.rate = value().getDoubleValue();
        else if (a == "--block")
            o.block = value().getIntValue();
        else if (a == "--seconds")
            o.seconds = value().getDoubleValue();
        else if (a == "--wav")
            o.wavPath = value();
        else if (a == "--instances")
        {
            const auto n = value();
            o.instances = n.containsOnly ("0123456789") && n.length() <= 2 ? n.getIntValue() : 0;
            if (o.instances < 1 || o.instances > maxInstances)
                throw std::runtime_error ("--instances must be from 1 to " + std::to_string (maxInstances) + ", not '" +
                                          n.toStdString() + "'");
        }
        else if (a == "--out")
            o.outDir = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (a == "--summary")
            o.summaryPath = value();
        else
            throw std::runtime_error ("unknown argument " + a.toStdString());
    }
    if (o.rate <= 0 || o.block <= 0)
        throw std::runtime_error ("--rate and --block must be positive");
    return o;
}

// What the plug-in's log says of one session: the frames its stream sent, and the outcome of its live/stop.
int64_t framesSentIn (const juce::StringArray& lines)
{
    for (auto& line : lines)
        if (line.startsWith ("exit: ") && line.contains ("frames="))
            return line.fromLastOccurrenceOf ("frames=", false, false).getLargeIntValue();
    return -1;
}

// The first of these lines that starts with one of the prefixes, in brackets after a space, or "".
juce::String firstLineStarting (const juce::StringArray& lines, std::initializer_list<const char*> prefixes)
{
    for (auto& line : lines)
        for (auto* prefix : prefixes)
            if (line.startsWith (prefix))
                return " (" + line + ")";
    return {};
}

juce::String quoted (const juce::String& message)
{
    return message.isNotEmpty() ? "\"" + message + "\"" : juce::String ("no message");
}

juce::String liveStopOutcome (const juce::StringArray& lines, const juce::String& sessionId)
{
    if (sessionId.isNotEmpty())
        for (auto& line : lines)
            if (line.startsWith ("goodbye: live/stop ") && line.endsWith (" session=" + sessionId))
                return line.startsWith ("goodbye: live/stop ok") ? "ok" : "missed";
    return "none";
}

// `failure` gets the first cause of a run that does not pass, as the run met it.
int run (const Options& o, juce::String& failure)
{
    const auto fail = [&failure] (const juce::String& cause)
    {
        if (failure.isEmpty())
            failure = cause;
    };
    o.outDir.createDirectory();
    LogBook book;
    zovlog::setObserver (
        [&book] (const juce::String& line)
        {
            book.add (line);
            say ("  log: " + line);
        });
    if (o.baseUrl.isNotEmpty())
    {
        zovapi::props().setValue ("baseUrl", o.baseUrl);
        zovapi::props().saveIfNeeded();
    }

    juce::OwnedArray<Instance> instances;
    for (int i = 1; i <= o.instances; ++i)
        instances.add (new Instance (i, o));
    say ("host: " + juce::String (o.instances) + " instance(s) at " + juce::String (o.rate, 0) + " Hz, blocks of " +
         juce::String (o.block) + ", playing " + instances[0]->source.describe());

    for (auto* in : instances)
        in->report ("opened");

    auto& first = *instances[0];
    if (first.processor->pairing().token.isEmpty() && ! stopAsked())
    {
        if (o.code.isEmpty())
        {
            say ("host: not paired and no --code given");
            fail ("not paired and no --code given");
            return 2;
        }
        const int pairLogLine = book.size();
        typeText (*first.codeField(), o.code);
        first.report ("code typed");
        auto* pair = first.child ("pair");
        click (pair);
        waitUnlessStopped ([&] { return ! pair->isVisible() || ! pair->isEnabled(); }, 2000); // the claim is in flight
        first.report ("pair pressed");
        waitUnlessStopped ([&] { return ! pair->isVisible() || pair->isEnabled(); }, 15000); // and answered
        first.report ("pairing answered");
        if (first.processor->pairing().token.isEmpty() && ! stopAsked())
        {
            fail ("pairing failed: " + quoted (first.message()) +
                  firstLineStarting (book.from (pairLogLine), { "POST api/plugin/pair/claim" }));
            return 3;
        }
    }
    const bool paired = first.processor->pairing().token.isNotEmpty();
    const auto roundName = first.processor->pairing().roundName;

    bool allLive = ! stopAsked() && paired;
    if (allLive)
    {
        for (auto* in : instances)
            waitUnlessStopped ([&] { return in->shows ("go live"); }, 1000);

        for (auto* in : instances)
            in->startAudio();

        for (auto* in : instances)
        {
            if (stopAsked())
            {
                allLive = false;
                break;
            }
            in->goLiveLogLine = book.size();
            const auto pressed = juce::Time::getMillisecondCounterHiRes();
            click (in->child ("go live"));
            in->report ("go live pressed");
            waitUnlessStopped (
                [&]
                {
                    const int s = in->state();
                    return s == StreamEngine::live || s == StreamEngine::failed || s == StreamEngine::idle;
                },
                40000);
            if (in->state() == StreamEngine::live)
            {
                in->liveAtMs = juce::Time::getMillisecondCounterHiRes();
                in->goLiveToLiveMs = in->liveAtMs - pressed;
            }
            // The instances go live one at a time, so the lines since this press are this one's.
            const auto since = book.from (in->goLiveLogLine);
            in->sessionId = LogBook::valueAfter (since, "liveStart ok: ", "session=");
            if (in->goLiveToLiveMs < 0)
            {
                allLive = false;
                if (! stopAsked())
                    fail ("instance " + juce::String (in->number) + " did not go live: " + quoted (in->message()) +
                          firstLineStarting (since, { "liveStart failed: ", "connect failed: " }));
            }
            waitFor ([] { return false; }, 50); // one editor tick
            in->report (in->goLiveToLiveMs >= 0 ? "live" : stopAsked() ? "stopped while connecting" : "go live failed");
        }
    }

    // The cost of streaming is measured from the moment every instance is live to the moment the
    // first "end session" is pressed.
    ProcessSample streamStart, streamEnd;
    if (allLive)
    {
        streamStart = sampleProcess();
        const auto anyNotLive = [&]
        {
            for (auto* in : instances)
                if (in->state() != StreamEngine::live)
                    return true;
            return false;
        };
        waitUnlessStopped (anyNotLive, o.seconds * 1000.0);
        streamEnd = sampleProcess();
        const bool dropped = anyNotLive();
        const auto streamed = juce::String ((streamEnd.atMs - streamStart.atMs) / 1000.0, 1) + " s";
        for (auto* in : instances)
            if (in->state() != StreamEngine::live)
                fail ("instance " + juce::String (in->number) + " stopped streaming after " + streamed + ": " +
                      quoted (in->message()));
        for (auto* in : instances)
            in->report (dropped       ? "stream stopped after " + streamed
                        : stopAsked() ? "stopped after " + streamed
                                      : "streamed " + streamed);
        allLive = ! dropped && ! stopAsked();
    }

    // A plug-in still connecting offers no end session: its user would close it.
    for (auto* in : instances)
        if (in->isOpen() && in->state() == StreamEngine::connecting)
        {
            in->report ("closed while connecting");
            in->close();
            // A session granted while it connected is stopped as it closes; this was the last press.
            if (in->sessionId.isEmpty())
                in->sessionId = LogBook::valueAfter (book.from (in->goLiveLogLine), "liveStart ok: ", "session=");
        }

    for (auto* in : instances)
    {
        if (! in->isOpen() || ! in->shows ("end session"))
            continue;
        const int logFrom = book.size();
        click (in->child ("end session"));
        in->endPressedAtMs = juce::Time::getMillisecondCounterHiRes();
        in->report ("end session pressed");
        waitFor ([&] { return in->state() == StreamEngine::idle; }, 10000);
        in->framesSent = framesSentIn (book.from (logFrom));
        waitFor ([] { return false; }, 50);
        in->report ("ended");
    }

    for (auto* in : instances)
        in->stopAudio();
    drainWorker(); // the sessions' goodbyes have run once this returns

    bool passThrough = true;
    juce::DynamicObject::Ptr summary = new juce::DynamicObject();
    juce::Array<juce::var> list;
    for (auto* in : instances)
    {
        const auto liveStop = liveStopOutcome (book.from (0), in->sessionId);
        const auto liveSeconds =
            in->liveAtMs >= 0 && in->endPressedAtMs >= 0 ? (in->endPressedAtMs - in->liveAtMs) / 1000.0 : 0.0;

        juce::DynamicObject::Ptr s = new juce::DynamicObject();
        s->setProperty ("instance", in->number);
        s->setProperty ("goLiveToLiveMs", in->goLiveToLiveMs);
        s->setProperty ("sessionId", in->sessionId);
        s->setProperty ("liveSeconds", liveSeconds);
        s->setProperty ("framesSent", (juce::int64)in->framesSent);
        s->setProperty ("liveStop", liveStop);
        s->setProperty ("blocks", (juce::int64)in->blocks.load());
        s->setProperty ("alteredBlocks", (juce::int64)in->alteredBlocks.load());
        juce::Array<juce::var> shots;
        for (auto& f : in->snapshots)
            shots.add (f);
        s->setProperty ("snapshots", shots);
        list.add (juce::var (s.get()));
        if (in->alteredBlocks.load() != 0)
        {
            passThrough = false;
            fail ("instance " + juce::String (in->number) + " altered the host's audio");
        }
        say ("[instance " + juce::String (in->number) + "] go live -> live " +
             (in->goLiveToLiveMs >= 0 ? juce::String (juce::roundToInt (in->goLiveToLiveMs)) + " ms"
                                      : juce::String ("never")) +
             ", live " + juce::String (liveSeconds, 1) + " s, " +
             (in->framesSent >= 0 ? juce::String (in->framesSent) : juce::String ("no")) + " frames sent, live/stop " +
             liveStop + ", " + juce::String (in->blocks.load()) + " blocks played, " +
             (in->alteredBlocks.load() == 0 ? "host audio unchanged" : "HOST AUDIO ALTERED"));
    }
    summary->setProperty ("instances", list);
    summary->setProperty ("paired", paired);
    summary->setProperty ("roundName", roundName);
    summary->setProperty ("interrupted",
                          stopAsked() ? juce::String (stopSignal == SIGINT ? "SIGINT" : "SIGTERM") : juce::String());

    instances.clear(); // closes the windows, then the plug-ins
    say ("host: closed");
    zovlog::setObserver (nullptr);

    // The kernel's high-water mark trails the resident size a little: the peak is at least any sample.
    auto atExit = sampleProcess();
    atExit.peakRssMb =
        std::max ({ atExit.peakRssMb, atExit.rssMb, streamStart.rssMb, streamEnd.rssMb, streamEnd.peakRssMb });
    const auto streamedSeconds = (streamEnd.atMs - streamStart.atMs) / 1000.0;
    juce::DynamicObject::Ptr process = new juce::DynamicObject();
    process->setProperty ("rssAtStreamStartMb", streamStart.rssMb);
    process->setProperty ("rssAtStreamEndMb", streamEnd.rssMb);
    process->setProperty ("peakRssMb", atExit.peakRssMb);
    process->setProperty ("streamedSeconds", streamedSeconds);
    process->setProperty ("cpuSecondsStreaming", streamEnd.cpuSeconds - streamStart.cpuSeconds);
    process->setProperty ("cpuSecondsTotal", atExit.cpuSeconds);
    summary->setProperty ("process", process.get());
    if (streamedSeconds > 0)
        say ("host: resident memory " + juce::String (streamStart.rssMb, 1) + " MB when streaming started, " +
             juce::String (streamEnd.rssMb, 1) + " MB when it ended, peak " + juce::String (atExit.peakRssMb, 1) +
             " MB; CPU " +
             juce::String (1000.0 * (streamEnd.cpuSeconds - streamStart.cpuSeconds) / streamedSeconds, 1) +
             " ms per second of audio while streaming, " + juce::String (atExit.cpuSeconds, 2) + " s in all");

    if (o.summaryPath.isNotEmpty())
        juce::File (o.summaryPath).replaceWithText (juce::JSON::toString (juce::var (summary.get())));

    if (stopAsked())
        return 128 + (int)stopSignal;
    return allLive && passThrough ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI gui;
    catchStopSignals();
    try
    {
        juce::String failure;
        const int status = run (parse (juce::StringArray (argv, argc)), failure);
        if (status != 0 && failure.isNotEmpty())
            std::cerr << "zov-host: " << failure << std::endl;
        return status;
    }
    catch (const std::exception& e)
    {
        std::cerr << "zov-host: " << e.what() << std::endl;
        return 2;
    }
}
