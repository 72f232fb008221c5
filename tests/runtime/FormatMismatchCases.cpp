// Calls that the format check must refuse: each FORMAT_CASE is compiled on
// its own by a test that expects the compiler's refusal and its message
// (tests/runtime/CMakeLists.txt). FORMAT_CASE 0 holds the same calls with
// fitting arguments and must compile.
#include "configurator/ConfiguratorTrace.h"
#include "frame/HostCallbacks.h"
#include "frame/TraceText.h"
#include "runtime/HGCmnFormat.h"
#include "runtime/HGCmnString.h"
#include "runtime/HGCmnTrace.h"

#include <cstdint>

void formatMismatchCases(unsigned long waitMs, const char16_t* name, const char16_t* runtimeFormat)
{
    char16_t buffer[64];
    HGCmnString text;
    (void)runtimeFormat;
#if FORMAT_CASE == 0
    HostTraceF(0, 0, u"the %s thread did not end within %lu ms", name, static_cast<uint32_t>(waitMs));
    FormatTraceText(u"%s", name);
    HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, u"id", u"%d %d", 1, 2);
    HGCmnFormat(buffer, 64, u"%d", 1);
    HGCMN_STRING_FORMAT(text, u"%s", text.c_str());
    ConfiguratorTrace(0, u"%I64u", static_cast<uint64_t>(waitMs));
    HostTraceFRuntime(0, 0, runtimeFormat, name);
#elif FORMAT_CASE == 1
    HostTraceF(0, 0, u"the %s thread did not end within %lu ms", name, waitMs); // 64-bit %lu
#elif FORMAT_CASE == 2
    FormatTraceText(u"%s", "narrow text");
#elif FORMAT_CASE == 3
    HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, u"id", u"%d %d", 1);
#elif FORMAT_CASE == 4
    HGCmnFormat(buffer, 64, u"%d", 1, 2);
#elif FORMAT_CASE == 5
    HGCMN_STRING_FORMAT(text, u"%s", text); // an object, not its text
#elif FORMAT_CASE == 6
    ConfiguratorTrace(0, u"%I64u", static_cast<uint32_t>(waitMs));
#elif FORMAT_CASE == 7
    HostTraceF(0, 0, runtimeFormat, name); // a format chosen at run time
#endif
    (void)buffer;
}
