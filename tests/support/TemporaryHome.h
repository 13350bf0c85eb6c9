#pragma once

#include <juce_core/juce_core.h>

namespace zovtest
{
// Points HOME at a fresh folder for the rest of the process (removed at exit), so tests never read
// or write the user's own settings. The first call creates it; call it before anything touches the
// stored settings (every test main does).
const juce::File& temporaryHome();
} // namespace zovtest
