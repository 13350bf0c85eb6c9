/*
 * Returns true only if the whole string decodes, sequence by sequence, as well-formed UTF-8. An
 * empty string passes.
 */
#pragma once

#include <cstdint>
#include <string>

namespace zovtest
{
// UTF-8 as a strict JSON reader takes it: no overlong forms, no surrogates, nothing past U+10FFFF.
inline bool isStrictUtf8 (const std::string& bytes)
{
    for (size_t i = 0; i < bytes.size();)
    {
        const auto lead = (unsigned char)bytes[i];
        const int extra = lead < 0x80             ? 0
                          : (lead & 0xe0) == 0xc0 ? 1
                          : (lead & 0xf0) == 0xe0 ? 2
                          : (lead & 0xf8) == 0xf0 ? 3
                                                  : -1;
        // Rejects a bad lead byte or a sequence cut short. With 2 bytes left and extra 2, i + 2
        // equals the size.
        if (extra < 0 || i + (size_t)extra >= bytes.size())
            return false;

        uint32_t c = extra == 0 ? lead : lead & (0x3fu >> extra);
        for (int k = 1; k <= extra; ++k)
        {
            const auto next = (unsigned char)bytes[i + (size_t)k];
            if ((next & 0xc0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3fu);
        }
        // Each sequence length has a smallest code point, so overlong forms fail: C0 80 decodes to
        // 0, which is below 0x80. E2 82 AC passes as 0x20AC.
        const uint32_t smallest[] = { 0, 0x80, 0x800, 0x10000 };
        if (c < smallest[extra] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return false;
        i += (size_t)extra + 1;
    }
    return true;
}
} // namespace zovtest
