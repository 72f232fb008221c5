// The plug-in's copy of the host callback table, and the calls through it.
//
// The copy is taken by the first OCTInitialize and cleared when the last
// OCTTerminate releases the singletons. Any thread may call through it (the
// workers trace from their own threads), so the copy is guarded by a mutex
// of its own; each call reads the entry it needs under that mutex and calls
// the host without holding it.
#pragma once

#include "octrestclient.h"
#include "runtime/HGCmnFormatCheck.h"

#include <cstdint>

namespace HostCallbacks {

// Copies the table (a null table is copied as all zero).
void install(const OctHostCallbacks* table);
// Sets the copy to zero: no host service is called afterwards.
void clear();
// A snapshot of the copy.
OctHostCallbacks snapshot();

// The trace level a host may announce: the environment variable
// OCT_TRACE_LEVEL (a number), which the host sets before it loads the
// plug-in when it reads no trace above that level. Read by the first
// OCTInitialize after install; traces of a higher level are then neither
// formatted nor handed to the host. Without the variable every trace goes
// to the host; clear() forgets the level. A value that is no number is
// traced (level 0) and ignored.
void readAnnouncedTraceLevel();
// The announced level, or UINT32_MAX when none was announced.
uint32_t announcedTraceLevel();

} // namespace HostCallbacks

// True when a trace of `level` goes to the host: a level above the announced
// one does not (see HostCallbacks::readAnnouncedTraceLevel). Lock-free.
bool HostTraceWanted(uint32_t level);

// Hands a finished text to the host's trace. Does nothing without a host.
void HostTrace(uint32_t taskHandle, uint32_t level, const char16_t* text);
// HostTraceF(taskHandle, level, format, ...): formats with FormatTraceText
// and hands the text to the host's trace. The format is checked against
// the arguments when compiling (runtime/HGCmnFormatCheck.h).
#define HostTraceF(taskHandle, level, ...) \
    (HGCMN_CHECK_FORMAT(__VA_ARGS__), ::HostTraceFUnchecked((taskHandle), (level), __VA_ARGS__))
// The function behind HostTraceF; call it through the macro, or directly
// only with a format that was checked where it is defined.
void HostTraceFUnchecked(uint32_t taskHandle, uint32_t level, const char16_t* format, ...);
// Traces the format alone, with a note that it does not fit its arguments.
void HostTraceFormatMismatch(uint32_t taskHandle, uint32_t level, const char16_t* format);

// HostTraceF for a format chosen at run time (a parameter, a table entry):
// the same check, at run time. A format that does not fit its arguments is
// not formatted; HostTraceFormatMismatch reports it instead.
template <class... A>
void HostTraceFRuntime(uint32_t taskHandle, uint32_t level, const char16_t* format, const A&... args)
{
    if (!HostTraceWanted(level))
        return;
    if (HGCmnFormatCheck::Accepts<A...>(format))
        HostTraceFUnchecked(taskHandle, level, format, args...);
    else
        HostTraceFormatMismatch(taskHandle, level, format);
}

// Memory from the host's alloc service; null without a host or when the
// host has none.
void* HostAlloc(uint32_t size);
// Hands memory to the host's free service (null is ignored).
void HostFree(void* memory);
