#include "frame/HostCallbacks.h"

#include "frame/TraceText.h"

#include <cstring>
#include <mutex>

namespace {
std::mutex g_tableLock;
OctHostCallbacks g_table; // guarded by g_tableLock; zero until installed
} // namespace

namespace HostCallbacks {

void install(const OctHostCallbacks* table)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    if (table)
        g_table = *table;
    else
        std::memset(&g_table, 0, sizeof g_table);
}

void clear()
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    std::memset(&g_table, 0, sizeof g_table);
}

OctHostCallbacks snapshot()
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    return g_table;
}

} // namespace HostCallbacks

void HostTrace(uint32_t taskHandle, uint32_t level, const char16_t* text)
{
    OctHostTraceFn trace;
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        trace = g_table.trace;
    }
    if (trace && text)
        trace(taskHandle, level, text);
}

void HostTraceFUnchecked(uint32_t taskHandle, uint32_t level, const char16_t* format, ...)
{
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
        std::lock_guard<std::mutex> lock(g_tableLock);
        alloc = g_table.alloc;
    }
    return alloc ? alloc(size) : nullptr;
}

void HostFree(void* memory)
{
    OctHostFreeFn release;
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        release = g_table.free;
    }
    if (release && memory)
        release(memory);
}
