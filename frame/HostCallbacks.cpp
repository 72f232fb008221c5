/*
 * Holds a process-wide copy of the host's function table and routes trace and memory calls through
 * it. A mutex covers the table, while the trace function is mirrored in an atomic and the
 * announced level is one itself, so checking a level and finding the trace function take no lock.
 * A trace passes the level filter first, is then formatted and finally handed over. install has to
 * run before readAnnouncedTraceLevel, which may itself trace a rejected value.
 */
#include "frame/HostCallbacks.h"

#include "frame/TraceText.h"
#include "platform/Mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
Mutex g_tableLock;
OctHostCallbacks g_table OCT_GUARDED_BY(g_tableLock); // zero until installed
// g_table.trace for HostTrace, which every trace calls: written with g_table
// (under g_tableLock), read without the lock.
std::atomic<OctHostTraceFn> g_trace{nullptr};
// The level announced by the host, UINT32_MAX for none. Written by
// readAnnouncedTraceLevel and clear (under the plug-in's API lock), read by
// every tracing thread.
std::atomic<uint32_t> g_announcedLevel{UINT32_MAX};
constexpr char kTraceLevelVariable[] = "OCT_TRACE_LEVEL";
} // namespace

namespace HostCallbacks {

void install(const OctHostCallbacks* table)
{
    MutexLocker lock(&g_tableLock);
    if (table)
        g_table = *table;
    else
        std::memset(&g_table, 0, sizeof g_table);
    // The release store pairs with the acquire load in HostTrace. Table and mirror change under
    // one lock, so two writers cannot leave them different.
    g_trace.store(g_table.trace, std::memory_order_release);
}

void clear()
{
    {
        MutexLocker lock(&g_tableLock);
        std::memset(&g_table, 0, sizeof g_table);
        g_trace.store(nullptr, std::memory_order_release);
    }
    g_announcedLevel.store(UINT32_MAX, std::memory_order_relaxed);
}

void readAnnouncedTraceLevel()
{
    const char* text = std::getenv(kTraceLevelVariable);
    if (text == nullptr || *text == 0) {
        g_announcedLevel.store(UINT32_MAX, std::memory_order_relaxed);
        return;
    }
    char* end = nullptr;
    // strtoul reports overflow through errno and does not reset it, so a stale error would
    // otherwise reject a valid number.
    errno = 0;
    const unsigned long level = std::strtoul(text, &end, 10);
    // The first character must be a digit because strtoul also accepts leading blanks and signs
    // and would wrap "-1" to a huge value. UINT32_MAX is refused since it stands for no level, and
    // "3x" fails at the remaining 'x'.
    if (errno != 0 || *end != 0 || *text < '0' || *text > '9' || level >= UINT32_MAX) {
        g_announcedLevel.store(UINT32_MAX, std::memory_order_relaxed);
        std::u16string shown;
        // Widens at most 40 bytes for the message and shows each byte outside ASCII as '?'.
        for (const char* p = text; *p && shown.size() < 40; ++p)
            shown.push_back(static_cast<unsigned char>(*p) < 0x80 ? static_cast<char16_t>(*p) : u'?');
        HostTraceF(0, 0, u"OCT_TRACE_LEVEL is no trace level: \"%s\"; every trace goes to the host", shown.c_str());
        return;
    }
    g_announcedLevel.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
}

uint32_t announcedTraceLevel()
{
    return g_announcedLevel.load(std::memory_order_relaxed);
}

OctHostCallbacks snapshot()
{
    MutexLocker lock(&g_tableLock);
    return g_table;
}

} // namespace HostCallbacks

bool HostTraceWanted(uint32_t level)
{
    // With level 2 announced, 0 to 2 pass and 3 is dropped; UINT32_MAX lets every level pass.
    return level <= g_announcedLevel.load(std::memory_order_relaxed);
}

void HostTrace(uint32_t taskHandle, uint32_t level, const char16_t* text)
{
    if (!HostTraceWanted(level))
        return;
    const OctHostTraceFn trace = g_trace.load(std::memory_order_acquire);
    if (trace && text)
        trace(taskHandle, level, text);
}

void HostTraceFUnchecked(uint32_t taskHandle, uint32_t level, const char16_t* format, ...)
{
    if (!HostTraceWanted(level))
        return; // nobody reads it: not formatted
    va_list args;
    va_start(args, format);
    const char16_t* text = FormatTraceTextV(format, args);
    va_end(args);
    HostTrace(taskHandle, level, text);
}

void HostTraceFormatMismatch(uint32_t taskHandle, uint32_t level, const char16_t* format)
{
    HostTraceF(taskHandle, level, u"Trace format does not fit its arguments: %s", format);
}

void* HostAlloc(uint32_t size)
{
    OctHostAllocFn alloc;
    {
        MutexLocker lock(&g_tableLock);
        alloc = g_table.alloc;
    }
    return alloc ? alloc(size) : nullptr;
}

void HostFree(void* memory)
{
    OctHostFreeFn release;
    {
        MutexLocker lock(&g_tableLock);
        release = g_table.free;
    }
    if (release && memory)
        release(memory);
}
