#pragma once

#include "ServiceClient/ServiceClient.h"

#include <string>

// The media server's address comes from the service: only plain web addresses may be contacted.
bool isAcceptableWhipUrl (const juce::String& url);
// ...and the stream key, also the service's, must fit on its header line.
bool isAcceptableStreamKey (const juce::String& key);

// POSTs the SDP offer to the WHIP URL with the stream key as bearer credential, cancellable through
// inflight, and returns the SDP answer's bytes as they came. Like every service call it ends within timeoutMs
// and reads no answer over whipAnswerLimit (both count as no answer; a refusal over it still counts by its
// status). Throws std::runtime_error with the failure text otherwise ("cancelled" when a stop came before the
// request was made).
std::string publishOffer (const juce::String& whipUrl, const juce::String& offer, const juce::String& streamKey,
                          int timeoutMs, zovapi::Inflight& inflight);
