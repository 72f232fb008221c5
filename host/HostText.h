// Small ASCII text helpers shared by the reference host's sources (the
// configuration reader, values, JSON, the HTTP server, the run-time host).
// Letter case is folded for ASCII only: keywords, option names, header
// field names and type names are ASCII.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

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

inline std::string Upper(std::string text)
{
    for (char& c : text)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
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

// The number of single-letter insertions, deletions and changes that turn
// `a` into `b` (Levenshtein), for "did you mean" hints on short keywords.
inline size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// True when `distance` edits are a slip of the pen in a word of `length`
// letters: one or two, and at most a third of the word.
inline bool IsSlip(size_t distance, size_t length)
{
    return distance > 0 && distance <= std::min<size_t>(2, std::max<size_t>(1, length / 3));
}

// The fields of a line separated by TABs (an empty line gives one empty
// field).
inline std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

} // namespace octhost
