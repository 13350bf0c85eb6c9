#include "JsonReply.h"

#include "Utf8Text.h"

#include <algorithm>
#include <array>

namespace zovapi
{
namespace
{
    // Reads the text the way juce::JSON does (strings in double or single quotes, with backslash escapes, hold
    // no structure) and finds whether it nests deeper than maxReplyNesting or holds an object of more than
    // maxReplyMembers members: the parser stores each member with a search through those already stored.
    bool tooCostly (std::string_view text)
    {
        // Bytes suffice: every character that matters here is ASCII, and no byte of a longer UTF-8 sequence is.
        struct Open
        {
            bool object = false;
            int commas = 0;
        };
        std::array<Open, maxReplyNesting + 1> open{};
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
                open[(size_t)depth] = { *c == '{', 0 };
            }
            else if ((*c == ']' || *c == '}') && depth > 0)
                --depth;
            else if (*c == ',' && open[(size_t)depth].object && ++open[(size_t)depth].commas >= maxReplyMembers)
                return true;
        }
        return false;
    }

    // Joins the escaped surrogate pairs of every string value, in place; false when a string value or a
    // member name holds an escape that names no character. (A name is only ever looked up, never passed on.)
    // Recurses as deep as the value nests, which tooCostly bounds.
    bool holdsOnlyUnicodeText (juce::var& value)
    {
        if (value.isString())
        {
            const auto text = joinSurrogatePairs (value.toString());
            if (text.has_value())
                value = *text;
            return text.has_value();
        }
        if (auto* array = value.getArray())
            return std::all_of (array->begin(), array->end(), holdsOnlyUnicodeText);

        auto* object = value.getDynamicObject();
        if (object == nullptr)
            return true;
        auto& members = object->getProperties();
        for (int i = 0; i < members.size(); ++i)
            if (! joinSurrogatePairs (members.getName (i).toString()).has_value() ||
                ! holdsOnlyUnicodeText (*members.getVarPointerAt (i)))
                return false;
        return true;
    }
} // namespace

juce::var parseReply (std::string_view bytes)
{
    // A byte-order mark may lead JSON text; a parser may ignore it.
    if (constexpr std::string_view mark ("\xef\xbb\xbf"); bytes.substr (0, mark.size()) == mark)
        bytes.remove_prefix (mark.size());

    // Strictly: bytes that are not UTF-8 are no text at all, rather than text in some other code page.
    if (bytes.find ('\0') != std::string_view::npos || ! isStrictUtf8 (bytes) || tooCostly (bytes))
        return {};
    auto reply = juce::JSON::parse (textFromUtf8 (bytes));
    return holdsOnlyUnicodeText (reply) ? reply : juce::var();
}
} // namespace zovapi
