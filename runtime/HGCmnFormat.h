// printf-style formatting of UTF-16 texts: the one formatter behind
// HGCmnString::format, HGCmnTrace::expand and FormatTraceText.
//
// The format is UTF-16 and follows the C printf family with the Windows
// meaning of the length modifiers, because the system's formats were written
// for it: "l" is 32 bits ("%lu", "%lX" take a uint32_t), "ll", "I64" and "j"
// are 64 bits, "z" is pointer-sized, "h" and "hh" are 16 and 8 bits.
// Conversions: d i u o x X c s e E f F g G p %. "%s" takes a UTF-16 text
// (const char16_t*; null prints "(null)"), "%c" a UTF-16 unit passed as int.
// Flags "-+ #0", width and precision ("*" included) are honoured; for "%s"
// the precision is the maximum number of units taken.
#pragma once

#include "HGCmnFormatCheck.h"

#include <cstdarg>
#include <cstddef>

// Formats into `buffer` (capacity units including the terminator). The
// result is always zero-terminated when capacity > 0, cut when too long.
// Returns the length the full result has (without terminator), so a caller
// can size a buffer; -1 for an invalid format.
int HGCmnFormatV(char16_t* buffer, size_t capacity, const char16_t* format, va_list args);
// HGCmnFormat(buffer, capacity, format, ...): the same with the format
// checked against the arguments when compiling (HGCmnFormatCheck.h).
#define HGCmnFormat(buffer, capacity, ...) \
    (HGCMN_CHECK_FORMAT(__VA_ARGS__), ::HGCmnFormatUnchecked((buffer), (capacity), __VA_ARGS__))
int HGCmnFormatUnchecked(char16_t* buffer, size_t capacity, const char16_t* format, ...);
