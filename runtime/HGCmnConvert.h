// Conversions between the runtime's texts (HGCmnString, zero-terminated
// UTF-16), Qt's QString and UTF-8.
//
// UTF-16 to UTF-16 conversions copy the units as they are, unpaired
// surrogates included. Towards UTF-8 an unpaired surrogate becomes '?' (as
// Qt encodes it); from UTF-8 every invalid sequence becomes U+FFFD. A text with
// a zero unit ends there when it becomes an HGCmnString or a C buffer.
#pragma once

#include "HGCmnString.h"

#include <QString>

// A copy of the text; null or empty gives an empty QString.
QString ToQString(const HGCmnString& text);
QString ToQString(const char16_t* text);
// The units of a QString as a zero-terminated UTF-16 text, for traces and
// formats; valid while the QString lives unchanged.
inline const char16_t* Utf16Of(const QString& text)
{
    return reinterpret_cast<const char16_t*>(text.utf16());
}
// A copy of the text. Never throws: out of memory gives an empty string.
HGCmnString ToHGCmnString(const QString& text);

// The text as zero-terminated UTF-8 in a malloc'ed buffer that the caller
// frees with free(). Never null: throws HGCmnException(1, "Out of memory")
// when the buffer cannot be allocated.
char* ToUtf8Buffer(const HGCmnString& text);
char* ToUtf8Buffer(const QString& text);

// UTF-8 text of `length` bytes (-1: up to the zero byte); null gives empty.
QString Utf8ToQString(const char* utf8, int length = -1);
HGCmnString Utf8ToHGCmnString(const char* utf8, int length = -1);
