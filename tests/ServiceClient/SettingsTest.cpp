// The stored settings from a first run on: storing and clearing the pairing, the file's form and its privacy.

#include "PluginProcessor/PluginProcessor.h"
#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace
{
// This is the path the first test expects props() to report.
juce::File settingsFile()
{
    return zovtest::temporaryHome().getChildFile (".config/ZovVelomar/ZovVelomar.settings");
}

// Only the permission bits are returned, e.g. 0600, or -1 if stat fails, so a missing file never
// matches an expected mode.
int modeOf (const juce::File& f)
{
    struct stat st
    {
    };
    return ::stat (f.getFullPathName().toRawUTF8(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

// The values the file holds, read as XML the way any other program would.
std::map<juce::String, juce::String> fileValues()
{
    std::map<juce::String, juce::String> values;
    // A file that is missing, unparsable or not rooted in PROPERTIES gives an empty map; a
    // repeated name keeps its last value.
    if (auto xml = juce::parseXML (settingsFile()); xml != nullptr && xml->hasTagName ("PROPERTIES"))
        for (auto* v : xml->getChildWithTagNameIterator ("VALUE"))
            values[v->getStringAttribute ("name")] = v->getStringAttribute ("val");
    return values;
}

std::vector<juce::String> store (const juce::String& token, const juce::String& round)
{
    // Taking the mark before storing lets the test see only the lines that this one store
    // produced.
    const auto mark = zovtest::RunLog::instance().mark();
    zovapi::storePairing (token, round);
    return zovtest::RunLog::instance().since (mark);
}

// The tests of this program build on one another, in order, like one user's history.
TEST (Settings, FirstRunHasNoFileNoPairingAndTheDefaultService)
{
    // Everything after this assumes a clean start, with no settings folder yet in the temporary
    // home.
    ASSERT_FALSE (settingsFile().getParentDirectory().exists());

    ZovVelomarProcessor processor;
    // Both calls return the same address, so props() hands back one object rather than a fresh one
    // per call.
    EXPECT_EQ (&zovapi::props().getFile(), &zovapi::props().getFile());
    EXPECT_EQ (zovapi::props().getFile(), settingsFile());
    EXPECT_EQ (processor.pairing().token, "");
    EXPECT_EQ (processor.pairing().roundName, "");
    EXPECT_EQ (zovapi::baseUrl(), "https://zov.live");
    EXPECT_FALSE (settingsFile().exists()) << "reading must not create the file";
}

TEST (Settings, StoreWritesBothKeysAtOncePrivately)
{
    const auto log = store ("zovtok_first", "Friday Round");
    EXPECT_EQ (log, std::vector<juce::String>{ "pairing stored for \"Friday Round\"" });

    const auto values = fileValues();
    // There are exactly two entries: only the pairing keys are written, with no defaults such as
    // baseUrl.
    EXPECT_EQ (values.size(), 2u);
    EXPECT_EQ (values.at ("token"), "zovtok_first");
    EXPECT_EQ (values.at ("roundName"), "Friday Round");
    EXPECT_EQ (modeOf (settingsFile()), 0600);
    EXPECT_EQ (modeOf (settingsFile().getParentDirectory()), 0700);
}

TEST (Settings, EveryWriteMakesFileAndFolderPrivateAgain)
{
    ::chmod (settingsFile().getFullPathName().toRawUTF8(), 0644);
    ::chmod (settingsFile().getParentDirectory().getFullPathName().toRawUTF8(), 0755);

    store ("zovtok_second", "Saturday Round");
    EXPECT_EQ (fileValues().at ("token"), "zovtok_second");
    EXPECT_EQ (modeOf (settingsFile()), 0600);
    EXPECT_EQ (modeOf (settingsFile().getParentDirectory()), 0700);
}

TEST (Settings, StoringTheSameValuesWritesNothingButStillLogs)
{
    // With the file deleted, storing values equal to those already held must not bring it back,
    // which shows that an unchanged store skips the write.
    ASSERT_TRUE (settingsFile().deleteFile());
    const auto log = store ("zovtok_second", "Saturday Round");
    EXPECT_EQ (log, std::vector<juce::String>{ "pairing stored for \"Saturday Round\"" });
    EXPECT_FALSE (settingsFile().exists());
}

TEST (Settings, TokenWithoutRoundNameLogsEmptyQuotes)
{
    EXPECT_EQ (store ("zovtok_third", ""), std::vector<juce::String>{ "pairing stored for \"\"" });
    EXPECT_EQ (fileValues().at ("roundName"), "");
}

TEST (Settings, ClearKeepsBothKeysEmpty)
{
    // Clearing empties the token but keeps the round name given; only the second call empties that
    // too.
    EXPECT_EQ (store ("", "ignored round"), std::vector<juce::String>{ "pairing cleared" });
    const auto values = fileValues();
    EXPECT_EQ (values.at ("token"), "");
    EXPECT_EQ (values.at ("roundName"), "ignored round");

    EXPECT_EQ (store ("", ""), std::vector<juce::String>{ "pairing cleared" });
    EXPECT_EQ (fileValues().at ("roundName"), "");
    EXPECT_EQ (modeOf (settingsFile()), 0600);
}

TEST (Settings, TwoProcessorsShareOnePairing)
{
    // Neither processor is told of the store, so both must read the shared stored pairing.
    ZovVelomarProcessor first, second;
    store ("zovtok_shared", "Shared Round");
    EXPECT_EQ (first.pairing().token, "zovtok_shared");
    EXPECT_EQ (second.pairing().token, "zovtok_shared");
    EXPECT_EQ (second.pairing().roundName, "Shared Round");

    store ("", "");
    EXPECT_EQ (first.pairing().token, "");
    EXPECT_EQ (second.pairing().roundName, "");
}

TEST (Settings, ConcurrentStoresLeaveOneWholePairing)
{
    // Writer i stores token i with round i: a token and a round name from different stores are a torn pairing.
    const auto whole = [] (const juce::String& token, const juce::String& round)
    {
        // An empty token is whole only with an empty round name; otherwise the round must carry
        // the same writer number, e.g. zovtok_w2 with Round 2.
        if (token.isEmpty())
            return round.isEmpty();
        return token.startsWith ("zovtok_w") &&
               round == "Round " + token.fromFirstOccurrenceOf ("zovtok_w", false, false);
    };

    ZovVelomarProcessor processor;
    std::atomic<bool> writing{ true };
    std::atomic<int> torn{ 0 }, reads{ 0 };
    // Until every writer finishes, the reader checks both the settings and the processor's view,
    // and counts its reads so a failure reports how many were seen.
    std::thread reader (
        [&]
        {
            while (writing.load())
            {
                const auto stored = zovapi::storedPairing();
                const auto seen = processor.pairing();
                if (! whole (stored.token, stored.roundName) || ! whole (seen.token, seen.roundName))
                    ++torn;
                ++reads;
            }
        });

    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back (
            [i]
            {
                // Each writer repeats its store 25 times to widen the window for interleaving with
                // the other three.
                for (int n = 0; n < 25; ++n)
                    zovapi::storePairing ("zovtok_w" + juce::String (i), "Round " + juce::String (i));
            });
    for (auto& w : writers)
        w.join();
    // The flag is cleared only after every writer has joined, so the reader also sees the final
    // state.
    writing = false;
    reader.join();

    EXPECT_EQ (torn.load(), 0) << "of " << reads.load() << " reads";
    const auto values = fileValues();
    // Any writer may store last; the test asks only that the file holds one whole pair.
    EXPECT_TRUE (values.at ("token").startsWith ("zovtok_w"));
    EXPECT_TRUE (whole (values.at ("token"), values.at ("roundName")))
        << values.at ("token") << " / " << values.at ("roundName");
    EXPECT_EQ (zovapi::storedPairing().token, values.at ("token")); // the file holds what the settings hold
    EXPECT_EQ (modeOf (settingsFile()), 0600);
    EXPECT_EQ (modeOf (settingsFile().getParentDirectory()), 0700);
}
} // namespace
