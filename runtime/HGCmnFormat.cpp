/*
 * Expands a UTF-16 format and its arguments into a caller's buffer of fixed size. HGCmnFormatV
 * walks the format once: literal runs go straight to an Output, and each conversion is first read
 * into a Directive, whose fields then choose the path. Whole numbers without flags, width or
 * precision are written digit by digit, other numbers go through vsnprintf, and texts and single
 * units are padded here. Output counts units even when they no longer fit, so the returned length
 * is that of the full text. Its finish() has to come last, because it places the terminator.
 */
#include "runtime/HGCmnFormat.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Collects output into the caller's buffer, counting what does not fit.
class Output {
public:
    // With capacity 0 the buffer is never touched, so a null buffer can be passed just to measure
    // the length.
    Output(char16_t* buffer, size_t capacity) : m_buffer(buffer), m_capacity(capacity) {}

    void put(char16_t unit)
    {
        if (m_length < room())
            m_buffer[m_length] = unit;
        ++m_length;
    }
    // Runs of units (literal text, numbers, arguments) are copied whole: a
    // trace is mostly literal text.
    void put(const char16_t* text, size_t count)
    {
        // Once the text has overflowed, m_length is larger than room() and the unsigned
        // subtraction would wrap to a huge count; the comparison prevents that.
        const size_t free = m_length < room() ? room() - m_length : 0;
        const size_t copied = count < free ? count : free;
        if (copied > 0)
            std::memcpy(m_buffer + m_length, text, copied * sizeof(char16_t));
        m_length += count;
    }
    void pad(char16_t unit, int count)
    {
        for (int i = 0; i < count; ++i)
            put(unit);
    }
    // Terminates the text and returns the full length.
    int finish()
    {
        // The terminator follows the text, or takes the last unit when the text was cut: capacity
        // 8 and length 20 put it at index 7.
        if (m_capacity > 0)
            m_buffer[m_length < m_capacity ? m_length : m_capacity - 1] = 0;
        return m_length > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(m_length);
    }

private:
    // The units that fit before the terminator.
    size_t room() const { return m_capacity > 0 ? m_capacity - 1 : 0; }

    char16_t* m_buffer;
    size_t m_capacity;
    // Units put so far, stored or not; it may exceed m_capacity.
    size_t m_length = 0;
};

using HGCmnFormatCheck::Size;

struct Directive {
    // Read by putPadded, while vsnprintf gets the same wish as '-' in flags; the parser sets both
    // together.
    bool leftAlign = false;
    // The flag characters for snprintf, each once, in the order written (a
    // repeated flag means nothing more); no allocation per directive.
    char flags[6] = {};
    int flagCount = 0;
    // There are five different flags, so the sixth element of the array stays zero and flags can
    // be read as a C string.
    void addFlag(char flag)
    {
        for (int i = 0; i < flagCount; ++i) {
            if (flags[i] == flag)
                return;
        }
        if (flagCount < 5)
            flags[flagCount++] = flag;
    }
    // For width and precision -1 means "not given", which differs from 0: "%.0f" has a precision,
    // "%f" has none.
    int width = -1;
    int precision = -1;
    Size size = Size::Default;
};

void putPadded(Output& out, const Directive& directive, const char16_t* text, size_t length)
{
    // Width 6 and the text "abc" give three spaces, before or after the text. A width below the
    // length never cuts it.
    int padding = directive.width > static_cast<int>(length) ? directive.width - static_cast<int>(length) : 0;
    if (!directive.leftAlign)
        out.pad(u' ', padding);
    out.put(text, length);
    if (directive.leftAlign)
        out.pad(u' ', padding);
}

// Formats one numeric conversion through the C library and widens the
// result, which is plain ASCII.
void putNumber(Output& out, const Directive& directive, char conversion, const char* lengthModifier, ...)
{
    // Rebuilds the directive as a narrow format: flag '-', width 8, precision 2 and conversion 'f'
    // become "%-8.2f".
    std::string narrow = std::string("%") + directive.flags;
    if (directive.width >= 0)
        narrow += std::to_string(directive.width);
    if (directive.precision >= 0)
        narrow += "." + std::to_string(directive.precision);
    narrow += lengthModifier;
    narrow += conversion;

    char small[128];
    va_list args;
    va_start(args, lengthModifier);
    va_list again;
    // The first vsnprintf uses up args, so a second pass over a long result needs its own copy,
    // which must be ended on each way out.
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, narrow.c_str(), args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::string large;
    const char* text = small;
    // The returned length leaves out the terminator, so 127 characters still fit into small, while
    // 128 or more are formatted again into large.
    if (static_cast<size_t>(length) >= sizeof small) {
        large.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&large[0], large.size(), narrow.c_str(), again);
        text = large.c_str();
    }
    va_end(again);
    for (int i = 0; i < length; ++i)
        out.put(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
}

// A whole number without flags, width or precision, written as the C
// library writes it ("%d", "%u", "%x", "%X", "%o" and their length
// modifiers), without building a format for it.
bool isPlain(const Directive& directive)
{
    // leftAlign needs no test of its own, since the parser also records it as a '-' flag.
    return directive.flagCount == 0 && directive.width < 0 && directive.precision < 0;
}
// The digits of `magnitude` in `Base`, written backwards ending at `end`;
// returns the first. A divisor the compiler knows turns into
// multiplications: a trace carries several numbers, each digit a division.
template <unsigned Base>
char16_t* writeDigits(uint64_t magnitude, bool upper, char16_t* end)
{
    const char16_t* digits = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
    char16_t* first = end;
    // The body runs before the test so that the number 0 yields the digit "0" rather than nothing.
    do {
        *--first = digits[magnitude % Base];
        magnitude /= Base;
    } while (magnitude != 0);
    return first;
}
void putPlain(Output& out, uint64_t magnitude, bool negative, unsigned base, bool upper)
{
    // Enough for the longest case: 64 bits take 22 octal digits, and a signed decimal number takes
    // at most 19 digits and the sign.
    char16_t units[24];
    char16_t* end = units + sizeof units / sizeof units[0];
    char16_t* first = base == 16  ? writeDigits<16>(magnitude, upper, end)
                      : base == 8 ? writeDigits<8>(magnitude, upper, end)
                                  : writeDigits<10>(magnitude, upper, end);
    if (negative)
        *--first = u'-';
    out.put(first, static_cast<size_t>(end - first));
}
void putSigned(Output& out, const Directive& directive, char conversion, const char* lengthModifier, long long number)
{
    if (!isPlain(directive)) {
        putNumber(out, directive, conversion, lengthModifier, number);
        return;
    }
    // Negating in unsigned arithmetic also works for the smallest 64-bit number, whose magnitude
    // 9223372036854775808 does not fit a long long.
    const uint64_t magnitude =
        number < 0 ? 0u - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    putPlain(out, magnitude, number < 0, 10, false);
}
void putUnsigned(Output& out, const Directive& directive, char conversion, const char* lengthModifier,
                 unsigned long long number)
{
    if (!isPlain(directive)) {
        putNumber(out, directive, conversion, lengthModifier, number);
        return;
    }
    const unsigned base = conversion == 'o' ? 8u : (conversion == 'x' || conversion == 'X') ? 16u : 10u;
    putPlain(out, number, false, base, conversion == 'X');
}

// A negative precision means no limit; "%.3s" with "abcdef" gives 3.
size_t boundedLength(const char16_t* text, int precision)
{
    size_t length = 0;
    while (text[length] && (precision < 0 || length < static_cast<size_t>(precision)))
        ++length;
    return length;
}

} // namespace

int HGCmnFormatV(char16_t* buffer, size_t capacity, const char16_t* format, va_list args)
{
    Output out(buffer, capacity);
    if (!format) {
        // Leaves an empty, terminated text in the buffer although the call fails.
        out.finish();
        return -1;
    }
    va_list ap;
    // Arguments are taken from the copy, so the caller can use its own list again, for instance to
    // measure first and format afterwards.
    va_copy(ap, args);
    const char16_t* p = format;
    int result = 0;
    while (*p) {
        if (*p != u'%') {
            const char16_t* run = p;
            while (*p && *p != u'%')
                ++p;
            out.put(run, static_cast<size_t>(p - run));
            continue;
        }
        ++p;
        // Recognised only directly after the first '%'; "%5%" reaches the default case below and
        // makes the format invalid.
        if (*p == u'%') {
            out.put(*p++);
            continue;
        }
        // Arguments are consumed in the order width, precision, value: "%*.*f" takes two ints and
        // then a double. CheckArguments walks in the same order, so a change here needs one there.
        Directive directive;
        for (;; ++p) {
            if (*p == u'-')
                directive.leftAlign = true;
            else if (*p != u'+' && *p != u' ' && *p != u'#' && *p != u'0')
                break;
            directive.addFlag(static_cast<char>(*p));
        }
        if (*p == u'*') {
            directive.width = va_arg(ap, int);
            // A negative width from an argument means left alignment, as in C: -8 acts like
            // "%-8d".
            if (directive.width < 0) {
                directive.leftAlign = true;
                directive.addFlag('-');
                directive.width = -directive.width;
            }
            ++p;
        } else if (*p >= u'0' && *p <= u'9') {
            directive.width = 0;
            // The limit keeps the sum far from int overflow: 99999 may still grow to 999999, then
            // reading stops. A seventh digit is taken as the conversion and makes the format
            // invalid.
            while (*p >= u'0' && *p <= u'9' && directive.width < 100000)
                directive.width = directive.width * 10 + (*p++ - u'0');
        }
        if (*p == u'.') {
            ++p;
            // A point without digits means precision 0, as in C.
            directive.precision = 0;
            if (*p == u'*') {
                // A negative value counts as no precision, because the later tests treat anything
                // below 0 as not given.
                directive.precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9' && directive.precision < 100000)
                    directive.precision = directive.precision * 10 + (*p++ - u'0');
            }
        }
        directive.size = HGCmnFormatCheck::ReadLengthModifier(p);

        char16_t conversion = *p;
        // The format ended inside a directive; leaving before the ++p keeps p from stepping past
        // the terminator.
        if (conversion == 0) {
            result = -1;
            break;
        }
        ++p;
        switch (conversion) {
        case u'd':
        case u'i': {
            char c = static_cast<char>(conversion);
            switch (directive.size) {
            // Small integers arrive promoted to int, so they are read as int and then cut to their
            // size: "%hhd" with 200 prints -56.
            case Size::Char: putSigned(out, directive, c, "", static_cast<int>(static_cast<int8_t>(va_arg(ap, int)))); break;
            case Size::Short: putSigned(out, directive, c, "", static_cast<int>(static_cast<int16_t>(va_arg(ap, int)))); break;
            case Size::Long64: putSigned(out, directive, c, "ll", static_cast<long long>(va_arg(ap, int64_t))); break;
            case Size::Pointer: putSigned(out, directive, c, "ll", static_cast<long long>(va_arg(ap, intptr_t))); break;
            // Also handles "l", which stays 32 bits even where the platform's long has 64.
            default: putSigned(out, directive, c, "", static_cast<int>(va_arg(ap, int32_t))); break;
            }
            break;
        }
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            char c = static_cast<char>(conversion);
            switch (directive.size) {
            // Cutting to the unsigned type drops the upper bits: "%hhx" with -1 prints ff, not
            // ffffffff.
            case Size::Char: putUnsigned(out, directive, c, "", static_cast<unsigned>(static_cast<uint8_t>(va_arg(ap, unsigned)))); break;
            case Size::Short: putUnsigned(out, directive, c, "", static_cast<unsigned>(static_cast<uint16_t>(va_arg(ap, unsigned)))); break;
            case Size::Long64: putUnsigned(out, directive, c, "ll", static_cast<unsigned long long>(va_arg(ap, uint64_t))); break;
            case Size::Pointer: putUnsigned(out, directive, c, "ll", static_cast<unsigned long long>(va_arg(ap, uintptr_t))); break;
            default: putUnsigned(out, directive, c, "", static_cast<unsigned>(va_arg(ap, uint32_t))); break;
            }
            break;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            // A float arrives as a double, but a long double is passed differently and must be
            // read with its own type.
            if (directive.size == Size::LongDouble)
                putNumber(out, directive, static_cast<char>(conversion), "L", va_arg(ap, long double));
            else
                putNumber(out, directive, static_cast<char>(conversion), "", va_arg(ap, double));
            break;
        case u'p': {
            Directive pointerDirective = directive;
            // Pointers print as upper-case hex without prefix, zero-filled to full size: with
            // 8-byte pointers 0x1A2B becomes 0000000000001A2B. A width in the format replaces the
            // 16.
            pointerDirective.addFlag('0');
            if (pointerDirective.width < 0)
                pointerDirective.width = static_cast<int>(2 * sizeof(void*));
            putNumber(out, pointerDirective, 'X', "ll", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(ap, void*))));
            break;
        }
        case u'c': {
            // A zero unit is stored and counted like any other, so the returned length can exceed
            // what a reader finds before the first zero.
            char16_t unit = static_cast<char16_t>(va_arg(ap, int));
            putPadded(out, directive, &unit, 1);
            break;
        }
        case u's': {
            const char16_t* text = va_arg(ap, const char16_t*);
            // The replacement obeys width and precision too: "%.3s" with null gives "(nu".
            if (!text)
                text = u"(null)";
            putPadded(out, directive, text, boundedLength(text, directive.precision));
            break;
        }
        default:
            // "%n" and unknown conversions make the format invalid.
            result = -1;
            break;
        }
        // The break in the switch leaves only the switch; this one ends the walk.
        if (result < 0)
            break;
    }
    va_end(ap);
    // Runs after a failure as well, so the buffer then holds the terminated text from before the
    // invalid conversion.
    int length = out.finish();
    return result < 0 ? -1 : length;
}

// Nothing here compares the arguments with the format, so a caller that bypasses the HGCmnFormat
// macro must make sure they match.
int HGCmnFormatUnchecked(char16_t* buffer, size_t capacity, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = HGCmnFormatV(buffer, capacity, format, args);
    va_end(args);
    return length;
}
