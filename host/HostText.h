// Small ASCII text helpers shared by the reference host's sources (the
// configuration reader, values, JSON, the HTTP server, the run-time host).
// Letter case is folded for ASCII only: keywords, option names, header
// field names and type names are ASCII.
#pragma once

#include <string>

namespace octhost {

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string Lower(std::string text)
{
    for (char& c : text)
        c = LowerAscii(c);
    return text;
}

inline bool EqualsIgnoreCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// `text` without the spaces and TABs around it.
inline std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// `text` in double quotes, for messages.
inline std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

} // namespace octhost
