#include "ServiceClient.h"

#include "PluginProcessor/SystemLog.h"

#include <sys/stat.h>

namespace zovapi
{
namespace
{
    // The file holds a bearer token, so it and its folder belong to the user alone. JUCE writes through a
    // temporary file that is renamed over the old one, so the file's mode is restored after every write; the
    // folder being private covers the moment in between.
    class PrivateSettingsFile final : public juce::PropertiesFile
    {
    public:
        explicit PrivateSettingsFile (const Options& o) : juce::PropertiesFile (o) {}

        ~PrivateSettingsFile() override { savePrivately(); }

        void savePrivately()
        {
            const juce::ScopedLock sl (getLock());
            if (! needsToBeSaved())
                return;

            const auto& target = getFile();
            const auto folder = target.getParentDirectory();
            folder.createDirectory();
            ::chmod (folder.getFullPathName().toRawUTF8(), 0700);

            saveIfNeeded();

            if (target.existsAsFile())
                ::chmod (target.getFullPathName().toRawUTF8(), 0600);
        }

    private:
        // JUCE's own delayed save after a change goes the same way.
        void timerCallback() override { savePrivately(); }
    };

    PrivateSettingsFile& settingsFile()
    {
        static const juce::PropertiesFile::Options opts = []
        {
            juce::PropertiesFile::Options o;
            o.applicationName = "ZovVelomar";
            o.filenameSuffix = ".settings";
#if JUCE_LINUX || JUCE_BSD
            // Where per-user settings live on Linux: ~/.config/ZovVelomar/ZovVelomar.settings.
            o.folderName = ".config/ZovVelomar";
#else
            o.folderName = "ZovVelomar";
#endif
            o.osxLibrarySubFolder = "Application Support";
            return o;
        }();
        // The file is written a last time when it is destroyed at exit, and writing it takes JUCE's global
        // string pool. Made first, the pool is destroyed last.
        [[maybe_unused]] static const auto& pool = juce::StringPool::getGlobalPool();
        static PrivateSettingsFile file (opts);
        return file;
    }
} // namespace

juce::PropertiesFile& props()
{
    return settingsFile();
}

Pairing storedPairing()
{
    auto& file = settingsFile();
    const juce::ScopedLock sl (file.getLock());
    return { file.getValue ("token", {}), file.getValue ("roundName", {}), {} };
}

void storePairing (const juce::String& token, const juce::String& roundName)
{
    auto& file = settingsFile();
    {
        // One hold across both values and the write: no other store or reader comes in between.
        const juce::ScopedLock sl (file.getLock());
        file.setValue ("token", token);
        file.setValue ("roundName", roundName);
        file.savePrivately();
    }

    if (token.isNotEmpty())
        zovlog::log ("pairing stored for \"" + roundName + "\"");
    else
        zovlog::log ("pairing cleared");
}
} // namespace zovapi
