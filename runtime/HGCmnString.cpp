// HGCmnString: heap UTF-16 string on the C heap (malloc/free).
//
// Every operation that needs a new buffer builds it completely before it
// frees the old one, so a text that points into the string itself may be
// assigned, appended or searched for. When malloc fails the string keeps its
// old contents (append, replace, case changes) or becomes empty (assign,
// format), as the class comment promises: nothing here throws.
#include "HGCmnString.h"

#include "HGCmnFormat.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace {

// What c_str() returns for a null buffer, so an empty string needs no allocation and callers still
// find a terminator.
const char16_t kEmptyText[1] = {0};

// Counts units, not characters: a character that UTF-16 stores as a surrogate pair counts as 2.
size_t unitLength(const char16_t* text)
{
    if (text == nullptr)
        return 0;
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

// A malloc'ed buffer of `length` units plus terminator; null when out of
// memory. The caller fills it.
char16_t* allocUnits(size_t length)
{
    return static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
}

// A malloc'ed copy of `length` units of `text` (which need not be
// terminated there); null when out of memory or when length is 0.
char16_t* duplicate(const char16_t* text, size_t length)
{
    // Keeps empty text as a null buffer. The result alone therefore does not tell an empty source
    // from a failed malloc.
    if (text == nullptr || length == 0)
        return nullptr;
    char16_t* buffer = allocUnits(length);
    if (buffer == nullptr)
        return nullptr;
    std::memcpy(buffer, text, length * sizeof(char16_t));
    buffer[length] = 0;
    return buffer;
}

// Compares `length` units of a and b.
bool sameUnits(const char16_t* a, const char16_t* b, size_t length)
{
    // Both ranges must hold `length` readable units; callers check the bounds first.
    return std::memcmp(a, b, length * sizeof(char16_t)) == 0;
}

} // namespace

HGCmnString::HGCmnString(const char16_t* text) : m_buffer(duplicate(text, unitLength(text))) {}

// The lone unit has no terminator behind it, so the length is passed explicitly; unit 0 becomes
// length 0 and gives an empty string.
HGCmnString::HGCmnString(char16_t unit) : m_buffer(duplicate(&unit, unit == 0 ? 0 : 1)) {}

HGCmnString::HGCmnString(const HGCmnString& other)
    : m_buffer(duplicate(other.m_buffer, unitLength(other.m_buffer)))
{
}

HGCmnString::HGCmnString(HGCmnString&& other) noexcept : m_buffer(other.m_buffer)
{
    // Without this, both destructors would free the same buffer.
    other.m_buffer = nullptr;
}

HGCmnString::~HGCmnString()
{
    std::free(m_buffer);
}

HGCmnString& HGCmnString::operator=(const HGCmnString& other)
{
    // Self-assignment is skipped because it would gain nothing and a failed malloc would empty the
    // string.
    if (this != &other)
        *this = other.m_buffer;
    return *this;
}

HGCmnString& HGCmnString::operator=(HGCmnString&& other) noexcept
{
    // On a self-move, the free would destroy the very buffer that is then taken over.
    if (this != &other) {
        std::free(m_buffer);
        m_buffer = other.m_buffer;
        other.m_buffer = nullptr;
    }
    return *this;
}

HGCmnString& HGCmnString::operator=(const char16_t* text)
{
    // Copied before the free because text may point into m_buffer, as in s = s.c_str() + 2.
    char16_t* copy = duplicate(text, unitLength(text));
    std::free(m_buffer);
    m_buffer = copy;
    return *this;
}

HGCmnString& HGCmnString::operator=(char16_t unit)
{
    char16_t* copy = duplicate(&unit, unit == 0 ? 0 : 1);
    std::free(m_buffer);
    m_buffer = copy;
    return *this;
}

const char16_t* HGCmnString::c_str() const
{
    return m_buffer != nullptr ? m_buffer : kEmptyText;
}

int HGCmnString::length() const
{
    // No length is stored, so each call walks the buffer; the loops in this class fetch it once
    // beforehand.
    return static_cast<int>(unitLength(m_buffer));
}

bool HGCmnString::isEmpty() const
{
    // A buffer can exist and still be empty, for example after trimRight has cut an all-blank
    // text, so both forms are tested.
    return m_buffer == nullptr || m_buffer[0] == 0;
}

void HGCmnString::clear()
{
    std::free(m_buffer);
    m_buffer = nullptr;
}

HGCmnString& HGCmnString::append(const HGCmnString& other)
{
    return append(other.m_buffer);
}

HGCmnString& HGCmnString::append(const char16_t* text)
{
    const size_t added = unitLength(text);
    if (added == 0)
        return *this;
    const size_t own = unitLength(m_buffer);
    char16_t* buffer = allocUnits(own + added);
    if (buffer == nullptr)
        return *this; // out of memory: the string stays as it was
    // Both copies read the old buffer before it is freed, so appending a string to itself works:
    // "ab" has own 2 and added 2, and becomes "abab".
    if (own != 0)
        std::memcpy(buffer, m_buffer, own * sizeof(char16_t));
    std::memcpy(buffer + own, text, added * sizeof(char16_t));
    buffer[own + added] = 0;
    std::free(m_buffer);
    m_buffer = buffer;
    return *this;
}

HGCmnString& HGCmnString::append(char16_t unit)
{
    // Unit 0 makes this an empty text, so appending it changes nothing.
    const char16_t text[2] = {unit, 0};
    return append(text);
}

int HGCmnString::format(const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = formatV(format, args);
    va_end(args);
    return result;
}

int HGCmnString::formatV(const char16_t* format, va_list args)
{
    if (format == nullptr) {
        clear();
        return -1;
    }
    // First try 100 units; when the formatter reports a longer result, size
    // the buffer exactly from the reported length and format once more.
    size_t capacity = 100;
    for (;;) {
        // allocUnits adds one unit for the terminator, so capacity - 1 yields exactly `capacity`
        // units.
        char16_t* buffer = allocUnits(capacity - 1);
        if (buffer == nullptr) {
            clear();
            return -1;
        }
        va_list copy;
        // Formatting uses up a va_list, and a second pass needs the arguments again, so each pass
        // works on its own copy.
        va_copy(copy, args);
        const int length = HGCmnFormatV(buffer, capacity, format, copy);
        va_end(copy);
        if (length < 0) {
            std::free(buffer);
            clear();
            return -1;
        }
        // The length excludes the terminator, so it must be strictly below the capacity: 99 fits
        // into 100 units, while 100 leads to another pass with 101. The old buffer is freed only
        // here because an argument may be this string's own c_str().
        if (static_cast<size_t>(length) < capacity) {
            std::free(m_buffer);
            m_buffer = buffer;
            return length;
        }
        std::free(buffer);
        capacity = static_cast<size_t>(length) + 1;
    }
}

int HGCmnString::replace(const char16_t* find, const char16_t* with)
{
    const size_t findLength = unitLength(find);
    const size_t ownLength = unitLength(m_buffer);
    if (findLength == 0 || ownLength == 0)
        return 0;
    // A null or empty `with` has length 0, so every match is simply removed.
    const size_t withLength = unitLength(with);

    // Count first, so the new buffer is made in one allocation.
    size_t occurrences = 0;
    for (size_t i = 0; i + findLength <= ownLength;) {
        if (sameUnits(m_buffer + i, find, findLength)) {
            ++occurrences;
            // Steps over the whole match, so matches do not overlap: "aa" is counted once in
            // "aaa". The copy loop below must advance in the same way, or the buffer size would
            // not fit what it writes.
            i += findLength;
        } else {
            ++i;
        }
    }
    if (occurrences == 0)
        return 0;

    // Replacing "-" by "::" in "a-b-c" gives 5 - 2 * 1 + 2 * 2 = 7 units. Subtracting first cannot
    // wrap below 0, since the matches lie side by side within the old text.
    const size_t newLength = ownLength - occurrences * findLength + occurrences * withLength;
    char16_t* buffer = allocUnits(newLength);
    if (buffer == nullptr)
        return 0; // out of memory: nothing replaced, the string stays
    size_t out = 0;
    for (size_t i = 0; i < ownLength;) {
        // The bound is tested first so that the comparison stays inside the text; a tail shorter
        // than `find` is copied unit by unit.
        if (i + findLength <= ownLength && sameUnits(m_buffer + i, find, findLength)) {
            if (withLength != 0)
                std::memcpy(buffer + out, with, withLength * sizeof(char16_t));
            out += withLength;
            i += findLength;
        } else {
            buffer[out++] = m_buffer[i++];
        }
    }
    buffer[out] = 0;
    std::free(m_buffer);
    m_buffer = buffer;
    return static_cast<int>(occurrences);
}

int HGCmnString::find(const char16_t* text, int start) const
{
    const size_t textLength = unitLength(text);
    const int ownLength = length();
    if (start < 0)
        start = 0;
    // A start equal to the length passes, but the loop condition then fails at once because
    // textLength is at least 1. This also keeps a null buffer, whose length is 0, from being read.
    if (textLength == 0 || start > ownLength)
        return -1;
    for (size_t i = static_cast<size_t>(start); i + textLength <= static_cast<size_t>(ownLength); ++i) {
        if (sameUnits(m_buffer + i, text, textLength))
            return static_cast<int>(i);
    }
    return -1;
}

int HGCmnString::find(char16_t unit, int start) const
{
    const int ownLength = length();
    if (start < 0)
        start = 0;
    if (unit == 0 || start > ownLength)
        return -1;
    for (int i = start; i < ownLength; ++i) {
        if (m_buffer[i] == unit)
            return i;
    }
    return -1;
}

int HGCmnString::findLast(char16_t unit) const
{
    if (unit == 0)
        return -1;
    // An empty string starts at -1, so the loop does not run and the null buffer is not touched.
    for (int i = length() - 1; i >= 0; --i) {
        if (m_buffer[i] == unit)
            return i;
    }
    return -1;
}

HGCmnString HGCmnString::left(int count) const
{
    return mid(0, count);
}

HGCmnString HGCmnString::right(int count) const
{
    const int ownLength = length();
    if (count < 0)
        count = 0;
    if (count > ownLength)
        count = ownLength;
    // For "abcde" and count 2 this is mid(3, 2), which gives "de".
    return mid(ownLength - count, count);
}

HGCmnString HGCmnString::mid(int from) const
{
    // The full length may exceed what follows `from`; the other overload cuts it to the rest.
    return mid(from, length());
}

HGCmnString HGCmnString::mid(int from, int count) const
{
    const int ownLength = length();
    if (from < 0)
        from = 0;
    if (count < 0)
        count = 0;
    HGCmnString result;
    if (from >= ownLength || count == 0)
        return result;
    // Written as a subtraction because from + count could overflow for a very large count. Here
    // `from` is below ownLength, so the difference is at least 1.
    if (count > ownLength - from)
        count = ownLength - from;
    result.m_buffer = duplicate(m_buffer + from, static_cast<size_t>(count));
    return result;
}

HGCmnString& HGCmnString::trimLeft()
{
    const int ownLength = length();
    int skip = 0;
    while (skip < ownLength && std::iswspace(static_cast<wint_t>(m_buffer[skip])))
        ++skip;
    // A null buffer also leaves here. The move below includes the terminator: skipping 2 of 5
    // units moves 3 + 1.
    if (skip == 0)
        return *this;
    // Shift in place: the buffer only shrinks, so no allocation can fail.
    std::memmove(m_buffer, m_buffer + skip, static_cast<size_t>(ownLength - skip + 1) * sizeof(char16_t));
    return *this;
}

HGCmnString& HGCmnString::trimRight()
{
    int end = length();
    while (end > 0 && std::iswspace(static_cast<wint_t>(m_buffer[end - 1])))
        --end;
    // A null buffer has no unit to write the terminator to. Otherwise the text is cut in place and
    // the allocation keeps its size.
    if (m_buffer != nullptr)
        m_buffer[end] = 0;
    return *this;
}

HGCmnString& HGCmnString::lower(int from)
{
    if (from < 0)
        from = 0;
    const int ownLength = length();
    // Each unit is replaced by exactly one unit, so the length stays the same and no allocation is
    // needed.
    for (int i = from; i < ownLength; ++i)
        m_buffer[i] = static_cast<char16_t>(std::towlower(static_cast<wint_t>(m_buffer[i])));
    return *this;
}

HGCmnString& HGCmnString::upper(int from)
{
    if (from < 0)
        from = 0;
    const int ownLength = length();
    for (int i = from; i < ownLength; ++i)
        m_buffer[i] = static_cast<char16_t>(std::towupper(static_cast<wint_t>(m_buffer[i])));
    return *this;
}

HGCmnString& HGCmnString::setFromTextAndLength(const char16_t* text, int length)
{
    // `text` needs no terminator but must have `length` readable units. A zero unit among them is
    // copied, yet ends the string for length() and the other methods.
    char16_t* copy = length > 0 ? duplicate(text, static_cast<size_t>(length)) : nullptr;
    std::free(m_buffer);
    m_buffer = copy;
    return *this;
}

bool HGCmnString::equals(const char16_t* a, const char16_t* b)
{
    if (a == nullptr)
        a = kEmptyText;
    if (b == nullptr)
        b = kEmptyText;
    // Stops at the first difference or at the end of a, and so never runs past the end of b. Only
    // two terminators then compare equal: "ab" against "abc" stops at 0 against 'c'.
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

HGCmnString operator+(const HGCmnString& a, const HGCmnString& b)
{
    HGCmnString result(a);
    result.append(b);
    return result;
}

HGCmnString operator+(const HGCmnString& a, const char16_t* b)
{
    HGCmnString result(a);
    result.append(b);
    return result;
}

HGCmnString operator+(const HGCmnString& a, char16_t b)
{
    // Unit 0 appends nothing, so the result is then a plain copy of a.
    HGCmnString result(a);
    result.append(b);
    return result;
}
