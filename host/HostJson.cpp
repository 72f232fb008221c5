#include "host/HostJson.h"

#include "host/HostText.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>

namespace octhost {

namespace {

// Nesting of arrays and objects the reader accepts; deeper texts are refused
// so that the recursive descent stays far from the stack's end.
constexpr int kMaxDepth = 64;

// The length of the valid UTF-8 sequence that starts at `p` (with
// `available` bytes readable), 0 when none does.
size_t Utf8SequenceLength(const unsigned char* p, size_t available)
{
    const unsigned lead = p[0];
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (available < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    static const uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
        return 0;
    return length;
}

void AppendUtf8(uint32_t code, std::string* out)
{
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}


// For a number text of the JSON grammar that lies beyond the range of a
// double: true when it is too large (it overflows), false when it is too
// close to 0 (it underflows).
bool NumberOverflows(const std::string& text)
{
    size_t i = 0;
    if (text[i] == '-')
        ++i;
    // Decimal exponent of the first significant digit, before the written
    // exponent: digits of the integer part after its leading zeros, or the
    // leading zeros of the fraction.
    long magnitude = 0;
    bool significant = false;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        if (text[i] != '0')
            significant = true;
        if (significant)
            ++magnitude;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i) {
            if (significant)
                continue;
            if (text[i] != '0')
                significant = true;
            else
                --magnitude;
        }
    }
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (text[i] == '+' || text[i] == '-')
            negative = text[i++] == '-';
        for (; i < text.size() && IsDigit(text[i]); ++i)
            exponent = std::min(exponent * 10 + (text[i] - '0'), 1000000000L);
        if (negative)
            exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

} // namespace

// The recursive-descent reader behind JsonValue::parse. It reads one text
// it does not own and fills JsonValue's members (it is the class's friend).
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : m_text(text) {}

    bool parseDocument(JsonValue* value, std::string* error)
    {
        const size_t invalid = FindInvalidUtf8(m_text);
        bool ok = invalid == std::string::npos ? true : fail(invalid, "invalid UTF-8");
        if (ok) {
            skipSpace();
            ok = parseValue(value, 0);
        }
        if (ok) {
            skipSpace();
            if (m_pos != m_text.size())
                ok = fail(m_pos, "unexpected text after the value");
        }
        if (!ok && error)
            *error = m_error;
        return ok;
    }

private:
    bool fail(size_t offset, const std::string& what)
    {
        m_error = "at " + std::to_string(offset) + ": " + what;
        return false;
    }

    bool atEnd() const { return m_pos >= m_text.size(); }
    char peek() const { return atEnd() ? '\0' : m_text[m_pos]; }

    void skipSpace()
    {
        while (!atEnd() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' ||
                            m_text[m_pos] == '\r'))
            ++m_pos;
    }

    bool parseValue(JsonValue* value, int depth)
    {
        *value = JsonValue();
        const char c = peek();
        if (c == '{' || c == '[') {
            if (depth >= kMaxDepth)
                return fail(m_pos, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
            return c == '{' ? parseObject(value, depth + 1) : parseArray(value, depth + 1);
        }
        if (c == '"') {
            value->m_kind = JsonValue::Kind::String;
            return parseString(&value->m_text);
        }
        if (c == '-' || IsDigit(c))
            return parseNumber(value);
        if (matchWord("true")) {
            value->m_kind = JsonValue::Kind::Bool;
            value->m_bool = true;
            return true;
        }
        if (matchWord("false")) {
            value->m_kind = JsonValue::Kind::Bool;
            return true;
        }
        if (matchWord("null"))
            return true;
        return fail(m_pos, atEnd() ? "expected a value, found the end of the text" : "expected a value");
    }

    bool matchWord(const char* word)
    {
        const std::string::size_type length = std::char_traits<char>::length(word);
        if (m_text.compare(m_pos, length, word) != 0)
            return false;
        m_pos += length;
        return true;
    }

    bool parseArray(JsonValue* value, int depth)
    {
        value->m_kind = JsonValue::Kind::Array;
        ++m_pos; // '['
        skipSpace();
        if (peek() == ']') {
            ++m_pos;
            return true;
        }
        for (;;) {
            skipSpace();
            JsonValue element;
            if (!parseValue(&element, depth))
                return false;
            value->m_array.push_back(std::move(element));
            skipSpace();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == ']') {
                ++m_pos;
                return true;
            }
            return fail(m_pos, "expected ',' or ']'");
        }
    }

    bool parseObject(JsonValue* value, int depth)
    {
        value->m_kind = JsonValue::Kind::Object;
        ++m_pos; // '{'
        skipSpace();
        if (peek() == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            skipSpace();
            if (peek() != '"')
                return fail(m_pos, "expected a member name in double quotes");
            std::string name;
            if (!parseString(&name))
                return false;
            skipSpace();
            if (peek() != ':')
                return fail(m_pos, "expected ':'");
            ++m_pos;
            skipSpace();
            JsonValue member;
            if (!parseValue(&member, depth))
                return false;
            value->m_object[name] = std::move(member);
            skipSpace();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == '}') {
                ++m_pos;
                return true;
            }
            return fail(m_pos, "expected ',' or '}'");
        }
    }

    // Four hexadecimal digits at m_pos.
    bool readHex4(uint32_t* code)
    {
        if (m_text.size() - m_pos < 4)
            return false;
        uint32_t result = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos + i];
            result <<= 4;
            if (IsDigit(c))
                result |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                result |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                result |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        m_pos += 4;
        *code = result;
        return true;
    }

    bool parseString(std::string* out)
    {
        const size_t start = m_pos;
        ++m_pos; // '"'
        out->clear();
        for (;;) {
            if (atEnd())
                return fail(start, "unterminated string");
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return fail(m_pos, "control character in a string (write it as an escape)");
            if (c != '\\') {
                out->push_back(c);
                ++m_pos;
                continue;
            }
            const size_t escape = m_pos;
            ++m_pos;
            if (atEnd())
                return fail(start, "unterminated string");
            const char kind = m_text[m_pos++];
            switch (kind) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case '/': out->push_back('/'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                uint32_t code = 0;
                if (!readHex4(&code))
                    return fail(escape, "\\u needs four hexadecimal digits");
                if (code >= 0xDC00 && code < 0xE000)
                    return fail(escape, "a low surrogate \\u escape without a high one before it");
                if (code >= 0xD800 && code < 0xDC00) {
                    uint32_t low = 0;
                    if (m_text.compare(m_pos, 2, "\\u") != 0)
                        return fail(escape, "a high surrogate \\u escape without a low one after it");
                    m_pos += 2;
                    if (!readHex4(&low) || low < 0xDC00 || low >= 0xE000)
                        return fail(escape, "a high surrogate \\u escape without a low one after it");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(code, out);
                break;
            }
            default:
                return fail(escape, std::string("unknown escape \\") + kind);
            }
        }
    }

    bool parseNumber(JsonValue* value)
    {
        const size_t start = m_pos;
        if (peek() == '-')
            ++m_pos;
        if (peek() == '0') {
            ++m_pos;
        } else if (IsDigit(peek())) {
            while (IsDigit(peek()))
                ++m_pos;
        } else {
            return fail(start, "a number needs digits");
        }
        if (peek() == '.') {
            ++m_pos;
            if (!IsDigit(peek()))
                return fail(start, "a number needs digits after its '.'");
            while (IsDigit(peek()))
                ++m_pos;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_pos;
            if (peek() == '+' || peek() == '-')
                ++m_pos;
            if (!IsDigit(peek()))
                return fail(start, "a number needs digits in its exponent");
            while (IsDigit(peek()))
                ++m_pos;
        }
        if (IsDigit(peek()))
            return fail(start, "a number must not start with 0 followed by digits");
        value->m_kind = JsonValue::Kind::Number;
        value->m_text = m_text.substr(start, m_pos - start);
        const char* first = value->m_text.data();
        const char* last = first + value->m_text.size();
        const std::from_chars_result result = std::from_chars(first, last, value->m_number);
        if (result.ec == std::errc::result_out_of_range) {
            // Beyond the doubles: the nearest one is infinity or zero.
            const bool negative = value->m_text[0] == '-';
            const double limit = NumberOverflows(value->m_text) ? std::numeric_limits<double>::infinity() : 0.0;
            value->m_number = negative ? -limit : limit;
        } else if (result.ec != std::errc() || result.ptr != last) {
            return fail(start, "bad number");
        }
        return true;
    }

    const std::string& m_text;
    size_t m_pos = 0;
    std::string m_error;
};

const JsonValue* JsonValue::member(const std::string& name) const
{
    if (m_kind != Kind::Object)
        return nullptr;
    const auto found = m_object.find(name);
    return found == m_object.end() ? nullptr : &found->second;
}

bool JsonValue::parse(const std::string& text, JsonValue* value, std::string* error)
{
    JsonValue result;
    JsonParser parser(text);
    if (!parser.parseDocument(&result, error))
        return false;
    if (value)
        *value = std::move(result);
    return true;
}

size_t FindInvalidUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = Utf8SequenceLength(bytes + i, text.size() - i);
        if (length == 0)
            return i;
        i += length;
    }
    return std::string::npos;
}

std::string JsonQuote(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = bytes[i];
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        default: break;
        }
        if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            ++i;
            continue;
        }
        const size_t length = Utf8SequenceLength(bytes + i, text.size() - i);
        if (length == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD for a byte that is not UTF-8
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    out.push_back('"');
    return out;
}

} // namespace octhost
