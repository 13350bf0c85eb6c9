/*
 * Tests the editor's controls against processor and engine state. A table-driven test checks which
 * controls refreshVisibility shows, enables and captions for each mix of pairing, engine state and
 * pairing in progress. Further tests cover the hidden capture button, the row shown on opening,
 * the fixed layout without a splash, meter decay on each timer tick, pairing changes made
 * elsewhere, what unpair clears, ending a session without a thread, the six-digit code filter and
 * button styling. Tests that put the engine into live store idle again before they finish.
 */
#include "EditorHarness.h"
#include "PluginEditor/ZovColors.h"

#include <gtest/gtest.h>

namespace
{
struct EditorControls : ::testing::Test, OpenEditor
{
};

// The first four fields are inputs; the rest are what the window should show. For example,
// "unpaired while live" expects the pair button and no end button, because losing the pairing
// outweighs the engine state; "paired in flight" expects a hidden pair button that is still
// disabled and captioned "pairing...".
struct Row
{
    const char* name;
    bool paired;
    StreamEngine::State state;
    bool inFlight;
    // expected
    bool codeVisible, pairVisible, pairEnabled;
    const char* pairCaption;
    bool goVisible, goEnabled;
    const char* goCaption;
    bool endVisible, unpairVisible;
};

// Each row of the refresh table, read off the window after one refresh.
const Row rows[] = {
    { "unpaired idle", false, StreamEngine::idle, false, true, true, true, "pair", false, true, "go live", false,
      false },
    { "unpaired in flight", false, StreamEngine::idle, true, true, true, false, "pairing...", false, true, "go live",
      false, false },
    { "unpaired while live", false, StreamEngine::live, false, true, true, true, "pair", false, true, "go live", false,
      false },
    { "unpaired connecting", false, StreamEngine::connecting, false, true, true, true, "pair", false, false,
      "connecting...", false, false },
    { "paired idle", true, StreamEngine::idle, false, false, false, true, "pair", true, true, "go live", false, true },
    { "paired failed", true, StreamEngine::failed, false, false, false, true, "pair", true, true, "go live", false,
      true },
    { "paired connecting", true, StreamEngine::connecting, false, false, false, true, "pair", true, false,
      "connecting...", false, false },
    { "paired live", true, StreamEngine::live, false, false, false, true, "pair", false, true, "go live", true, false },
    { "paired ending", true, StreamEngine::ending, false, false, false, true, "pair", true, false, "ending...", false,
      false },
    { "paired in flight", true, StreamEngine::idle, true, false, false, false, "pairing...", true, true, "go live",
      false, true },
};
} // namespace

TEST_F (EditorControls, EveryRowOfTheRefreshTable)
{
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Empty strings for the token and round name store no pairing, which gives the unpaired
        // rows.
        zovapi::storePairing (row.paired ? "tok" : "", row.paired ? "round" : "");
        processor.engine.state.store (row.state);
        editor->pairingInFlight = row.inFlight;
        editor->refreshVisibility();

        EXPECT_EQ (editor->codeEditor.isVisible(), row.codeVisible);
        // Across every row, only the code field's visibility changes; it is never disabled.
        EXPECT_TRUE (editor->codeEditor.isEnabled());
        EXPECT_EQ (editor->pairButton.isVisible(), row.pairVisible);
        EXPECT_EQ (editor->pairButton.isEnabled(), row.pairEnabled);
        EXPECT_EQ (editor->pairButton.getButtonText(), row.pairCaption);
        EXPECT_EQ (editor->goLiveButton.isVisible(), row.goVisible);
        EXPECT_EQ (editor->goLiveButton.isEnabled(), row.goEnabled);
        EXPECT_EQ (editor->goLiveButton.getButtonText(), row.goCaption);
        EXPECT_EQ (editor->endButton.isVisible(), row.endVisible);
        EXPECT_TRUE (editor->endButton.isEnabled());
        EXPECT_EQ (editor->endButton.getButtonText(), "end session");
        EXPECT_EQ (editor->unpairButton.isVisible(), row.unpairVisible);
        EXPECT_TRUE (editor->unpairButton.isEnabled());
        EXPECT_EQ (editor->unpairButton.getButtonText(), "unpair");
        // The capture button is never shown, whatever the row.
        EXPECT_FALSE (editor->captureButton.isVisible());
    }
}

TEST_F (EditorControls, CaptureButtonStaysHiddenAndItsCaptionFollowsTheFlag)
{
    // The button stays a child of the editor even though it is never visible.
    EXPECT_EQ (editor->captureButton.getParentComponent(), editor.get());
    EXPECT_EQ (editor->captureButton.getButtonText(), "capture pro tools");

    // The caption follows the capturing flag even while the button is hidden.
    processor.capturing.store (true);
    editor->refreshVisibility();
    EXPECT_EQ (editor->captureButton.getButtonText(), "stop capturing");
    EXPECT_FALSE (editor->captureButton.isVisible());

    processor.capturing.store (false);
    editor->refreshVisibility();
    EXPECT_EQ (editor->captureButton.getButtonText(), "capture pro tools");
}

TEST_F (EditorControls, OpensWithTheRightRowAlreadyShown)
{
    // The old editor is destroyed first, so the new one is built with the pairing and live state
    // already in place; this checks that the constructor sets the row itself rather than waiting
    // for a tick.
    editor.reset();
    zovapi::storePairing ("tok", "round");
    processor.engine.state.store (StreamEngine::live);
    editor.reset (dynamic_cast<ZovVelomarEditor*> (processor.createEditor()));

    EXPECT_FALSE (editor->codeEditor.isVisible());
    EXPECT_FALSE (editor->goLiveButton.isVisible());
    EXPECT_TRUE (editor->endButton.isVisible());
    EXPECT_EQ (editor->shownLevel[0], 0.0f);
    EXPECT_FALSE (editor->pairingInFlight);
    // Puts the engine back to idle so later tests start from a clean state.
    processor.engine.state.store (StreamEngine::idle);
}

TEST_F (EditorControls, FixedSizeLayoutAndNoSplash)
{
    EXPECT_EQ (editor->getWidth(), 480);
    EXPECT_EQ (editor->getHeight(), 304);
    EXPECT_FALSE (editor->isResizable());

    // Buttons that are never shown together share a spot: the code field, go live and end all
    // start at x 28, and every table row shows only one of them. The margins are 28: 288 + 164 =
    // 452 = 480 - 28 and 236 + 40 = 276 = 304 - 28. The pair button sits at 170 = 28 + 132 + 10,
    // and unpair sits right after end at 156 = 28 + 128.
    EXPECT_EQ (editor->codeEditor.getBounds(), juce::Rectangle<int> (28, 236, 132, 40));
    EXPECT_EQ (editor->pairButton.getBounds(), juce::Rectangle<int> (170, 236, 96, 40));
    EXPECT_EQ (editor->goLiveButton.getBounds(), juce::Rectangle<int> (28, 236, 118, 40));
    EXPECT_EQ (editor->endButton.getBounds(), juce::Rectangle<int> (28, 236, 128, 40));
    EXPECT_EQ (editor->unpairButton.getBounds(), juce::Rectangle<int> (156, 236, 88, 40));
    EXPECT_EQ (editor->captureButton.getBounds(), juce::Rectangle<int> (288, 236, 164, 40));

    // The code field and five buttons are the only children: no "Made with JUCE" splash was added.
    EXPECT_EQ (editor->getNumChildComponents(), 6);
    for (auto* child : editor->getChildren())
        EXPECT_EQ (dynamic_cast<juce::JUCESplashScreen*> (child), nullptr);
}

TEST_F (EditorControls, NarrowWindowKeepsFixedWidthsAndBoundsTheCaptureButton)
{
    // 150 - 56 = 94 and 70 - 56 = 14. The fixed-width controls keep their widths, so the pair
    // button runs past the window's right edge; only the capture button is cut down to the
    // 94-pixel width.
    editor->setSize (150, 70);
    // Area 94 x 14: the row takes all 14 pixels at y 28.
    EXPECT_EQ (editor->codeEditor.getBounds(), juce::Rectangle<int> (28, 28, 132, 14));
    EXPECT_EQ (editor->pairButton.getBounds(), juce::Rectangle<int> (170, 28, 96, 14));
    EXPECT_EQ (editor->captureButton.getBounds(), juce::Rectangle<int> (28, 28, 94, 14));

    // At 40 x 40 the area would be -16 pixels on each side, so the capture button ends up 0 x 0.
    editor->setSize (40, 40);
    EXPECT_EQ (editor->captureButton.getBounds(), juce::Rectangle<int> (28, 28, 0, 0));
}

TEST_F (EditorControls, TickDecaysLevelsByPointEightEight)
{
    // A new peak is shown as it is, at once.
    processor.peakL.store (1.0f);
    processor.peakR.store (0.25f);
    editor->timerCallback();
    EXPECT_EQ (editor->shownLevel[0], 1.0f);
    EXPECT_EQ (editor->shownLevel[1], 0.25f);

    processor.peakL.store (0.0f);
    processor.peakR.store (0.0f);
    // With both peaks at zero, each tick multiplies the level by 0.88: 1.0 becomes 0.88, then
    // 0.7744.
    editor->timerCallback();
    EXPECT_EQ (editor->shownLevel[0], 0.88f);
    editor->timerCallback();
    EXPECT_EQ (editor->shownLevel[0], 0.88f * 0.88f);
    EXPECT_NEAR (editor->shownLevel[0], 0.7744f, 1e-6f);
    // The right channel decays in the same way: 0.25 × 0.88 × 0.88 = 0.1936.
    EXPECT_EQ (editor->shownLevel[1], 0.25f * 0.88f * 0.88f);

    // A louder peak replaces the decayed level at once; above full scale it is kept as it is.
    processor.peakR.store (1.5f);
    // 1.5 is above the shown 0.1936, so it replaces it and is not clipped to 1.0.
    editor->timerCallback();
    EXPECT_EQ (editor->shownLevel[1], 1.5f);

    for (int i = 0; i < 30; ++i)
        editor->timerCallback();
    // The left peak stayed at zero, so the tick above and these 30 ticks give 31 more decays,
    // about 0.0147.
    EXPECT_NEAR (editor->shownLevel[0], 0.7744f * std::pow (0.88f, 31.0f), 1e-6f);
}

TEST_F (EditorControls, TickPicksUpPairingChangesFromElsewhere)
{
    // Pairing storage is not tied to this editor, so the timer tick alone must update the window.
    zovapi::storePairing ("tok", "round"); // as another instance in the host would
    editor->timerCallback();
    EXPECT_TRUE (editor->goLiveButton.isVisible());
    EXPECT_FALSE (editor->codeEditor.isVisible());

    // The engine is live yet the pairing is gone, so the code field returns and the end button
    // hides.
    processor.engine.state.store (StreamEngine::live);
    zovapi::storePairing ({}, {});
    editor->timerCallback();
    EXPECT_TRUE (editor->codeEditor.isVisible());
    EXPECT_FALSE (editor->endButton.isVisible());
    processor.engine.state.store (StreamEngine::idle);
}

TEST_F (EditorControls, UnpairClearsOnlyThePairingAndItsError)
{
    pair ("tok", "round");
    editor->pairError = "invalid or expired code";
    editor->captureError = "tap denied";
    processor.engine.setStatus ("stream failed: timeout");
    editor->codeEditor.setText ("123", false);

    // Unpair clears only the pairing and pairError; the capture error, engine status and typed
    // code stay as they were.
    editor->unpairButton.onClick();

    EXPECT_TRUE (processor.pairing().token.isEmpty());
    EXPECT_TRUE (processor.pairing().roundName.isEmpty());
    EXPECT_TRUE (editor->pairError.isEmpty());
    EXPECT_EQ (editor->captureError, "tap denied");
    EXPECT_EQ (processor.engine.statusText(), "stream failed: timeout");
    EXPECT_EQ (editor->codeEditor.getText(), "123");
    EXPECT_TRUE (editor->codeEditor.isVisible());
    EXPECT_TRUE (editor->pairButton.isVisible());
    EXPECT_FALSE (editor->unpairButton.isVisible());
}

TEST_F (EditorControls, EndSessionWithoutAStreamThreadGoesIdle)
{
    pair ("tok", "round");
    processor.engine.state.store (StreamEngine::live);
    // No stream thread is running, so endSession moves to idle directly instead of to ending.
    editor->endButton.onClick();
    EXPECT_EQ (processor.engine.state.load(), StreamEngine::idle);
}

TEST_F (EditorControls, CodeFieldTakesSixDigitsOnly)
{
    auto& field = editor->codeEditor;
    // Only digits pass, up to six: "12ab34-5678" yields 1 to 8, and the first six give 123456; the
    // "7" that follows is refused.
    field.insertTextAtCaret ("12ab34-5678");
    EXPECT_EQ (field.getText(), "123456");
    field.insertTextAtCaret ("7");
    EXPECT_EQ (field.getText(), "123456");

    field.clear();
    field.insertTextAtCaret ("12");
    // With two digits already in the field, only four of 9, 8, 7, 6, 5, 4 fit, which gives 129876.
    field.insertTextAtCaret (" x9 8 7 6 5 4");
    EXPECT_EQ (field.getText(), "129876");

    EXPECT_EQ (field.getTextToShowWhenEmpty(), "000000");
    EXPECT_EQ (field.getJustificationType().getFlags(), juce::Justification::centred);
    EXPECT_FALSE (field.isMultiLine());
    // A password character of 0 means the code is shown as typed.
    EXPECT_EQ (field.getPasswordCharacter(), 0u);
    EXPECT_EQ (field.getFont().getHeight(), 22.0f);
    EXPECT_EQ (field.getFont().getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
}

TEST_F (EditorControls, ButtonStyleProperties)
{
    struct Expected
    {
        // border and shadow are compared as the text stored in the button's properties.
        juce::TextButton* button;
        juce::Colour face, caption;
        const char* border;
        const char* shadow; // nullptr: no property at all
    };
    const Expected expected[] = {
        { &editor->pairButton, zovcolors::emerald, juce::Colours::white, "ff047857", "ff065f46" },
        { &editor->goLiveButton, zovcolors::emerald, juce::Colours::white, "ff047857", "ff065f46" },
        { &editor->endButton, zovcolors::rose, juce::Colours::white, "ffbe123c", "ff9f1239" },
        { &editor->unpairButton, juce::Colours::white, zovcolors::stone7, "ffa8a29e", nullptr },
        { &editor->captureButton, juce::Colours::white, zovcolors::stone7, "ffa8a29e", nullptr },
    };

    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.button->getName());
        const auto& props = e.button->getProperties();
        EXPECT_EQ (e.button->findColour (juce::TextButton::buttonColourId), e.face);
        EXPECT_EQ (e.button->findColour (juce::TextButton::textColourOffId), e.caption);
        EXPECT_EQ (e.button->findColour (juce::TextButton::textColourOnId), e.caption);
        EXPECT_EQ (props["borderColour"].toString(), e.border);
        // The white buttons carry no shadowColour property at all, so the test checks for its
        // absence rather than an empty value.
        EXPECT_EQ (props.contains ("shadowColour"), e.shadow != nullptr);
        if (e.shadow != nullptr)
            EXPECT_EQ (props["shadowColour"].toString(), e.shadow);
        // Every button shares the editor's single look-and-feel object.
        EXPECT_EQ (&e.button->getLookAndFeel(), &editor->lookAndFeel);
    }
    EXPECT_EQ (editor->pairButton.getName(), "pair");
    EXPECT_EQ (editor->captureButton.getName(), "capture pro tools");
}
