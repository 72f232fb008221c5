// A small JSON reader and the escaping of JSON strings, for the reference
// host's own files and outputs (replay rows, lines on standard input, the
// status document). The host sees only the public header, so it carries
// its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace octhost {

// One parsed JSON value. Objects keep their members by name (a later
// duplicate replaces an earlier one); strings are UTF-8.
class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Kind kind() const { return m_kind; }
    bool isNull() const { return m_kind == Kind::Null; }
    bool boolean() const { return m_bool; }
    double number() const { return m_number; }
    // The number exactly as written ("12", "1.5e3"), so that 64-bit
    // integers keep every digit.
    const std::string& numberText() const { return m_text; }
    const std::string& string() const { return m_text; }
    const std::vector<JsonValue>& array() const { return m_array; }
    const std::map<std::string, JsonValue>& object() const { return m_object; }
    // The member of an object, or null when absent or not an object.
    const JsonValue* member(const std::string& name) const;

    // Parses one complete JSON text (surrounding white space allowed).
    // Nesting deeper than 64 levels is refused. False, with the reason and
    // the byte offset in `error` ("at 7: expected ':'").
    static bool parse(const std::string& text, JsonValue* value, std::string* error);

private:
    friend class JsonParser;
    Kind m_kind = Kind::Null;
    bool m_bool = false;
    double m_number = 0;
    std::string m_text;
    std::vector<JsonValue> m_array;
    std::map<std::string, JsonValue> m_object;
};

// `text` (UTF-8) as a JSON string literal, quotes included; control
// characters, quotes and backslashes escaped. Bytes that are not valid
// UTF-8 become U+FFFD, so that the result is always a valid JSON text.
std::string JsonQuote(const std::string& text);

// The offset of the first byte of `text` that is not part of a valid UTF-8
// sequence (shortest form, no surrogates, at most U+10FFFF), or
// std::string::npos when the whole text is valid UTF-8.
size_t FindInvalidUtf8(const std::string& text);

} // namespace octhost
