/*
 * Ends a granted session on the worker thread. PostGoodbye keeps a copy of its token and moves the
 * connection handles into a task posted to ZovWorker. goodbye then closes the track and the peer,
 * drops both references, and sends live/stop for the session id.
 */
#include "Goodbye.h"

#include "PluginProcessor/SystemLog.h"
#include "PluginProcessor/ZovWorker.h"
#include "ServiceClient/ServiceClient.h"

void PostGoodbye::operator() (std::shared_ptr<rtc::PeerConnection> peer, std::shared_ptr<rtc::Track> track,
                              juce::String sessionId) const
{
    auto& worker = ZovWorker::instance();
    // The token is captured by copy, so the task does not depend on the PostGoodbye that posted
    // it.
    worker.post ([&worker, token = token, peer = std::move (peer), track = std::move (track),
                  sessionId = std::move (sessionId)]() mutable
                 { goodbye (token, peer, track, sessionId, &worker.requests()); });
}

void goodbye (const juce::String& token, std::shared_ptr<rtc::PeerConnection>& peer, std::shared_ptr<rtc::Track>& track,
              const juce::String& sessionId, zovapi::Inflight* requests)
{
    if (track != nullptr)
    {
        // Close failures are swallowed, so the peer still closes and live/stop is still sent.
        try
        {
            track->close();
        }
        catch (...)
        {
        }
    }

    if (peer != nullptr)
    {
        try
        {
            peer->close();
        }
        catch (...)
        {
        }
    }

    // The connection is released before the stop request, which can block for up to 4000 ms.
    track.reset();
    peer.reset();

    // With no session id, no session was granted, so there is nothing to tell the service.
    if (sessionId.isEmpty())
        return;

    auto* body = new juce::DynamicObject();
    // From here the var owns the object; body is used only to set its property.
    const juce::var bodyVar (body);
    body->setProperty ("sessionId", sessionId);

    int status = 0;
    zovapi::postJson ("/api/plugin/live/stop", bodyVar, token, status, 4000, requests);

    // Any status other than 200 is logged as missed, including 0 for no reply or a cancelled call.
    zovlog::log ("goodbye: live/stop " + juce::String (status == 200 ? "ok" : "missed (server reaper covers it)") +
                 " session=" + sessionId);
}
