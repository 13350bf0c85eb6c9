#pragma once

#include "CoreAudioLayer.h"

// Finding what a capture taps and where it is anchored.
namespace capture
{
// The first process known to the audio system whose bundle identifier equals bundleId, ignoring
// case; 0 when there is none (or the list cannot be read).
coreaudio::ObjectId findProcess (coreaudio::AudioSystem&, const juce::String& bundleId);

// The UID of the device the aggregate device is anchored to: the process's first device, else the
// default output device. Empty when that UID cannot be read.
juce::String anchorDeviceUid (coreaudio::AudioSystem&, coreaudio::ObjectId process);
} // namespace capture
