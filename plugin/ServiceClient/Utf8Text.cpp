/*
 * Checks, repairs and converts UTF-8 text for the service client. validSequenceAt is the one rule
 * for what a valid sequence is: isStrictUtf8 and textReplacingInvalidUtf8 both walk the bytes one
 * sequence at a time by it. appendUtf8 writes code points back as bytes. joinSurrogatePairs uses
 * nextCharacter to fold each surrogate pair into one character before re-encoding the text.
 */
#include "Utf8Text.h"

namespace zovapi
{
namespace
{
    constexpr juce::juce_wchar replacement = 0xfffd;

    // The length of the valid UTF-8 sequence at the start of bytes, or 0 when none starts there.
    size_t validSequenceAt (std::string_view bytes)
    {
        const auto byte = [&] (size_t i) { return (unsigned char)bytes[i]; };
        const auto lead = byte (0);
        if (lead < 0x80)
            return 1;

        size_t length = 0;
        // For example, a lead of 0xE0 needs a second byte of at least 0xA0, so E0 9F BF (an
        // overlong form of U+07FF) returns 0.
        unsigned char low = 0x80, high = 0xbf; // the range of the second byte, narrowed where the standard says
        if (lead >= 0xc2 && lead <= 0xdf)
            length = 2;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            length = 3;
            if (lead == 0xe0)
                low = 0xa0; // overlong
            else if (lead == 0xed)
                high = 0x9f; // surrogates
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            length = 4;
            if (lead == 0xf0)
                low = 0x90; // overlong
            else if (lead == 0xf4)
                high = 0x8f; // past U+10FFFF
        }
        else
            return 0;

        // The size is checked before any byte past the lead is read, so a sequence cut off at the
        // end of the view returns 0 without reading past it.
        if (bytes.size() < length || byte (1) < low || byte (1) > high)
            return 0;
        // The second byte was checked against low and high above; each later byte only has to have
        // the form 10xxxxxx.
        for (size_t i = 2; i < length; ++i)
            if ((byte (i) & 0xc0) != 0x80)
                return 0;
        return length;
    }
} // namespace

bool isStrictUtf8 (std::string_view bytes)
{
    while (! bytes.empty())
    {
        const auto length = validSequenceAt (bytes);
        if (length == 0)
            return false;
        bytes.remove_prefix (length);
    }
    return true;
}

juce::String textFromUtf8 (std::string_view bytes)
{
    return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
}

juce::String textReplacingInvalidUtf8 (std::string_view bytes)
{
    std::string out;
    out.reserve (bytes.size());
    while (! bytes.empty())
    {
        if (const auto length = validSequenceAt (bytes); length != 0)
        {
            out.append (bytes.data(), length);
            bytes.remove_prefix (length);
        }
        else
        {
            appendUtf8 (out, replacement);
            // Only the bad byte is skipped, not the length its lead claims, so a valid sequence
            // right after it is kept: C3 41 becomes U+FFFD followed by "A".
            bytes.remove_prefix (1);
        }
    }
    return textFromUtf8 (out);
}

bool isSurrogate (juce::juce_wchar c)
{
    return c >= 0xd800 && c <= 0xdfff;
}

juce::juce_wchar nextCharacter (juce::String::CharPointerType& p)
{
    const auto c = p.getAndAdvance();
    const auto isHigh = c >= 0xd800 && c <= 0xdbff;
    // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high
    // surrogate with no low one after it is returned on its own.
    if (const auto next = *p; isHigh && next >= 0xdc00 && next <= 0xdfff)
        return 0x10000 + ((c - 0xd800) << 10) + (p.getAndAdvance() - 0xdc00);
    return c;
}

std::optional<juce::String> joinSurrogatePairs (const juce::String& text)
{
    const auto holdsSurrogate = [&]
    {
        for (auto c : text)
            if (isSurrogate (c))
                return true;
        return false;
    };
    // Text with no surrogates is returned as it is, with no re-encoding.
    if (! holdsSurrogate())
        return text;

    std::string out;
    out.reserve (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = nextCharacter (p);
        // Any surrogate still left after nextCharacter is a lone one or the first of a reversed
        // pair.
        if (isSurrogate (c))
            return std::nullopt;
        appendUtf8 (out, c);
    }
    return textFromUtf8 (out);
}

void appendUtf8 (std::string& out, juce::juce_wchar c)
{
    const auto code = (juce::uint32)c;
    // The recursion goes only one level deep, because the replacement character is itself
    // encodable.
    if ((code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return appendUtf8 (out, replacement);

    if (code < 0x80)
        out += (char)code;
    else if (code < 0x800)
    {
        out += (char)(0xc0 | (code >> 6));
        out += (char)(0x80 | (code & 0x3f));
    }
    else if (code < 0x10000)
    {
        // For example, U+20AC becomes E2 82 AC.
        out += (char)(0xe0 | (code >> 12));
        out += (char)(0x80 | ((code >> 6) & 0x3f));
        out += (char)(0x80 | (code & 0x3f));
    }
    else
    {
        out += (char)(0xf0 | (code >> 18));
        out += (char)(0x80 | ((code >> 12) & 0x3f));
        out += (char)(0x80 | ((code >> 6) & 0x3f));
        out += (char)(0x80 | (code & 0x3f));
    }
}
} // namespace zovapi
