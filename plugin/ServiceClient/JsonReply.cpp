#include "JsonReply.h"

#include "Utf8Text.h"

namespace zovapi
{
namespace
{
    // Counts arrays and objects opened inside one another the way juce::JSON reads them: strings in double or
    // single quotes, with backslash escapes, hold no nesting.
    bool nestsTooDeep (std::string_view text)
    {
        // Bytes suffice: every character that matters here is ASCII, and no byte of a longer UTF-8 sequence is.
        int depth = 0;
        char quote = 0;
        const auto* const end = text.data() + text.size();
        for (auto* c = text.data(); c != end; ++c)
        {
            if (quote != 0)
            {
                if (*c == '\\' && c + 1 != end)
                    ++c;
                else if (*c == quote)
                    quote = 0;
            }
            else if (*c == '"' || *c == '\'')
                quote = *c;
            else if (*c == '[' || *c == '{')
            {
                if (++depth > maxReplyNesting)
                    return true;
            }
            else if ((*c == ']' || *c == '}') && depth > 0)
                --depth;
        }
        return false;
    }
} // namespace

juce::var parseReply (std::string_view bytes)
{
    // Strictly: bytes that are not UTF-8 are no text at all, rather than text in some other code page.
    if (bytes.find ('\0') != std::string_view::npos || ! isStrictUtf8 (bytes) || nestsTooDeep (bytes))
        return {};
    return juce::JSON::parse (textFromUtf8 (bytes));
}
} // namespace zovapi
