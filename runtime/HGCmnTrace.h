// HGCmnTrace: the common runtime's own trace, written to the debugger output
// of the process (standard error here, see platform/ProcessEnv.h).
//
// One object per process, created by HGCmnRuntimeStart and destroyed by the
// last HGCmnRuntimeStop (HGCmnRuntime.h); instance() is null outside that
// span, and every trace call then does nothing. The configuration classes
// (group kGroupSystem) and the object bookkeeping of HGCmnObject (group
// kGroupObject) write to it.
//
// A message of level L (0..3) and group G is written when level mask L AND G
// is not 0. The masks start as 0xFFFF000F, 0xFFFF000F, 0x00200000, 0, so
// kGroupSystem messages of levels 0 and 1 are written and the bookkeeping is
// not.
//
// Use: HGCMN_TRACE(level, group, idText, format, ...), which tests the mask
// first and formats only when the message is written. The long hand is
//     if (trace->isEnabled(level, group))
//         trace->output(level, group, id, trace->expand(format, ...));
// expand takes the trace lock and output releases it: a thread that called
// expand must call output next.
//
// Thread-safe: any thread may trace; the lock (an HGCmnMutex) serialises the
// message and line buffers and the sink from expand to the end of output.
#pragma once

#include "HGCmnFormatCheck.h"
#include "HGCmnMutex.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>

class HGCmnTrace {
public:
    static constexpr int kLevelCount = 4;
    // Group of the system's own classes.
    static constexpr uint32_t kGroupSystem = 0x80000000u;
    // Group of HGCmnObject's bookkeeping (creation and destruction at level
    // 2, reference-count changes at level 3).
    static constexpr uint32_t kGroupObject = 64u;
    // Units of a message (without terminator); longer ones are cut.
    static constexpr int kMessageLength = 400;

    // Receives every written line (the same text as the debugger output),
    // called with the trace lock held; it must not trace itself.
    using LineSink = std::function<void(const char16_t* line)>;

    HGCmnTrace();
    HGCmnTrace(const HGCmnTrace&) = delete;
    HGCmnTrace& operator=(const HGCmnTrace&) = delete;
    ~HGCmnTrace();

    // The process-wide trace; null before HGCmnRuntimeStart and after the
    // last HGCmnRuntimeStop.
    static HGCmnTrace* instance();

    // True when a message of this level and group is written. Lock-free.
    bool isEnabled(int level, uint32_t group) const;

    // Takes the trace lock, formats (HGCmnFormat.h) into the message buffer,
    // cut at kMessageLength units, and returns it. When the format is
    // invalid the buffer holds "EXCEPTION in HGCmnTrace::expand". The lock
    // stays held until output. The format is not checked here; HGCMN_TRACE
    // checks it when compiling.
    //
    // Not checked by the lock analysis: the lock passes from expand to
    // output across the caller, and output takes it itself when expand did
    // not (it asks the mutex whether this thread holds it). The analysis has
    // no form for a hold that one call begins and another may or may not end.
    const char16_t* expand(const char16_t* format, ...) OCT_NO_THREAD_SAFETY_ANALYSIS;
    const char16_t* expandV(const char16_t* format, va_list args) OCT_NO_THREAD_SAFETY_ANALYSIS;

    // Builds the line and writes it, then releases the lock taken by expand
    // (a call without expand before it takes and releases the lock itself).
    // With prefix the line is
    //   "%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-60.60s %-1.400s\r\n"
    // of level letter, group name, thread id modulo 10000, local day, hour,
    // minute, second, millisecond, id text (null as empty) and message;
    // without prefix the message alone. A level outside 0..3 writes nothing.
    // Not checked by the lock analysis, as expand.
    void output(int level, uint32_t group, const char16_t* idText, const char16_t* message,
                bool withPrefix = true) OCT_NO_THREAD_SAFETY_ANALYSIS;

    // Three-letter name of a group, three blanks for groups without one.
    static const char16_t* groupName(uint32_t group);

    // Diagnostics and tests only; the system runs with the initial masks and
    // no sink. Levels outside 0..3 are ignored (levelMask gives 0).
    void setLevelMask(int level, uint32_t mask);
    uint32_t levelMask(int level) const;
    // Installs (or, with an empty function, removes) the line sink. Lines go
    // to the debugger output as well.
    void setLineSink(LineSink sink);

private:
    friend void HGCmnRuntimeStart();
    friend void HGCmnRuntimeStop();
    // Publishes the process-wide object; HGCmnRuntimeStart/Stop only.
    static void setInstance(HGCmnTrace* trace);

    static std::atomic<HGCmnTrace*> s_instance;

    std::atomic<uint32_t> m_levelMasks[kLevelCount];
    const char16_t m_levelLetters[kLevelCount] = {u'E', u'W', u'I', u' '};

    HGCmnMutex m_lock;                                        // held from expand to the end of output
    char16_t m_message[kMessageLength + 1] OCT_GUARDED_BY(m_lock);
    char16_t m_line[kMessageLength + 128] OCT_GUARDED_BY(m_lock);
    LineSink m_sink OCT_GUARDED_BY(m_lock);
};

// True when the process-wide trace exists and writes this level and group.
bool HGCmnTraceEnabled(int level, uint32_t group);
// Formats and writes one message through the process-wide trace, with
// prefix, when HGCmnTraceEnabled says so; otherwise does nothing.
// HGCmnTraceWrite(level, group, idText, format, ...) checks the format
// against the arguments when compiling (HGCmnFormatCheck.h).
#define HGCmnTraceWrite(level, group, idText, ...) \
    (HGCMN_CHECK_FORMAT(__VA_ARGS__), ::HGCmnTraceWriteUnchecked((level), (group), (idText), __VA_ARGS__))
void HGCmnTraceWriteUnchecked(int level, uint32_t group, const char16_t* idText, const char16_t* format, ...);

// HGCMN_TRACE(level, group, idText, format, ...): the mask is tested before
// any argument is formatted.
#define HGCMN_TRACE(level, group, idText, ...)                              \
    do {                                                                    \
        if (HGCmnTraceEnabled((level), (group)))                            \
            HGCmnTraceWrite((level), (group), (idText), __VA_ARGS__);       \
    } while (0)
