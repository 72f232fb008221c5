/*
 * Plays the host for the plug-in: it declares tasks, produces item and variable values, fires
 * triggers and answers the plug-in's questions. Values come from a source thread, which follows a
 * schedule, and from an input thread reading standard input; both publish samples under m_lock,
 * which queues the triggers linked to the value. One firing thread takes triggers from that queue
 * and calls the plug-in with m_lock released. The plug-in is answered from the samples of the
 * running firing, found through a context pointer, or from current values read under the lock.
 * Tasks must be added before the threads start.
 */
#include "host/GatewayHost.h"

#include "host/HostJson.h"
#include "host/HostText.h"
#include "host/HostValues.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <sstream>

namespace octhost {

namespace {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kMaxChangesKept = 64;   // per value, for ItemQualityChanged
constexpr size_t kMaxInputLine = 64 * 1024;
// The quality of an item that has no value yet: BAD (not connected).
constexpr uint16_t kQualityNotConnected = 0x08;

// The top two bits of the low byte hold the class: 0xC0 is good, 0x00 bad. A quality such as 0x40
// matches neither, so isGood and isBad are not opposites.
bool isGood(uint16_t quality)
{
    return (quality & 0xC0) == 0xC0;
}

bool isBad(uint16_t quality)
{
    return (quality & 0xC0) == 0x00;
}

const char* kindName(uint8_t kind)
{
    switch (kind) {
    case OCT_TRIGGER_ITEM:
        return "item";
    case OCT_TRIGGER_VARIABLE:
        return "variable";
    case OCT_TRIGGER_DATA_CHANGE:
        return "datachange";
    case OCT_TRIGGER_TIMER:
        return "timer";
    default:
        return "unknown";
    }
}

// The parts of a placeholder text "#%-Type%Source%Extra-%#": markers
// removed, cut at "%", empty parts skipped.
std::vector<std::string> placeholderParts(const std::string& text)
{
    // "#%-Item%Temp%%-%#" loses its markers, becomes "Item%Temp%%" and gives the parts Item and
    // Temp. The markers are optional: a bare "Item%Temp" gives the same two parts.
    std::string inner = text;
    const std::string start = "#%-";
    const std::string end = "-%#";
    if (inner.compare(0, start.size(), start) == 0)
        inner.erase(0, start.size());
    if (inner.size() >= end.size() && inner.compare(inner.size() - end.size(), end.size(), end) == 0)
        inner.erase(inner.size() - end.size());
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(inner);
    while (std::getline(stream, part, '%')) {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// --- the parts of a task -------------------------------------------------------

struct GatewayHost::Value {
    const ValueDeclaration* declaration = nullptr; // in the task's configuration
    Task* task = nullptr;
    std::u16string itemId;         // texts the item records of blocks point at
    std::u16string subscriptionId;
    std::vector<Trigger*> itemTriggers;       // fired when the item changes
    std::vector<Trigger*> dataChangeTriggers; // collect the item's changes
    std::vector<Trigger*> variableTriggers;   // fired when the variable is set

    // Guarded by the host's m_lock (not checked by the analysis: see m_tasks).
    bool hasValue = false;
    Sample current;
    struct Change {
        OctFileTime timestamp;
        uint16_t quality;
        bool hadValue;
        uint16_t previousQuality;
    };
    std::deque<Change> changes; // the latest kMaxChangesKept, oldest first

    // The source thread's own.
    std::mt19937_64 random;
};

struct GatewayHost::Trigger {
    const TriggerDeclaration* declaration = nullptr;
    Task* task = nullptr;
    uintptr_t key = 0; // the plug-in's trigger key, set by addTasks

    // Guarded by the host's m_lock (not checked by the analysis: see m_tasks).
    bool queued = false;
    // Samples gathered since the last firing, in the order they were published; one firing takes
    // them all. The queued flag above is true exactly while the trigger stands in m_firingQueue,
    // so a trigger is never in the queue twice.
    std::vector<std::pair<Value*, Sample>> pending;
    uint64_t firings = 0;
    uint64_t coalesced = 0;
    OctFileTime lastFired = 0;
};

struct GatewayHost::Task {
    TaskConfiguration configuration;
    uint32_t handle = 0;
    uint32_t index = 0; // the plug-in's task index, set by addTasks
    TaskRecords records;
    // Held by pointer so that the addresses kept in trigger links, byItemId, the firing queue and
    // the schedule stay valid while these vectors grow.
    std::vector<std::unique_ptr<Value>> values;
    std::vector<std::unique_ptr<Trigger>> triggers;
    std::map<std::u16string, Value*> byItemId;
};

// One call of OCTFireTrigger; its address is the condition context.
struct GatewayHost::Firing {
    Trigger* trigger = nullptr;
    // Keeps the samples alive for the length of the call: the value block made in fire is built
    // from pointers to their variants, and getItemValues reads them through the context.
    std::vector<std::pair<Value*, Sample>> samples;
};

// An entry of the source thread's schedule.
struct GatewayHost::Scheduled {
    SteadyClock::time_point due;
    Value* value = nullptr;     // a source tick, or
    Trigger* trigger = nullptr; // a timer tick
    uint64_t tick = 0;
    bool operator>(const Scheduled& other) const { return due > other.due; }
};

// --- construction ----------------------------------------------------------------

GatewayHost::GatewayHost(const PluginLibrary& plugin, std::vector<TaskConfiguration> tasks, Options options)
    : m_plugin(plugin), m_options(options)
{
    uint32_t handle = options.firstTaskHandle;
    for (TaskConfiguration& configuration : tasks) {
        auto task = std::make_unique<Task>();
        // The move comes before any pointer is taken: the loops below keep addresses of
        // declarations inside task->configuration. Its vectors must therefore not grow or be
        // replaced afterwards.
        task->configuration = std::move(configuration);
        task->handle = handle++;
        for (const ValueDeclaration& declaration : task->configuration.values) {
            auto value = std::make_unique<Value>();
            value->declaration = &declaration;
            value->task = task.get();
            value->itemId = FromUtf8(declaration.name);
            value->subscriptionId = FromUtf8(declaration.subscriptionId.empty() ? declaration.name
                                                                                 : declaration.subscriptionId);
            value->random.seed(declaration.source.seed);
            if (declaration.role == ValueDeclaration::Role::Item) {
                task->records.addItem(value->subscriptionId, value->itemId);
                task->byItemId[value->itemId] = value.get();
            }
            task->values.push_back(std::move(value));
        }
        for (const TriggerDeclaration& declaration : task->configuration.triggers) {
            auto trigger = std::make_unique<Trigger>();
            trigger->declaration = &declaration;
            trigger->task = task.get();
            Trigger* raw = trigger.get();
            task->triggers.push_back(std::move(trigger));
            // Links run from value to trigger, so publishing needs no search. A name that matches
            // no declaration leaves the trigger without a link, and no published value then queues
            // it. An empty item list of a data change trigger stands for all items of the task.
            switch (declaration.kind) {
            case OCT_TRIGGER_ITEM:
                if (Value* value = findValue(*task, declaration.itemName, ValueDeclaration::Role::Item))
                    value->itemTriggers.push_back(raw);
                break;
            case OCT_TRIGGER_VARIABLE:
                if (Value* value = findValue(*task, declaration.variableName, ValueDeclaration::Role::Variable))
                    value->variableTriggers.push_back(raw);
                break;
            case OCT_TRIGGER_DATA_CHANGE:
                for (auto& value : task->values) {
                    if (value->declaration->role != ValueDeclaration::Role::Item)
                        continue;
                    const auto& names = declaration.items;
                    if (names.empty() || std::find(names.begin(), names.end(), value->declaration->name) != names.end())
                        value->dataChangeTriggers.push_back(raw);
                }
                break;
            default:
                break;
            }
        }
        m_tasks.push_back(std::move(task));
    }
}

GatewayHost::~GatewayHost()
{
    // The threads use this object and must be joined before its members go; destroying a joinable
    // std::thread would also end the process.
    stop();
}

// The role is part of the key, so an item and a variable may share a name. Among values of the
// same role the first declared one wins.
GatewayHost::Value* GatewayHost::findValue(Task& task, const std::string& name, ValueDeclaration::Role role)
{
    for (auto& value : task.values) {
        if (value->declaration->role == role && value->declaration->name == name)
            return value.get();
    }
    return nullptr;
}

GatewayHost::Value* GatewayHost::valueOfItemId(Task& task, const char16_t* itemId) const
{
    if (!itemId)
        return nullptr;
    auto found = task.byItemId.find(itemId);
    return found == task.byItemId.end() ? nullptr : found->second;
}

void GatewayHost::note(const std::string& text) const
{
    std::fprintf(stderr, "octhost: %s\n", text.c_str());
}

bool GatewayHost::addTasks(std::string* error)
{
    Host& host = Host::instance();
    for (auto& task : m_tasks) {
        for (const char* kind : {"REST", "NoSQL"}) {
            // Five texts are set for each kind, empty where the configuration names none, so a
            // task does not inherit the texts of the one before. They must be in place before
            // addTask, because the plug-in fetches them during OCTAddTask.
            std::vector<std::u16string> texts(5);
            auto found = task->configuration.certificates.find(kind);
            if (found != task->configuration.certificates.end()) {
                for (size_t i = 0; i < 5; ++i)
                    texts[i] = FromUtf8(found->second[i]);
            }
            host.setCertificateSettings(FromUtf8(kind), texts);
        }
        for (const auto& trigger : task->triggers) {
            const TriggerDeclaration& declaration = *trigger->declaration;
            HostTrigger described;
            described.type = declaration.kind;
            described.kind = declaration.kind;
            described.configText = FromUtf8(declaration.configText);
            described.name = FromUtf8(declaration.name);
            described.itemName = FromUtf8(declaration.itemName);
            described.variableName =
                FromUtf8(declaration.kind == OCT_TRIGGER_TIMER ? declaration.name : declaration.variableName);
            described.timerMode = declaration.timerMode;
            for (const std::string& entry : declaration.timerEntries)
                described.timerEntries.push_back(FromUtf8(entry));
            trigger->key = task->records.addTrigger(described);
        }
        const OctStatus status =
            task->records.addTask(m_plugin, task->handle, FromUtf8(task->configuration.pluginText));
        if (status != OCT_S_OK) {
            char text[64];
            std::snprintf(text, sizeof text, "0x%08X", status);
            *error = task->configuration.path + ": OCTAddTask failed (" + text + ")";
            // Tasks added before the refused one stay added; this one and those after it keep
            // index 0.
            return false;
        }
        task->index = task->records.taskIndex;
        note(task->configuration.path + " added as task index " + std::to_string(task->index) + " (task handle " +
             std::to_string(task->handle) + ")");
    }
    return true;
}

// --- threads -----------------------------------------------------------------------

void GatewayHost::start()
{
    // A second call does nothing. The threads read task indexes and trigger keys without a lock,
    // so addTasks has to be finished before this runs.
    if (m_started)
        return;
    m_started = true;
    bool needInput = false;
    for (auto& task : m_tasks) {
        for (auto& value : task->values)
            needInput = needInput || value->declaration->source.kind == SourceKind::Stdin;
    }
    m_firingThread = std::thread([this] { firingLoop(); });
    m_sourceThread = std::thread([this] { sourceLoop(); });
    if (needInput) {
        // The pipe exists to end the input thread's poll, which a condition variable cannot wake.
        // If it cannot be made, standard input is left unread while the other sources and the
        // triggers still run.
        if (pipe(m_inputWake) != 0) {
            note(std::string("cannot read standard input: ") + std::strerror(errno));
        } else {
            m_inputThread = std::thread([this] { inputLoop(); });
        }
    }
}

void GatewayHost::stop()
{
    {
        // The flag is set under m_lock so that a thread cannot test it, miss the change and then
        // sleep through the notification below. A later call returns here, which lets the
        // destructor follow an explicit stop.
        MutexLocker lock(&m_lock);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    m_sourceWake.notify_all();
    m_firingWake.notify_all();
    if (m_inputWake[1] >= 0) {
        const char byte = 1;
        if (write(m_inputWake[1], &byte, 1) != 1)
            note(std::string("cannot wake the input thread: ") + std::strerror(errno));
    }
    // m_lock is free during the joins, because the threads may need it to see the flag or to
    // finish their work. A firing in progress is waited for, so stop can take as long as the
    // plug-in's call.
    if (m_sourceThread.joinable())
        m_sourceThread.join();
    if (m_inputThread.joinable())
        m_inputThread.join();
    if (m_firingThread.joinable())
        m_firingThread.join();
    // The pipe is closed after the joins, since the input thread polls its read end until then.
    for (int& fd : m_inputWake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    MutexLocker lock(&m_lock);
    if (m_unfired > 0)
        note(std::to_string(m_unfired) + " trigger firings were still waiting and were not made");
}

void GatewayHost::publish(Value& value, Sample sample)
{
    MutexLocker lock(&m_lock);
    publishLocked(value, std::move(sample));
}

void GatewayHost::publishLocked(Value& value, Sample sample)
{
    // The caller holds m_lock. Once stopping is set, samples are dropped, so no published value
    // queues a trigger after the firing thread has emptied the queue.
    if (m_stopping)
        return;
    // A first value counts as a change, as does a different value or quality; a new timestamp
    // alone does not.
    const bool changed = !value.hasValue || value.current.quality != sample.quality ||
                         !SameValue(value.current.value.get(), sample.value.get());
    const bool hadValue = value.hasValue;
    const uint16_t previousQuality = value.current.quality;
    if (changed) {
        value.changes.push_back({sample.timestamp, sample.quality, hadValue, previousQuality});
        if (value.changes.size() > kMaxChangesKept)
            value.changes.pop_front();
    }
    value.hasValue = true;
    value.current = sample;
    // A variable fires its triggers each time it is set, even to the value it has; an item does so
    // only on a change. Going from 4 to 5 and then to 5 again, with the same quality, gives a
    // variable trigger two samples and an item trigger one.
    if (value.declaration->role == ValueDeclaration::Role::Variable) {
        for (Trigger* trigger : value.variableTriggers)
            markLocked(*trigger, &value, &sample);
    } else if (changed) {
        for (Trigger* trigger : value.itemTriggers)
            markLocked(*trigger, &value, &sample);
        for (Trigger* trigger : value.dataChangeTriggers)
            markLocked(*trigger, &value, &sample);
    }
}

void GatewayHost::markLocked(Trigger& trigger, Value* value, const Sample* sample)
{
    // A null sample marks a timer tick, which carries no value. Samples are added even when the
    // trigger is already queued, so three changes during a long firing lead to one further firing
    // with three samples.
    if (sample) {
        // At the limit the oldest sample gives way to the newest, which bounds memory when values
        // change faster than the plug-in takes them.
        if (trigger.pending.size() >= kMaxPendingValues) {
            trigger.pending.erase(trigger.pending.begin());
            ++trigger.coalesced;
        }
        trigger.pending.emplace_back(value, *sample);
    } else if (trigger.queued) {
        ++trigger.coalesced; // a timer tick while the last one still waits
    }
    if (!trigger.queued) {
        trigger.queued = true;
        m_firingQueue.push_back(&trigger);
        m_firingWake.notify_one();
    }
}

void GatewayHost::firingLoop()
{
    // OCTFireTrigger is called from this thread alone, so firings run one at a time, in the order
    // the triggers were queued.
    MutexLocker lock(&m_lock);
    for (;;) {
        while (!m_stopping && m_firingQueue.empty())
            lock.wait(m_firingWake);
        if (m_stopping) {
            m_unfired += m_firingQueue.size();
            for (Trigger* trigger : m_firingQueue) {
                trigger->queued = false;
                trigger->pending.clear();
            }
            m_firingQueue.clear();
            return;
        }
        Trigger* trigger = m_firingQueue.front();
        m_firingQueue.pop_front();
        // Cleared before the lock is released: a change that arrives while the plug-in works then
        // queues the trigger again. Otherwise its sample would sit in pending with no firing to
        // take it.
        trigger->queued = false;
        std::vector<std::pair<Value*, Sample>> pending;
        pending.swap(trigger->pending);
        // fire takes m_lock itself at its end, so holding it here would block this thread on
        // itself. Releasing it also lets the sources publish while a slow call runs.
        lock.unlock();
        fire(*trigger, std::move(pending));
        lock.relock();
    }
}

void GatewayHost::fire(Trigger& trigger, std::vector<std::pair<Value*, Sample>> pending)
{
    Host& host = Host::instance();
    Firing firing;
    firing.trigger = &trigger;
    firing.samples = std::move(pending);
    OctTriggerData data{};
    data.type = trigger.declaration->kind;
    // The address of a local serves as the context, so it is valid only until fireTrigger returns;
    // getItemValues turns it back into a Firing.
    data.conditionContext = reinterpret_cast<uintptr_t>(&firing);
    if (trigger.declaration->kind != OCT_TRIGGER_TIMER) {
        std::vector<BlockEntry> entries;
        // The entries hold pointers to the value's texts and to the samples' variants. The loop
        // has to bind by reference: pointers into a copied pair would dangle as soon as its turn
        // of the loop ends.
        for (const auto& [value, sample] : firing.samples)
            entries.push_back({value->subscriptionId.c_str(), value->itemId.c_str(), &sample.value.get(),
                               sample.quality, sample.timestamp});
        data.dataChanged = host.newValueBlock(entries);
        if (!data.dataChanged)
            note("out of memory for the values of trigger " + trigger.declaration->name);
    }
    const OctStatus status = m_plugin.fireTrigger(trigger.task->index, trigger.key, &data);
    host.freeValueBlock(data.dataChanged);
    if (status != OCT_S_OK) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", status);
        note("OCTFireTrigger failed for trigger " + trigger.declaration->name + " (" + text + ")");
    }
    MutexLocker lock(&m_lock);
    // Counted after the call and whatever its status, so failed firings are included and running
    // ones are not.
    ++trigger.firings;
    ++m_firings;
    trigger.lastFired = FileTimeNow();
}

bool GatewayHost::sourceSample(Value& value, uint64_t tick, Sample* sample, std::chrono::milliseconds* next)
{
    // Makes the sample of one tick and sets next to the wait until the following one. False means
    // there is no sample for this tick, and sourceLoop then does not schedule the source again.
    const ValueDeclaration& declaration = *value.declaration;
    const SourceSettings& source = declaration.source;
    // Time is derived from the tick number, not from a clock, so a late tick does not shift the
    // curve: with every at 500 ms, tick 6 stands for 3000 ms.
    const auto elapsed = std::chrono::milliseconds(static_cast<int64_t>(tick) * source.every.count());
    uint16_t quality = source.quality;
    // Splits time into stretches of the toggle length and uses toggleQuality in the odd ones. For
    // a toggle of 10 s, 9 s falls in stretch 0 with the normal quality, 12 s in stretch 1 with
    // toggleQuality, and 20 s in stretch 2 with the normal one again. The test for a positive
    // toggle also prevents a division by zero.
    auto toggledAt = [&](std::chrono::milliseconds at) {
        return source.toggle.count() > 0 && (at.count() / source.toggle.count()) % 2 == 1 ? source.toggleQuality
                                                                                          : source.quality;
    };
    OctVariant variant{};
    sample->timestamp = FileTimeNow();
    *next = source.every;
    switch (source.kind) {
    case SourceKind::Constant: {
        std::string error;
        if (!ParseValueText(source.constantText, declaration.type, &variant, &error))
            return false; // checked when the file was read
        // A constant is scheduled once per toggle period, so the parity of the tick is enough to
        // choose the quality.
        quality = source.toggle.count() > 0 && tick % 2 == 1 ? source.toggleQuality : source.quality;
        // Without a toggle only tick 0 yields a sample. Its wait is 0, so tick 1 comes up at once,
        // ends here and takes the source out of the schedule. The variant is cleared because no
        // sample has taken it over.
        if (source.toggle.count() == 0 && tick > 0) {
            OctVariantClear(&variant);
            return false;
        }
        *next = source.toggle;
        break;
    }
    case SourceKind::Ramp: {
        // The number of values in one sweep: min 0, max 10 and step 4 give floor(2.5) + 1 = 3, so
        // the ticks run 0, 4, 8 and then 0 again.
        const uint64_t steps = static_cast<uint64_t>(std::floor((source.max - source.min) / source.step)) + 1;
        VariantFromNumber(source.min + source.step * static_cast<double>(tick % steps), declaration.type, &variant);
        quality = toggledAt(elapsed);
        break;
    }
    case SourceKind::Sine: {
        // Limits 20 and 30 give a middle of 25 and an amplitude of 5: tick 0 starts at 25, and a
        // quarter of the period later the value is 30.
        const double mid = (source.max + source.min) / 2;
        const double amplitude = (source.max - source.min) / 2;
        const double phase = 2 * kPi * static_cast<double>(elapsed.count()) / static_cast<double>(source.period.count());
        VariantFromNumber(mid + amplitude * std::sin(phase), declaration.type, &variant);
        quality = toggledAt(elapsed);
        break;
    }
    case SourceKind::Random: {
        std::uniform_real_distribution<double> distribution(source.min, source.max);
        VariantFromNumber(distribution(value.random), declaration.type, &variant);
        quality = toggledAt(elapsed);
        break;
    }
    case SourceKind::Counter:
        VariantFromNumber(source.start + source.step * static_cast<double>(tick), declaration.type, &variant);
        quality = toggledAt(elapsed);
        break;
    case SourceKind::Replay: {
        const size_t count = source.rows.size();
        // An empty replay gives nothing, and one that does not loop ends after its last row; a
        // looping one starts over through the modulo below.
        if (count == 0 || (!source.loop && tick >= count))
            return false;
        const size_t index = static_cast<size_t>(tick % count);
        const ReplayRow& row = source.rows[index];
        OctVariantCopy(&variant, &row.value);
        quality = row.quality;
        // The recorded time is used unless the settings ask for the present time or the row has
        // none, which 0 marks. The wait is the distance to the next row: offsets 0, 500 and 1500
        // give waits of 500 and 1000 ms. The last row has no following offset, so every applies.
        if (!source.stampNow && row.timestamp != 0)
            sample->timestamp = row.timestamp;
        *next = index + 1 < count ? std::chrono::milliseconds(source.rows[index + 1].offsetMs - row.offsetMs)
                                  : source.every;
        break;
    }
    case SourceKind::Stdin:
        return false;
    }
    sample->value = HeldVariant::adopt(&variant);
    sample->quality = quality;
    return true;
}

WallClock::time_point GatewayHost::nextScheduleTime(const Trigger& trigger, WallClock::time_point after) const
{
    const std::vector<int>& seconds = trigger.declaration->scheduleSeconds;
    const std::time_t now = WallClock::to_time_t(after);
    std::tm local{};
    localtime_r(&now, &local);
    // Tries today's times first and then tomorrow's. The first one later than now is returned, so
    // the result is the nearest time only when scheduleSeconds is in ascending order.
    for (int day = 0; day < 2; ++day) {
        for (int second : seconds) {
            std::tm at = local;
            at.tm_mday += day;
            // Seconds since midnight are split into clock fields: 45030 becomes hour 12, minute
            // 750 % 60 = 30 and second 30.
            at.tm_hour = second / 3600;
            at.tm_min = (second / 60) % 60;
            at.tm_sec = second % 60;
            // -1 has mktime work out whether daylight saving time applies at that moment, which
            // may differ from now. mktime also carries a day past the end of the month into the
            // next one.
            at.tm_isdst = -1;
            const std::time_t when = std::mktime(&at);
            if (when > now)
                return WallClock::from_time_t(when);
        }
    }
    return after + std::chrono::hours(24);
}

void GatewayHost::sourceLoop()
{
    std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<Scheduled>> schedule;
    const SteadyClock::time_point start = SteadyClock::now();
    // The first sample of every source is published at once, under one
    // hold of m_lock: a trigger that fires on the first change of one item
    // sees the first values of the others (a constant, a counter) too.
    std::vector<std::pair<Value*, Sample>> first;
    for (auto& task : m_tasks) {
        for (auto& value : task->values) {
            if (value->declaration->source.kind == SourceKind::Stdin)
                continue;
            Sample sample;
            std::chrono::milliseconds next{0};
            if (sourceSample(*value, 0, &sample, &next)) {
                first.emplace_back(value.get(), std::move(sample));
                schedule.push({start + next, value.get(), nullptr, 1});
            }
        }
    }
    {
        MutexLocker lock(&m_lock);
        for (auto& [value, sample] : first)
            publishLocked(*value, std::move(sample));
    }
    for (auto& task : m_tasks) {
        for (auto& trigger : task->triggers) {
            const TriggerDeclaration& declaration = *trigger->declaration;
            if (declaration.kind != OCT_TRIGGER_TIMER)
                continue;
            // Mode 0 repeats after a fixed interval, first one interval after the start; other
            // modes follow times of the day. Those are wall clock times, so their distance from
            // now is added to the steady clock the schedule runs on.
            if (declaration.timerMode == 0) {
                schedule.push({start + declaration.interval, nullptr, trigger.get(), 1});
            } else {
                const auto wallNow = WallClock::now();
                schedule.push({start + (nextScheduleTime(*trigger, wallNow) - wallNow), nullptr, trigger.get(), 1});
            }
        }
    }
    MutexLocker lock(&m_lock);
    while (!m_stopping) {
        // Only this thread adds entries, so an empty schedule stays empty and there is nothing
        // left but to wait for stop.
        if (schedule.empty()) {
            while (!m_stopping)
                lock.wait(m_sourceWake);
            break;
        }
        const Scheduled due = schedule.top();
        bool timedOut = false;
        // A wake-up before the due time leads back to the test; only a time-out or stop ends the
        // loop.
        while (!m_stopping && !timedOut)
            timedOut = !lock.waitUntil(m_sourceWake, due.due);
        if (m_stopping)
            break;
        schedule.pop();
        lock.unlock();
        if (due.value) {
            Sample sample;
            std::chrono::milliseconds next{0};
            if (sourceSample(*due.value, due.tick, &sample, &next)) {
                publish(*due.value, std::move(sample));
                // Counted from the due time, not from now, so delays do not add up: a tick due at
                // 10.000 s but handled at 10.030 s, with a wait of 1 s, is followed by one at
                // 11.000 s.
                schedule.push({due.due + next, due.value, nullptr, due.tick + 1});
            }
        } else {
            const TriggerDeclaration& declaration = *due.trigger->declaration;
            {
                MutexLocker relock(&m_lock);
                // stop may have come while the lock was free; a trigger marked then could enter a
                // queue that the firing thread has already emptied.
                if (!m_stopping)
                    markLocked(*due.trigger, nullptr, nullptr);
            }
            if (declaration.timerMode == 0) {
                schedule.push({due.due + declaration.interval, nullptr, due.trigger, due.tick + 1});
            } else {
                // The distance is worked out afresh from the wall clock after each tick, so a
                // changed clock or a daylight saving switch is taken into account from then on.
                const auto wallNow = WallClock::now();
                schedule.push({SteadyClock::now() + (nextScheduleTime(*due.trigger, wallNow) - wallNow), nullptr,
                               due.trigger, due.tick + 1});
            }
        }
        lock.relock();
    }
}

// --- standard input -------------------------------------------------------------

bool GatewayHost::handleInputLine(const std::string& line, std::string* error)
{
    std::string text = line;
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#')
        return true; // empty or a comment
    text.erase(0, first);
    std::string name;
    // Used when a line gives no quality: good. A timestamp of 0 likewise means none was given and
    // is replaced by the present time at the end.
    uint16_t quality = 0xC0;
    OctFileTime timestamp = 0;
    OctVariant variant{};
    Value* target = nullptr;
    // Searches the tasks in order and lets the first value of that name decide, whatever its role;
    // it is refused if its source is of another kind. On success target is set, and its declared
    // type then steers how the value is parsed.
    auto findStdinValue = [&](const std::string& wanted) -> bool {
        for (auto& task : m_tasks) {
            for (auto& value : task->values) {
                if (value->declaration->name != wanted)
                    continue;
                if (value->declaration->source.kind != SourceKind::Stdin) {
                    *error = wanted + " does not take its values from standard input";
                    return false;
                }
                target = value.get();
                return true;
            }
        }
        *error = "no item or variable is named \"" + wanted + "\"";
        return false;
    };
    if (text[0] == '{') {
        Json json;
        if (!ParseJson(text, &json, error))
            return false;
        const Json* nameField = JsonMember(json, "item");
        if (!nameField)
            nameField = JsonMember(json, "name");
        if (!nameField || !nameField->is_string()) {
            *error = "a value line needs \"item\": the name of an item or variable";
            return false;
        }
        if (!findStdinValue(nameField->get<std::string>()))
            return false;
        const Json* valueField = JsonMember(json, "value");
        if (!valueField) {
            *error = "a value line needs \"value\"";
            return false;
        }
        if (!VariantFromJson(*valueField, target->declaration->type, &variant, error))
            return false;
        if (const Json* q = JsonMember(json, "quality")) {
            const std::string qualityText =
                q->is_number() ? JsonNumberText(*q) : q->is_string() ? q->get<std::string>() : JsonText(*q);
            if (!ParseQuality(qualityText, &quality, error)) {
                // The variant is already filled here and no sample holds it yet, so this error
                // path and the one for the timestamp clear it.
                OctVariantClear(&variant);
                return false;
            }
        }
        if (const Json* t = JsonMember(json, "timestamp")) {
            if (!t->is_string() || !ParseTimestamp(t->get<std::string>(), &timestamp, error)) {
                if (!t->is_string())
                    *error = "\"timestamp\" must be a text";
                OctVariantClear(&variant);
                return false;
            }
        }
    } else {
        // Only the first equals sign separates, so Text=a=b gives the name Text and the value text
        // a=b. Blanks before it are trimmed from the name, while the value text is passed on with
        // its blanks.
        const size_t equals = text.find('=');
        if (equals == std::string::npos || equals == 0) {
            *error = "expected NAME=VALUE or a JSON object";
            return false;
        }
        name = text.substr(0, equals);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        if (!findStdinValue(name))
            return false;
        if (!ParseValueText(text.substr(equals + 1), target->declaration->type, &variant, error))
            return false;
    }
    Sample sample;
    sample.value = HeldVariant::adopt(&variant);
    sample.quality = quality;
    sample.timestamp = timestamp != 0 ? timestamp : FileTimeNow();
    publish(*target, std::move(sample));
    return true;
}

void GatewayHost::inputLoop()
{
    std::string buffer;
    uint64_t lineNumber = 0;
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_inputWake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            note(std::string("cannot wait for standard input: ") + std::strerror(errno));
            return;
        }
        // Tested before standard input is read, so stop takes effect even when more input is
        // waiting.
        if (fds[1].revents != 0)
            return;
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // 0 means the end of input. A last line without a newline is still in the buffer and is
        // handled like the others, under the number after the last counted line.
        if (n <= 0) {
            if (n < 0)
                note(std::string("cannot read standard input: ") + std::strerror(errno));
            if (!buffer.empty()) {
                std::string error;
                if (!handleInputLine(buffer, &error))
                    note("standard input line " + std::to_string(lineNumber + 1) + ": " + error);
            }
            note("standard input ended; its items keep their last values");
            return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        size_t newline;
        // One read may bring several lines or part of one. After A=1, a newline and B=, the first
        // line is handled and B= waits for the next read.
        while ((newline = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            ++lineNumber;
            std::string error;
            if (!handleInputLine(line, &error))
                note("standard input line " + std::to_string(lineNumber) + ": " + error);
        }
        // What is left here is an unfinished line; the limit keeps input without newlines from
        // filling memory.
        if (buffer.size() > kMaxInputLine) {
            ++lineNumber;
            note("standard input line " + std::to_string(lineNumber) + " is longer than 64 KiB; dropped");
            buffer.clear();
        }
    }
}

// --- the plug-in's questions -----------------------------------------------------

int32_t GatewayHost::checkCondition(uint32_t taskIndex, uintptr_t, const std::u16string& keyword,
                                    const OctValueBlock* block)
{
    const std::string name = ToUtf8(keyword);
    const std::string key = Lower(name);
    if (key.empty() || key == "default" || key == "always")
        return 1;
    const int32_t count = block && block->values ? block->count : 0;
    // With no values allGood stays true and oneBad stays false. A quality of 0x40 makes
    // AllGoodQuality false without making OneBadQuality true.
    if (key == "allgoodquality" || key == "onebadquality") {
        bool allGood = true;
        bool oneBad = false;
        for (int32_t i = 0; i < count; ++i) {
            allGood = allGood && isGood(block->values[i].quality);
            oneBad = oneBad || isBad(block->values[i].quality);
        }
        return (key == "allgoodquality" ? allGood : oneBad) ? 1 : 0;
    }
    if (key == "itemqualitychanged") {
        Task* task = nullptr;
        for (auto& candidate : m_tasks) {
            if (candidate->index == taskIndex)
                task = candidate.get();
        }
        if (!task || !block || !block->items)
            return 0;
        MutexLocker lock(&m_lock);
        for (int32_t i = 0; i < count; ++i) {
            Value* value = valueOfItemId(*task, block->items[i].itemId);
            if (!value)
                continue;
            const OctValueRecord& record = block->values[i];
            // Going from the newest back, looks for the change the record stems from, known by its
            // timestamp and quality. A move from 0xC0 to 0x08 answers 1; a new value with the same
            // quality, or an item's first value, does not. The search for this record ends at the
            // first match either way.
            for (auto change = value->changes.rbegin(); change != value->changes.rend(); ++change) {
                if (change->timestamp == record.timestamp && change->quality == record.quality) {
                    if (change->hadValue && change->previousQuality != change->quality)
                        return 1;
                    break;
                }
            }
        }
        return 0;
    }
    bool first = false;
    {
        MutexLocker lock(&m_lock);
        // insert reports whether the name is new, so an unknown keyword is noted once and not at
        // every firing. The note is written after the lock is released.
        first = m_reportedConditions.insert(name).second;
    }
    if (first)
        note("the condition \"" + name +
             "\" is not one the host knows (Default, Always, AllGoodQuality, OneBadQuality, ItemQualityChanged); "
             "it is false");
    return 0;
}

int32_t GatewayHost::getItemValues(uint32_t taskIndex, const OctTriggerData* data, const std::u16string& name,
                                   OctValueBlock** block, uint32_t* flag)
{
    *flag = 0;
    *block = nullptr;
    Task* task = nullptr;
    for (auto& candidate : m_tasks) {
        if (candidate->index == taskIndex)
            task = candidate.get();
    }
    if (!task)
        return 0;
    const std::vector<std::string> parts = placeholderParts(ToUtf8(name));
    if (parts.empty())
        return 0;
    const std::string type = Lower(parts[0]);
    Host& host = Host::instance();
    if (type == "tab" || type == "cr" || type == "lf" || type == "crlf") {
        // The plug-in writes the placeholder's own text; any value does.
        *block = host.newValueBlock({BlockEntry{}});
        return *block ? 1 : 0;
    }
    if (parts.size() < 2)
        return 0;
    const std::string& source = parts[1];
    const bool variable = startsWith(type, "variable");
    const bool dataValue = startsWith(type, "data");
    const auto role = variable ? ValueDeclaration::Role::Variable : ValueDeclaration::Role::Item;
    Value* value = findValue(*task, source, role);
    if (!value) {
        // A placeholder without a source is asked with the trigger's name.
        for (auto& trigger : task->triggers) {
            const TriggerDeclaration& declaration = *trigger->declaration;
            if (declaration.name != source)
                continue;
            // Only item and variable triggers name a single source; for a data change or timer
            // trigger value stays null and the answer is 0.
            if (declaration.kind == OCT_TRIGGER_ITEM && !variable)
                value = findValue(*task, declaration.itemName, role);
            else if (declaration.kind == OCT_TRIGGER_VARIABLE && variable)
                value = findValue(*task, declaration.variableName, role);
        }
    }
    if (!value)
        return 0;
    std::vector<BlockEntry> entries;
    // A data placeholder asked for during a firing gets that firing's own samples, since the
    // current value may have moved on. Several changes of the item give several entries, oldest
    // first. When the firing holds none, the current value is used below.
    if (dataValue && data && data->conditionContext != 0) {
        const Firing* firing = reinterpret_cast<const Firing*>(data->conditionContext);
        for (const auto& [changed, sample] : firing->samples) {
            if (changed == value)
                entries.push_back({value->subscriptionId.c_str(), value->itemId.c_str(), &sample.value.get(),
                                   sample.quality, sample.timestamp});
        }
    }
    Sample current;
    if (entries.empty()) {
        // The sample is copied under the lock and the block is built from the copy afterwards, so
        // a publish in between cannot change what the entry points at.
        MutexLocker lock(&m_lock);
        if (value->hasValue)
            current = value->current;
        else
            current.quality = kQualityNotConnected;
    }
    if (entries.empty())
        entries.push_back({value->subscriptionId.c_str(), value->itemId.c_str(), &current.value.get(),
                           current.quality, current.timestamp});
    *block = host.newValueBlock(entries);
    return *block ? 1 : 0;
}

// --- figures -------------------------------------------------------------------------

uint64_t GatewayHost::firings() const
{
    MutexLocker lock(&m_lock);
    return m_firings;
}

std::string GatewayHost::statusJson() const
{
    // One hold of the lock for the whole text keeps the figures consistent with each other;
    // publishing and the counting of firings wait meanwhile.
    MutexLocker lock(&m_lock);
    std::string out = "{\"firings\": " + std::to_string(m_firings) + ", \"tasks\": [";
    bool firstTask = true;
    for (const auto& task : m_tasks) {
        out += firstTask ? "" : ", ";
        firstTask = false;
        out += "{\"file\": " + JsonQuote(task->configuration.path) + ", \"handle\": " + std::to_string(task->handle) +
               ", \"taskIndex\": " + std::to_string(task->index) + ", \"values\": [";
        bool first = true;
        for (const auto& value : task->values) {
            const ValueDeclaration& declaration = *value->declaration;
            out += first ? "" : ", ";
            first = false;
            out += "{\"name\": " + JsonQuote(declaration.name) + ", \"role\": \"" +
                   (declaration.role == ValueDeclaration::Role::Item ? "item" : "variable") + "\", \"type\": " +
                   JsonQuote(ValueTypeName(declaration.type)) + ", \"value\": " +
                   (value->hasValue ? VariantToJson(value->current.value.get()) : "null") +
                   ", \"quality\": " + (value->hasValue ? std::to_string(value->current.quality) : "null") +
                   ", \"timestamp\": " +
                   (value->hasValue && value->current.timestamp ? JsonQuote(FileTimeToIso(value->current.timestamp))
                                                                : "null") +
                   "}";
        }
        out += "], \"triggers\": [";
        first = true;
        for (const auto& trigger : task->triggers) {
            out += first ? "" : ", ";
            first = false;
            out += "{\"name\": " + JsonQuote(trigger->declaration->name) + ", \"kind\": \"" +
                   kindName(trigger->declaration->kind) + "\", \"firings\": " + std::to_string(trigger->firings) +
                   ", \"coalesced\": " + std::to_string(trigger->coalesced) + ", \"lastFired\": " +
                   (trigger->lastFired ? JsonQuote(FileTimeToIso(trigger->lastFired)) : "null") + "}";
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

} // namespace octhost
