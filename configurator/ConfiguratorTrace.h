// Traces of the configuration tool's services. They run in the tool's
// process, where usually no host has installed a trace callback: there the
// text goes to the debugger output (standard error) instead.
#pragma once

#include <cstdint>

// Formats with FormatTraceText; to the host's trace when a host is there,
// else to the debugger output. Passwords never appear in the arguments.
void ConfiguratorTrace(uint32_t level, const char16_t* format, ...);
