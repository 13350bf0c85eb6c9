#include "CaptureTargets.h"

#include <vector>

using coreaudio::ObjectId;
using coreaudio::Property;

namespace
{
// An id list property, read into zeroed room for as many ids as its size announced; empty when the
// size or the list cannot be read. Entries the read did not fill stay 0.
std::vector<ObjectId> readIds (coreaudio::AudioSystem& system, ObjectId object, Property property)
{
    std::uint32_t size = 0;
    if (system.getPropertyDataSize (object, property, size) != 0)
        return {};
    std::vector<ObjectId> room (size / sizeof (ObjectId), 0);
    if (room.empty())
        return {};
    auto bytes = std::uint32_t (room.size() * sizeof (ObjectId));
    if (system.getPropertyData (object, property, bytes, room.data()) != 0)
        return {};
    return room;
}

// A null string, like a failed read, gives nothing.
std::optional<juce::String> readText (coreaudio::AudioSystem& system, ObjectId object, Property property)
{
    std::optional<juce::String> text;
    if (system.getPropertyText (object, property, text) != 0)
        return std::nullopt;
    return text;
}
} // namespace

ObjectId capture::findProcess (coreaudio::AudioSystem& system, const juce::String& bundleId)
{
    for (const auto process : readIds (system, coreaudio::systemObject, Property::processList))
    {
        if (process == 0)
            continue;
        const auto id = readText (system, process, Property::bundleId);
        if (id && juce::CharacterFunctions::compareIgnoreCase (id->getCharPointer(), bundleId.getCharPointer()) == 0)
            return process;
    }
    return 0;
}

juce::String capture::anchorDeviceUid (coreaudio::AudioSystem& system, ObjectId process)
{
    ObjectId anchor = 0;
    if (const auto own = readIds (system, process, Property::processDevices); ! own.empty())
        anchor = own.front();

    if (anchor == 0)
    {
        // A failed read leaves device 0, whose UID read then fails.
        auto bytes = std::uint32_t (sizeof (anchor));
        system.getPropertyData (coreaudio::systemObject, Property::defaultOutputDevice, bytes, &anchor);
    }

    if (anchor == 0)
        return {};
    return readText (system, anchor, Property::deviceUid).value_or (juce::String());
}
