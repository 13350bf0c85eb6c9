#include "ServiceClient.h"

#include "PluginProcessor/SystemLog.h"

namespace zovapi
{
juce::PropertiesFile& props()
{
    static juce::PropertiesFile::Options opts = []
    {
        juce::PropertiesFile::Options o;
        o.applicationName = "ZovVelomar";
        o.filenameSuffix = ".settings";
       #if JUCE_LINUX || JUCE_BSD
        o.folderName = ".config/ZovVelomar";
       #else
        o.folderName = "ZovVelomar";
       #endif
        o.osxLibrarySubFolder = "Application Support";
        return o;
    }();
    static juce::PropertiesFile file (opts);
    return file;
}

void storePairing (const juce::String& token, const juce::String& roundName)
{
    props().setValue ("token", token);
    props().setValue ("roundName", roundName);
    props().saveIfNeeded();

    if (token.isNotEmpty())
        zovlog::log ("pairing stored for \"" + roundName + "\"");
    else
        zovlog::log ("pairing cleared");
}
} // namespace zovapi
