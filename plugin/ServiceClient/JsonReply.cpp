#include "JsonReply.h"

namespace zovapi
{
namespace
{
    // Counts arrays and objects opened inside one another the way juce::JSON reads them: strings in double or
    // single quotes, with backslash escapes, hold no nesting.
    bool nestsTooDeep (const juce::String& text)
    {
        // Bytes suffice: every character that matters here is ASCII, and no byte of a longer UTF-8 sequence is.
        int depth = 0;
        char quote = 0;
        for (auto* c = text.toRawUTF8(); *c != 0; ++c)
        {
            if (quote != 0)
            {
                if (*c == '\\' && c[1] != 0)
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

juce::var parseReply (const juce::String& text)
{
    if (nestsTooDeep (text))
        return {};
    return juce::JSON::parse (text);
}
} // namespace zovapi
