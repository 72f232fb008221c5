// HGCmnString: a heap UTF-16 string. One pointer to a zero-terminated buffer
// on the C heap; null is the empty string. Never throws: when a buffer cannot
// be allocated the string stays or becomes empty.
//
// Not synchronised: the owner of a string decides which lock protects it.
#pragma once

#include <cstdarg>
#include <cstddef>

class HGCmnString {
public:
    HGCmnString() = default;
    HGCmnString(const char16_t* text);   // null gives empty
    explicit HGCmnString(char16_t unit);
    HGCmnString(const HGCmnString& other);
    HGCmnString(HGCmnString&& other) noexcept;
    ~HGCmnString();

    HGCmnString& operator=(const HGCmnString& other);
    HGCmnString& operator=(HGCmnString&& other) noexcept;
    HGCmnString& operator=(const char16_t* text);
    HGCmnString& operator=(char16_t unit);

    // The buffer, or an empty text; never null.
    const char16_t* c_str() const;
    // The raw buffer pointer; null when empty and never set.
    const char16_t* data() const { return m_buffer; }

    int length() const;
    bool isEmpty() const;
    void clear();

    HGCmnString& append(const HGCmnString& other);
    HGCmnString& append(const char16_t* text);
    HGCmnString& append(char16_t unit);
    HGCmnString& operator+=(const HGCmnString& other) { return append(other); }
    HGCmnString& operator+=(const char16_t* text) { return append(text); }
    HGCmnString& operator+=(char16_t unit) { return append(unit); }

    // printf-style (see HGCmnFormat.h); the string takes the result. The
    // first try uses 100 units; a longer result is formatted again into a
    // buffer of exactly its reported length. Returns the new length, or -1
    // when the format is null or invalid or memory ran out (string empty).
    // The format is not checked here: a literal format goes through
    // HGCMN_STRING_FORMAT (HGCmnFormatCheck.h), which checks it when compiling.
    int format(const char16_t* format, ...);
    int formatV(const char16_t* format, va_list args);

    // Replaces every occurrence of `find` by `with`, case-sensitive, left to
    // right without rescanning replaced text. Returns the number of
    // replacements; 0 when the string or `find` is empty.
    int replace(const char16_t* find, const char16_t* with);

    // Index of the first occurrence at or after `start` (a negative start
    // counts as 0); -1 when absent, when `start` lies beyond the end, or
    // for an empty text or the unit 0.
    int find(const char16_t* text, int start = 0) const;
    int find(char16_t unit, int start = 0) const;
    int findLast(char16_t unit) const;

    // Negative counts (and a negative `from`) count as 0; counts beyond the
    // end are cut; a `from` beyond the end gives an empty string.
    HGCmnString left(int count) const;
    HGCmnString right(int count) const;
    HGCmnString mid(int from) const;
    HGCmnString mid(int from, int count) const;

    // Remove white space as the C library classifies it (iswspace per
    // unit). lower/upper map each unit from `from` with towlower/towupper.
    HGCmnString& trimLeft();
    HGCmnString& trimRight();
    HGCmnString& lower(int from = 0);
    HGCmnString& upper(int from = 0);

    // Copies exactly `length` units of `text` (0 or less gives empty).
    HGCmnString& setFromTextAndLength(const char16_t* text, int length);

    // Null and an empty text are equal; otherwise exact, case-sensitive.
    static bool equals(const char16_t* a, const char16_t* b);
    bool operator==(const HGCmnString& other) const { return equals(c_str(), other.c_str()); }
    bool operator!=(const HGCmnString& other) const { return !(*this == other); }

private:
    char16_t* m_buffer = nullptr; // owned; malloc'ed
};

HGCmnString operator+(const HGCmnString& a, const HGCmnString& b);
HGCmnString operator+(const HGCmnString& a, const char16_t* b);
HGCmnString operator+(const HGCmnString& a, char16_t b);
