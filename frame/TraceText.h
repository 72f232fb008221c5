// FormatTraceText: printf-style formatting of trace texts (see
// runtime/HGCmnFormat.h for the format) into a buffer of the calling
// thread.
#pragma once

#include "runtime/HGCmnFormatCheck.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Capacity of the per-thread buffer in UTF-16 units, terminator included.
constexpr size_t kTraceTextCapacity = 400;

// Formats into the calling thread's buffer and returns it. Longer results are
// cut to kTraceTextCapacity - 1 units. The buffer stays valid until the same
// thread's next call. FormatTraceText(format, ...) checks the format against
// the arguments when compiling (runtime/HGCmnFormatCheck.h).
#define FormatTraceText(...) (HGCMN_CHECK_FORMAT(__VA_ARGS__), ::FormatTraceTextUnchecked(__VA_ARGS__))
const char16_t* FormatTraceTextUnchecked(const char16_t* format, ...);
const char16_t* FormatTraceTextV(const char16_t* format, va_list args);

// The low 32 bits of an address, as traces show it ("[0x%08x]").
inline uint32_t TraceAddress(const void* address)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) & 0xFFFFFFFFu);
}
