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

#include "config/ConfigFault.h"
#include "runtime/HGCmnList.h"
#include "runtime/HGCmnString.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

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

    // --- Check mode. Without a sink the queue reports nothing.

    // Faults of the fields taken from now on go to `sink` (not owned; may be
    // null), as faults of line `line` with keyword `keyword`.
    void setFaultSink(const ConfigFaultSink* sink, int line, const std::string& keyword);
    // Names the next field taken (a ConfigFieldNames text, static).
    ConfigFieldQueue& named(const char* name)
    {
        m_nextName = name;
        return *this;
    }
    // Reports a fault of the field taken last (its number, name and value)
    // that the field rules above do not see.
    void fault(const std::string& reason, const std::string& hint = std::string()) const;
    // Reports a fault of the line as a whole.
    void lineFault(const std::string& reason, const std::string& hint = std::string()) const;
    bool checking() const { return m_sink != nullptr; }

    // Reads a decimal by the rules above.
    static bool ParseDecimal(const HGCmnString& text, uint32_t* value);
    // Equality without regard to letter case (ASCII and Latin letters as
    // towlower maps them).
    static bool EqualsNoCase(const char16_t* a, const char16_t* b);

private:
    // The fault of the field just taken, when checking.
    void reportTaken(const std::string& reason) const;

    HGCmnListPosition m_position;
    size_t m_count;
    size_t m_taken = 0;
    const HGCmnList& m_fields;

    const ConfigFaultSink* m_sink = nullptr;
    int m_line = 0;
    std::string m_keyword;
    const char* m_nextName = "";  // the name of the next field taken
    const char* m_lastName = "";  // ... and of the one taken last
    std::string m_lastValue;      // UTF-8, when checking
};
