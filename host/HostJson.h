// JSON for the reference host's own files and outputs (replay rows, lines on
// standard input, the status and health documents), through the JSON library
// (nlohmann::json): the reading rules the host adds to it (a nesting limit,
// messages that name the column) and the one way the host quotes a text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace octhost {

// A parsed or built JSON value. Objects keep their members by name (a later
// duplicate replaces an earlier one); strings are UTF-8; integers that fit
// 64 bits (signed or unsigned) are kept exactly, other numbers as doubles.
using Json = nlohmann::json;
// The same with members in the order they were added, for the documents the
// host writes.
using OrderedJson = nlohmann::ordered_json;

// Nesting of arrays and objects ParseJson accepts.
constexpr int kJsonMaxDepth = 64;

// Parses one complete JSON text (surrounding white space allowed). Nesting
// deeper than kJsonMaxDepth levels, invalid UTF-8 and numbers beyond the
// doubles are refused. False, with what is wrong and where in `error`
// ("column 6: syntax error while parsing object separator - unexpected
// number literal; expected ':'"); `value` is left alone then. `error` may be
// null.
bool ParseJson(const std::string& text, Json* value, std::string* error);

// The member of an object, or null when absent or `value` is no object.
const Json* JsonMember(const Json& value, const char* name);

// A number as text: integers with every digit, other numbers in the
// shortest form that reads back as the same double ("1.5", "1e+300").
std::string JsonNumberText(const Json& number);

// A JSON text of `value` on one line; texts that are not valid UTF-8 have
// each bad byte replaced by U+FFFD, so that the result is always valid.
std::string JsonText(const Json& value);
std::string JsonText(const OrderedJson& value);

// `text` (UTF-8) as a JSON string literal, quotes included; control
// characters, quotes and backslashes escaped, bytes that are not valid UTF-8
// replaced by U+FFFD.
std::string JsonQuote(const std::string& text);

// The offset of the first byte of `text` that is not part of a valid UTF-8
// sequence (shortest form, no surrogates, at most U+10FFFF), or
// std::string::npos when the whole text is valid UTF-8.
size_t FindInvalidUtf8(const std::string& text);

} // namespace octhost
