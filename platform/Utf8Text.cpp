// UTF-8 <-> UTF-16 conversion shared by the plug-in and the reference host.
#include "platform/Utf8Text.h"

namespace octshared {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Appends the UTF-16 form of a code point (at most U+10FFFF, no surrogate).
void AppendCodePoint(std::u16string* out, char32_t cp)
{
    if (cp < 0x10000) {
        out->push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string* out, char32_t cp)
{
    char bytes[4];
    out->append(bytes, EncodeUtf8(cp, bytes));
}

} // namespace

size_t EncodeUtf8(char32_t cp, char bytes[4])
{
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

namespace {

// Reads the UTF-8 sequence that starts at s[i] (size bytes in all). True
// with its code point in `cp` when it is valid (shortest form, no
// surrogate, at most U+10FFFF); false when not. Either way `used` is how
// many bytes it takes: the whole sequence, or the maximal subpart of an
// invalid one (at least 1).
bool ReadSequence(const unsigned char* s, size_t i, size_t size, char32_t* cp, size_t* used)
{
    const unsigned char lead = s[i];
    *used = 1;
    if (lead < 0x80) {
        *cp = lead;
        return true;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the 2nd byte
    char32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // no overlong forms
        else if (lead == 0xF4)
            high = 0x8F; // nothing beyond U+10FFFF
    } else {
        return false;
    }
    while (*used < length) {
        if (i + *used >= size)
            return false;
        const unsigned char next = s[i + *used];
        const unsigned char lo = *used == 1 ? low : 0x80;
        const unsigned char hi = *used == 1 ? high : 0xBF;
        if (next < lo || next > hi)
            return false;
        code = (code << 6) | (next & 0x3F);
        ++*used;
    }
    *cp = code;
    return true;
}

} // namespace

std::u16string Utf16FromUtf8(const char* bytes, size_t size)
{
    std::u16string out;
    out.reserve(size);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < size) {
        char32_t cp = 0;
        size_t used = 0;
        if (ReadSequence(s, i, size, &cp, &used))
            AppendCodePoint(&out, cp);
        else
            out.push_back(kReplacement);
        i += used;
    }
    return out;
}

size_t FindInvalidUtf8(const char* bytes, size_t size)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < size) {
        char32_t cp = 0;
        size_t used = 0;
        if (!ReadSequence(s, i, size, &cp, &used))
            return i;
        i += used;
    }
    return std::string::npos;
}

std::u16string Utf16FromUtf8(const std::string& bytes)
{
    return Utf16FromUtf8(bytes.data(), bytes.size());
}

std::string Utf8FromUtf16(const char16_t* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (size_t i = 0; text[i] != 0; ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            AppendUtf8(&out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(&out, kReplacement);
        } else {
            AppendUtf8(&out, unit);
        }
    }
    return out;
}

std::string Utf8FromUtf16(const std::u16string& text)
{
    return Utf8FromUtf16(text.c_str());
}

} // namespace octshared
