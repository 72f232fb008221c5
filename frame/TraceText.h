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

// TraceLine: a trace text put together from its parts, for the traces of a
// path that runs for every record or request, where reading the format
// again each time costs more than the work traced. Literal parts are
// copied whole (their length is known when compiling); numbers are written
// as "%lld" and "%lu" (32 bits) write them, texts as "%s" writes them. The
// text is the one its format gives through FormatTraceText, cut the same way
// to kTraceTextCapacity - 1 units; a caller names the format it stands for.
// Lives on one thread's stack; the text stays valid while the line does.
class TraceLine {
public:
    TraceLine() = default;
    TraceLine(const TraceLine&) = delete;
    TraceLine& operator=(const TraceLine&) = delete;

    template <size_t N>
    TraceLine& operator<<(const char16_t (&literal)[N])
    {
        return append(literal, N - 1);
    }
    // A text of `count` units (no terminator needed).
    TraceLine& append(const char16_t* units, size_t count);
    TraceLine& operator<<(long long number); // "%lld"
    TraceLine& operator<<(uint32_t number);  // "%lu"

    // The text, terminated.
    const char16_t* text()
    {
        m_units[m_length] = 0;
        return m_units;
    }

private:
    char16_t m_units[kTraceTextCapacity];
    size_t m_length = 0; // at most kTraceTextCapacity - 1
};

// The low 32 bits of an address, as traces show it ("[0x%08x]").
inline uint32_t TraceAddress(const void* address)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) & 0xFFFFFFFFu);
}
