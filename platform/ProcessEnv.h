// Process stand-ins: command line, common application-data folder, the
// module's own file name, debugger output and the thread id.
#pragma once

#include <cstdint>
#include <string>

// The process's arguments (/proc/self/cmdline) joined with single spaces,
// as UTF-16. Empty when it cannot be read.
std::u16string GetProcessCommandLine();

// The common application-data folder: $OCT_COMMON_APPDATA when set and not
// empty, else "/var/lib". False only when no folder can be named.
bool GetCommonAppDataFolder(std::u16string* folder);

// Full file name of the shared object (or executable) that contains this
// code, found with dladdr. Empty when unknown.
std::u16string GetModuleFileName();

// Keeps the shared object that contains `address` loaded until the process
// ends, even when whoever loaded it unloads it (RTLD_NODELETE). For
// libraries whose threads may still be ending after they were waited for,
// or that cannot be loaded a second time. False when the object cannot be
// found.
bool PinModuleOf(const void* address);

// Writes a text to the process's debugger output (standard error), as
// UTF-8, in one write.
void OutputDebugString(const char16_t* text);

// A small number naming the calling thread (the kernel thread id).
uint32_t GetCurrentThreadId();

// The native directory separator.
constexpr char16_t kNativeSeparator = u'/';
