// The plug-in frame: process-wide state and the work behind the six host
// entry points. The exports in PluginExports.cpp only forward here.
//
// Process-wide state, one instance per process:
//   PluginState  0 before load, 1 loaded, 2 initialized, 3 terminated,
//                4 unloaded
//   initCount    OCTInitialize calls not yet undone by OCTTerminate
//   TaskSlotTable 256 host task handles; 0 marks a free slot; slot i
//                belongs to task index i + 1
//   apiLock      serialises Initialize, Terminate, AddTask, RemoveTask and
//                FireTrigger; taken before managerLock or parserLock. The
//                system-item answers do not take it: they hold the frame's
//                systemItems lock shared, which AddTask and the release of
//                the singletons hold exclusively (PluginFrame.cpp)
//   managerLock, parserLock guard only the creation and release of the two
//                singletons, never held together
#pragma once

#include "octrestclient.h"

#include <cstdint>

class ConfigClientParser;
class ConnectionManager;

// Number of task slots; task indexes run from 1 to kTaskSlotCount.
constexpr uint32_t kTaskSlotCount = 256;

// Values of PluginState.
enum class PluginStateValue : uint32_t {
    BeforeLoad = 0,
    Loaded = 1,
    Initialized = 2,
    Terminated = 3,
    Unloaded = 4
};

namespace PluginFrame {

// Library load: constructs the locks, starts the common runtime and creates
// a QCoreApplication when the process has none. Library unload releases what
// is left, deletes that application object, stops the runtime and destroys
// the locks. Every other operation here runs between the two.
void OnLibraryLoad();
void OnLibraryUnload();

OctStatus Initialize(const OctHostCallbacks* callbacks);
OctStatus Terminate();
OctStatus AddTask(uint32_t taskHandle, const char16_t* configText, uint32_t triggerCount,
                  const OctTriggerRecord* triggers, uint32_t itemCount, const OctItemRecord* items,
                  uint32_t* taskIndex, uintptr_t** triggerKeys, const OctItemRecord*** itemRefs);
OctStatus RemoveTask(uint32_t task);
OctStatus FireTrigger(uint32_t taskIndex, uintptr_t triggerKey, const OctTriggerData* data);
OctStatus GetValueForSystemItem(uint32_t itemId, const char16_t* nodeName, OctVariant* value);

PluginStateValue State();

} // namespace PluginFrame

// The host task handle of a task index; 0 for an index outside 1 to 256 or
// a free slot. Any thread may ask.
uint32_t TaskHandleOf(uint32_t taskIndex);

// The two singletons, created on first use. Each call returns the same
// object until the last OCTTerminate releases it; the pointer is borrowed.
ConnectionManager* GetConnectionManager();
ConfigClientParser* GetClientParser();
