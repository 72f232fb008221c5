// HGCmnException: the common runtime's exception. It carries a 32-bit code
// and a text; the runtime raises only code 1, "Out of memory", when a list
// structure, a node, a key or element copy, a conversion buffer or one of
// its global objects cannot be allocated.
//
// Copying never throws (the text is an HGCmnString, which becomes empty
// rather than throw), so the exception can be thrown while memory is short.
#pragma once

#include "HGCmnString.h"

#include <cstdint>
#include <exception>

class HGCmnException : public std::exception {
public:
    static constexpr uint32_t kOutOfMemory = 1;

    HGCmnException(uint32_t code, const char16_t* text) noexcept;

    uint32_t code() const noexcept { return m_code; }
    const HGCmnString& text() const noexcept { return m_text; }
    // The text in UTF-8 (cut at 127 bytes); never null.
    const char* what() const noexcept override { return m_what; }

    // Throws HGCmnException(1, u"Out of memory").
    [[noreturn]] static void throwOutOfMemory();

private:
    uint32_t m_code;
    HGCmnString m_text;
    char m_what[128]; // UTF-8 copy of m_text, zero-terminated
};
