// Building configuration lines in tests.
#pragma once

#include <initializer_list>
#include <string>

namespace configtest {

// The fields joined with TABs, ended by LF: one configuration line.
inline std::u16string line(std::initializer_list<std::u16string> fields)
{
    std::u16string text;
    for (const std::u16string& field : fields) {
        if (!text.empty())
            text += u'\t';
        text += field;
    }
    return text + u"\n";
}

} // namespace configtest
