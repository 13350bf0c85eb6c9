#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

// The few Core Audio operations the application capture needs, behind a layer of our own. On Apple
// builds the real calls sit behind it; elsewhere a simulated audio system does. The layer only
// forwards: every decision (what to read, what counts as failure, what to undo) is the caller's.
namespace coreaudio
{
using ObjectId = std::uint32_t; // an audio object (process, device, tap); 0 is none
using Status = std::int32_t;    // 0 is success

constexpr ObjectId systemObject = 1;

constexpr std::uint32_t fourCharCode (const char (&c)[5]) noexcept
{
    return (std::uint32_t (std::uint8_t (c[0])) << 24) | (std::uint32_t (std::uint8_t (c[1])) << 16) |
           (std::uint32_t (std::uint8_t (c[2])) << 8) | std::uint32_t (std::uint8_t (c[3]));
}

// Global-scope, main-element properties.
enum class Property : std::uint32_t
{
    processList = fourCharCode ("prs#"),         // on systemObject: ObjectId[]
    bundleId = fourCharCode ("pbid"),            // on a process: text
    processDevices = fourCharCode ("pdv#"),      // on a process: ObjectId[]
    defaultOutputDevice = fourCharCode ("dOut"), // on systemObject: ObjectId
    deviceUid = fourCharCode ("uid ")            // on a device: text
};

// The platform's buffer list, field for field: interleaved float samples.
struct Buffer
{
    std::uint32_t mNumberChannels;
    std::uint32_t mDataByteSize;
    void* mData;
};

struct BufferList
{
    std::uint32_t mNumberBuffers;
    Buffer mBuffers[1]; // really mNumberBuffers entries, as on the platform
};

struct TimeStamp; // opaque: the capture never reads the time

// The shape of an IO proc: device, now, input, input time, output, output time, client data.
using IOProcCallback = Status (*) (ObjectId, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList*,
                                   const TimeStamp*, void*);

struct IOProc;            // a registration, defined by each implementation
using IOProcId = IOProc*; // null is none

// The client data of one registration as the IO thread reaches it. It can be taken away while the
// platform may still call the IO proc: every call after that gets null. Lock-free and allocation-free
// for the IO thread, which the platform runs one call at a time.
class IOProcClient
{
public:
    // Where a call stands when a test's step runs: counted in as in progress with its client data
    // not yet read, or holding the client data it is about to call back with.
    enum class Stage
    {
        counted,
        holding
    };

    explicit IOProcClient (void* clientData) noexcept : client (clientData) {}

    // IO thread: calls back with the client data, or with null once it has been taken away.
    Status call (IOProcCallback callback, ObjectId device, const TimeStamp* now, const BufferList* input,
                 const TimeStamp* inputTime, BufferList* output, const TimeStamp* outputTime) noexcept
    {
        return call (callback, device, now, input, inputTime, output, outputTime, [] (Stage) {});
    }

    // The same, with step run at each stage of the call: tests land a detach there.
    template <typename Step>
    Status call (IOProcCallback callback, ObjectId device, const TimeStamp* now, const BufferList* input,
                 const TimeStamp* inputTime, BufferList* output, const TimeStamp* outputTime, Step&& step) noexcept
    {
        // Counted in before the client data is read: a detach either sees this call and waits for
        // it, or has already taken the client data away and this call gets null.
        calls.fetch_add (1);
        caller.store (std::this_thread::get_id());
        step (Stage::counted);
        void* const data = client.load();
        step (Stage::holding);
        const Status status = callback (device, now, input, inputTime, output, outputTime, data);
        caller.store (std::thread::id{});
        calls.fetch_sub (1);
        // Only once the client data has been taken away can a detach be waiting for this call.
        if (client.load() == nullptr)
            calls.notify_all();
        return status;
    }

    // Every later call gets null. Returns once no other call that may still hold the old client data
    // runs, so the caller may free what it pointed to. From inside the IO proc it returns at once:
    // the call in progress is the caller's own, which waiting for would never end.
    void takeAway() noexcept
    {
        takeAway ([] {});
    }

    // The same, with beforeEachWait run each time it goes to sleep until a call ends.
    template <typename Step> void takeAway (Step&& beforeEachWait) noexcept
    {
        client.store (nullptr);
        const int own = caller.load() == std::this_thread::get_id() ? 1 : 0;
        for (int n = calls.load(); n > own; n = calls.load())
        {
            beforeEachWait();
            calls.wait (n); // sleeps until the count moves: a proc call may block for a while
        }
    }

    void* current() const noexcept { return client.load(); }

private:
    static_assert (std::atomic<std::thread::id>::is_always_lock_free);

    std::atomic<void*> client;
    std::atomic<int> calls{ 0 };
    std::atomic<std::thread::id> caller{}; // the IO thread while a call is in progress
};

// A stereo mixdown tap on one process.
struct TapDescription
{
    ObjectId process = 0;
    juce::String name;
    bool isPrivate = false;
    int muteBehavior = 0; // 0: the tapped process stays audible
};

// A private aggregate device around one tap; members in the order the platform's dictionary is built.
struct AggregateDescription
{
    struct SubDevice
    {
        juce::String uid;
    };
    struct SubTap
    {
        juce::String uid;
        bool driftCompensation = false;
    };

    juce::String name;
    juce::String uid;
    bool isPrivate = false;
    bool isStacked = false;
    bool tapAutoStart = false;
    juce::String mainSubDevice;
    std::vector<SubDevice> subDevices;
    std::vector<SubTap> taps;
};

class AudioSystem
{
public:
    virtual ~AudioSystem() = default;

    virtual Status getPropertyDataSize (ObjectId object, Property property, std::uint32_t& size) = 0;
    // Reads at most size bytes into data; size becomes the number of bytes written.
    virtual Status getPropertyData (ObjectId object, Property property, std::uint32_t& size, void* data) = 0;
    // A text property; nullopt when the platform handed back no string at all.
    virtual Status getPropertyText (ObjectId object, Property property, std::optional<juce::String>& text) = 0;

    // descriptionUuid receives the description's own UUID string, whatever the status.
    virtual Status createProcessTap (const TapDescription& description, juce::String& descriptionUuid,
                                     ObjectId& tapId) = 0;
    virtual Status destroyProcessTap (ObjectId tapId) = 0;

    virtual Status createAggregateDevice (const AggregateDescription& description, ObjectId& deviceId) = 0;
    virtual Status destroyAggregateDevice (ObjectId deviceId) = 0;

    virtual Status createIOProc (ObjectId deviceId, IOProcCallback callback, void* clientData, IOProcId& ioProc) = 0;
    virtual Status startDevice (ObjectId deviceId, IOProcId ioProc) = 0;
    // Once stopDevice and destroyIOProc have both returned, the IO proc is not running and is never called again.
    virtual Status stopDevice (ObjectId deviceId, IOProcId ioProc) = 0;
    virtual Status destroyIOProc (ObjectId deviceId, IOProcId ioProc) = 0;
    // For an IO proc that could not be destroyed and may still be called: from now on it is called
    // with null client data, and once this returns no call reaches the old client data. The
    // registration itself stays for as long as the platform may call it.
    virtual void detachIOProc (IOProcId ioProc) = 0;
};

// The process-wide audio system: the platform's on Apple, the simulated one elsewhere.
AudioSystem& audioSystem();
} // namespace coreaudio
