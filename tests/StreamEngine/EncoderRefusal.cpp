#include "EncoderRefusal.h"

#include <opus.h>

#include <dlfcn.h>

#include <atomic>
#include <new>
#include <utility>

namespace enginetest
{
namespace
{
    enum Refusal
    {
        none,
        fails,
        throws
    };

    std::atomic<int> refusal{ none };
    // Set before the stream thread starts and cleared after it ends, so that thread's start and
    // join order every access.
    std::function<void()> beforeRefusal;
} // namespace

EncoderRefusal::EncoderRefusal (How how, std::function<void()> beforeRefusing)
{
    beforeRefusal = std::move (beforeRefusing);
    refusal.store (how == How::fails ? fails : throws);
}

EncoderRefusal::~EncoderRefusal()
{
    refusal.store (none);
    beforeRefusal = nullptr;
}
} // namespace enginetest

// The program's own definition comes before libopus's; the real one is the next in line.
extern "C" OpusEncoder* opus_encoder_create (opus_int32 rate, int channels, int application, int* error)
{
    using namespace enginetest;
    const int how = refusal.load();
    if (how != none)
    {
        if (beforeRefusal)
            beforeRefusal();
        if (how == throws)
            throw std::bad_alloc();
        if (error != nullptr)
            *error = OPUS_ALLOC_FAIL;
        return nullptr;
    }

    using Create = OpusEncoder* (*)(opus_int32, int, int, int*);
    static const auto real = reinterpret_cast<Create> (dlsym (RTLD_NEXT, "opus_encoder_create"));
    return real (rate, channels, application, error);
}
