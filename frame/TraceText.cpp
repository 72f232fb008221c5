/*
 * Builds trace texts of at most 399 UTF-16 units. One path formats a whole text into a buffer of
 * the calling thread, which the next call on that thread overwrites; the other appends parts to a
 * line object with its own buffer.
 */
#include "frame/TraceText.h"

#include "runtime/HGCmnFormat.h"

#include <cstring>

namespace {
// One buffer per thread: traces from different threads never share it.
thread_local char16_t t_traceText[kTraceTextCapacity];
} // namespace

const char16_t* FormatTraceTextV(const char16_t* format, va_list args)
{
    HGCmnFormatV(t_traceText, kTraceTextCapacity, format, args);
    return t_traceText;
}

const char16_t* FormatTraceTextUnchecked(const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const char16_t* text = FormatTraceTextV(format, args);
    va_end(args);
    return text;
}

TraceLine& TraceLine::append(const char16_t* units, size_t count)
{
    // One unit stays free for the terminator that text() writes. With 395 units in place, room is
    // 4, so a part of 10 units loses its last 6 and later parts add nothing.
    const size_t room = kTraceTextCapacity - 1 - m_length;
    const size_t copied = count < room ? count : room;
    if (copied > 0)
        std::memcpy(m_units + m_length, units, copied * sizeof(char16_t));
    m_length += copied;
    return *this;
}

namespace {

// The decimal digits of `magnitude`, written backwards ending at `end`;
// returns the first.
char16_t* decimalDigits(unsigned long long magnitude, char16_t* end)
{
    char16_t* first = end;
    do {
        *--first = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    return first;
}

} // namespace

TraceLine& TraceLine::operator<<(long long number)
{
    char16_t units[24];
    char16_t* const end = units + sizeof units / sizeof units[0];
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive
    // counterpart does not fit the signed type.
    const unsigned long long magnitude =
        number < 0 ? 0ull - static_cast<unsigned long long>(number) : static_cast<unsigned long long>(number);
    char16_t* first = decimalDigits(magnitude, end);
    if (number < 0)
        *--first = u'-';
    return append(first, static_cast<size_t>(end - first));
}

TraceLine& TraceLine::operator<<(uint32_t number)
{
    char16_t units[12];
    char16_t* const end = units + sizeof units / sizeof units[0];
    const char16_t* first = decimalDigits(number, end);
    return append(first, static_cast<size_t>(end - first));
}
