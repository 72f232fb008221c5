#include "host/HostJson.h"

#include <cstdint>
#include <string>

namespace octhost {

namespace {

// Thrown by the parse callback when the nesting goes too deep.
struct TooDeep {
    size_t level;
};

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

// The library's message without its prefix ("[json.exception.parse_error.101]
// parse error at line 1, column 6: ...") as "column 6: ...". A message that
// quotes bytes that are not UTF-8 loses the quotation.
std::string ReadableMessage(const std::string& what)
{
    std::string text = what;
    const size_t bracket = text.find("] ");
    if (text.rfind("[json.exception.", 0) == 0 && bracket != std::string::npos)
        text.erase(0, bracket + 2);
    const size_t column = text.find("column ");
    if (text.rfind("parse error at line ", 0) == 0 && column != std::string::npos)
        text.erase(0, column);
    if (FindInvalidUtf8(text) != std::string::npos) {
        const size_t lastRead = text.find("; last read:");
        text.erase(lastRead == std::string::npos ? FindInvalidUtf8(text) : lastRead);
    }
    return text;
}

} // namespace

bool ParseJson(const std::string& text, Json* value, std::string* error)
{
    int depth = 0;
    const Json::parser_callback_t limitDepth = [&depth](int, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
            if (++depth > kJsonMaxDepth)
                throw TooDeep{static_cast<size_t>(depth)};
        } else if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) {
            --depth;
        }
        return true;
    };
    std::string reason;
    try {
        Json parsed = Json::parse(text, limitDepth);
        if (value)
            *value = std::move(parsed);
        return true;
    } catch (const TooDeep&) {
        reason = "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
    } catch (const Json::exception& e) {
        reason = ReadableMessage(e.what());
    }
    if (error)
        *error = reason;
    return false;
}

const Json* JsonMember(const Json& value, const char* name)
{
    if (!value.is_object())
        return nullptr;
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

std::string JsonNumberText(const Json& number)
{
    if (number.is_number_unsigned())
        return std::to_string(number.get<uint64_t>());
    if (number.is_number_integer())
        return std::to_string(number.get<int64_t>());
    return JsonText(number);
}

std::string JsonText(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string JsonText(const OrderedJson& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string JsonQuote(const std::string& text)
{
    return JsonText(Json(text));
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


} // namespace octhost
