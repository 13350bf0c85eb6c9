/*
 * Holds a processor and the editor it creates, so tests can change pairing and stream state and
 * snapshot the whole window. Stored pairing is cleared before the editor is made and again after
 * it is destroyed. pair and setState each refresh the editor's visibility after storing the
 * change.
 */
#pragma once

#include "PluginEditor/PluginEditor.h"
#include "PluginProcessor/PluginProcessor.h"
#include "ServiceClient/ServiceClient.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <memory>

// A processor with its editor open, as the host would have it.
struct OpenEditor
{
    ZovVelomarProcessor processor;
    std::unique_ptr<ZovVelomarEditor> editor;

    OpenEditor()
    {
        zovapi::storePairing ({}, {});
        editor.reset (dynamic_cast<ZovVelomarEditor*> (processor.createEditor()));
    }

    ~OpenEditor()
    {
        editor.reset();
        zovapi::storePairing ({}, {});
    }

    void pair (const juce::String& token, const juce::String& roundName)
    {
        zovapi::storePairing (token, roundName);
        editor->refreshVisibility();
    }

    void setState (StreamEngine::State state)
    {
        processor.engine.state.store (state);
        editor->refreshVisibility();
    }

    juce::Image snapshot() { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }
};
