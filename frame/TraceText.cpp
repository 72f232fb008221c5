#include "frame/TraceText.h"

#include "runtime/HGCmnFormat.h"

namespace {
// One buffer per thread: traces from different threads never share it.
thread_local char16_t t_traceText[kTraceTextCapacity];
} // namespace

const char16_t* FormatTraceTextV(const char16_t* format, va_list args)
{
    HGCmnFormatV(t_traceText, kTraceTextCapacity, format, args);
    return t_traceText;
}

const char16_t* FormatTraceTextUnchecked(const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const char16_t* text = FormatTraceTextV(format, args);
    va_end(args);
    return text;
}
