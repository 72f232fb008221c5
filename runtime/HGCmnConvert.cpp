/*
 * Copies text between HGCmnString, QString and UTF-8. Both UTF-8 buffer functions encode through
 * Qt and end in copyToCHeap, which hands the caller a malloc'ed block. The way from UTF-8 to
 * HGCmnString runs through a temporary QString.
 */
#include "HGCmnConvert.h"

#include "HGCmnException.h"

#include <QByteArray>

#include <cstdlib>
#include <cstring>

QString ToQString(const HGCmnString& text)
{
    return ToQString(text.data());
}

QString ToQString(const char16_t* text)
{
    if (text == nullptr)
        return QString();
    return QString::fromUtf16(text);
}

HGCmnString ToHGCmnString(const QString& text)
{
    HGCmnString result;
    result.setFromTextAndLength(reinterpret_cast<const char16_t*>(text.utf16()), text.size());
    return result;
}

namespace {

char* copyToCHeap(const QByteArray& bytes)
{
    const size_t size = static_cast<size_t>(bytes.size());
    // The extra byte holds the terminator, so an empty array still yields a one-byte block with a
    // valid empty text.
    char* buffer = static_cast<char*>(std::malloc(size + 1));
    if (buffer == nullptr)
        HGCmnException::throwOutOfMemory();
    if (size != 0)
        std::memcpy(buffer, bytes.constData(), size);
    buffer[size] = 0;
    return buffer;
}

} // namespace

char* ToUtf8Buffer(const HGCmnString& text)
{
    // The units up to the terminator, seen through a QString without copy.
    const QString view = QString::fromRawData(reinterpret_cast<const QChar*>(text.c_str()), text.length());
    return copyToCHeap(view.toUtf8());
}

char* ToUtf8Buffer(const QString& text)
{
    // The text is cut at its first zero unit before encoding: the five units a, b, 0, c, d give
    // the buffer "ab".
    const int zero = text.indexOf(QChar(0));
    return copyToCHeap(zero < 0 ? text.toUtf8() : text.left(zero).toUtf8());
}

QString Utf8ToQString(const char* utf8, int length)
{
    if (utf8 == nullptr)
        return QString();
    return QString::fromUtf8(utf8, length);
}

HGCmnString Utf8ToHGCmnString(const char* utf8, int length)
{
    return ToHGCmnString(Utf8ToQString(utf8, length));
}
