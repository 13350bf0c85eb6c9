/*
 * Creates a uniquely named folder in the temp directory on the first call and points HOME at it.
 * The folder and its contents are deleted when the static is destroyed at exit.
 */
#include "TemporaryHome.h"

#include <cstdlib>

namespace zovtest
{
const juce::File& temporaryHome()
{
    struct Home
    {
        juce::File dir;

        Home()
        {
            auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                               .getChildFile ("zov-home-XXXXXX")
                               .getFullPathName()
                               .toStdString();
            // mkdtemp fills in the XXXXXX in place, so pattern becomes the real path. On failure
            // the process aborts.
            if (::mkdtemp (pattern.data()) == nullptr)
                std::abort();
            dir = juce::File (pattern);
            ::setenv ("HOME", pattern.c_str(), 1);
        }

        ~Home() { dir.deleteRecursively(); }
    };
    static const Home home;
    return home.dir;
}
} // namespace zovtest
