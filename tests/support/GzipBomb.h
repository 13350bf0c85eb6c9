#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace zovtest
{
// A gzip stream of 1000 MiB of zeros, about 1 MB as sent: made once per program.
inline const std::string& gzipBomb()
{
    static const std::string bomb = []
    {
        constexpr int block = 1 << 20;
        juce::MemoryOutputStream packed;
        {
            juce::GZIPCompressorOutputStream gzip (packed, 9, juce::GZIPCompressorOutputStream::windowBitsGZIP);
            const juce::HeapBlock<char> zeros (block, true);
            for (int i = 0; i < 1000; ++i)
                gzip.write (zeros.get(), block);
        }
        return std::string (static_cast<const char*> (packed.getData()), packed.getDataSize());
    }();
    return bomb;
}
} // namespace zovtest
