#include "HGCmnException.h"

namespace {

// Encodes a UTF-16 text as UTF-8 into `out` (capacity bytes, terminator
// included), stopping before a character that does not fit whole. Lone
// surrogates become '?'. No allocation, so it is safe while memory is short.
void encodeUtf8(const char16_t* text, char* out, size_t capacity)
{
    size_t used = 0;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = '?';
        }
        char bytes[4];
        size_t count;
        if (code < 0x80) {
            bytes[0] = static_cast<char>(code);
            count = 1;
        } else if (code < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (code >> 6));
            bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
            count = 2;
        } else if (code < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (code >> 12));
            bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
            count = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (code >> 18));
            bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
            count = 4;
        }
        if (used + count >= capacity)
            break;
        for (size_t b = 0; b < count; ++b)
            out[used++] = bytes[b];
    }
    out[used] = 0;
}

} // namespace

HGCmnException::HGCmnException(uint32_t code, const char16_t* text) noexcept
    : m_code(code), m_text(text)
{
    encodeUtf8(m_text.c_str(), m_what, sizeof m_what);
}

void HGCmnException::throwOutOfMemory()
{
    throw HGCmnException(kOutOfMemory, u"Out of memory");
}
