#include "EditorHarness.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    const TempHome home;
    const juce::ScopedJuceInitialiser_GUI gui;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS ();
}
