/*
 * Keeps the installed look-up in an atomic pointer, so that worker threads can read it during a
 * change. Each search loads it once, so the null test and the call use the same object.
 */
#include "delivery/ActionLookup.h"

#include <atomic>

namespace {

std::atomic<const IActionLookup*> g_actionLookup{nullptr}; // borrowed; set by the connection manager

} // namespace

void InstallActionLookup(const IActionLookup* lookup)
{
    g_actionLookup.store(lookup);
}

IRequestAction* FindStoredRequestAction(const QString& actionName, const QString& taskId, uint32_t kind)
{
    const IActionLookup* lookup = g_actionLookup.load();
    return lookup ? lookup->FindAction(actionName, taskId, kind) : nullptr;
}
