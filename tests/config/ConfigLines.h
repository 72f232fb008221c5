// Building configuration lines in tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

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

// A complete REST connection line; `fields` replace the fields after the
// keyword from position 0 on (task id, name, status, protocol, address,
// authentication ...).
inline std::u16string restLine(std::vector<std::u16string> fields)
{
    std::vector<std::u16string> all = {u"t1",   u"Conn1", u"Active", u"HTTP",  u"localhost:8080", u"Anonymous",
                                       u"SendText", u"SendQuotes", u"10",   u"Inactive", u"saf",       u"10",
                                       u"1000", u"Off",   u"FALSE",  u"100",   u"utc",           u"",
                                       u"FALSE", u"60"};
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i < all.size())
            all[i] = fields[i];
        else
            all.push_back(fields[i]);
    }
    std::u16string text = u"REST";
    for (const std::u16string& field : all)
        text += u"\t" + field;
    return text + u"\n";
}

} // namespace configtest
