/*
 * Wraps the JSON library for reading and writing. ParseJson counts nesting in a parse callback and
 * turns both its own depth exception and the library's exceptions into a false return with a short
 * reason. The writing functions all end in JsonText, whose replacing error handler lets bad bytes
 * through as U+FFFD instead of throwing. No state is kept between calls.
 */
#include "host/HostJson.h"

#include "platform/Utf8Text.h"

#include <cstdint>
#include <string>

namespace octhost {

namespace {

// Thrown by the parse callback when the nesting goes too deep.
struct TooDeep {
    size_t level;
};

// The library's message without its prefix ("[json.exception.parse_error.101]
// parse error at line 1, column 6: ...") as "column 6: ...". A message that
// quotes bytes that are not UTF-8 loses the quotation.
std::string ReadableMessage(const std::string& what)
{
    std::string text = what;
    const size_t bracket = text.find("] ");
    // rfind with position 0 tests for a prefix. This one goes first, because the "parse error at
    // line" test below expects that text at the start.
    if (text.rfind("[json.exception.", 0) == 0 && bracket != std::string::npos)
        text.erase(0, bracket + 2);
    const size_t column = text.find("column ");
    if (text.rfind("parse error at line ", 0) == 0 && column != std::string::npos)
        text.erase(0, column);
    if (FindInvalidUtf8(text) != std::string::npos) {
        // The message ends up inside UTF-8 output, so it is cut before the quoted input, or at the
        // first bad byte if there is no such marker.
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
            // 64 open levels pass; the 65th throws, which stops the parse at once.
            if (++depth > kJsonMaxDepth)
                throw TooDeep{static_cast<size_t>(depth)};
        } else if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) {
            --depth;
        }
        return true;
    };
    std::string reason;
    try {
        // Parsing into a local keeps the caller's value untouched when an exception is thrown.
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
    // The pointer refers into `value`, so it is valid only while that object lives and keeps the
    // member.
    return found == value.end() ? nullptr : &*found;
}

std::string JsonNumberText(const Json& number)
{
    // Unsigned goes first because is_number_integer is also true for unsigned values:
    // 18446744073709551615 read as int64_t would print as -1.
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
    return octshared::FindInvalidUtf8(text.data(), text.size());
}

} // namespace octhost
