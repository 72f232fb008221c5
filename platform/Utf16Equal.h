// Equality of UTF-16 texts by their units, shared by the plug-in and the
// reference host (no dependency beyond the standard library).
#pragma once

#include <cstring>
#include <string_view>

namespace octshared {

// Whether `a` and `b` hold the same units. The lengths first, then the
// units as bytes, which the C library compares many at a time: texts that
// share long starts (placeholders, "#%-ItemValue%...") are found faster than
// by the unit-by-unit compare of std::u16string_view's operator==.
inline bool SameUnits(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

} // namespace octshared
