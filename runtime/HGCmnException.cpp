#include "HGCmnException.h"

#include "platform/Utf8Text.h"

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
        const size_t count = octshared::EncodeUtf8(code, bytes);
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
