// The platform's audio system behind our capture layer (Apple builds only, compiled with ARC).
// Each call only forwards; the capture logic decides what to call and what a status means.

#include "CoreAudioLayer.h"

#import <CoreAudio/CoreAudio.h>
#import <CoreAudio/CATapDescription.h>
// Declares the process tap's create and destroy calls; the umbrella header need not bring it in.
#import <CoreAudio/AudioHardwareTapping.h>
#import <Foundation/Foundation.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// Our buffer list is read in place of the platform's, so the two must match field for field.
static_assert (sizeof (coreaudio::Buffer) == sizeof (AudioBuffer));
static_assert (offsetof (coreaudio::Buffer, mNumberChannels) == offsetof (AudioBuffer, mNumberChannels));
static_assert (offsetof (coreaudio::Buffer, mDataByteSize) == offsetof (AudioBuffer, mDataByteSize));
static_assert (offsetof (coreaudio::Buffer, mData) == offsetof (AudioBuffer, mData));
static_assert (sizeof (coreaudio::BufferList) == sizeof (AudioBufferList));
static_assert (offsetof (coreaudio::BufferList, mBuffers) == offsetof (AudioBufferList, mBuffers));
static_assert (coreaudio::systemObject == kAudioObjectSystemObject);

// A registered IO proc: our callback and its client data, called through a forwarder.
struct coreaudio::IOProc
{
    IOProc (IOProcCallback cb, void* clientData) : callback (cb), client (clientData) {}

    IOProcCallback callback = nullptr;
    IOProcClient client;
    AudioDeviceIOProcID platformId = nullptr;
};

namespace
{
AudioObjectPropertyAddress addressOf (coreaudio::Property property)
{
    return { AudioObjectPropertySelector (property), kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain };
}

NSString* nsString (const juce::String& text)
{
    return [NSString stringWithUTF8String:text.toRawUTF8()];
}

id cfBoolean (bool value)
{
    return (__bridge id) (value ? kCFBooleanTrue : kCFBooleanFalse);
}

// Runs on the device's IO thread: no allocation, no lock, no Objective-C message.
OSStatus forwardIOProc (AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                        const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                        void* clientData)
{
    auto* proc = static_cast<coreaudio::IOProc*> (clientData);
    return proc->client.call (proc->callback, device, reinterpret_cast<const coreaudio::TimeStamp*> (now),
                              reinterpret_cast<const coreaudio::BufferList*> (input),
                              reinterpret_cast<const coreaudio::TimeStamp*> (inputTime),
                              reinterpret_cast<coreaudio::BufferList*> (output),
                              reinterpret_cast<const coreaudio::TimeStamp*> (outputTime));
}

class CoreAudioSystem final : public coreaudio::AudioSystem
{
public:
    coreaudio::Status getPropertyDataSize (coreaudio::ObjectId object, coreaudio::Property property,
                                           std::uint32_t& size) override
    {
        const auto address = addressOf (property);
        UInt32 bytes = 0;
        const OSStatus status = AudioObjectGetPropertyDataSize (object, &address, 0, nullptr, &bytes);
        size = bytes;
        return status;
    }

    coreaudio::Status getPropertyData (coreaudio::ObjectId object, coreaudio::Property property, std::uint32_t& size,
                                       void* data) override
    {
        const auto address = addressOf (property);
        UInt32 bytes = size;
        const OSStatus status = AudioObjectGetPropertyData (object, &address, 0, nullptr, &bytes, data);
        size = bytes;
        return status;
    }

    coreaudio::Status getPropertyText (coreaudio::ObjectId object, coreaudio::Property property,
                                       std::optional<juce::String>& text) override
    {
        const auto address = addressOf (property);
        CFStringRef value = nullptr;
        UInt32 bytes = sizeof (value);
        const OSStatus status = AudioObjectGetPropertyData (object, &address, 0, nullptr, &bytes, &value);
        if (status == 0 && value != nullptr)
            text = juce::String::fromCFString (value);
        if (value != nullptr)
            CFRelease (value); // the caller of the read owns the string
        return status;
    }

    coreaudio::Status createProcessTap (const coreaudio::TapDescription& description, juce::String& descriptionUuid,
                                        coreaudio::ObjectId& tapId) override
    {
        @autoreleasepool
        {
            NSNumber* process = [NSNumber numberWithUnsignedInt:description.process];
            NSArray* processes = [NSArray arrayWithObjects:&process count:1];
            CATapDescription* tap = [[CATapDescription alloc] initStereoMixdownOfProcesses:processes];
            [tap setName:nsString (description.name)];
            [tap setPrivate:description.isPrivate ? YES : NO];
            [tap setMuteBehavior:CATapMuteBehavior (description.muteBehavior)];
            descriptionUuid = juce::String::fromUTF8 ([[[tap UUID] UUIDString] UTF8String]);

            AudioObjectID made = 0;
            const OSStatus status = AudioHardwareCreateProcessTap (tap, &made);
            if (status == 0)
                tapId = made;
            return status;
        }
    }

    coreaudio::Status destroyProcessTap (coreaudio::ObjectId tapId) override
    {
        return AudioHardwareDestroyProcessTap (tapId);
    }

    coreaudio::Status createAggregateDevice (const coreaudio::AggregateDescription& d,
                                             coreaudio::ObjectId& deviceId) override
    {
        @autoreleasepool
        {
            NSMutableArray* subDevices = [NSMutableArray array];
            for (const auto& sub : d.subDevices)
                [subDevices addObject:@{ @"uid" : nsString (sub.uid) }];

            NSMutableArray* taps = [NSMutableArray array];
            for (const auto& subTap : d.taps)
            {
                id tapKeys[] = { @"uid", @"drift" };
                id tapValues[] = { nsString (subTap.uid), cfBoolean (subTap.driftCompensation) };
                [taps addObject:[NSDictionary dictionaryWithObjects:tapValues forKeys:tapKeys count:2]];
            }

            // Built in the description's member order.
            id keys[] = { @"name", @"uid", @"private", @"stacked", @"tapautostart", @"master", @"subdevices", @"taps" };
            id values[] = { nsString (d.name),
                            nsString (d.uid),
                            cfBoolean (d.isPrivate),
                            cfBoolean (d.isStacked),
                            cfBoolean (d.tapAutoStart),
                            nsString (d.mainSubDevice),
                            subDevices,
                            taps };
            NSDictionary* description = [NSDictionary dictionaryWithObjects:values forKeys:keys count:8];

            AudioObjectID made = 0;
            const OSStatus status = AudioHardwareCreateAggregateDevice ((__bridge CFDictionaryRef)description, &made);
            if (status == 0)
                deviceId = made;
            return status;
        }
    }

    coreaudio::Status destroyAggregateDevice (coreaudio::ObjectId deviceId) override
    {
        return AudioHardwareDestroyAggregateDevice (deviceId);
    }

    coreaudio::Status createIOProc (coreaudio::ObjectId deviceId, coreaudio::IOProcCallback callback, void* clientData,
                                    coreaudio::IOProcId& ioProc) override
    {
        auto proc = std::make_unique<coreaudio::IOProc> (callback, clientData);
        AudioDeviceIOProcID made = nullptr;
        const OSStatus status = AudioDeviceCreateIOProcID (deviceId, forwardIOProc, proc.get(), &made);
        if (status != 0)
            return status;
        proc->platformId = made;
        ioProc = proc.get();
        const std::lock_guard<std::mutex> sl (lock);
        registrations.push_back (std::move (proc));
        return status;
    }

    coreaudio::Status startDevice (coreaudio::ObjectId deviceId, coreaudio::IOProcId ioProc) override
    {
        return AudioDeviceStart (deviceId, ioProc->platformId);
    }

    coreaudio::Status stopDevice (coreaudio::ObjectId deviceId, coreaudio::IOProcId ioProc) override
    {
        return AudioDeviceStop (deviceId, ioProc->platformId);
    }

    coreaudio::Status destroyIOProc (coreaudio::ObjectId deviceId, coreaudio::IOProcId ioProc) override
    {
        const OSStatus status = AudioDeviceDestroyIOProcID (deviceId, ioProc->platformId);
        // The forwarder's client data goes only once the platform no longer calls it. When the proc
        // could not be destroyed it may still run: the caller detaches it.
        if (status != noErr)
            return status;
        const std::lock_guard<std::mutex> sl (lock);
        registrations.erase (std::remove_if (registrations.begin(), registrations.end(),
                                             [ioProc] (const auto& p) { return p.get() == ioProc; }),
                             registrations.end());
        return status;
    }

    void detachIOProc (coreaudio::IOProcId ioProc) override
    {
        ioProc->client.takeAway();

        // The registration is the forwarder's client data for as long as the platform may call it,
        // which for a proc it would not destroy is for good: it is let go of here and never freed,
        // not even when this object is destroyed as the plug-in's code is unloaded or the process
        // exits, so a late call still finds it and forwards null. Should the platform call the proc
        // after the code itself is unloaded, the forwarder is gone with it; nothing in the code can
        // prevent that once the platform has refused to destroy the proc.
        const std::lock_guard<std::mutex> sl (lock);
        for (auto& p : registrations)
            if (p.get() == ioProc)
                static_cast<void> (p.release());
        registrations.erase (std::remove (registrations.begin(), registrations.end(), nullptr), registrations.end());
    }

private:
    // A processor may be destroyed on another thread than the one that started its capture.
    std::mutex lock;
    std::vector<std::unique_ptr<coreaudio::IOProc>> registrations;
};
} // namespace

coreaudio::AudioSystem& coreaudio::audioSystem()
{
    static CoreAudioSystem system;
    return system;
}
