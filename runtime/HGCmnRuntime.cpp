/*
 * Counts starts under one lock: the first creates and publishes the trace, and the stop that
 * returns the count to 0 removes it.
 */
#include "HGCmnRuntime.h"

#include "HGCmnException.h"
#include "HGCmnTrace.h"

#include "platform/Mutex.h"

#include <new>

namespace {

Mutex g_runtimeLock;  // also held over the trace's creation and destruction
int g_startCount OCT_GUARDED_BY(g_runtimeLock) = 0;

} // namespace

void HGCmnRuntimeStart()
{
    MutexLocker guard(&g_runtimeLock);
    if (g_startCount == 0) {
        HGCmnTrace* trace = new (std::nothrow) HGCmnTrace();
        if (trace == nullptr)
            HGCmnException::throwOutOfMemory();
        HGCmnTrace::setInstance(trace);
    }
    // Counted only once the trace exists, so a throw above leaves the count at 0.
    ++g_startCount;
}

void HGCmnRuntimeStop()
{
    MutexLocker guard(&g_runtimeLock);
    if (g_startCount == 0)
        return;
    if (--g_startCount == 0) {
        HGCmnTrace* trace = HGCmnTrace::instance();
        // Unpublished before the delete, so instance() cannot return a destroyed object.
        HGCmnTrace::setInstance(nullptr);
        delete trace;
    }
}

bool HGCmnRuntimeIsStarted()
{
    MutexLocker guard(&g_runtimeLock);
    return g_startCount != 0;
}
