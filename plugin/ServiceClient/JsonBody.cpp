#include "JsonBody.h"

#include "Utf8Text.h"

#include <string>

namespace zovapi
{
namespace
{
    constexpr int indentSize = 2;
    constexpr const char* newLine = "\r\n";

    bool isControl (juce::juce_wchar c)
    {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f);
    }

    void writeEscaped (std::string& out, juce::juce_wchar c)
    {
        out += "\\u";
        out += juce::String::toHexString ((int)c).paddedLeft ('0', 4).toRawUTF8();
    }

    void writeIndent (std::string& out, int indent)
    {
        out.append ((size_t)indent, ' ');
    }

    // A string parsed from JSON holds each \uXXXX escape of a surrogate pair as a character of its own: the
    // pair is one character beyond the BMP, and a surrogate without its partner has no UTF-8 form at all.
    // Grows a std::string, in linear time whatever the text's length (appending to a juce::String finds its end
    // each time). A character with no UTF-8 form (past U+10FFFF) is written as U+FFFD.
    void writeString (std::string& out, const juce::String& text)
    {
        out += '"';
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = nextCharacter (p);

            switch (c)
            {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (isControl (c) || isSurrogate (c))
                    writeEscaped (out, c);
                else
                    appendUtf8 (out, c);
                break;
            }
        }
        out += '"';
    }

    void writeValue (std::string& out, const juce::var& value, int indent);

    void writeObject (std::string& out, juce::DynamicObject& object, int indent)
    {
        const auto& properties = object.getProperties();
        out += '{';
        out += newLine;
        for (int i = 0; i < properties.size(); ++i)
        {
            writeIndent (out, indent + indentSize);
            writeString (out, properties.getName (i).toString());
            out += ": ";
            writeValue (out, properties.getValueAt (i), indent + indentSize);
            if (i < properties.size() - 1)
                out += ',';
            out += newLine;
        }
        writeIndent (out, indent);
        out += '}';
    }

    void writeArray (std::string& out, const juce::Array<juce::var>& array, int indent)
    {
        out += '[';
        if (! array.isEmpty())
        {
            out += newLine;
            for (int i = 0; i < array.size(); ++i)
            {
                writeIndent (out, indent + indentSize);
                writeValue (out, array.getReference (i), indent + indentSize);
                if (i < array.size() - 1)
                    out += ',';
                out += newLine;
            }
            writeIndent (out, indent);
        }
        out += ']';
    }

    void writeValue (std::string& out, const juce::var& value, int indent)
    {
        if (value.isString())
            writeString (out, value.toString());
        else if (auto* array = value.getArray())
            writeArray (out, *array, indent);
        else if (auto* object = value.getDynamicObject())
            writeObject (out, *object, indent);
        else
            out += juce::JSON::toString (value, true).toRawUTF8(); // numbers, booleans and null as JUCE writes them
    }
} // namespace

juce::String toJsonBody (const juce::var& value)
{
    std::string out;
    writeValue (out, value, 0);
    return textFromUtf8 (out);
}
} // namespace zovapi
