// Hosts the built plug-in with JUCE's own hosting and checks what a host relies on:
//   zov_plugin_host vst3 BUNDLE.vst3
//   zov_plugin_host lv2 LV2_FOLDER URI
// It loads the plug-in, prepares it, passes a stereo signal through bit-exact, checks the saved
// state marker, restores that state, and opens and closes the editor in a window (needs a display).
#include "HostedPlugin.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

bool fail (const juce::String& why)
{
    std::fprintf (stderr, "FAIL: %s\n", why.toRawUTF8());
    return false;
}

bool passesAudioBitExact (juce::AudioPluginInstance& plugin)
{
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    const float specials[] = { 1.0f, -1.0f, -0.0f, 1.0e-40f, -1.0e-40f, 0.0f };

    juce::AudioBuffer<float> buffer (2, blockSize), sent (2, blockSize);
    juce::MidiBuffer midi;
    for (int block = 0; block < 200; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                sent.setSample (c, i, i < (int)std::size (specials) ? specials[(size_t)i] : dist (rng));
        buffer.makeCopyOf (sent);
        plugin.processBlock (buffer, midi);
        for (int c = 0; c < 2; ++c)
            if (std::memcmp (buffer.getReadPointer (c), sent.getReadPointer (c), sizeof (float) * blockSize) != 0)
                return fail ("block " + juce::String (block) + ", channel " + juce::String (c + 1) +
                             " came back changed");
        if (! midi.isEmpty())
            return fail ("the plug-in produced MIDI");
    }
    return true;
}

bool opensAndClosesItsEditor (juce::AudioPluginInstance& plugin)
{
    if (! plugin.hasEditor())
        return fail ("no editor");
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
    if (editor == nullptr)
        return fail ("createEditor returned nothing");
    {
        juce::DocumentWindow window ("Zov VELOMAR host check", juce::Colours::black, 0);
        window.setContentNonOwned (editor.get(), true);
        if (juce::SystemStats::getEnvironmentVariable ("ZOV_HOST_SHOW", "1") == "1")
            window.setVisible (true);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
        if (editor->getWidth() <= 0 || editor->getHeight() <= 0)
            return fail ("the editor has no size");
        std::printf ("editor %dx%d shown\n", editor->getWidth(), editor->getHeight());
        window.clearContentComponent();
    }
    plugin.editorBeingDeleted (editor.get());
    editor.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    return true;
}

bool check (zovhost::Format format, const juce::File& artefact, const juce::String& uri)
{
    auto loaded = zovhost::load (format, artefact, uri, sampleRate, blockSize);
    if (loaded.instance == nullptr)
        return fail ("cannot load: " + loaded.error);
    auto& plugin = *loaded.instance;
    std::printf ("loaded %s (%s)\n", plugin.getName().toRawUTF8(),
                 plugin.getPluginDescription().pluginFormatName.toRawUTF8());
    if (plugin.getName() != "Zov VELOMAR")
        return fail ("unexpected name " + plugin.getName());

    if (! plugin.setBusesLayout ({ { juce::AudioChannelSet::stereo() }, { juce::AudioChannelSet::stereo() } }))
        return fail ("stereo in and out refused");
    plugin.prepareToPlay (sampleRate, blockSize);
    if (! passesAudioBitExact (plugin))
        return false;
    std::printf ("audio passed through bit-exact\n");

    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    if (! zovhost::stateCarries (state, "zov1"))
        return fail ("the saved state lacks the marker zov1");
    plugin.setStateInformation (state.getData(), (int)state.getSize());
    if (! passesAudioBitExact (plugin))
        return false;
    std::printf ("state carries zov1 and restores\n");

    if (! opensAndClosesItsEditor (plugin))
        return false;
    plugin.releaseResources();
    loaded.instance.reset();
    return true;
}
// A bare X server (Xvfb, no window manager) lacks the window-manager atoms that JUCE looks up
// without creating, and a window property named by a missing atom is a fatal X error. A desktop
// always has them; here they are made up front, on a connection kept open for the whole run
// because the server forgets its atoms when its last client leaves.
void createWindowManagerAtoms()
{
    static ::Display* const display = XOpenDisplay (nullptr);
    if (display != nullptr)
    {
        for (const char* name :
             { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
               "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
            XInternAtom (display, name, False);
        XSync (display, False);
    }
}

} // namespace

int main (int argc, char** argv)
{
    createWindowManagerAtoms();
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::String kind = argc > 1 ? argv[1] : "";
    bool ok = false;
    if (kind == "vst3" && argc == 3)
        ok = check (zovhost::Format::vst3, juce::File (argv[2]), {});
    else if (kind == "lv2" && argc == 4)
        ok = check (zovhost::Format::lv2, juce::File (argv[2]), argv[3]);
    else
    {
        std::fprintf (stderr, "usage: zov_plugin_host vst3 BUNDLE.vst3 | lv2 LV2_FOLDER URI\n");
        return 2;
    }
    std::printf (ok ? "PASS\n" : "");
    return ok ? 0 : 1;
}
