/*
 * Runs the registered gtest cases after setting a temporary home and initialising JUCE's GUI.
 */
#include "EditorHarness.h"
#include "support/TemporaryHome.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    zovtest::temporaryHome();
    const juce::ScopedJuceInitialiser_GUI gui;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
