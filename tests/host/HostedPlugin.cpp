/*
 * Loads one plug-in through its own format manager, and checks whether saved state carries a
 * marker. load makes the manager and adds one format to it: VST3, looked up by the bundle path, or
 * LV2, which first scans the given folder and is then looked up by URI. It creates an instance
 * from the first description found. stateCarries looks for the marker in the raw bytes, then in
 * base64 decodings of quoted strings, then in each attribute and text node of any XML around the
 * state.
 */
#include "HostedPlugin.h"

#include <algorithm>
#include <functional>

namespace zovhost
{
Loaded load (Format format, const juce::File& artefact, const juce::String& uri, double sampleRate, int blockSize)
{
    Loaded loaded;
    loaded.formats = std::make_unique<juce::AudioPluginFormatManager>();
    juce::AudioPluginFormat* pluginFormat = nullptr;
    juce::String identifier;
    if (format == Format::vst3)
    {
        // The manager deletes this format once addFormat takes it below, so no other owner may
        // free it.
        pluginFormat = new juce::VST3PluginFormat(); // the manager owns it
        identifier = artefact.getFullPathName();
    }
    else
    {
        auto lv2 = std::make_unique<juce::LV2PluginFormat>();
        lv2->searchPathsForPlugins (juce::FileSearchPath (artefact.getFullPathName()), false, false);
        // The folder is scanned before the URI lookup below; ownership passes to the manager at
        // addFormat.
        pluginFormat = lv2.release();
        identifier = uri;
    }
    loaded.formats->addFormat (pluginFormat);

    juce::OwnedArray<juce::PluginDescription> found;
    pluginFormat->findAllTypesForFile (found, identifier);
    if (found.isEmpty())
    {
        loaded.error = "no plug-in found in " + identifier;
        return loaded;
    }
    // Only the first type found is used; on failure instance stays null and error holds the
    // reason.
    loaded.instance = loaded.formats->createPluginInstance (*found[0], sampleRate, blockSize, loaded.error);
    return loaded;
}

bool stateCarries (const juce::MemoryBlock& state, const juce::String& marker)
{
    const auto needle = marker.toStdString();
    auto contains = [&needle] (const juce::MemoryBlock& block)
    {
        const auto* bytes = static_cast<const char*> (block.getData());
        return std::search (bytes, bytes + block.getSize(), needle.begin(), needle.end()) != bytes + block.getSize();
    };
    if (contains (state))
        return true;

    // Either JUCE's own "size.chars" form or standard base64.
    auto decodedCarries = [&] (const juce::String& text)
    {
        juce::MemoryBlock juceForm;
        // A value counts if either JUCE's form or standard base64 decodes to bytes holding the
        // marker.
        if (juceForm.fromBase64Encoding (text.trim()) && contains (juceForm))
            return true;
        juce::MemoryOutputStream decoded;
        return juce::Base64::convertFromBase64 (decoded, text.trim()) && contains (decoded.getMemoryBlock());
    };

    // LV2 hands its state over as Turtle with the value as a quoted string.
    const auto text = state.toString();
    for (int start = text.indexOfChar ('"'); start >= 0;)
    {
        const int end = text.indexOfChar (start + 1, '"');
        if (end < 0)
            break;
        if (decodedCarries (text.substring (start + 1, end)))
            return true;
        // The search resumes after the closing quote, so in `a="X" b="Y"` only X and Y are tried,
        // never the gap between them.
        start = text.indexOfChar (end + 1, '"');
    }

    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int)state.getSize());
    // Text is parsed only when the binary XML form is absent, so at most one of the two trees
    // exists.
    auto parsed = xml != nullptr ? nullptr : juce::parseXML (text);
    const auto* root = xml != nullptr ? xml.get() : parsed.get();
    if (root == nullptr)
        return false;

    // Declared as std::function so the lambda can call itself on each child.
    std::function<bool (const juce::XmlElement&)> search = [&] (const juce::XmlElement& e)
    {
        for (int i = 0; i < e.getNumAttributes(); ++i)
            if (decodedCarries (e.getAttributeValue (i)))
                return true;
        if (e.isTextElement() && decodedCarries (e.getText()))
            return true;
        for (auto* child : e.getChildIterator())
            if (search (*child))
                return true;
        return false;
    };
    return search (*root);
}
} // namespace zovhost
