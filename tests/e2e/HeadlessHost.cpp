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
// --base-url is stored as the settings' "baseUrl" (as a user would add it by hand); use HOME to keep
// the run's settings apart from your own. Exit status 0 only when every instance went live, stayed live
// for the whole --seconds, ended its session and passed its audio through unchanged. The summary also
// holds what the whole process cost while streaming: resident memory at its start and end, the peak,
// and CPU time.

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
#include <fstream>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace
{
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

// The source of the audio the host plays: a test tone (1 kHz, left at -6 dBFS, right at -12 dBFS)
// or a WAV file, looped.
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
        file.setSize ((int)reader->numChannels, (int)reader->lengthInSamples);
        reader->read (&file, 0, (int)reader->lengthInSamples, 0, true, true);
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
    double rate;
    int64_t position = 0;
    juce::AudioBuffer<float> file;
};

// One plug-in instance with its window and its audio thread.
struct Instance
{
    Instance (int index, const Options& o) : number (index), options (o), source (o)
    {
        processor = std::make_unique<ZovVelomarProcessor>();
        processor->setPlayConfigDetails (2, 2, o.rate, o.block);
        processor->prepareToPlay (o.rate, o.block);
        editor.reset (processor->createEditor());
        editor->setVisible (true);
    }

    ~Instance()
    {
        stopAudio();
        editor.reset();
        processor.reset();
    }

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
    std::atomic<int64_t> blocks{ 0 }, alteredBlocks{ 0 };
    int shots = 0;
    juce::StringArray snapshots;
    double goLiveToLiveMs = -1.0;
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
            o.instances = juce::jlimit (1, 8, value().getIntValue());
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

int run (const Options& o)
{
    o.outDir.createDirectory();
    zovlog::setObserver ([] (const juce::String& line) { say ("  log: " + line); });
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
    if (first.processor->pairing().token.isEmpty())
    {
        if (o.code.isEmpty())
        {
            say ("host: not paired and no --code given");
            return 2;
        }
        typeText (*first.codeField(), o.code);
        first.report ("code typed");
        auto* pair = first.child ("pair");
        click (pair);
        waitFor ([&] { return ! pair->isVisible() || ! pair->isEnabled(); }, 2000); // the claim is in flight
        first.report ("pair pressed");
        waitFor ([&] { return ! pair->isVisible() || pair->isEnabled(); }, 15000); // and answered
        first.report ("pairing answered");
        if (first.processor->pairing().token.isEmpty())
            return 3;
    }

    for (auto* in : instances)
        waitFor ([&] { return in->shows ("go live"); }, 1000);

    for (auto* in : instances)
        in->startAudio();

    bool allLive = true;
    for (auto* in : instances)
    {
        const auto pressed = juce::Time::getMillisecondCounterHiRes();
        click (in->child ("go live"));
        in->report ("go live pressed");
        const bool live = waitFor (
            [&]
            {
                const int s = in->processor->engine.state.load();
                return s == StreamEngine::live || s == StreamEngine::failed || s == StreamEngine::idle;
            },
            40000);
        if (live && in->processor->engine.state.load() == StreamEngine::live)
            in->goLiveToLiveMs = juce::Time::getMillisecondCounterHiRes() - pressed;
        else
            allLive = false;
        waitFor ([] { return false; }, 50); // one editor tick
        in->report (in->goLiveToLiveMs >= 0 ? "live" : "go live failed");
    }

    // The cost of streaming is measured from the moment every instance is live to the moment the
    // first "end session" is pressed.
    ProcessSample streamStart, streamEnd;
    if (allLive)
    {
        streamStart = sampleProcess();
        const bool dropped = waitFor (
            [&]
            {
                for (auto* in : instances)
                    if (in->processor->engine.state.load() != StreamEngine::live)
                        return true;
                return false;
            },
            o.seconds * 1000.0);
        streamEnd = sampleProcess();
        const auto streamed = (streamEnd.atMs - streamStart.atMs) / 1000.0;
        for (auto* in : instances)
            in->report ((dropped ? "stream stopped after " : "streamed ") + juce::String (streamed, 1) + " s");
        allLive = ! dropped;
    }

    for (auto* in : instances)
    {
        if (! in->shows ("end session"))
            continue;
        click (in->child ("end session"));
        in->report ("end session pressed");
        waitFor ([&] { return in->processor->engine.state.load() == StreamEngine::idle; }, 10000);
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
        juce::DynamicObject::Ptr s = new juce::DynamicObject();
        s->setProperty ("instance", in->number);
        s->setProperty ("goLiveToLiveMs", in->goLiveToLiveMs);
        s->setProperty ("blocks", (juce::int64)in->blocks.load());
        s->setProperty ("alteredBlocks", (juce::int64)in->alteredBlocks.load());
        juce::Array<juce::var> shots;
        for (auto& f : in->snapshots)
            shots.add (f);
        s->setProperty ("snapshots", shots);
        list.add (juce::var (s.get()));
        passThrough = passThrough && in->alteredBlocks.load() == 0;
        say ("[instance " + juce::String (in->number) + "] go live -> live " +
             (in->goLiveToLiveMs >= 0 ? juce::String (juce::roundToInt (in->goLiveToLiveMs)) + " ms"
                                      : juce::String ("never")) +
             ", " + juce::String (in->blocks.load()) + " blocks played, " +
             (in->alteredBlocks.load() == 0 ? "host audio unchanged" : "HOST AUDIO ALTERED"));
    }
    summary->setProperty ("instances", list);
    summary->setProperty ("paired", first.processor->pairing().token.isNotEmpty());
    summary->setProperty ("roundName", first.processor->pairing().roundName);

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

    return allLive && passThrough ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI gui;
    try
    {
        return run (parse (juce::StringArray (argv, argc)));
    }
    catch (const std::exception& e)
    {
        std::cerr << "zov-host: " << e.what() << std::endl;
        return 2;
    }
}
