/*
 * Paints the editor top to bottom from one shrinking rectangle: each section takes its height off
 * the top of the margin-inset bounds, so the order of the removeFromTop calls is the layout.
 * Processor and engine state are read from their atomics at paint time, meter levels come from the
 * timer-decayed shownLevel, and every string comes from zovtext. The controls are child components
 * placed by resized, so paint draws only the mark, text and meters.
 */
#include "PluginEditor.h"

#include "EditorTexts.h"
#include "PluginProcessor/PluginProcessor.h"
#include "ZovColors.h"
#include "ZovFonts.h"

namespace
{
// From the top of the 304-high window the stack runs 28 margin, 28 header, 22 gap, two 24 meter
// rows with 2 between, 14 gap, 18 info, 14 diagnostics while capturing, 4 gap and 18 message,
// ending at 196, above the control row that resized puts at 236.
constexpr int margin = 28;
constexpr int headerHeight = 28;
constexpr int markWidth = 30;
constexpr int markGap = 12;
constexpr int wordmarkWidth = 52;
constexpr int headerGap = 22;
constexpr int meterRowHeight = 24;
constexpr int meterGap = 2;
constexpr int infoGap = 14;
constexpr int infoHeight = 18;
constexpr int diagnosticsHeight = 14;
constexpr int messageGap = 4;
constexpr int messageHeight = 18;
constexpr int meterLabelWidth = 18;
constexpr float meterTrackInset = 3.0f;

constexpr auto left = juce::Justification::centredLeft;
} // namespace

void ZovVelomarEditor::paint (juce::Graphics& g)
{
    g.fillAll (zovcolors::paper);

    auto area = getLocalBounds().reduced (margin);
    // Picks the meter colour and whether the header shows the live timer.
    const bool live = processorRef.engine.state.load() == StreamEngine::live;

    const auto text = [&g] (const juce::String& s, juce::Rectangle<int> r, juce::Justification j)
    { g.drawText (s, r.toFloat(), j, true); };

    auto header = area.removeFromTop (headerHeight);

    const auto mark = header.removeFromLeft (markWidth).toFloat();
    g.setColour (zovcolors::emerald);
    // Three 4-pixel bars at 4, 12 and 20 down the 30-pixel mark, 30, 21 and 13.5 pixels wide, all
    // inside the 28-pixel header.
    const float barTops[] = { 4.0f, 12.0f, 20.0f }, barWidths[] = { 1.0f, 0.7f, 0.45f };
    for (int i = 0; i < 3; ++i)
        g.fillRoundedRectangle (mark.getX(), mark.getY() + barTops[i], mark.getWidth() * barWidths[i], 4.0f, 1.8f);

    header.removeFromLeft (markGap);

    g.setColour (zovcolors::ink);
    g.setFont (zovfonts::wordmark (24.0f));
    text ("zov", header.removeFromLeft (wordmarkWidth), left);

    g.setColour (zovcolors::stone5);
    g.setFont (zovfonts::label (12.0f, true));
    // VELOMAR takes the rest of the header, which the live timer then shares, right-justified.
    text ("VELOMAR", header, left);

    if (live)
    {
        g.setColour (zovcolors::rose);
        g.setFont (zovfonts::mono (13.0f));
        text (zovtext::liveTimer (juce::Time::currentTimeMillis(), processorRef.engine.liveSinceMs.load()), header,
              juce::Justification::centredRight);
    }

    const auto drawMeter = [&g, live, &text] (juce::Rectangle<int> row, float level, const char* label)
    {
        g.setColour (zovcolors::stone5);
        g.setFont (zovfonts::mono (11.0f));
        text (label, row.removeFromLeft (meterLabelWidth), left);

        const auto track = row.toFloat().withTrimmedTop (meterTrackInset).withTrimmedBottom (meterTrackInset);
        g.setColour (zovcolors::track);
        g.fillRoundedRectangle (track, 3.0f);

        // Clamped so a held peak above full scale fills the track without overrunning it; reduced
        // (1) keeps the bar inside the track's outline.
        const auto clamped = juce::jlimit (0.0f, 1.0f, level);
        const auto bar = track.withWidth (juce::jmax (0.0f, track.getWidth() * clamped)).reduced (1.0f);
        g.setColour (live ? zovcolors::rose : zovcolors::emerald);
        g.fillRoundedRectangle (bar, 2.5f);

        g.setColour (zovcolors::stone3);
        g.drawRoundedRectangle (track.reduced (0.5f), 3.0f, 1.0f);
    };

    area.removeFromTop (headerGap);
    drawMeter (area.removeFromTop (meterRowHeight), shownLevel[0], "L");
    area.removeFromTop (meterGap);
    drawMeter (area.removeFromTop (meterRowHeight), shownLevel[1], "R");
    area.removeFromTop (infoGap);

    // Read once, so the info line and the hint below agree on the token.
    const auto stored = processorRef.pairing();

    g.setColour (zovcolors::stone5);
    g.setFont (zovfonts::mono (12.0f));
    text (zovtext::info (processorRef.sampleRate.load (std::memory_order_relaxed),
                         processorRef.numChannels.load (std::memory_order_relaxed), processorRef.capturing.load(),
                         stored.token, stored.roundName),
          area.removeFromTop (infoHeight), left);

    // The diagnostics line exists only while capturing; otherwise the message line sits 14 pixels
    // higher.
    if (processorRef.capturing.load())
    {
        const auto& tap = *processorRef.tap;
        g.setColour (zovcolors::stone3);
        g.setFont (zovfonts::mono (10.0f));
        text (zovtext::diagnostics (tap.callbackCount.load(), tap.signalCallbackCount.load(),
                                    tap.peakHold.load (std::memory_order_relaxed)),
              area.removeFromTop (diagnosticsHeight), left);
    }

    const auto status = processorRef.engine.statusText();

    area.removeFromTop (messageGap);
    const auto messageLine = area.removeFromTop (messageHeight);
    const auto message = zovtext::message (pairError, captureError, status);
    g.setFont (zovfonts::label (14.0f, false));

    // A message shows in rose only while not live; when there is no message, or the engine is
    // live, an unpaired editor shows the hint instead.
    if (message.isNotEmpty() && processorRef.engine.state.load() != StreamEngine::live)
    {
        g.setColour (zovcolors::rose);
        text (message, messageLine, left);
    }
    else if (stored.token.isEmpty())
    {
        g.setColour (zovcolors::stone5);
        text (zovtext::pairingHint, messageLine, left);
    }
}
