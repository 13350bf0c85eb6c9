#pragma once

#include <functional>

namespace enginetest
{
// Stands in front of libopus's encoder creation in the program that links EncoderRefusal.cpp: while
// one of these lives, the stream thread's encoder cannot be made. Otherwise libopus runs as ever.
class EncoderRefusal
{
public:
    enum class How
    {
        fails, // libopus reports that it could not allocate the encoder
        throws // the creation throws, as running out of memory would
    };

    // beforeRefusing runs on the stream thread, just before the refusal.
    explicit EncoderRefusal (How how, std::function<void()> beforeRefusing = {});
    ~EncoderRefusal();

    EncoderRefusal (const EncoderRefusal&) = delete;
    EncoderRefusal& operator= (const EncoderRefusal&) = delete;
};
} // namespace enginetest
