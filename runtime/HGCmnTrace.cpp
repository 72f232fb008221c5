/*
 * Turns trace calls into text lines for the debugger output and an optional sink, filtered by a
 * group bit mask per level. A write tests the mask, expandV formats into the shared m_message and
 * returns with m_lock held, and output builds m_line, passes it on and unlocks. Each expand
 * therefore needs one output on the same thread. The masks and the instance pointer are atomics,
 * read without that lock.
 */
#include "HGCmnTrace.h"

#include "HGCmnFormat.h"
#include "platform/ProcessEnv.h"
#include "platform/WinTime.h"

#include <utility>

std::atomic<HGCmnTrace*> HGCmnTrace::s_instance{nullptr};

namespace {

// One mask per level, from 0 up. Group 4 is on at levels 0 and 1 (0xF & 4), group 64 is off at all
// levels, and level 3 starts fully off.
constexpr uint32_t kInitialMasks[HGCmnTrace::kLevelCount] = {0xFFFF000Fu, 0xFFFF000Fu, 0x00200000u, 0u};

const char16_t kExpandFailed[] = u"EXCEPTION in HGCmnTrace::expand";

} // namespace

HGCmnTrace::HGCmnTrace()
{
    for (int level = 0; level < kLevelCount; ++level)
        m_levelMasks[level].store(kInitialMasks[level], std::memory_order_relaxed);
    m_message[0] = 0;
    m_line[0] = 0;
}

HGCmnTrace::~HGCmnTrace() = default;

HGCmnTrace* HGCmnTrace::instance()
{
    return s_instance.load(std::memory_order_acquire);
}

void HGCmnTrace::setInstance(HGCmnTrace* trace)
{
    // Release pairs with the acquire in instance(), so a thread that sees the pointer also sees
    // the constructed object.
    s_instance.store(trace, std::memory_order_release);
}

bool HGCmnTrace::isEnabled(int level, uint32_t group) const
{
    if (level < 0 || level >= kLevelCount)
        return false;
    return (m_levelMasks[level].load(std::memory_order_relaxed) & group) != 0;
}

const char16_t* HGCmnTrace::expand(const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const char16_t* message = expandV(format, args);
    va_end(args);
    return message;
}

const char16_t* HGCmnTrace::expandV(const char16_t* format, va_list args)
{
    // Stays locked on return, on failure too: the returned text is the shared buffer, which
    // another thread's expand would overwrite.
    m_lock.lock();
    const int length = format != nullptr ? HGCmnFormatV(m_message, sizeof m_message / sizeof m_message[0], format, args) : -1;
    if (length < 0) {
        static_assert(sizeof kExpandFailed <= sizeof m_message, "message buffer too small");
        // The element count includes the terminator, so the copied text is complete.
        for (size_t i = 0; i < sizeof kExpandFailed / sizeof kExpandFailed[0]; ++i)
            m_message[i] = kExpandFailed[i];
    }
    return m_message;
}

void HGCmnTrace::output(int level, uint32_t group, const char16_t* idText, const char16_t* message,
                        bool withPrefix)
{
    // Held since expand, or taken here for a message built elsewhere.
    const bool lockedByExpand = m_lock.isHeldByCurrentThread();
    if (!lockedByExpand)
        m_lock.lock();

    if (level >= 0 && level < kLevelCount) {
        const size_t capacity = sizeof m_line / sizeof m_line[0];
        const char16_t* text = message != nullptr ? message : u"";
        if (withPrefix) {
            const SYSTEMTIME now = GetLocalTime();
            // The thread id is cut to its last four digits (123456 shows as 3456), the id text is
            // padded or cut to 60 units and the message cut to 400.
            HGCmnFormat(m_line, capacity,
                        u"%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-60.60s %-1.400s\r\n",
                        static_cast<int>(m_levelLetters[level]), groupName(group),
                        static_cast<int>(GetCurrentThreadId() % 10000u), static_cast<int>(now.wDay),
                        static_cast<int>(now.wHour), static_cast<int>(now.wMinute),
                        static_cast<int>(now.wSecond), static_cast<int>(now.wMilliseconds),
                        idText != nullptr ? idText : u"", text);
        } else {
            HGCmnFormat(m_line, capacity, u"%-1.400s", text);
        }
        OutputDebugString(m_line);
        if (m_sink)
            m_sink(m_line);
    }

    m_lock.unlock();
}

const char16_t* HGCmnTrace::groupName(uint32_t group)
{
    // Matches the whole value, not single bits: 3 gives the blanks, which are as wide as the names
    // and keep the columns aligned.
    switch (group) {
    case 1u: return u"OPC";
    case 2u: return u"OPA";
    case 4u: return u"OpC";
    case 8u: return u"OpA";
    case 64u: return u"REF";
    case 128u: return u"OLG";
    case 512u: return u"SRV";
    case 2048u: return u"ENT";
    case 0xFF0000u: return u"OTB";
    case 0xFFFF000Fu: return u"ALL";
    default: return u"   ";
    }
}

void HGCmnTrace::setLevelMask(int level, uint32_t mask)
{
    if (level >= 0 && level < kLevelCount)
        m_levelMasks[level].store(mask, std::memory_order_relaxed);
}

uint32_t HGCmnTrace::levelMask(int level) const
{
    if (level < 0 || level >= kLevelCount)
        return 0;
    return m_levelMasks[level].load(std::memory_order_relaxed);
}

void HGCmnTrace::setLineSink(LineSink sink)
{
    // output calls the sink under this lock, so another thread cannot swap it during a call.
    HGCmnMutexLocker locker(m_lock);
    m_sink = std::move(sink);
}

bool HGCmnTraceEnabled(int level, uint32_t group)
{
    const HGCmnTrace* trace = HGCmnTrace::instance();
    return trace != nullptr && trace->isEnabled(level, group);
}

void HGCmnTraceWriteUnchecked(int level, uint32_t group, const char16_t* idText, const char16_t* format, ...)
{
    HGCmnTrace* trace = HGCmnTrace::instance();
    // Must precede expandV: returning after it would leave the lock held, as only output releases
    // it.
    if (trace == nullptr || !trace->isEnabled(level, group))
        return;
    va_list args;
    va_start(args, format);
    const char16_t* message = trace->expandV(format, args);
    va_end(args);
    trace->output(level, group, idText, message);
}
