/*
 * Wraps one libnice agent that runs on the caller's GLib context with a single stream and
 * component. The constructor creates the agent in controlling mode, optionally binds it to one
 * address, adds the stream and wires libnice's signals and receive hook to static trampolines that
 * forward to `Callbacks`, with `this` as their user data. `gather` starts candidate gathering,
 * `localCandidates` reports what has been gathered as SDP attribute values, and `setRemote` feeds
 * in the peer's credentials and candidates, which starts the checks. The destructor detaches those
 * hooks before releasing the agent, so no trampoline reaches a destroyed object.
 */
#include "IceAgent.h"

#include "Log.h"

#include <gio/gio.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/socket.h>

namespace rtc::detail
{
namespace
{
    // The stream is created with exactly one component and libnice numbers components from 1, so
    // every per-component call uses this id.
    constexpr guint component = 1;

    bool isLoopback (const NiceAddress& address)
    {
        sockaddr_storage storage{};
        nice_address_copy_to_sockaddr (&address, reinterpret_cast<sockaddr*> (&storage));
        if (storage.ss_family == AF_INET)
            return (ntohl (reinterpret_cast<const sockaddr_in&> (storage).sin_addr.s_addr) >> 24) == 127;
        if (storage.ss_family == AF_INET6)
            return IN6_IS_ADDR_LOOPBACK (&reinterpret_cast<const sockaddr_in6&> (storage).sin6_addr);
        return false;
    }

    // Setting a property the class lacks makes GLib emit a warning, so the property is looked up
    // first and skipped when it is absent.
    void setIfPresent (GObject* object, const char* property, gboolean value)
    {
        if (g_object_class_find_property (G_OBJECT_GET_CLASS (object), property))
            g_object_set (object, property, value, nullptr);
    }
} // namespace

IceAgent::IceAgent (GMainContext* context_, const Configuration& config, Callbacks callbacks_)
    : context (context_), callbacks (std::move (callbacks_))
{
    // Consent freshness (RFC 7675): a peer that stops answering fails the component (libnice gives up
    // after 10 s, inside the 30 s the RFC allows), and nothing more is sent to it.
    agent = nice_agent_new_full (context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    if (! agent)
        throw Error ("cannot create the ICE agent");
    auto* object = G_OBJECT (agent);
    g_object_set (object, "controlling-mode", TRUE, nullptr);
    setIfPresent (object, "ice-tcp", FALSE);
    setIfPresent (object, "upnp", FALSE); // no port mapping: host candidates only, and no extra threads

    // The constructor throws from here on, and a throwing constructor runs no destructor, so each
    // failure path unrefs the agent itself.
    if (config.bindAddress)
    {
        NiceAddress address;
        nice_address_init (&address);
        if (! nice_address_set_from_string (&address, config.bindAddress->c_str()) ||
            ! nice_agent_add_local_address (agent, &address))
        {
            g_object_unref (agent);
            throw Error ("invalid bind address: " + *config.bindAddress);
        }
    }

    // libnice returns 0 when the stream cannot be added.
    streamId = nice_agent_add_stream (agent, 1);
    if (streamId == 0)
    {
        g_object_unref (agent);
        throw Error ("cannot add the ICE stream");
    }
    nice_agent_set_port_range (agent, streamId, component, config.portRangeBegin, config.portRangeEnd);

    g_signal_connect (object, "candidate-gathering-done", G_CALLBACK (&IceAgent::onGatheringDone), this);
    g_signal_connect (object, "component-state-changed", G_CALLBACK (&IceAgent::onComponentState), this);
    // Datagrams are delivered on `context`, so `onReceive` runs on whatever thread iterates that
    // context.
    nice_agent_attach_recv (agent, streamId, component, context, &IceAgent::onReceive, this);

    gchar* localUfrag = nullptr;
    gchar* localPwd = nullptr;
    // When the credentials cannot be read, `ufrag` and `pwd` stay empty; g_free ignores null, so
    // both are freed on either path.
    if (nice_agent_get_local_credentials (agent, streamId, &localUfrag, &localPwd))
    {
        ufrag = localUfrag;
        pwd = localPwd;
    }
    g_free (localUfrag);
    g_free (localPwd);
}

IceAgent::~IceAgent()
{
    // The receive hook and the signal handlers go first, so that nothing can call back into this
    // object while the stream and the agent are being torn down.
    nice_agent_attach_recv (agent, streamId, component, context, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data (agent, this);
    nice_agent_remove_stream (agent, streamId);
    g_object_unref (agent);
}

void IceAgent::gather()
{
    if (! nice_agent_gather_candidates (agent, streamId))
        throw Error ("ICE gathering could not start (no usable local address)");
}

std::vector<std::string> IceAgent::localCandidates() const
{
    std::vector<std::string> lines;
    // The caller owns both the list and its candidates: each candidate is freed inside the loop
    // and the list afterwards.
    GSList* candidates = nice_agent_get_local_candidates (agent, streamId, component);
    for (GSList* item = candidates; item; item = item->next)
    {
        auto* candidate = static_cast<NiceCandidate*> (item->data);
        if (gchar* sdp = nice_agent_generate_local_candidate_sdp (agent, candidate))
        {
            std::string line (sdp);
            g_free (sdp);
            // The SDP line starts with "a="; stripping it leaves "candidate:...", and `setRemote`
            // puts the prefix back before parsing.
            if (line.rfind ("a=", 0) == 0)
                line.erase (0, 2);
            lines.push_back (std::move (line));
        }
        nice_candidate_free (candidate);
    }
    g_slist_free (candidates);
    return lines;
}

void IceAgent::setRemote (const std::string& remoteUfrag, const std::string& remotePwd,
                          const std::vector<std::string>& candidates)
{
    if (! nice_agent_set_remote_credentials (agent, streamId, remoteUfrag.c_str(), remotePwd.c_str()))
        throw Error ("the remote ICE credentials were refused");

    // Lines that fail to parse, or that name another component or a non-UDP transport, are skipped
    // rather than rejected.
    GSList* list = nullptr;
    for (const auto& line : candidates)
    {
        NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp (agent, streamId, ("a=" + line).c_str());
        if (! candidate)
            continue;
        if (candidate->component_id == component && candidate->transport == NICE_CANDIDATE_TRANSPORT_UDP)
            list = g_slist_append (list, candidate);
        else
            nice_candidate_free (candidate);
    }
    // The loopback check and the unpinning happen before the candidates are handed to libnice,
    // which starts the connectivity checks.
    bool loopbackPeer = false;
    for (GSList* item = list; item; item = item->next)
        loopbackPeer |= isLoopback (static_cast<NiceCandidate*> (item->data)->addr);
    if (loopbackPeer)
        unpinHostSockets();
    // An empty list never reaches libnice and counts as 0 added; a negative result is an error. In
    // both cases the list is freed first, then the call throws.
    const int added = list ? nice_agent_set_remote_candidates (agent, streamId, component, list) : 0;
    g_slist_free_full (list, reinterpret_cast<GDestroyNotify> (&nice_candidate_free));
    if (added <= 0)
        throw Error ("the remote description has no usable ICE candidate");
}

void IceAgent::unpinHostSockets()
{
    // libnice pins each host socket to its address's interface. A peer on this machine that offers only
    // 127.0.0.1 is reached from our other addresses through loopback, but the pin sends those packets
    // out of the address's own interface, where they are lost. The pin applies to every destination of
    // the socket, so it is lifted only for such a peer; anywhere else a socket keeps its interface, and
    // its packets never leave by another interface with this one's source address.
    GPtrArray* sockets = nice_agent_get_sockets (agent, streamId, component);
    // The null check covers an agent that returns no socket array.
    for (guint i = 0; sockets && i < sockets->len; ++i)
    {
        auto* socket = static_cast<GSocket*> (g_ptr_array_index (sockets, i));
        GSocketAddress* local = g_socket_get_local_address (socket, nullptr);
        const bool onLoopback =
            local && G_IS_INET_SOCKET_ADDRESS (local) &&
            g_inet_address_get_is_loopback (g_inet_socket_address_get_address (G_INET_SOCKET_ADDRESS (local)));
        if (local)
            g_object_unref (local);
        if (onLoopback)
            continue; // pinned to loopback, which is where a loopback peer is
        // IP_UNICAST_IF and IPV6_UNICAST_IF set to 0 clear the outgoing-interface binding, so
        // routing picks the interface again.
        const int fd = g_socket_get_fd (socket);
        const int anyInterface = 0;
        if (g_socket_get_family (socket) == G_SOCKET_FAMILY_IPV4)
            ::setsockopt (fd, IPPROTO_IP, IP_UNICAST_IF, &anyInterface, sizeof (anyInterface));
        else if (g_socket_get_family (socket) == G_SOCKET_FAMILY_IPV6)
            ::setsockopt (fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &anyInterface, sizeof (anyInterface));
    }
    if (sockets)
        g_ptr_array_unref (sockets);
}

// A negative return from nice_agent_send is reported as false; any other result counts as sent.
bool IceAgent::send (const uint8_t* data, size_t size)
{
    return nice_agent_send (agent, streamId, component, guint (size), reinterpret_cast<const gchar*> (data)) >= 0;
}

// `self` is the IceAgent passed to g_signal_connect; the trampolines do nothing when the matching
// callback is empty.
void IceAgent::onGatheringDone (NiceAgent*, guint, gpointer self)
{
    auto* ice = static_cast<IceAgent*> (self);
    if (ice->callbacks.gatheringDone)
        ice->callbacks.gatheringDone();
}

void IceAgent::onComponentState (NiceAgent*, guint, guint, guint state, gpointer self)
{
    auto* ice = static_cast<IceAgent*> (self);
    if (! ice->callbacks.stateChanged)
        return;
    // Both CONNECTED and READY map to Connected, and FAILED maps to Failed. Every other libnice
    // state, including a component that becomes disconnected, is reported as Checking.
    switch (state)
    {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
        ice->callbacks.stateChanged (State::Connected);
        break;
    case NICE_COMPONENT_STATE_FAILED:
        ice->callbacks.stateChanged (State::Failed);
        break;
    default:
        ice->callbacks.stateChanged (State::Checking);
        break;
    }
}

void IceAgent::onReceive (NiceAgent*, guint, guint, guint size, gchar* data, gpointer self)
{
    auto* ice = static_cast<IceAgent*> (self);
    // Empty datagrams are dropped before they reach the callback.
    if (ice->callbacks.received && size > 0)
        ice->callbacks.received (reinterpret_cast<const uint8_t*> (data), size);
}
} // namespace rtc::detail
