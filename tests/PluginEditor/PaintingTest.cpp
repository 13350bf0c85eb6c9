/*
 * Renders the editor in each pairing, stream and capture state, and compares rectangles of the
 * snapshot with reference images drawn directly with the expected text, font and colour. It also
 * unit-checks the text helpers the editor paints with. The fixed rectangles give where the header,
 * wordmark, info, diagnostics and message lines fall in the 480x304 window. expectedLine draws one
 * line on the paper background, so probe::sameIn compares just that area. EditorPainting starts
 * every test unpaired at 48 kHz stereo, and puts engine state, status and capture back afterwards.
 */
#include "EditorHarness.h"
#include "PixelProbe.h"
#include "PluginEditor/EditorTexts.h"
#include "PluginEditor/ZovColors.h"
#include "PluginEditor/ZovFonts.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
// The three-character separator between the parts of the info and diagnostics lines.
const juce::String dot = juce::String::fromUTF8 (" \xc2\xb7 ");

const juce::Rectangle<int> header{ 122, 28, 330, 28 }, wordmarkArea{ 70, 28, 52, 28 };
const juce::Rectangle<int> infoLine{ 28, 142, 424, 18 }, diagnosticsLine{ 28, 160, 424, 14 };
// While capturing, the message moves from y 164 to 178, because the diagnostics line occupies y
// 160 to 173 and would otherwise overlap it.
const juce::Rectangle<int> messageLine{ 28, 164, 424, 18 }, messageLineCapturing{ 28, 178, 424, 18 };
constexpr int leftMeterY = 90, rightMeterY = 116; // middle rows of the two tracks

// Draws what one line of the window should hold onto a bare window background, for comparison.
juce::Image expectedLine (juce::Rectangle<int> area, const juce::String& text, juce::Font font, juce::Colour colour,
                          juce::Justification justification = juce::Justification::centredLeft)
{
    // Same size as the window, so area coordinates match the snapshot's pixels.
    juce::Image image (juce::Image::ARGB, 480, 304, true);
    juce::Graphics g (image);
    g.fillAll (zovcolors::paper);
    g.setColour (colour);
    g.setFont (font);
    g.drawText (text, area.toFloat(), justification, true);
    return image;
}

// The header as it should look while live, with the given timer text.
juce::Image expectedLiveHeader (const juce::String& timer)
{
    // The title sits at the left of the header rectangle in stone5; the timer is right-aligned in
    // rose mono 13 within the same rectangle.
    auto expected = expectedLine (header, "VELOMAR", zovfonts::label (12, true), zovcolors::stone5);
    juce::Graphics g (expected);
    g.setColour (zovcolors::rose);
    g.setFont (zovfonts::mono (13));
    g.drawText (timer, header.toFloat(), juce::Justification::centredRight, true);
    return expected;
}

struct EditorPainting : ::testing::Test, OpenEditor
{
    EditorPainting()
    {
        processor.sampleRate.store (48000.0);
        processor.numChannels.store (2);
    }

    ~EditorPainting() override
    {
        // Returns the engine to idle, with no status and capture off, before the processor is
        // destroyed.
        processor.engine.state.store (StreamEngine::idle);
        processor.engine.setStatus ({});
        processor.capturing.store (false);
    }

    juce::Image shot (const juce::String& name)
    {
        // Each named state is also passed to probe::writePng, so the picture can be looked at.
        auto image = snapshot();
        probe::writePng (image, name);
        return image;
    }

    static void expectMessage (const juce::Image& image, juce::Rectangle<int> line, const juce::String& text,
                               juce::Colour colour)
    {
        // Besides matching the reference, more than 20 pixels of the line must count as ink in the
        // given colour against paper, so the colour itself is checked.
        EXPECT_TRUE (probe::sameIn (image, expectedLine (line, text, zovfonts::label (14, false), colour), line))
            << "message line should read \"" << text << "\"";
        EXPECT_GT (probe::countInk (image, line, zovcolors::paper, colour), 20);
    }

    static void expectBlankMessage (const juce::Image& image)
    {
        // Every pixel of the normal message line must be paper.
        EXPECT_EQ (probe::countNot (image, messageLine, zovcolors::paper), 0);
    }
};
} // namespace

// Under an hour, the timer shows minutes and seconds, both two digits. From an hour on, hours are
// unpadded, so 3600000 ms reads 1:00:00. Milliseconds are dropped, so 999 reads 00:00, and a
// negative time also reads 00:00.
TEST (EditorTexts, LiveTimer)
{
    EXPECT_EQ (zovtext::liveTimer (0), "LIVE 00:00");
    EXPECT_EQ (zovtext::liveTimer (999), "LIVE 00:00");
    EXPECT_EQ (zovtext::liveTimer (61000), "LIVE 01:01");
    EXPECT_EQ (zovtext::liveTimer (3599999), "LIVE 59:59");
    EXPECT_EQ (zovtext::liveTimer (3600000), "LIVE 1:00:00");
    EXPECT_EQ (zovtext::liveTimer (36061000), "LIVE 10:01:01");
    EXPECT_EQ (zovtext::liveTimer (-5000), "LIVE 00:00");

    // From the wall clock and the stored start; a start not yet stored (0) shows the start.
    const juce::int64 now = 1781000000000;
    // The elapsed time is now minus start, so 61000 ms gives 01:01. A start 2 s in the future
    // gives -2000, which reads 00:00 like any negative duration.
    EXPECT_EQ (zovtext::liveTimer (now, now - 61000), "LIVE 01:01");
    EXPECT_EQ (zovtext::liveTimer (now, now - 3600000), "LIVE 1:00:00");
    EXPECT_EQ (zovtext::liveTimer (now, 0), "LIVE 00:00");
    EXPECT_EQ (zovtext::liveTimer (now, now + 2000), "LIVE 00:00");
}

// The rate reads in kHz to one decimal, so 44100 shows as 44.1, and a rate of 0 reads idle. The
// paired segment appears only with a token, and it quotes the round name even when empty; a round
// name without a token shows nothing. The capturing segment comes before the paired one.
TEST (EditorTexts, InfoLine)
{
    EXPECT_EQ (zovtext::info (44100, 2, false, "tok", ""), "44.1 khz" + dot + "2 ch" + dot + "paired to \"\"");
    EXPECT_EQ (zovtext::info (96000, 2, false, "tok", ""), "96.0 khz" + dot + "2 ch" + dot + "paired to \"\"");
    EXPECT_EQ (zovtext::info (48000, 1, false, "", "Round"), "48.0 khz" + dot + "1 ch");
    EXPECT_EQ (zovtext::info (0, 0, true, "tok", "Friday set"),
               "idle" + dot + "0 ch" + dot + "capturing pro tools" + dot + "paired to \"Friday set\"");
    EXPECT_EQ (zovtext::info (88200, 2, false, "", ""), "88.2 khz" + dot + "2 ch");
    EXPECT_EQ (dot.length(), 3);
    EXPECT_EQ ((int)dot[1], 0xB7);
}

// pk is shown with three decimals. message returns the first non-empty of its three arguments in
// order, or empty.
TEST (EditorTexts, DiagnosticsAndMessagePrecedence)
{
    EXPECT_EQ (zovtext::diagnostics (1234, -1, 0.5f), "cb 1234" + dot + "sig -1" + dot + "pk 0.500");
    EXPECT_EQ (zovtext::diagnostics (0, 0, 0.0f), "cb 0" + dot + "sig 0" + dot + "pk 0.000");

    EXPECT_EQ (zovtext::message ("pair", "capture", "status"), "pair");
    EXPECT_EQ (zovtext::message ("", "capture", "status"), "capture");
    EXPECT_EQ (zovtext::message ("", "", "status"), "status");
    EXPECT_EQ (zovtext::message ("", "", ""), "");
    EXPECT_EQ (zovtext::pairingHint, "get a code from the round's live page on zov, then pair.");
}

// Unpaired, the window shows the hint in stone5 and no rose anywhere in the header, so there is no
// timer.
TEST_F (EditorPainting, UnpairedShowsTheHint)
{
    const auto image = shot ("unpaired");
    expectMessage (image, messageLine, zovtext::pairingHint, zovcolors::stone5);
    EXPECT_EQ (probe::countInk (image, header, zovcolors::paper, zovcolors::rose), 0);

    // The mark: three emerald bars of width 30, 21 and 13.5 from x 28, at y 32, 40 and 48.
    EXPECT_EQ (image.getPixelAt (55, 34), zovcolors::emerald);
    // Each bar ends between the two x values checked: 55 inside and 59 past 28 + 30, 47 and 50
    // around 49, 40 and 43 around 41.5.
    EXPECT_EQ (image.getPixelAt (59, 34), zovcolors::paper);
    EXPECT_EQ (image.getPixelAt (47, 42), zovcolors::emerald);
    EXPECT_EQ (image.getPixelAt (50, 42), zovcolors::paper);
    EXPECT_EQ (image.getPixelAt (40, 50), zovcolors::emerald);
    EXPECT_EQ (image.getPixelAt (43, 50), zovcolors::paper);
    // Paper at x 35 above the first bar, between the bars and below the last shows the bars are
    // separate rows.
    for (int y : { 29, 38, 46, 54 })
        EXPECT_EQ (image.getPixelAt (35, y), zovcolors::paper) << "gap row " << y;

    // The wordmark is drawn in the embedded face, not the default sans.
    EXPECT_TRUE (probe::sameIn (
        image, expectedLine (wordmarkArea, "zov", juce::Font (zovfonts::turbeau()).withHeight (24), zovcolors::ink),
        wordmarkArea));
    // The plain default font at the same height must not match, so the check can tell the two
    // faces apart.
    EXPECT_FALSE (
        probe::sameIn (image, expectedLine (wordmarkArea, "zov", juce::Font (24.0f, juce::Font::plain), zovcolors::ink),
                       wordmarkArea));

    // Unpaired, the info line has no paired segment.
    EXPECT_TRUE (probe::sameIn (
        image, expectedLine (infoLine, "48.0 khz" + dot + "2 ch", zovfonts::mono (12), zovcolors::stone5), infoLine));
}

// While a claim is in flight the hint stays; once an error is set, it replaces the hint in rose.
TEST_F (EditorPainting, PairingInFlightAndPairingError)
{
    editor->codeEditor.setText ("123456", false);
    editor->pairingInFlight = true;
    editor->refreshVisibility();
    auto image = shot ("pairing-in-flight");
    expectMessage (image, messageLine, zovtext::pairingHint, zovcolors::stone5);

    editor->pairingInFlight = false;
    editor->pairError = "invalid or expired code";
    editor->refreshVisibility();
    image = shot ("pairing-error");
    expectMessage (image, messageLine, "invalid or expired code", zovcolors::rose);
}

// Each error is cleared in turn to expose the next in precedence. The engine status also shows in
// rose, and with all three gone the line is blank.
TEST_F (EditorPainting, MessagePrecedenceOnScreen)
{
    pair ("tok", "Round");
    processor.engine.setStatus ("stream failed: gathering timed out");
    editor->captureError = "tap denied";
    editor->pairError = "couldn't reach zov";
    expectMessage (snapshot(), messageLine, "couldn't reach zov", zovcolors::rose);

    editor->pairError.clear();
    expectMessage (snapshot(), messageLine, "tap denied", zovcolors::rose);

    editor->captureError.clear();
    expectMessage (snapshot(), messageLine, "stream failed: gathering timed out", zovcolors::rose);

    processor.engine.setStatus ({});
    expectBlankMessage (snapshot());
}

// A token with an empty round name still shows the paired segment with empty quotes. Paired and
// idle with no errors, the window shows no message.
TEST_F (EditorPainting, PairedIdleShowsInfoAndNoMessage)
{
    processor.sampleRate.store (96000.0);
    pair ("tok", "");
    const auto image = shot ("paired-idle");
    EXPECT_TRUE (probe::sameIn (image,
                                expectedLine (infoLine, "96.0 khz" + dot + "2 ch" + dot + "paired to \"\"",
                                              zovfonts::mono (12), zovcolors::stone5),
                                infoLine));
    expectBlankMessage (image);
}

// Connecting and ending show no message and no timer in the header. Only failed shows the engine
// status, in rose.
TEST_F (EditorPainting, ConnectingEndingAndFailed)
{
    pair ("tok", "Friday set");
    setState (StreamEngine::connecting);
    auto image = shot ("connecting");
    expectBlankMessage (image);
    EXPECT_EQ (probe::countInk (image, header, zovcolors::paper, zovcolors::rose), 0);

    setState (StreamEngine::ending);
    image = shot ("ending");
    expectBlankMessage (image);

    processor.engine.setStatus ("opus encoder failed");
    setState (StreamEngine::failed);
    image = shot ("failed");
    expectMessage (image, messageLine, "opus encoder failed", zovcolors::rose);
}

// A pairing error and a status are both set, yet live shows no message. While live the meters are
// rose: 0.5 fills the left track to x 247, and 1.2 is clamped to the full 47 to 450, like 1.0.
TEST_F (EditorPainting, LiveShowsTimerRoseMetersAndNoMessage)
{
    pair ("tok", "Friday set");
    editor->pairError = "invalid or expired code";
    processor.engine.setStatus ("stream failed: x");
    setState (StreamEngine::live);
    editor->shownLevel = { 0.5f, 1.2f };

    // An hour and a bit ago; the shown second is whichever one the paint saw.
    processor.engine.liveSinceMs.store (juce::Time::currentTimeMillis() - 3600000 - 250);
    const auto before = juce::Time::currentTimeMillis() - processor.engine.liveSinceMs.load();
    const auto image = shot ("live");
    const auto after = juce::Time::currentTimeMillis() - processor.engine.liveSinceMs.load();

    const auto headerWith = [] (juce::int64 elapsed) { return expectedLiveHeader (zovtext::liveTimer (elapsed)); };
    EXPECT_TRUE (probe::sameIn (image, headerWith (before), header) ||
                 probe::sameIn (image, headerWith (after), header));
    // The right part of the header, from x 352 on, must hold rose ink, because that is where the
    // right-aligned timer sits.
    EXPECT_GT (probe::countInk (image, header.withTrimmedLeft (230), zovcolors::paper, zovcolors::rose), 20);

    EXPECT_EQ (probe::spanOf (image, leftMeterY, zovcolors::rose), juce::Range<int> (47, 247));
    EXPECT_EQ (probe::spanOf (image, rightMeterY, zovcolors::rose), juce::Range<int> (47, 450));
    EXPECT_EQ (probe::spanOf (image, leftMeterY, zovcolors::emerald), juce::Range<int> (-1, -1));

    expectBlankMessage (image);

    // Live and not paired: the hint, never the error.
    zovapi::storePairing ({}, {});
    expectMessage (snapshot(), messageLine, zovtext::pairingHint, zovcolors::stone5);
}

TEST_F (EditorPainting, ALiveStartNotYetStoredShowsTheTimerAtTheStart)
{
    // The stream thread stores live a moment before the start time; a paint may fall in between.
    pair ("tok", "r");
    setState (StreamEngine::live);
    processor.engine.liveSinceMs.store (0);
    EXPECT_TRUE (probe::sameIn (shot ("live-before-start-time"), expectedLiveHeader ("LIVE 00:00"), header));
}

// An infinite or NaN left peak must become exactly 1.0 after one timer tick and fill the whole
// track. Then, with both peaks at zero, the left level must equal the right level on every tick.
// The right started from a real 1.0, so the bad value leaves no trace in the decay.
TEST_F (EditorPainting, AnInfiniteOrNaNPeakShowsFullScaleThenDecaysAsAFullScalePeakDoes)
{
    for (const float bad : { std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN() })
    {
        SCOPED_TRACE (bad);
        editor->shownLevel = { 0.0f, 0.0f };
        processor.peakL.store (bad);
        processor.peakR.store (1.0f); // the right meter shows what a full-scale peak does
        editor->timerCallback();
        EXPECT_EQ (editor->shownLevel[0], 1.0f);
        EXPECT_EQ (probe::spanOf (snapshot(), leftMeterY, zovcolors::emerald), juce::Range<int> (47, 450));

        processor.peakL.store (0.0f);
        processor.peakR.store (0.0f);
        // By tick 45 the bar shows no full-colour pixel. After the last tick the level must be
        // below 1e-15, though it need not reach zero.
        for (int tick = 1; tick <= 303; ++tick) // ten seconds of silence
        {
            editor->timerCallback();
            ASSERT_EQ (editor->shownLevel[0], editor->shownLevel[1]) << "tick " << tick;
            if (tick == 45) // about a second and a half: the bar is gone
                EXPECT_EQ (probe::spanOf (snapshot(), leftMeterY, zovcolors::emerald), juce::Range<int> (-1, -1));
        }
        EXPECT_LT (editor->shownLevel[0], 1.0e-15f);
    }
}

// Capturing adds the capture segment to the info line and a mono 10 stone3 diagnostics line built
// from the tap's counters. It also moves the message down to messageLineCapturing. No rose in the
// diagnostics line shows the error text does not spill up into it.
TEST_F (EditorPainting, CapturingAddsDiagnosticsAndMovesTheMessageDown)
{
    processor.capturing.store (true);
    processor.tap->callbackCount.store (1234);
    processor.tap->signalCallbackCount.store (567);
    processor.tap->peakHold.store (0.5f);
    editor->captureError = "tap denied";
    editor->refreshVisibility();

    const auto image = shot ("capturing");
    EXPECT_TRUE (probe::sameIn (image,
                                expectedLine (infoLine, "48.0 khz" + dot + "2 ch" + dot + "capturing pro tools",
                                              zovfonts::mono (12), zovcolors::stone5),
                                infoLine));
    EXPECT_TRUE (probe::sameIn (image,
                                expectedLine (diagnosticsLine, "cb 1234" + dot + "sig 567" + dot + "pk 0.500",
                                              zovfonts::mono (10), zovcolors::stone3),
                                diagnosticsLine));
    expectMessage (image, messageLineCapturing, "tap denied", zovcolors::rose);
    EXPECT_EQ (probe::countInk (image, diagnosticsLine, zovcolors::paper, zovcolors::rose), 0);
}

// The table pins each level's bar. Zero and negative levels draw nothing, levels above 1 clamp to
// full, and live swaps emerald for rose; the other colour must be absent. The start time is reset
// for each case, so live cases paint a fresh timer.
TEST_F (EditorPainting, MeterBarExtents)
{
    struct Case
    {
        float level;
        bool live;
        juce::Range<int> span; // first and last x of the bar's full-colour pixels on the track's middle row
    };
    const Case cases[] = {
        { 0.0f, false, { -1, -1 } },  { 0.5f, false, { 47, 247 } }, { 1.2f, false, { 47, 450 } },
        { -0.3f, false, { -1, -1 } }, { 1.0f, false, { 47, 450 } }, { 0.5f, true, { 47, 247 } },
        { 0.25f, true, { 47, 145 } },
    };

    pair ("tok", "r");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.level) + (c.live ? " live" : ""));
        setState (c.live ? StreamEngine::live : StreamEngine::idle);
        processor.engine.liveSinceMs.store (juce::Time::currentTimeMillis());
        editor->shownLevel = { c.level, c.level };
        const auto image = snapshot();
        const auto bar = c.live ? zovcolors::rose : zovcolors::emerald;
        const auto other = c.live ? zovcolors::emerald : zovcolors::rose;

        for (int y : { leftMeterY, rightMeterY })
        {
            EXPECT_EQ (probe::spanOf (image, y, bar), c.span);
            EXPECT_EQ (probe::spanOf (image, y, other).getStart(), -1);
            // The outline's vertical edges and the track beyond the bar.
            EXPECT_EQ (image.getPixelAt (46, y), zovcolors::stone3);
            EXPECT_EQ (image.getPixelAt (451, y), zovcolors::stone3);
            if (c.span.getEnd() < 449)
                EXPECT_EQ (image.getPixelAt (449, y), zovcolors::track);
        }
        // Track top and bottom outline rows, and the labels' column.
        EXPECT_EQ (image.getPixelAt (200, 81), zovcolors::stone3);
        EXPECT_EQ (image.getPixelAt (200, 98), zovcolors::stone3);
        EXPECT_EQ (image.getPixelAt (200, 80), zovcolors::paper);
        EXPECT_GT (probe::countInk (image, { 28, 78, 18, 24 }, zovcolors::paper, zovcolors::stone5), 5);
        EXPECT_GT (probe::countInk (image, { 28, 104, 18, 24 }, zovcolors::paper, zovcolors::stone5), 5);
    }
}
