#pragma once

// One ICE stream with one component (BUNDLE and rtcp-mux put everything on it), on libnice.
// Made, configured and destroyed on the event thread; `send` may be called from any thread.

#include "Rtc.h"

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

typedef struct _NiceAgent NiceAgent;

namespace rtc::detail
{
class IceAgent
{
public:
    enum class State
    {
        Checking,
        Connected,
        Failed
    };
    struct Callbacks
    {
        std::function<void()> gatheringDone;
        std::function<void (State)> stateChanged;
        std::function<void (const uint8_t*, size_t)> received;
    };

    IceAgent (GMainContext* context, const Configuration& config, Callbacks callbacks);
    ~IceAgent();
    IceAgent (const IceAgent&) = delete;
    IceAgent& operator= (const IceAgent&) = delete;

    void gather();
    std::string localUfrag() const { return ufrag; }
    std::string localPwd() const { return pwd; }
    // Each "candidate:..." line gathered so far.
    std::vector<std::string> localCandidates() const;

    // Throws rtc::Error when the remote side gives nothing usable. A peer with a loopback candidate lifts
    // the interface pin of our other host sockets (see unpinHostSockets).
    void setRemote (const std::string& remoteUfrag, const std::string& remotePwd,
                    const std::vector<std::string>& candidates);

    bool send (const uint8_t* data, size_t size);

private:
    void unpinHostSockets();

    static void onGatheringDone (NiceAgent*, guint stream, gpointer self);
    static void onComponentState (NiceAgent*, guint stream, guint component, guint state, gpointer self);
    static void onReceive (NiceAgent*, guint stream, guint component, guint size, gchar* data, gpointer self);

    GMainContext* context;
    Callbacks callbacks;
    NiceAgent* agent = nullptr;
    guint streamId = 0;
    std::string ufrag, pwd;
};
} // namespace rtc::detail
