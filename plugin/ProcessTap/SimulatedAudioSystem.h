#pragma once

#include "CoreAudioLayer.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A stand-in for the platform's audio system, for builds without one: processes with bundle
// identifiers, devices with UIDs, a default output device, scripted statuses, a record of every
// object made and destroyed, and an IO thread per started device that calls its IO proc with the
// buffer lists a test (or a demo) hands it, until the device is stopped.
class SimulatedAudioSystem final : public coreaudio::AudioSystem
{
public:
    using ObjectId = coreaudio::ObjectId;
    using Status = coreaudio::Status;

    struct Process
    {
        ObjectId id = 0;
        std::optional<juce::String> bundleId; // nullopt: the read hands back no string
        Status bundleIdStatus = 0;
        std::vector<ObjectId> devices;
        Status devicesStatus = 0;
    };

    struct Device
    {
        ObjectId id = 0;
        std::optional<juce::String> uid;
        Status uidStatus = 0;
    };

    // Statuses the next calls return; 0 lets them succeed.
    struct Script
    {
        Status processListSize = 0;
        Status processList = 0;
        Status createTap = 0;
        Status createAggregate = 0;
        Status createIOProc = 0;
        Status startDevice = 0;
        Status stopDevice = 0;    // refused: the device keeps running
        Status destroyIOProc = 0; // refused: the registration stays and may still be called
    };

    struct Event
    {
        enum Kind
        {
            createTap,
            destroyTap,
            createAggregate,
            destroyAggregate,
            createIOProc,
            startDevice,
            stopDevice,
            destroyIOProc
        };
        Kind kind;
        ObjectId id; // the tap or the device
        bool operator== (const Event&) const = default;
    };

    // Called on the IO thread once per cycle; returns the input buffer list for the cycle (may be null).
    using InputSource = std::function<const coreaudio::BufferList*()>;
    // Called on the IO thread at each stage of every IO proc call (see coreaudio::IOProcClient::call).
    using CallStep = std::function<void (coreaudio::IOProcClient::Stage)>;

    static SimulatedAudioSystem& instance();

    SimulatedAudioSystem() = default;
    ~SimulatedAudioSystem() override;

    // Back to an empty system; stops every running device first.
    void reset();

    void addProcess (Process);
    void addDevice (Device);
    void setDefaultOutputDevice (ObjectId device);
    void setScript (Script);
    void setInputSource (InputSource);
    // Taken, like the input source, by the devices started after it is set.
    void setCallStep (CallStep);
    // Called, outside the system's lock, after each event is recorded.
    void setObserver (std::function<void (const Event&)>);

    std::vector<Event> events() const;
    std::vector<coreaudio::TapDescription> tapDescriptions() const;
    std::vector<juce::String> tapUuids() const; // the UUID handed out with each tap description
    std::vector<coreaudio::AggregateDescription> aggregateDescriptions() const;
    // Taps, aggregate devices and IO procs that exist now, plus running devices.
    int liveObjects() const;
    // Calls with an id the system does not know (a double destroy, a stop of a device never started).
    int misuses() const;
    // IO proc calls made by every IO thread so far.
    std::int64_t cycles() const noexcept { return cycleCount.load(); }

    // The registered IO proc of a device, as the platform would call it (null when none).
    struct Registration
    {
        coreaudio::IOProcCallback callback = nullptr;
        void* clientData = nullptr;
    };
    Registration registration (ObjectId device) const;

    // coreaudio::AudioSystem
    Status getPropertyDataSize (ObjectId, coreaudio::Property, std::uint32_t& size) override;
    Status getPropertyData (ObjectId, coreaudio::Property, std::uint32_t& size, void* data) override;
    Status getPropertyText (ObjectId, coreaudio::Property, std::optional<juce::String>& text) override;
    Status createProcessTap (const coreaudio::TapDescription&, juce::String& descriptionUuid, ObjectId& tapId) override;
    Status destroyProcessTap (ObjectId tapId) override;
    Status createAggregateDevice (const coreaudio::AggregateDescription&, ObjectId& deviceId) override;
    Status destroyAggregateDevice (ObjectId deviceId) override;
    Status createIOProc (ObjectId deviceId, coreaudio::IOProcCallback, void* clientData,
                         coreaudio::IOProcId& ioProc) override;
    Status startDevice (ObjectId deviceId, coreaudio::IOProcId) override;
    Status stopDevice (ObjectId deviceId, coreaudio::IOProcId) override;
    Status destroyIOProc (ObjectId deviceId, coreaudio::IOProcId) override;
    void detachIOProc (coreaudio::IOProcId) override;

private:
    struct Running;

    std::vector<ObjectId> idsFor (ObjectId object, coreaudio::Property, Status& status) const;
    template <typename T> T copyLocked (const T& value) const
    {
        const std::lock_guard<std::mutex> sl (lock);
        return value;
    }
    void record (Event);
    Status makeObject (std::vector<ObjectId>& live, Status scripted, Event::Kind, ObjectId& id);
    Status removeObject (std::vector<ObjectId>& live, ObjectId id, Event::Kind);
    void stopRunning (coreaudio::IOProcId);

    mutable std::mutex lock;
    std::vector<Process> processes;
    std::vector<Device> devices;
    ObjectId defaultOutput = 0;
    Script script;
    InputSource input;
    CallStep callStep;
    std::function<void (const Event&)> observer;

    std::vector<Event> history;
    std::vector<coreaudio::TapDescription> tapRecords;
    std::vector<juce::String> tapUuidRecords;
    std::vector<coreaudio::AggregateDescription> aggregateRecords;
    std::vector<ObjectId> liveTaps, liveAggregates;
    std::vector<std::unique_ptr<coreaudio::IOProc>> liveIOProcs;
    std::map<coreaudio::IOProcId, std::unique_ptr<Running>> running;
    ObjectId nextId = 1000;
    int misuseCount = 0;
    std::atomic<std::int64_t> cycleCount{ 0 };
};
