#include "HGCmnRuntime.h"

#include "HGCmnException.h"
#include "HGCmnTrace.h"

#include <mutex>
#include <new>

namespace {

std::mutex g_runtimeLock;  // guards g_startCount and the trace's creation and destruction
int g_startCount = 0;      // guarded by g_runtimeLock

} // namespace

void HGCmnRuntimeStart()
{
    std::lock_guard<std::mutex> guard(g_runtimeLock);
    if (g_startCount == 0) {
        HGCmnTrace* trace = new (std::nothrow) HGCmnTrace();
        if (trace == nullptr)
            HGCmnException::throwOutOfMemory();
        HGCmnTrace::setInstance(trace);
    }
    ++g_startCount;
}

void HGCmnRuntimeStop()
{
    std::lock_guard<std::mutex> guard(g_runtimeLock);
    if (g_startCount == 0)
        return;
    if (--g_startCount == 0) {
        HGCmnTrace* trace = HGCmnTrace::instance();
        HGCmnTrace::setInstance(nullptr);
        delete trace;
    }
}

bool HGCmnRuntimeIsStarted()
{
    std::lock_guard<std::mutex> guard(g_runtimeLock);
    return g_startCount != 0;
}
