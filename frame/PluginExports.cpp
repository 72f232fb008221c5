// The exported C interface of the plug-in. Each export forwards to the
// frame; no exception leaves it: an unexpected one is traced and reported as
// failure.
#include "octrestclient.h"

#include "frame/HostCallbacks.h"
#include "frame/PluginFrame.h"
#include "runtime/HGCmnConvert.h"

#include <exception>

#define OCT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Loading the library starts the frame; unloading it (dlclose, or process
// exit) ends it.
struct LibraryLifetime {
    LibraryLifetime() { PluginFrame::OnLibraryLoad(); }
    ~LibraryLifetime() { PluginFrame::OnLibraryUnload(); }
};
// Being a static object, it is constructed while the library loads, before the host can look up an
// export, and destroyed while the library unloads.
LibraryLifetime g_libraryLifetime;

// Runs the call and passes its status through unchanged. Both handlers only trace and then fall
// out of the try block to the common return, so the host sees OCT_E_FAIL whatever type was thrown.
// An exception must not unwind into a caller that may be plain C.
template <class Call>
OctStatus guarded(const char16_t* exportName, Call call)
{
    try {
        return call();
    } catch (const std::exception& error) {
        // The trace format takes UTF-16 text, so what() is converted first; the temporary string
        // lives until the trace call has returned.
        HostTraceF(0, 0, u"%s: unexpected failure: %s", exportName, Utf8ToHGCmnString(error.what()).c_str());
    } catch (...) {
        // Reached for thrown objects not derived from std::exception, which carry no text to
        // trace.
        HostTraceF(0, 0, u"%s: unexpected failure", exportName);
    }
    return OCT_E_FAIL;
}

} // namespace

OCT_EXPORT OctStatus OCTInitialize(const OctHostCallbacks* callbacks)
{
    return guarded(u"OCTInitialize", [&] { return PluginFrame::Initialize(callbacks); });
}

OCT_EXPORT OctStatus OCTTerminate(void)
{
    return guarded(u"OCTTerminate", [&] { return PluginFrame::Terminate(); });
}

OCT_EXPORT OctStatus OCTAddTask(uint32_t taskHandle, const char16_t* configText, uint32_t triggerCount,
                                const OctTriggerRecord* triggers, uint32_t itemCount,
                                const OctItemRecord* items, uint32_t* taskIndex, uintptr_t** triggerKeys,
                                const OctItemRecord*** itemRefs)
{
    return guarded(u"OCTAddTask", [&] {
        return PluginFrame::AddTask(taskHandle, configText, triggerCount, triggers, itemCount, items, taskIndex,
                                    triggerKeys, itemRefs);
    });
}

OCT_EXPORT OctStatus OCTRemoveTask(uint32_t task)
{
    return guarded(u"OCTRemoveTask", [&] { return PluginFrame::RemoveTask(task); });
}

OCT_EXPORT OctStatus OCTFireTrigger(uint32_t taskIndex, uintptr_t triggerKey, const OctTriggerData* data)
{
    return guarded(u"OCTFireTrigger", [&] { return PluginFrame::FireTrigger(taskIndex, triggerKey, data); });
}

OCT_EXPORT OctStatus OCTGetValueForSystemItem(uint32_t itemId, const char16_t* nodeName, OctVariant* value)
{
    return guarded(u"OCTGetValueForSystemItem",
                   [&] { return PluginFrame::GetValueForSystemItem(itemId, nodeName, value); });
}
