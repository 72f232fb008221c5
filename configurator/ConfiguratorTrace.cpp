/*
 * Formats a trace once, before choosing where it goes; only the debugger path copies the text, to
 * append a line break that the host path does not get.
 */
#include "configurator/ConfiguratorTrace.h"

#include "frame/HostCallbacks.h"
#include "frame/TraceText.h"
#include "platform/ProcessEnv.h"

#include <cstdarg>
#include <string>

void ConfiguratorTraceUnchecked(uint32_t level, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const char16_t* text = FormatTraceTextV(format, args);
    va_end(args);
    if (HostCallbacks::snapshot().trace) {
        HostTrace(0, level, text);
        return;
    }
    OutputDebugString((std::u16string(text) + u"\n").c_str());
}
