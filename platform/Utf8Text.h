// UTF-8 <-> UTF-16 conversion shared by the plug-in's platform layer and the
// reference host (no dependency beyond the standard library). The plug-in's
// conversions of QString and HGCmnString texts go through Qt instead
// (runtime/HGCmnConvert.h).
#pragma once

#include <cstddef>
#include <string>

namespace octshared {

// The UTF-8 bytes of one code point (at most U+10FFFF) into `bytes`; the
// number of bytes written (1..4). No allocation.
size_t EncodeUtf8(char32_t cp, char bytes[4]);

// UTF-8 bytes to UTF-16. Overlong forms, encoded surrogates, values beyond
// U+10FFFF, stray continuation bytes and cut sequences give one U+FFFD per
// maximal subpart of an invalid sequence; zero bytes are kept.
std::u16string Utf16FromUtf8(const char* bytes, size_t size);
std::u16string Utf16FromUtf8(const std::string& bytes);

// The offset of the first byte that is not part of a valid UTF-8 sequence
// (by the rules above), or std::string::npos when all `size` bytes are.
size_t FindInvalidUtf8(const char* bytes, size_t size);

// A zero-terminated UTF-16 text (null: empty) to UTF-8; surrogate pairs
// become one code point, an unpaired surrogate gives U+FFFD.
std::string Utf8FromUtf16(const char16_t* text);
std::string Utf8FromUtf16(const std::u16string& text);

} // namespace octshared
