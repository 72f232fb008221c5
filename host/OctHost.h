// octhost: a host of the plug-in, written only against the public header.
//
// It loads the plug-in with dlopen the way a gateway host does, hands it a
// callback table, answers the plug-in's questions (conditions, item values,
// certificate settings) from tables its user fills, records the traces and
// the registered kinds, connections and actions, and builds the host records
// of a task. The reference host program and the integration tests use it.
//
// The callback table carries no context pointer, so there is one Host per
// process (Host::instance()). Its tables are guarded by one mutex; the
// plug-in may call back from any thread.
#pragma once

#include "octrestclient.h"
#include "platform/Mutex.h"
#include "platform/Utf16Equal.h"

#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace octhost {

// UTF-16 <-> UTF-8; invalid sequences become U+FFFD.
std::string ToUtf8(const char16_t* text);
std::string ToUtf8(const std::u16string& text);
std::u16string FromUtf8(const std::string& text);

// The plug-in's shared library and its six entry points.
class PluginLibrary {
public:
    PluginLibrary() = default;
    ~PluginLibrary(); // unloads
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads the library and resolves every entry point; on failure
    // `error` says why and nothing stays loaded.
    bool load(const std::string& path, std::string* error);
    // dlclose; the entry points become null.
    void unload();
    bool isLoaded() const { return m_handle != nullptr; }
    // The dynamic loader's handle (for dlsym of further exports).
    void* handle() const { return m_handle; }

    OctInitializeFn initialize = nullptr;
    OctTerminateFn terminate = nullptr;
    OctAddTaskFn addTask = nullptr;
    OctRemoveTaskFn removeTask = nullptr;
    OctFireTriggerFn fireTrigger = nullptr;
    OctGetValueForSystemItemFn getValueForSystemItem = nullptr;

private:
    void* m_handle = nullptr;
};

// One trace the plug-in sent.
struct TraceRecord {
    uint32_t taskHandle = 0;
    uint32_t level = 0;
    std::u16string text;
};

// One value the host answers for an item: the variant is deep-copied into
// every block handed out.
struct HostValue {
    std::u16string itemId;
    // The item record's subscription item id; empty: the same as itemId.
    std::u16string subscriptionItemId;
    // Copied deeply when its type is known; a variant of a type the public
    // header does not know is copied bit for bit (it owns nothing).
    OctVariant value{};
    uint16_t quality = 0xC0; // good
    OctFileTime timestamp = 0;
};

// How the host answers an item-value query for a name it knows. The faulty
// forms are what a careless host may hand out; the plug-in must survive
// each of them.
enum class ItemAnswer {
    Values,        // a block of the values (null when there are none)
    NullBlock,     // result 1, but no block
    EmptyBlock,    // a block whose count is 0
    NegativeCount, // a block whose count is -1, with no arrays
    MissingArrays, // a block with the count of the values but null arrays
    NullVariants   // a block whose value records point at no VARIANT
};

// A trigger as the host describes it to OCTAddTask: its descriptor type,
// the definition's kind and names, and the timer settings.
struct HostTrigger {
    uint8_t type = OCT_TRIGGER_ITEM;  // descriptor type
    uint8_t kind = OCT_TRIGGER_ITEM;  // definition kind (0 or >4: not a kind)
    std::u16string configText;        // the trigger's request lines
    std::u16string name;              // description name; empty: no description
    std::u16string itemName;          // kind 1
    std::u16string variableName;      // kind 2: variable name; kind 4: timer name
    uint32_t timerMode = 0;           // 0 interval, 1 schedule
    std::vector<std::u16string> timerEntries;
    bool withDefinition = true;       // false: the descriptor has none
};

// A connection or an action the plug-in registered.
struct Registration {
    uint32_t kind = 0;
    std::u16string connection;
    std::u16string action; // empty for a connection
};

// Answers the plug-in's condition and item-value questions in place of the
// Host's tables: the reference host's runtime. Called on the plug-in's
// calling thread, outside the Host's lock, so it may call the Host
// (newValueBlock). It must outlive every call the plug-in makes.
class HostResponder {
public:
    virtual ~HostResponder() = default;
    // 1 when the condition holds.
    virtual int32_t checkCondition(uint32_t taskIndex, uintptr_t context, const std::u16string& keyword,
                                   const OctValueBlock* block) = 0;
    // Nonzero when the name is known; then *block (a block from
    // Host::newValueBlock, or null) and *flag are set.
    virtual int32_t getItemValues(uint32_t taskIndex, const OctTriggerData* data, const std::u16string& name,
                                  OctValueBlock** block, uint32_t* flag) = 0;
};

// One entry of a value block the host builds. The texts must outlive the
// block; the value is copied.
struct BlockEntry {
    const char16_t* subscriptionItemId = nullptr;
    const char16_t* itemId = nullptr;
    const OctVariant* value = nullptr; // null: an empty variant
    uint16_t quality = 0xC0;
    OctFileTime timestamp = 0;
};

class Host {
public:
    static Host& instance();

    // The table to hand to OCTInitialize; every entry points into this Host.
    const OctHostCallbacks* callbacks() const { return &m_callbacks; }

    // --- traces
    std::vector<TraceRecord> traces() const;
    void clearTraces();
    // Called for every trace of a level up to maxLevel, outside the host's
    // lock, on the plug-in's thread. Null removes it.
    void setTraceSink(std::function<void(const TraceRecord&)> sink, uint32_t maxLevel = UINT32_MAX);
    // True when a trace with exactly this text (and level, unless -1) was
    // recorded.
    bool hasTrace(const std::u16string& text, int level = -1) const;
    size_t countTraces(const std::u16string& text) const;

    // --- conditions: keyword -> result. A keyword not in the table holds
    // when it is empty, "Default" or "Always", and fails otherwise.
    void setCondition(const std::u16string& keyword, bool holds);
    size_t conditionCalls() const;
    // The keywords asked for, in order.
    std::vector<std::u16string> conditionKeywords() const;
    // Asked before the table for every condition: a result, or nothing to
    // fall back to the table. Called under the host's lock: it must not call
    // the Host. Null removes it.
    void setConditionHook(std::function<std::optional<bool>(const std::u16string& keyword,
                                                            const OctValueBlock* block)> hook);

    // --- item values: name -> values answered by OctHostGetItemValuesFn.
    // The host keeps its own deep copies of the variants.
    void setItemValues(const std::u16string& name, const std::vector<HostValue>& values, uint32_t flag = 0,
                       ItemAnswer answer = ItemAnswer::Values);
    void removeItemValues(const std::u16string& name);
    // The names asked for, in order (known or not).
    std::vector<std::u16string> itemQueries() const;

    // --- certificate settings per kind name ("REST", "NoSQL").
    void setCertificateSettings(const std::u16string& kindName, const std::vector<std::u16string>& texts);

    // --- what the plug-in registered.
    std::vector<uint32_t> registeredKinds() const;
    std::vector<Registration> registrations() const;
    // Forgets what the plug-in registered (before its tasks are added anew).
    void clearRegistrations();

    // --- memory handed out with OctHostAllocFn (blocks included) that the
    // plug-in has not freed yet, and frees of memory the host never gave.
    size_t outstandingAllocations() const;
    size_t foreignFrees() const;

    // Forgets traces, registrations, tables and the responder, and records
    // again (not outstanding memory).
    void reset();

    // --- running for real
    // Null puts the tables back. The responder must outlive the plug-in's
    // use of it (set it before OCTInitialize, clear it after OCTTerminate).
    void setResponder(HostResponder* responder);
    // False: traces, condition keywords and item queries are no longer kept
    // (the sink still sees every trace), so a host that runs for days does
    // not grow. Registrations are kept either way. Default true.
    void setRecording(bool recording);
    // A block in host memory (OctHostAllocFn), as the plug-in frees it:
    // the variants deep-copied, the item records pointing at the entries'
    // texts. Null when memory runs out.
    OctValueBlock* newValueBlock(const std::vector<BlockEntry>& entries);
    // Frees a block of this host's, variants included: one of newValueBlock
    // that the host kept for itself (the data-changed block of a firing), or
    // one that getItemValues handed out, as a plug-in must free it.
    void freeValueBlock(OctValueBlock* block);

private:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    static void traceCallback(uint32_t taskHandle, uint32_t level, const char16_t* text);
    static void* allocCallback(uint32_t size);
    static void freeCallback(void* memory);
    static int32_t checkConditionCallback(uint32_t taskIndex, uintptr_t context, const char16_t* keyword,
                                          const OctValueBlock* block);
    static int32_t getItemValuesCallback(uint32_t taskIndex, const OctTriggerData* data, const char16_t* itemName,
                                         OctValueBlock** block, uint32_t* flag);
    static void registerKindCallback(const uint32_t* kind);
    static void registerConnectionCallback(const uint32_t* kind, const char16_t* connection);
    static void registerActionCallback(const uint32_t* kind, const char16_t* connection, const char16_t* action);
    static void getCertificateSettingsCallback(const char16_t* kindName, char16_t* texts[5]);

    void* allocate(size_t size);
    void* allocateLocked(size_t size) OCT_REQUIRES(m_allocationLock);

    // The values answered for one item name. Immutable once stored; the
    // item records of handed-out blocks point at its itemId texts.
    struct ItemEntry {
        std::u16string name;           // m_items' key looks at it
        std::vector<HostValue> values; // variants owned
        uint32_t flag = 0;
        ItemAnswer answer = ItemAnswer::Values;
    };
    OctValueBlock* buildBlock(const ItemEntry& entry);

    OctHostCallbacks m_callbacks{};

    mutable Mutex m_lock;
    std::vector<TraceRecord> m_traces OCT_GUARDED_BY(m_lock);
    std::function<void(const TraceRecord&)> m_traceSink OCT_GUARDED_BY(m_lock);
    // The sink's highest level, -1 without a sink: written with m_lock
    // held (with m_traceSink), read by traceCallback also without it, so
    // that a trace that nobody keeps or sees costs no lock.
    std::atomic<int64_t> m_seenTraceLevel{-1};
    std::map<std::u16string, bool> m_conditions OCT_GUARDED_BY(m_lock);
    size_t m_conditionCalls OCT_GUARDED_BY(m_lock) = 0;
    std::vector<std::u16string> m_conditionKeywords OCT_GUARDED_BY(m_lock);
    std::function<std::optional<bool>(const std::u16string&, const OctValueBlock*)> m_conditionHook OCT_GUARDED_BY(m_lock);
    std::vector<std::u16string> m_itemQueries OCT_GUARDED_BY(m_lock);
    // Found by the name the plug-in asks for, without a copy of it: the key
    // is a view of the entry's own name (an entry is never changed and is
    // erased from here before it is retired). Names share long starts
    // ("#%-ItemValue%..."): they are hashed and compared as bytes.
    struct NameHash {
        size_t operator()(std::u16string_view name) const { return std::hash<std::u16string_view>()(name); }
    };
    struct NameEqual {
        bool operator()(std::u16string_view a, std::u16string_view b) const { return octshared::SameUnits(a, b); }
    };
    std::unordered_map<std::u16string_view, std::unique_ptr<ItemEntry>, NameHash, NameEqual> m_items
        OCT_GUARDED_BY(m_lock);
    std::vector<std::unique_ptr<ItemEntry>> m_retiredItems OCT_GUARDED_BY(m_lock); // replaced entries, kept for blocks in flight
    std::map<std::u16string, std::vector<std::u16string>> m_certificateSettings OCT_GUARDED_BY(m_lock);
    std::vector<uint32_t> m_kinds OCT_GUARDED_BY(m_lock);
    std::vector<Registration> m_registrations OCT_GUARDED_BY(m_lock);
    // The blocks handed out and not given back, apart from m_lock: the
    // plug-in allocates and frees on every firing, from any of its threads.
    // Few are out at a time and a block goes soon after the ones made
    // after it, so a free looks for it from the end.
    mutable Mutex m_allocationLock;
    std::vector<void*> m_allocations OCT_GUARDED_BY(m_allocationLock);
    size_t m_foreignFrees OCT_GUARDED_BY(m_allocationLock) = 0;
    HostResponder* m_responder OCT_GUARDED_BY(m_lock) = nullptr;
    // Written with m_lock held; traceCallback reads it without, to copy a
    // text before it takes the lock.
    std::atomic<bool> m_recording{true};
};

// The records of one host task: items and triggers with the texts and
// descriptors they point at. Addresses stay valid as long as the object.
class TaskRecords {
public:
    // Adds an item record; returns its index.
    size_t addItem(const std::u16string& subscriptionItemId, const std::u16string& itemId);
    // Adds a trigger of the given type (OCT_TRIGGER_ITEM ...) with its
    // configuration text and name. Returns its key.
    uintptr_t addTrigger(uint8_t type, const std::u16string& configText, const std::u16string& name = u"");
    // Adds a trigger described in full. Returns its key.
    uintptr_t addTrigger(const HostTrigger& described);
    // A trigger record whose key is 0 (no trigger).
    void addEmptyTrigger(const std::u16string& configText);

    const std::vector<OctItemRecord>& items() const { return m_items; }
    const std::vector<OctTriggerRecord>& triggers() const { return m_triggers; }

    // Calls OCTAddTask with these records. The plug-in's answers land in
    // taskIndex, triggerKeys and itemRefs.
    OctStatus addTask(const PluginLibrary& plugin, uint32_t taskHandle, const std::u16string& configText);

    uint32_t taskIndex = 0;
    std::vector<uintptr_t> triggerKeys;
    std::vector<const OctItemRecord*> itemRefs;

private:
    struct Trigger {
        HostTrigger described;
        std::vector<const char16_t*> entryTexts; // into described.timerEntries
        OctTriggerDescription description{};
        OctTriggerDefinition definition{};
        OctTriggerDescriptor descriptor{};
    };
    std::deque<std::u16string> m_texts;
    std::deque<Trigger> m_triggerData;
    std::vector<OctItemRecord> m_items;
    std::vector<OctTriggerRecord> m_triggers;
};

} // namespace octhost
