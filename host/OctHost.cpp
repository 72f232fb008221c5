/*
 * Runs a plug-in from the host side: a shared library is loaded, its entry points are looked up by
 * name, and the plug-in gets a table of static callbacks that lead back to the one Host object.
 * Setters fill Host's tables, and the callbacks answer from them under one mutex, or pass the
 * question to a responder after letting go of it. Memory handed to the plug-in is tracked in a
 * list under a second mutex, so what is still out can be counted. TaskRecords lays out the item
 * and trigger records of a task and passes them to a loaded library's addTask. Value blocks may
 * point at texts that Host keeps until reset(), so reset() must wait until no block is in use.
 */
#include "host/OctHost.h"

#include "platform/Utf8Text.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace octhost {

// --- text conversion ---------------------------------------------------------

std::string ToUtf8(const char16_t* text)
{
    return octshared::Utf8FromUtf16(text);
}

std::string ToUtf8(const std::u16string& text)
{
    return octshared::Utf8FromUtf16(text);
}

std::u16string FromUtf8(const std::string& text)
{
    return octshared::Utf16FromUtf8(text);
}

// --- PluginLibrary -----------------------------------------------------------

PluginLibrary::~PluginLibrary()
{
    unload();
}

// Any library loaded before is dropped first, even when the new load then fails. After a return of
// true all six entry points are non-null; after false all are null and isLoaded() is false.
bool PluginLibrary::load(const std::string& path, std::string* error)
{
    unload();
    // RTLD_NOW makes an unresolved function fail here instead of at its first call in the middle
    // of a run. RTLD_LOCAL keeps the plug-in's symbols from being used to resolve libraries loaded
    // later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error)
            *error = dlerror();
        return false;
    }
    // Pairs an export name with the member that receives its address. A new entry point needs a
    // row here and a line in unload(), or it would keep pointing into a closed library.
    struct Entry {
        const char* name;
        void** slot;
    } entries[] = {
        {OCT_EXPORT_INITIALIZE, reinterpret_cast<void**>(&initialize)},
        {OCT_EXPORT_TERMINATE, reinterpret_cast<void**>(&terminate)},
        {OCT_EXPORT_ADD_TASK, reinterpret_cast<void**>(&addTask)},
        {OCT_EXPORT_REMOVE_TASK, reinterpret_cast<void**>(&removeTask)},
        {OCT_EXPORT_FIRE_TRIGGER, reinterpret_cast<void**>(&fireTrigger)},
        {OCT_EXPORT_GET_VALUE_FOR_SYSTEM_ITEM, reinterpret_cast<void**>(&getValueForSystemItem)},
    };
    for (const Entry& entry : entries) {
        *entry.slot = dlsym(handle, entry.name);
        if (!*entry.slot) {
            if (error)
                *error = std::string(path) + ": missing export " + entry.name;
            // The handle is stored first so that unload() closes it and clears the slots already
            // filled. If the third name is missing, initialize and terminate are set by then and
            // go back to null.
            m_handle = handle;
            unload();
            return false;
        }
    }
    m_handle = handle;
    return true;
}

// Does nothing harmful when called twice, since the handle is null the second time. It does not
// call terminate, and no thread may still be running the library's code, because dlclose may unmap
// it.
void PluginLibrary::unload()
{
    if (m_handle)
        dlclose(m_handle);
    m_handle = nullptr;
    initialize = nullptr;
    terminate = nullptr;
    addTask = nullptr;
    removeTask = nullptr;
    fireTrigger = nullptr;
    getValueForSystemItem = nullptr;
}

// --- Host --------------------------------------------------------------------

Host& Host::instance()
{
    // Built on the first call, which the language makes thread-safe, and destroyed at process
    // exit, where the destructor runs reset().
    static Host host;
    return host;
}

Host::Host()
{
    m_callbacks.trace = &Host::traceCallback;
    m_callbacks.alloc = &Host::allocCallback;
    m_callbacks.free = &Host::freeCallback;
    m_callbacks.checkCondition = &Host::checkConditionCallback;
    m_callbacks.getItemValues = &Host::getItemValuesCallback;
    m_callbacks.registerKind = &Host::registerKindCallback;
    m_callbacks.registerConnection = &Host::registerConnectionCallback;
    m_callbacks.registerAction = &Host::registerActionCallback;
    m_callbacks.getCertificateSettings = &Host::getCertificateSettingsCallback;
    MutexLocker lock(&m_allocationLock);
    // Room for 4096 live pointers up front, so the list does not have to grow under the lock until
    // more than that are out at once.
    m_allocations.reserve(4096);
}

Host::~Host()
{
    reset();
}

// Returns a copy made under the lock, so the caller can walk it while plug-in threads go on adding
// traces. The other list getters work the same way.
std::vector<TraceRecord> Host::traces() const
{
    MutexLocker lock(&m_lock);
    return m_traces;
}

void Host::clearTraces()
{
    MutexLocker lock(&m_lock);
    m_traces.clear();
}

void Host::setTraceSink(std::function<void(const TraceRecord&)> sink, uint32_t maxLevel)
{
    MutexLocker lock(&m_lock);
    m_traceSink = std::move(sink);
    // Tests the member, as the parameter has been moved from. The signed 64-bit type holds the
    // highest uint32_t level and still leaves -1 below level 0: with maxLevel 2, levels 0 to 2
    // pass, and without a sink none does.
    m_seenTraceLevel.store(m_traceSink ? static_cast<int64_t>(maxLevel) : -1);
}

bool Host::hasTrace(const std::u16string& text, int level) const
{
    MutexLocker lock(&m_lock);
    return std::any_of(m_traces.begin(), m_traces.end(), [&](const TraceRecord& record) {
        return record.text == text && (level < 0 || record.level == static_cast<uint32_t>(level));
    });
}

size_t Host::countTraces(const std::u16string& text) const
{
    MutexLocker lock(&m_lock);
    return static_cast<size_t>(std::count_if(m_traces.begin(), m_traces.end(),
                                             [&](const TraceRecord& record) { return record.text == text; }));
}

void Host::setCondition(const std::u16string& keyword, bool holds)
{
    MutexLocker lock(&m_lock);
    m_conditions[keyword] = holds;
}

size_t Host::conditionCalls() const
{
    MutexLocker lock(&m_lock);
    return m_conditionCalls;
}

namespace {

// A deep copy of a variant of a known type; a bit copy of any other (such a
// variant owns nothing the host could free).
void copyHostVariant(OctVariant* destination, const OctVariant& source)
{
    // The destination is treated as raw memory: whatever it held is overwritten, not released.
    // That is why fresh memory and a plain struct copy may both be passed in.
    std::memset(destination, 0, sizeof *destination);
    if (!OctVariantTypeIsValid(source.vt) || OctVariantCopy(destination, &source) != OCT_S_OK)
        std::memcpy(destination, &source, sizeof *destination);
}

// Clears a variant of a known type; one of another type is only forgotten.
void clearHostVariant(OctVariant* variant)
{
    if (OctVariantTypeIsValid(variant->vt))
        OctVariantClear(variant);
    else
        std::memset(variant, 0, sizeof *variant);
}

} // namespace

// The entry is built completely, deep copies included, before the lock is taken. A name already
// present gets a new entry instead of a changed one, since blocks handed out earlier may point at
// the old texts.
void Host::setItemValues(const std::u16string& name, const std::vector<HostValue>& values, uint32_t flag,
                         ItemAnswer answer)
{
    auto entry = std::make_unique<ItemEntry>();
    entry->name = name;
    entry->flag = flag;
    entry->answer = answer;
    for (const HostValue& value : values) {
        HostValue copy = value;
        if (copy.subscriptionItemId.empty())
            copy.subscriptionItemId = copy.itemId;
        // The struct copy may still share pointers with the caller's variant; this puts an own
        // copy in their place. The local is not cleared afterwards, because the element stored in
        // the entry takes over what the variant owns, and reset() releases it.
        copyHostVariant(&copy.value, value.value);
        entry->values.push_back(copy);
    }
    // A view of the name inside the heap entry, so it stays valid when the unique_ptr moves into
    // the map. It has to be taken before that move.
    const std::u16string_view key(entry->name);
    MutexLocker lock(&m_lock);
    const auto found = m_items.find(key);
    if (found != m_items.end()) {
        // Retiring first keeps the old name alive while erase removes the key that views it. The
        // erase is needed because emplace leaves an existing key untouched and the new entry would
        // be lost.
        m_retiredItems.push_back(std::move(found->second));
        m_items.erase(found);
    }
    m_items.emplace(key, std::move(entry));
}

std::vector<std::u16string> Host::itemQueries() const
{
    MutexLocker lock(&m_lock);
    return m_itemQueries;
}

std::vector<std::u16string> Host::conditionKeywords() const
{
    MutexLocker lock(&m_lock);
    return m_conditionKeywords;
}

void Host::setConditionHook(
    std::function<std::optional<bool>(const std::u16string& keyword, const OctValueBlock* block)> hook)
{
    MutexLocker lock(&m_lock);
    m_conditionHook = std::move(hook);
}

void Host::removeItemValues(const std::u16string& name)
{
    MutexLocker lock(&m_lock);
    auto found = m_items.find(std::u16string_view(name));
    if (found == m_items.end())
        return;
    // Retired rather than freed, as in setItemValues: a block in flight may still point at the
    // texts. An unknown name is ignored.
    m_retiredItems.push_back(std::move(found->second));
    m_items.erase(found);
}

void Host::setCertificateSettings(const std::u16string& kindName, const std::vector<std::u16string>& texts)
{
    MutexLocker lock(&m_lock);
    m_certificateSettings[kindName] = texts;
}

std::vector<uint32_t> Host::registeredKinds() const
{
    MutexLocker lock(&m_lock);
    return m_kinds;
}

std::vector<Registration> Host::registrations() const
{
    MutexLocker lock(&m_lock);
    return m_registrations;
}

size_t Host::outstandingAllocations() const
{
    MutexLocker lock(&m_allocationLock);
    return m_allocations.size();
}

size_t Host::foreignFrees() const
{
    MutexLocker lock(&m_allocationLock);
    return m_foreignFrees;
}

void Host::clearRegistrations()
{
    MutexLocker lock(&m_lock);
    m_registrations.clear();
    m_kinds.clear();
}

// The trace sink and the list of live allocations survive. Retired and current item entries are
// destroyed, so item records of blocks handed out earlier must not be read after this.
void Host::reset()
{
    MutexLocker lock(&m_lock);
    m_traces.clear();
    m_conditions.clear();
    m_conditionCalls = 0;
    m_conditionKeywords.clear();
    m_conditionHook = nullptr;
    m_itemQueries.clear();
    auto clearEntry = [](ItemEntry& entry) {
        for (HostValue& value : entry.values)
            clearHostVariant(&value.value);
    };
    // The variants are cleared while the entries still exist, the retired ones as well, since
    // those own their copies until now.
    for (auto& item : m_items)
        clearEntry(*item.second);
    for (auto& item : m_retiredItems)
        clearEntry(*item);
    m_items.clear();
    m_retiredItems.clear();
    m_certificateSettings.clear();
    m_kinds.clear();
    m_registrations.clear();
    m_responder = nullptr;
    m_recording = true;
    // Released before the other mutex is taken, so the two are not held together here and need no
    // fixed order.
    lock.unlock();
    MutexLocker allocations(&m_allocationLock);
    m_foreignFrees = 0;
}

void* Host::allocate(size_t size)
{
    MutexLocker lock(&m_allocationLock);
    return allocateLocked(size);
}

void* Host::allocateLocked(size_t size)
{
    // A size of 0 becomes 1 so that a null result means failure and nothing else. newValueBlock
    // with no entries asks for arrays of 0 bytes and would otherwise take a null for lack of
    // memory.
    void* memory = std::malloc(size ? size : 1);
    if (memory)
        m_allocations.push_back(memory);
    return memory;
}

void Host::traceCallback(uint32_t taskHandle, uint32_t level, const char16_t* text)
{
    Host& host = instance();
    // Read once, so the copy and the decision to store agree even if setRecording() runs
    // meanwhile. With recording off and a sink for levels up to 2, a level 3 trace leaves at the
    // next test, while a level 2 trace goes on to the sink.
    const bool recording = host.m_recording.load();
    if (!recording && static_cast<int64_t>(level) > host.m_seenTraceLevel.load())
        return; // nobody keeps or sees it: no lock
    // A text to keep is copied before the lock is taken: every thread of
    // the plug-in passes here, so the section under the lock stays short.
    std::optional<TraceRecord> kept;
    if (recording)
        kept.emplace(TraceRecord{taskHandle, level, text ? std::u16string(text) : std::u16string()});
    std::function<void(const TraceRecord&)> sink;
    {
        MutexLocker lock(&host.m_lock);
        // Looked up again under the lock, as the sink may have changed since the first test.
        const bool seen = static_cast<int64_t>(level) <= host.m_seenTraceLevel.load();
        if (!kept && !seen)
            return; // nobody keeps or sees it
        // The sink is copied so that it can run after the lock is released. A sink replaced just
        // then may therefore still get this trace after setTraceSink() has returned, and what it
        // refers to must live that long.
        if (seen)
            sink = host.m_traceSink;
        // Without a sink the record can be moved into the list; with one it is copied, because the
        // sink still reads it below.
        if (kept && !seen)
            host.m_traces.push_back(std::move(*kept));
        else if (kept)
            host.m_traces.push_back(*kept);
    }
    if (sink)
        sink(kept ? *kept : TraceRecord{taskHandle, level, text ? std::u16string(text) : std::u16string()});
}

void* Host::allocCallback(uint32_t size)
{
    return instance().allocate(size);
}

void Host::freeCallback(void* memory)
{
    if (!memory)
        return;
    Host& host = instance();
    {
        MutexLocker lock(&host.m_allocationLock);
        std::vector<void*>& live = host.m_allocations;
        // The found slot takes the last pointer and the list shrinks by one, which avoids shifting
        // the rest: freeing B from A, B, C, D leaves A, D, C. The order of the list is therefore
        // only roughly that of allocation.
        const auto found = std::find(live.rbegin(), live.rend(), memory);
        // A second free of the same block ends up here too, unless its address has been handed out
        // again in between.
        if (found == live.rend()) {
            // Not ours: leave it alone rather than corrupt the heap.
            ++host.m_foreignFrees;
            return;
        }
        *found = live.back();
        live.pop_back();
    }
    // Freed only after the pointer has left the list. Once freed, malloc may give the same address
    // to another thread, and that thread's entry must not be the one removed.
    std::free(memory);
}

// The answer comes from the first source that has one: the responder, the hook, the table, then
// the built-in default. With a responder set, the other three are not consulted.
int32_t Host::checkConditionCallback(uint32_t taskIndex, uintptr_t context, const char16_t* keyword,
                                     const OctValueBlock* block)
{
    Host& host = instance();
    const std::u16string key = keyword ? keyword : u"";
    MutexLocker lock(&host.m_lock);
    // Counted whether or not recording is on, and also for questions the responder answers.
    ++host.m_conditionCalls;
    if (host.m_recording)
        host.m_conditionKeywords.push_back(key);
    if (HostResponder* responder = host.m_responder) {
        lock.unlock();
        return responder->checkCondition(taskIndex, context, key, block);
    }
    if (host.m_conditionHook) {
        // The test asks whether the hook gave a result, not whether that result is true: an answer
        // of false returns 0 here and does not fall through to the table.
        if (std::optional<bool> result = host.m_conditionHook(key, block))
            return *result ? 1 : 0;
    }
    auto found = host.m_conditions.find(key);
    if (found != host.m_conditions.end())
        return found->second ? 1 : 0;
    return key.empty() || key == u"Default" || key == u"Always" ? 1 : 0;
}

// Must be called without m_allocationLock, which it takes itself. For two ordinary values it makes
// six pieces: the block, its three arrays and two variants. The item records borrow their texts
// from the entry, which therefore has to stay stored.
OctValueBlock* Host::buildBlock(const ItemEntry& entry)
{
    const std::vector<HostValue>& values = entry.values;
    const size_t n = values.size();
    MutexLocker lock(&m_allocationLock); // once for all the pieces
    auto* block = static_cast<OctValueBlock*>(allocateLocked(sizeof(OctValueBlock)));
    if (!block)
        return nullptr;
    // Zeroing makes the array pointers null, and the early returns below rely on that for their
    // blocks without arrays.
    std::memset(block, 0, sizeof *block);
    switch (entry.answer) {
    case ItemAnswer::EmptyBlock:
        return block;
    case ItemAnswer::NegativeCount:
        block->count = -1;
        return block;
    case ItemAnswer::MissingArrays:
        block->count = static_cast<int32_t>(n);
        return block;
    default:
        break;
    }
    block->count = static_cast<int32_t>(n);
    block->items = static_cast<OctItemRecord*>(allocateLocked(n * sizeof(OctItemRecord)));
    block->values = static_cast<OctValueRecord*>(allocateLocked(n * sizeof(OctValueRecord)));
    block->words = static_cast<uint32_t*>(allocateLocked(n * sizeof(uint32_t)));
    if (!block->items || !block->values || !block->words)
        return block; // the plug-in frees what is there
    for (size_t i = 0; i < n; ++i) {
        OctItemRecord& item = block->items[i];
        std::memset(&item, 0, sizeof item);
        item.itemId = values[i].itemId.c_str();
        item.subscriptionItemId = values[i].subscriptionItemId.c_str();
        OctValueRecord& record = block->values[i];
        // Leaves the variant pointer null, which is the state NullVariants hands out and also what
        // remains when the allocation below fails.
        std::memset(&record, 0, sizeof record);
        record.quality = values[i].quality;
        record.timestamp = values[i].timestamp;
        if (entry.answer == ItemAnswer::NullVariants)
            continue;
        record.value = static_cast<OctVariant*>(allocateLocked(sizeof(OctVariant)));
        if (record.value)
            copyHostVariant(record.value, values[i].value);
        block->words[i] = 0;
    }
    return block;
}

int32_t Host::getItemValuesCallback(uint32_t taskIndex, const OctTriggerData* data, const char16_t* itemName,
                                    OctValueBlock** block, uint32_t* flag)
{
    Host& host = instance();
    const std::u16string_view name = itemName ? std::u16string_view(itemName) : std::u16string_view();
    const ItemEntry* entry = nullptr;
    {
        MutexLocker lock(&host.m_lock);
        if (host.m_recording)
            host.m_itemQueries.emplace_back(name);
        if (HostResponder* responder = host.m_responder) {
            // The responder may call newValueBlock or other Host methods, so the lock must be gone
            // by now. The pointer was read under the lock and stays in a local.
            lock.unlock();
            OctValueBlock* answered = nullptr;
            uint32_t answeredFlag = 0;
            const int32_t found =
                responder->getItemValues(taskIndex, data, std::u16string(name), &answered, &answeredFlag);
            // A caller that passed no place for the block could not free it either, so a block the
            // responder made is freed here.
            if (block)
                *block = found ? answered : nullptr;
            else if (answered)
                host.freeValueBlock(answered);
            if (flag)
                *flag = answeredFlag;
            return found;
        }
        auto found = host.m_items.find(name);
        // For an unknown name the caller's block and flag are left as they were.
        if (found == host.m_items.end())
            return 0;
        // Entries are never changed and live until reset() (replaced ones
        // are retired, not freed), so the block may point at their texts.
        entry = found->second.get();
    }
    if (block) {
        // Only NullBlock, or Values with an empty list, gives a null block. The other forms are
        // built even without values: MissingArrays then has a count of 0. The result is 1 either
        // way, so 1 does not promise a block.
        const bool noBlock = entry->answer == ItemAnswer::NullBlock ||
                             (entry->answer == ItemAnswer::Values && entry->values.empty());
        *block = noBlock ? nullptr : host.buildBlock(*entry);
    }
    if (flag)
        *flag = entry->flag;
    return 1;
}

void Host::registerKindCallback(const uint32_t* kind)
{
    Host& host = instance();
    MutexLocker lock(&host.m_lock);
    // A null pointer is noted as kind 0, and repeats are kept in the order they arrive.
    host.m_kinds.push_back(kind ? *kind : 0u);
}

void Host::registerConnectionCallback(const uint32_t* kind, const char16_t* connection)
{
    Host& host = instance();
    MutexLocker lock(&host.m_lock);
    host.m_registrations.push_back({kind ? *kind : 0u, connection ? connection : u"", u""});
}

void Host::registerActionCallback(const uint32_t* kind, const char16_t* connection, const char16_t* action)
{
    Host& host = instance();
    MutexLocker lock(&host.m_lock);
    host.m_registrations.push_back({kind ? *kind : 0u, connection ? connection : u"", action ? action : u""});
}

// Fills five slots by position. Stored texts "a", "" and "c" give copies in slots 0 and 2 and null
// in 1, 3 and 4; texts beyond the fifth are ignored, and an unknown kind gives five nulls.
void Host::getCertificateSettingsCallback(const char16_t* kindName, char16_t* texts[5])
{
    if (!texts)
        return;
    Host& host = instance();
    MutexLocker lock(&host.m_lock);
    auto found = host.m_certificateSettings.find(kindName ? kindName : u"");
    for (size_t i = 0; i < 5; ++i) {
        texts[i] = nullptr;
        if (found == host.m_certificateSettings.end() || i >= found->second.size() || found->second[i].empty())
            continue;
        const std::u16string& text = found->second[i];
        // Plain malloc, not allocate(): these texts do not show in outstandingAllocations(), and
        // freeCallback would count them as foreign and not release them. The extra unit holds the
        // terminator, so a text of 3 units takes 8 bytes.
        auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
        if (!copy)
            continue;
        std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
        texts[i] = copy;
    }
}

// The lock covers the pointer, not the calls: a callback that has already picked up the old
// responder may still be using it after this returns.
void Host::setResponder(HostResponder* responder)
{
    MutexLocker lock(&m_lock);
    m_responder = responder;
}

// Stops adding only; what has been kept so far stays until it is cleared.
void Host::setRecording(bool recording)
{
    MutexLocker lock(&m_lock);
    m_recording = recording;
}

OctValueBlock* Host::newValueBlock(const std::vector<BlockEntry>& entries)
{
    const size_t n = entries.size();
    auto* block = static_cast<OctValueBlock*>(allocate(sizeof(OctValueBlock)));
    if (!block)
        return nullptr;
    std::memset(block, 0, sizeof *block);
    block->items = static_cast<OctItemRecord*>(allocate(n * sizeof(OctItemRecord)));
    block->values = static_cast<OctValueRecord*>(allocate(n * sizeof(OctValueRecord)));
    block->words = static_cast<uint32_t*>(allocate(n * sizeof(uint32_t)));
    if (!block->items || !block->values || !block->words) {
        // The count is still 0 here, so freeValueBlock does not look into the values array, whose
        // contents are not set yet.
        freeValueBlock(block);
        return nullptr;
    }
    std::memset(block->items, 0, n * sizeof(OctItemRecord));
    std::memset(block->values, 0, n * sizeof(OctValueRecord));
    std::memset(block->words, 0, n * sizeof(uint32_t));
    // If the variant for entry 1 of 3 cannot be allocated, freeValueBlock walks all three records,
    // frees the variant of record 0 and skips the null pointers of the other two.
    block->count = static_cast<int32_t>(n); // only the records set so far are freed on failure
    for (size_t i = 0; i < n; ++i) {
        const BlockEntry& entry = entries[i];
        block->items[i].subscriptionItemId = entry.subscriptionItemId;
        block->items[i].itemId = entry.itemId;
        OctValueRecord& record = block->values[i];
        record.quality = entry.quality;
        record.timestamp = entry.timestamp;
        record.value = static_cast<OctVariant*>(allocate(sizeof(OctVariant)));
        if (!record.value) {
            freeValueBlock(block);
            return nullptr;
        }
        std::memset(record.value, 0, sizeof(OctVariant));
        if (entry.value)
            copyHostVariant(record.value, *entry.value);
    }
    return block;
}

// Also copes with the faulty block forms: a count of -1 skips the loop, and null arrays are passed
// over. The item texts are left alone, as they belong to whoever supplied them. The block goes
// last because its fields are read until then.
void Host::freeValueBlock(OctValueBlock* block)
{
    if (!block)
        return;
    if (block->values) {
        for (int32_t i = 0; i < block->count; ++i) {
            if (OctVariant* value = block->values[i].value) {
                clearHostVariant(value);
                freeCallback(value);
            }
        }
    }
    freeCallback(block->items);
    freeCallback(block->values);
    freeCallback(block->words);
    freeCallback(block);
}

// --- TaskRecords ---------------------------------------------------------------

size_t TaskRecords::addItem(const std::u16string& subscriptionItemId, const std::u16string& itemId)
{
    m_texts.push_back(subscriptionItemId);
    // Stays valid across the next push_back because a deque does not move its elements. In a
    // vector, growth could move a short string along with its characters.
    const char16_t* subscription = m_texts.back().c_str();
    m_texts.push_back(itemId);
    OctItemRecord record{};
    record.subscriptionItemId = subscription;
    record.itemId = m_texts.back().c_str();
    // The records sit in a vector, so their own addresses hold only until the next addItem; the
    // texts they point at do not move.
    m_items.push_back(record);
    return m_items.size() - 1;
}

uintptr_t TaskRecords::addTrigger(uint8_t type, const std::u16string& configText, const std::u16string& name)
{
    HostTrigger described;
    described.type = type;
    described.kind = type;
    described.configText = configText;
    described.name = name;
    return addTrigger(described);
}

uintptr_t TaskRecords::addTrigger(const HostTrigger& described)
{
    // The trigger is created in its final place in the deque and filled there, since its parts
    // point at each other and the record points into it.
    m_triggerData.emplace_back();
    Trigger& trigger = m_triggerData.back();
    trigger.described = described;
    // The pointers below must come from this stored copy; the caller's object may be gone before
    // the task is added.
    const HostTrigger& kept = trigger.described;
    auto textOrNull = [](const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); };
    for (const std::u16string& entry : kept.timerEntries)
        trigger.entryTexts.push_back(entry.c_str());
    trigger.definition.kind = kept.kind;
    trigger.definition.itemName = textOrNull(kept.itemName);
    trigger.definition.variableName = textOrNull(kept.variableName);
    trigger.definition.timerMode = kept.timerMode;
    trigger.definition.timerEntryCount = static_cast<uint32_t>(trigger.entryTexts.size());
    // Taken after the list is complete, because push_back may move the array. Two entries give a
    // count of 2 and the array, none gives 0 and null.
    trigger.definition.timerEntries = trigger.entryTexts.empty() ? nullptr : trigger.entryTexts.data();
    trigger.descriptor.type = kept.type;
    trigger.descriptor.definition = kept.withDefinition ? &trigger.definition : nullptr;
    trigger.description.name = kept.name.c_str();
    OctTriggerRecord record{};
    // The descriptor's address serves as the key, so it is nonzero and differs between triggers of
    // this object.
    record.key = reinterpret_cast<uintptr_t>(&trigger.descriptor);
    // Unlike the names, an empty configuration text is passed as an empty string and not as null.
    record.configText = kept.configText.c_str();
    record.description = kept.name.empty() ? nullptr : &trigger.description;
    m_triggers.push_back(record);
    return record.key;
}

void TaskRecords::addEmptyTrigger(const std::u16string& configText)
{
    m_texts.push_back(configText);
    OctTriggerRecord record{};
    record.key = 0;
    record.configText = m_texts.back().c_str();
    m_triggers.push_back(record);
}

OctStatus TaskRecords::addTask(const PluginLibrary& plugin, uint32_t taskHandle, const std::u16string& configText)
{
    if (!plugin.addTask)
        return OCT_E_FAIL;
    // One slot per record, reset to 0 and null, so slots the plug-in leaves unwritten do not show
    // answers of an earlier call.
    triggerKeys.assign(m_triggers.size(), 0);
    itemRefs.assign(m_items.size(), nullptr);
    // The plug-in gets the addresses of these local pointers. Only what it writes into the arrays
    // is kept; if it redirected a pointer, the change would end with this call.
    uintptr_t* keys = triggerKeys.data();
    const OctItemRecord** refs = itemRefs.data();
    taskIndex = 0;
    return plugin.addTask(taskHandle, configText.c_str(), static_cast<uint32_t>(m_triggers.size()),
                          m_triggers.data(), static_cast<uint32_t>(m_items.size()), m_items.data(), &taskIndex,
                          &keys, &refs);
}

} // namespace octhost
