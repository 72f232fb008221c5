#include "frame/HostCallbacks.h"

#include "frame/TraceText.h"
#include "platform/Mutex.h"

#include <cstring>

namespace {
Mutex g_tableLock;
OctHostCallbacks g_table OCT_GUARDED_BY(g_tableLock); // zero until installed
} // namespace

namespace HostCallbacks {

void install(const OctHostCallbacks* table)
{
    MutexLocker lock(&g_tableLock);
    if (table)
        g_table = *table;
    else
        std::memset(&g_table, 0, sizeof g_table);
}

void clear()
{
    MutexLocker lock(&g_tableLock);
    std::memset(&g_table, 0, sizeof g_table);
}

OctHostCallbacks snapshot()
{
    MutexLocker lock(&g_tableLock);
    return g_table;
}

} // namespace HostCallbacks

void HostTrace(uint32_t taskHandle, uint32_t level, const char16_t* text)
{
    OctHostTraceFn trace;
    {
        MutexLocker lock(&g_tableLock);
        trace = g_table.trace;
    }
    if (trace && text)
        trace(taskHandle, level, text);
}

void HostTraceF(uint32_t taskHandle, uint32_t level, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const char16_t* text = FormatTraceTextV(format, args);
    va_end(args);
    HostTrace(taskHandle, level, text);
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
