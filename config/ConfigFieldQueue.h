// ConfigFieldQueue: takes the fields of one configuration line from the
// front, one parser after the other. A parser takes its field whether it
// accepts it or not, so the next parser sees the fields after it.
//
// Keyword-like values are compared without regard to letter case. A
// "decimal" is an unsigned base-10 number; 0 is accepted only when the field
// is exactly "0", so a field that reads as 0 (letters, empty) is an error.
//
// Reads the reader's field list without changing it; the list must outlive
// the queue. Used on the reader's thread only.
#pragma once

#include "runtime/HGCmnList.h"
#include "runtime/HGCmnString.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

class ConfigFieldQueue {
public:
    explicit ConfigFieldQueue(const HGCmnList& fields);

    // Fields not yet taken.
    size_t remaining() const { return m_count - m_taken; }

    // Takes the next field; false (and `field` empty) when none is left.
    bool take(HGCmnString* field = nullptr);
    // Takes the next field; false when none is left or it is empty.
    bool takeNonEmpty(HGCmnString* field);
    // Takes the next field as a decimal. False for no field, text that is
    // not a number, a sign, or a value beyond 32 bits.
    bool takeDecimal(uint32_t* value);
    // Takes the next field and returns the index of the word it equals
    // (without regard to letter case), or -1 when none (or no field).
    int takeKeyword(std::initializer_list<const char16_t*> words, HGCmnString* field = nullptr);

    // Reads a decimal by the rules above.
    static bool ParseDecimal(const HGCmnString& text, uint32_t* value);
    // Equality without regard to letter case (ASCII and Latin letters as
    // towlower maps them).
    static bool EqualsNoCase(const char16_t* a, const char16_t* b);

private:
    HGCmnListPosition m_position;
    size_t m_count;
    size_t m_taken = 0;
    const HGCmnList& m_fields;
};
