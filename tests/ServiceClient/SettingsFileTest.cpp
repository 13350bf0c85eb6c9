// A settings file edited by hand before the first instance starts: its "baseUrl" is used and kept.

#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"
#include "fixtures/TestService.h"

#include <gtest/gtest.h>

namespace
{
using zovtest::TestService;

// The static members are shared by both tests, which run against one service and one file written
// once for the whole suite.
struct HandEditedFile : ::testing::Test
{
    static inline std::unique_ptr<TestService> service;
    static inline juce::File file;

    // Written before anything in this program touches the settings, as a user would before starting the host.
    static void SetUpTestSuite()
    {
        service = std::make_unique<TestService>();
        // This is the same path, under the temporary home, that the settings object reads.
        file = zovtest::temporaryHome().getChildFile (".config/ZovVelomar/ZovVelomar.settings");
        file.getParentDirectory().createDirectory();
        // The baseUrl value has leading spaces and a trailing slash, and two keys differ from it
        // only by letter case; the first test expects baseUrl() to give the bare service url and
        // to ignore the other-case keys.
        file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                              "  <VALUE name=\"baseUrl\" val=\"  " +
                              juce::String (service->url()) +
                              "/ \"/>\n"
                              "  <VALUE name=\"BaseUrl\" val=\"file:///etc/passwd\"/>\n"
                              "  <VALUE name=\"BASEURL\" val=\"https://wrong.invalid\"/>\n"
                              "  <VALUE name=\"note\" val=\"kept by hand\"/>\n"
                              "</PROPERTIES>\n");
    }

    static void TearDownTestSuite() { service.reset(); }

    static juce::String fileValue (const char* key)
    {
        // The file is read again from disk on each call, so the checks see what was written rather
        // than what the settings hold in memory.
        const auto xml = juce::parseXML (file);
        if (xml == nullptr)
            return "<unreadable>";
        if (const auto* v = xml->getChildByAttribute ("name", key))
            return v->getStringAttribute ("val");
        return "<absent>";
    }

    static int post()
    {
        int status = -1;
        // -1 is not an HTTP status, so the checks for 200 pass only if postJson writes one.
        zovapi::postJson (TestService::stopPath, zovtest::jsonObject ({ { "sessionId", "s" } }), "zovtok_hand", status,
                          8000, nullptr);
        return status;
    }
};

TEST_F (HandEditedFile, BaseUrlIsReadAndOtherCasesOfTheKeyIgnored)
{
    EXPECT_EQ (zovapi::baseUrl(), juce::String (service->url()));
    // Requests are counted from this point, since the other test may already have posted to the
    // same service.
    const auto before = service->requests (TestService::stopPath).size();
    EXPECT_EQ (post(), 200);
    EXPECT_EQ (post(), 200);
    EXPECT_EQ (service->requests (TestService::stopPath).size(), before + 2);
}

TEST_F (HandEditedFile, BaseUrlAndEveryOtherKeySurvivePairingAndUnpairing)
{
    zovapi::storePairing ("zovtok_hand", "Hand Round");
    EXPECT_EQ (fileValue ("token"), "zovtok_hand");
    // The file keeps the raw hand-written value, spaces and slash included, while the value in use
    // is trimmed.
    EXPECT_EQ (fileValue ("baseUrl"), "  " + juce::String (service->url()) + "/ ");
    EXPECT_EQ (fileValue ("BaseUrl"), "file:///etc/passwd");
    EXPECT_EQ (fileValue ("note"), "kept by hand");

    // Clearing with empty strings leaves the token key in the file with an empty value.
    zovapi::storePairing ({}, {});
    EXPECT_EQ (fileValue ("token"), "");
    EXPECT_EQ (fileValue ("baseUrl"), "  " + juce::String (service->url()) + "/ ");
    EXPECT_EQ (fileValue ("BASEURL"), "https://wrong.invalid");

    const auto before = service->requests (TestService::stopPath).size();
    EXPECT_EQ (post(), 200);
    EXPECT_EQ (service->requests (TestService::stopPath).size(), before + 1);
}
} // namespace
