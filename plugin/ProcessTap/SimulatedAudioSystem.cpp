/*
 * Implements coreaudio::AudioSystem in process. Property reads answer from the processes and
 * devices a test registers, create calls hand out ids from one counter, and every create, destroy,
 * start and stop is recorded as an event. Each started device gets a thread that calls its IO proc
 * once per cycle until the device is stopped. One mutex guards all state; observer calls, thread
 * joins and the client's takeAway all run outside it. Scripted statuses make chosen calls fail.
 * Calls with unknown ids or in the wrong order are counted as misuses and fail instead of
 * crashing. An IO proc needs a live aggregate device, and that device can be destroyed only after
 * its IO procs are.
 */
#include "SimulatedAudioSystem.h"

#include <algorithm>
#include <cstring>

using coreaudio::Property;

// The object an IOProcId points at. It is owned by liveIOProcs, and its address stays fixed while
// the vector grows, so the id stays valid. The IO thread calls the callback through client, and
// detachIOProc takes client away.
struct coreaudio::IOProc
{
    IOProc (ObjectId d, IOProcCallback cb, void* clientData) : device (d), callback (cb), client (clientData) {}

    ObjectId device;
    IOProcCallback callback;
    IOProcClient client;
};

// Made for each started IO proc. Its thread checks stopRequested before every cycle, so a stop
// takes effect at the end of the cycle in progress.
struct SimulatedAudioSystem::Running
{
    std::atomic<bool> stopRequested{ false };
    std::thread thread;
};

// Every caller of coreaudio::audioSystem() gets the same process-wide instance.
coreaudio::AudioSystem& coreaudio::audioSystem()
{
    return SimulatedAudioSystem::instance();
}

SimulatedAudioSystem& SimulatedAudioSystem::instance()
{
    // Built on first use and destroyed at exit, where the destructor's reset stops any IO thread
    // still running.
    static SimulatedAudioSystem system;
    return system;
}

SimulatedAudioSystem::~SimulatedAudioSystem()
{
    reset();
}

// The ids are collected under the lock and stopped after it is released, because stopRunning takes
// the lock itself and then joins the thread. The registrations are cleared only after every thread
// has been joined, so no cycle can still be using one. nextId is left alone, so ids made after a
// reset never repeat earlier ones.
void SimulatedAudioSystem::reset()
{
    std::vector<coreaudio::IOProcId> toStop;
    {
        const std::lock_guard<std::mutex> sl (lock);
        for (auto& [proc, run] : running)
            toStop.push_back (proc);
    }
    for (auto* proc : toStop)
        stopRunning (proc);

    const std::lock_guard<std::mutex> sl (lock);
    processes.clear();
    devices.clear();
    defaultOutput = 0;
    script = {};
    input = {};
    callStep = {};
    observer = {};
    history.clear();
    tapRecords.clear();
    tapUuidRecords.clear();
    aggregateRecords.clear();
    liveTaps.clear();
    liveAggregates.clear();
    liveIOProcs.clear();
    misuseCount = 0;
    cycleCount.store (0);
}

void SimulatedAudioSystem::addProcess (Process p)
{
    const std::lock_guard<std::mutex> sl (lock);
    processes.push_back (std::move (p));
}

void SimulatedAudioSystem::addDevice (Device d)
{
    const std::lock_guard<std::mutex> sl (lock);
    devices.push_back (std::move (d));
}

void SimulatedAudioSystem::setDefaultOutputDevice (ObjectId device)
{
    const std::lock_guard<std::mutex> sl (lock);
    defaultOutput = device;
}

void SimulatedAudioSystem::setScript (Script s)
{
    const std::lock_guard<std::mutex> sl (lock);
    script = s;
}

void SimulatedAudioSystem::setInputSource (InputSource source)
{
    const std::lock_guard<std::mutex> sl (lock);
    input = std::move (source);
}

void SimulatedAudioSystem::setCallStep (CallStep step)
{
    const std::lock_guard<std::mutex> sl (lock);
    callStep = std::move (step);
}

void SimulatedAudioSystem::setObserver (std::function<void (const Event&)> o)
{
    const std::lock_guard<std::mutex> sl (lock);
    observer = std::move (o);
}

std::vector<SimulatedAudioSystem::Event> SimulatedAudioSystem::events() const
{
    return copyLocked (history);
}

std::vector<coreaudio::TapDescription> SimulatedAudioSystem::tapDescriptions() const
{
    return copyLocked (tapRecords);
}

std::vector<juce::String> SimulatedAudioSystem::tapUuids() const
{
    return copyLocked (tapUuidRecords);
}

std::vector<coreaudio::AggregateDescription> SimulatedAudioSystem::aggregateDescriptions() const
{
    return copyLocked (aggregateRecords);
}

int SimulatedAudioSystem::liveObjects() const
{
    const std::lock_guard<std::mutex> sl (lock);
    // A started device counts twice, once for its IO proc and once for its running entry. For
    // example, one tap, one aggregate and one started IO proc give 4.
    return int (liveTaps.size() + liveAggregates.size() + liveIOProcs.size() + running.size());
}

int SimulatedAudioSystem::misuses() const
{
    return copyLocked (misuseCount);
}

// Returns the first live IO proc on the device, with its client data as the client holds it now.
SimulatedAudioSystem::Registration SimulatedAudioSystem::registration (ObjectId device) const
{
    const std::lock_guard<std::mutex> sl (lock);
    for (auto& proc : liveIOProcs)
        if (proc->device == device)
            return { proc->callback, proc->client.current() };
    return {};
}

// The observer is copied under the lock and called after the lock is released, so the observer can
// call back into the system (for example events()) without deadlocking.
void SimulatedAudioSystem::record (Event e)
{
    std::function<void (const Event&)> notify;
    {
        const std::lock_guard<std::mutex> sl (lock);
        history.push_back (e);
        notify = observer;
    }
    if (notify)
        notify (e);
}

// Callers must already hold the lock. Only the system's process list and a known process's device
// list are answered; the device list comes with that process's scripted status. Anything else
// gives -1 and no ids.
std::vector<coreaudio::ObjectId> SimulatedAudioSystem::idsFor (ObjectId object, Property property, Status& status) const
{
    status = 0;
    if (object == coreaudio::systemObject && property == Property::processList)
    {
        std::vector<ObjectId> ids;
        for (auto& p : processes)
            ids.push_back (p.id);
        return ids;
    }
    if (property == Property::processDevices)
        for (auto& p : processes)
            if (p.id == object)
            {
                status = p.devicesStatus;
                return p.devices;
            }
    status = -1; // unknown object or property
    return {};
}

coreaudio::Status SimulatedAudioSystem::getPropertyDataSize (ObjectId object, Property property, std::uint32_t& size)
{
    const std::lock_guard<std::mutex> sl (lock);
    // A scripted status is returned before size is touched.
    if (object == coreaudio::systemObject && property == Property::processList && script.processListSize != 0)
        return script.processListSize;
    Status status = 0;
    const auto ids = idsFor (object, property, status);
    if (status == 0)
        size = std::uint32_t (ids.size() * sizeof (ObjectId));
    return status;
}

coreaudio::Status SimulatedAudioSystem::getPropertyData (ObjectId object, Property property, std::uint32_t& size,
                                                         void* data)
{
    const std::lock_guard<std::mutex> sl (lock);
    if (object == coreaudio::systemObject && property == Property::defaultOutputDevice)
    {
        // A buffer too small for one id fails without writing anything.
        if (size < sizeof (ObjectId))
            return -1;
        std::memcpy (data, &defaultOutput, sizeof (ObjectId));
        size = sizeof (ObjectId);
        // The id is copied even when no default is set, but 0 then comes with status -1.
        return defaultOutput == 0 ? -1 : 0;
    }
    if (object == coreaudio::systemObject && property == Property::processList && script.processList != 0)
        return script.processList;

    Status status = 0;
    const auto ids = idsFor (object, property, status);
    if (status != 0)
        return status;
    // Copies only as many whole ids as the buffer holds. With room for two ids and three ids
    // known, the first two are copied and size reports two ids' worth.
    const auto count = std::min<std::size_t> (ids.size(), size / sizeof (ObjectId));
    std::memcpy (data, ids.data(), count * sizeof (ObjectId));
    size = std::uint32_t (count * sizeof (ObjectId));
    return 0;
}

// Text is assigned only on status 0. A process whose bundleId is nullopt still returns 0 and
// leaves text as nullopt. An id matching neither a process nor a device gives -1.
coreaudio::Status SimulatedAudioSystem::getPropertyText (ObjectId object, Property property,
                                                         std::optional<juce::String>& text)
{
    const std::lock_guard<std::mutex> sl (lock);
    if (property == Property::bundleId)
        for (auto& p : processes)
            if (p.id == object)
            {
                if (p.bundleIdStatus == 0)
                    text = p.bundleId;
                return p.bundleIdStatus;
            }
    if (property == Property::deviceUid)
        for (auto& d : devices)
            if (d.id == object)
            {
                if (d.uidStatus == 0)
                    text = d.uid;
                return d.uidStatus;
            }
    return -1;
}

// A scripted failure returns before an id is used up, and leaves id unwritten. The event is
// recorded only on success and outside the lock.
coreaudio::Status SimulatedAudioSystem::makeObject (std::vector<ObjectId>& live, Status scripted, Event::Kind kind,
                                                    ObjectId& id)
{
    ObjectId made = 0;
    {
        const std::lock_guard<std::mutex> sl (lock);
        if (scripted != 0)
            return scripted;
        made = nextId++;
        live.push_back (made);
    }
    id = made;
    record ({ kind, made });
    return 0;
}

// The IO proc check also runs for taps. Taps and devices share one id counter, and IO procs exist
// only on live aggregates, so a tap id never matches. An unknown id or a remaining IO proc counts
// as a misuse, fails, and records nothing.
coreaudio::Status SimulatedAudioSystem::removeObject (std::vector<ObjectId>& live, ObjectId id, Event::Kind kind)
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        const auto it = std::find (live.begin(), live.end(), id);
        // An aggregate device goes only after its IO procs.
        const bool procLeft =
            std::any_of (liveIOProcs.begin(), liveIOProcs.end(), [id] (auto& p) { return p->device == id; });
        if (it == live.end() || procLeft)
        {
            ++misuseCount;
            return -1;
        }
        live.erase (it);
    }
    record ({ kind, id });
    return 0;
}

coreaudio::Status SimulatedAudioSystem::createProcessTap (const coreaudio::TapDescription& description,
                                                          juce::String& descriptionUuid, ObjectId& tapId)
{
    Status scripted = 0;
    {
        const std::lock_guard<std::mutex> sl (lock);
        // The description and its new uppercase dashed UUID are recorded even when the scripted
        // status fails the call. tapRecords and tapUuidRecords therefore stay parallel by index,
        // and descriptionUuid is always written.
        descriptionUuid = juce::Uuid().toDashedString().toUpperCase();
        tapRecords.push_back (description);
        tapUuidRecords.push_back (descriptionUuid);
        scripted = script.createTap;
    }
    return makeObject (liveTaps, scripted, Event::createTap, tapId);
}

coreaudio::Status SimulatedAudioSystem::destroyProcessTap (ObjectId tapId)
{
    return removeObject (liveTaps, tapId, Event::destroyTap);
}

coreaudio::Status SimulatedAudioSystem::createAggregateDevice (const coreaudio::AggregateDescription& description,
                                                               ObjectId& deviceId)
{
    Status scripted = 0;
    {
        const std::lock_guard<std::mutex> sl (lock);
        // Recorded whether or not the scripted status lets the creation succeed.
        aggregateRecords.push_back (description);
        scripted = script.createAggregate;
    }
    return makeObject (liveAggregates, scripted, Event::createAggregate, deviceId);
}

coreaudio::Status SimulatedAudioSystem::destroyAggregateDevice (ObjectId deviceId)
{
    return removeObject (liveAggregates, deviceId, Event::destroyAggregate);
}

coreaudio::Status SimulatedAudioSystem::createIOProc (ObjectId deviceId, coreaudio::IOProcCallback callback,
                                                      void* clientData, coreaudio::IOProcId& ioProc)
{
    coreaudio::IOProcId made = nullptr;
    {
        const std::lock_guard<std::mutex> sl (lock);
        // The scripted status is checked before the device is checked, so a scripted failure is
        // never counted as a misuse, even for an unknown device.
        if (script.createIOProc != 0)
            return script.createIOProc;
        if (std::find (liveAggregates.begin(), liveAggregates.end(), deviceId) == liveAggregates.end())
        {
            ++misuseCount;
            return -1;
        }
        // The IO proc's address is the handle given back. The event carries the device id, because
        // the IO proc has no ObjectId.
        liveIOProcs.push_back (std::make_unique<coreaudio::IOProc> (deviceId, callback, clientData));
        made = liveIOProcs.back().get();
    }
    ioProc = made;
    record ({ Event::createIOProc, deviceId });
    return 0;
}

coreaudio::Status SimulatedAudioSystem::startDevice (ObjectId deviceId, coreaudio::IOProcId ioProc)
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        const bool known = std::any_of (liveIOProcs.begin(), liveIOProcs.end(),
                                        [&] (auto& p) { return p.get() == ioProc && p->device == deviceId; });
        // Misuse covers an unknown IO proc, an IO proc paired with a different device, and a
        // second start. These are checked before the scripted status.
        if (! known || running.count (ioProc) != 0)
        {
            ++misuseCount;
            return -1;
        }
        if (script.startDevice != 0)
            return script.startDevice;

        // The registration outlives the thread: it goes only after its device has been stopped.
        auto run = std::make_unique<Running>();
        // The input source and call step are copied when the thread starts, so setting them later
        // affects only devices started after that. The flag pointer points into the heap-held
        // Running, which keeps its address when the unique_ptr moves into the map.
        run->thread = std::thread (
            [this, flag = &run->stopRequested, proc = ioProc, source = input, step = callStep]
            {
                const auto stage = [&step] (coreaudio::IOProcClient::Stage s)
                {
                    if (step)
                        step (s);
                };
                while (! flag->load())
                {
                    // With no input source, every cycle is called with a null buffer list.
                    const coreaudio::BufferList* list = source ? source() : nullptr;
                    proc->client.call (proc->callback, proc->device, nullptr, list, nullptr, nullptr, nullptr, stage);
                    cycleCount.fetch_add (1);
                    std::this_thread::yield();
                }
            });
        running.emplace (ioProc, std::move (run));
    }
    record ({ Event::startDevice, deviceId });
    return 0;
}

// The entry leaves the map under the lock, but the thread is joined outside it. Joining under the
// lock would block every other call for the rest of the cycle, and would deadlock if the cycle's
// callbacks call into the system. An IO proc that is not running returns at once.
void SimulatedAudioSystem::stopRunning (coreaudio::IOProcId ioProc)
{
    std::unique_ptr<Running> run;
    {
        const std::lock_guard<std::mutex> sl (lock);
        const auto it = running.find (ioProc);
        if (it == running.end())
            return;
        run = std::move (it->second);
        running.erase (it);
    }
    // Like the platform, returns only once the IO proc has finished its cycle.
    run->stopRequested.store (true);
    run->thread.join();
}

coreaudio::Status SimulatedAudioSystem::stopDevice (ObjectId deviceId, coreaudio::IOProcId ioProc)
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        const bool known = std::any_of (liveIOProcs.begin(), liveIOProcs.end(),
                                        [&] (auto& p) { return p.get() == ioProc && p->device == deviceId; });
        // Only a live IO proc on the named device can be stopped; anything else is a misuse.
        if (! known)
        {
            ++misuseCount;
            return -1;
        }
        // A refused stop leaves the device running: its IO proc goes on being called.
        if (script.stopDevice != 0)
            return script.stopDevice;
    }
    // Stopping a device that never started is harmless, as on the platform.
    stopRunning (ioProc);
    // The stop is recorded even when the device was never started.
    record ({ Event::stopDevice, deviceId });
    return 0;
}

coreaudio::Status SimulatedAudioSystem::destroyIOProc (ObjectId deviceId, coreaudio::IOProcId ioProc)
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        // A refused destroy keeps the registration, and a device still running goes on calling it.
        if (script.destroyIOProc != 0)
            return script.destroyIOProc;
    }
    // The thread is joined before the registration is erased, so no cycle is still running on the
    // IO proc when it is freed. An unknown IO proc passes through here unharmed and is caught as a
    // misuse below.
    stopRunning (ioProc);
    {
        const std::lock_guard<std::mutex> sl (lock);
        const auto it = std::find_if (liveIOProcs.begin(), liveIOProcs.end(),
                                      [&] (auto& p) { return p.get() == ioProc && p->device == deviceId; });
        if (it == liveIOProcs.end())
        {
            ++misuseCount;
            return -1;
        }
        liveIOProcs.erase (it);
    }
    record ({ Event::destroyIOProc, deviceId });
    return 0;
}

void SimulatedAudioSystem::detachIOProc (coreaudio::IOProcId ioProc)
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        // Only the IO proc's existence is checked, not its device. An unknown IO proc is counted
        // as a misuse and nothing else happens.
        const bool known =
            std::any_of (liveIOProcs.begin(), liveIOProcs.end(), [&] (auto& p) { return p.get() == ioProc; });
        if (! known)
        {
            ++misuseCount;
            return;
        }
    }
    // Outside the lock: a call in progress may be waited for. The registration stays until reset.
    ioProc->client.takeAway();
}
