// Traces of the configuration tool's services. They run in the tool's
// process, where usually no host has installed a trace callback: there the
// text goes to the debugger output (standard error) instead.
#pragma once

#include "runtime/HGCmnFormatCheck.h"

#include <cstdint>

// Formats with FormatTraceText; to the host's trace when a host is there,
// else to the debugger output. Passwords never appear in the arguments.
// ConfiguratorTrace(level, format, ...) checks the format against the
// arguments when compiling (runtime/HGCmnFormatCheck.h).
#define ConfiguratorTrace(level, ...) (HGCMN_CHECK_FORMAT(__VA_ARGS__), ::ConfiguratorTraceUnchecked((level), __VA_ARGS__))
void ConfiguratorTraceUnchecked(uint32_t level, const char16_t* format, ...);
