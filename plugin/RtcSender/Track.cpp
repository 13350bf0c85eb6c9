/*
 * Forwards each Track call to its connection, held through a weak pointer so that a Track does not
 * keep the connection alive. Once the connection is gone, isOpen reports false, setMediaHandler
 * and close do nothing, and send throws Error.
 */
#include "Connection.h"

namespace rtc
{
Track::Track (std::shared_ptr<Impl> impl) : d (std::move (impl)) {}
Track::~Track() = default;

bool Track::isOpen() const
{
    const auto connection = d->connection.lock();
    return connection && connection->trackIsOpen();
}

void Track::send (const std::byte* data, size_t size)
{
    const auto connection = d->connection.lock();
    if (! connection)
        throw Error ("the peer connection is gone");
    connection->sendFrame (data, size);
}

void Track::setMediaHandler (std::shared_ptr<MediaHandler> handler)
{
    if (const auto connection = d->connection.lock())
        connection->setMediaHandler (std::move (handler));
}

void Track::close()
{
    if (const auto connection = d->connection.lock())
        connection->closeTrack();
}
} // namespace rtc
