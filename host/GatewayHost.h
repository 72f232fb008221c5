// The reference host at run time: the tasks of its configuration files,
// their items and variables fed by value sources, and their triggers fired
// into the plug-in the way a gateway host fires them.
//
// Threads (all owned and joined here):
//  - the source thread runs the simulated and replayed sources and the
//    timers of timer triggers, each on its own schedule;
//  - the input thread reads value lines from standard input (only when an
//    item or variable takes its values from there);
//  - the firing thread is the one host thread that calls OCTFireTrigger.
//    It also answers the plug-in's condition and item-value questions,
//    which the plug-in asks from inside OCTFireTrigger.
// A source never waits for the plug-in: a new value is stored and the
// triggers it concerns are marked, under m_lock, and the firing thread
// fires them when it comes to them. A trigger that is marked again before
// it fired is fired once, with every value it collected meanwhile (at most
// kMaxPendingValues per trigger; older ones are counted as coalesced).
#pragma once

#include "host/HostConfig.h"
#include "host/OctHost.h"
#include "platform/Mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace octhost {

// A variant that owns what it holds; copies are deep.
class HeldVariant {
public:
    HeldVariant() = default;
    explicit HeldVariant(const OctVariant& value) { OctVariantCopy(&m_value, &value); }
    HeldVariant(const HeldVariant& other) { OctVariantCopy(&m_value, &other.m_value); }
    HeldVariant& operator=(const HeldVariant& other)
    {
        if (this != &other)
            OctVariantCopy(&m_value, &other.m_value);
        return *this;
    }
    ~HeldVariant() { OctVariantClear(&m_value); }
    // Takes over what `value` owns; `value` is left empty.
    static HeldVariant adopt(OctVariant* value)
    {
        HeldVariant held;
        held.m_value = *value;
        *value = OctVariant{};
        return held;
    }
    const OctVariant& get() const { return m_value; }

private:
    OctVariant m_value{};
};

// One value of an item or variable.
struct Sample {
    HeldVariant value;
    uint16_t quality = 0xC0;
    OctFileTime timestamp = 0;
};

class GatewayHost : public HostResponder {
public:
    static constexpr size_t kMaxPendingValues = 64;

    struct Options {
        uint32_t firstTaskHandle = 1; // task i (from 0) gets firstTaskHandle + i
    };

    GatewayHost(const PluginLibrary& plugin, std::vector<TaskConfiguration> tasks, Options options);
    ~GatewayHost() override; // stop()
    GatewayHost(const GatewayHost&) = delete;
    GatewayHost& operator=(const GatewayHost&) = delete;

    // Adds every task to the initialised plug-in (OCTAddTask, certificate
    // settings first), in file order. False, with the task's file and the
    // status in `error`, at the first task the plug-in refuses.
    bool addTasks(std::string* error);

    // Starts the firing, source and input threads. Call after addTasks.
    void start();

    // Stops the sources and the input, lets a firing in progress finish,
    // and joins every thread; firings still waiting are not made and are
    // counted. Idempotent. Call before OCTTerminate.
    void stop();

    // The host's own figures as a JSON object: tasks, their triggers
    // (firings, coalesced values, last firing) and current values.
    std::string statusJson() const;

    // Totals over every trigger.
    uint64_t firings() const;

    // HostResponder: called by the plug-in from inside OCTFireTrigger.
    int32_t checkCondition(uint32_t taskIndex, uintptr_t context, const std::u16string& keyword,
                           const OctValueBlock* block) override;
    int32_t getItemValues(uint32_t taskIndex, const OctTriggerData* data, const std::u16string& name,
                          OctValueBlock** block, uint32_t* flag) override;

private:
    struct Value;
    struct Trigger;
    struct Task;
    struct Firing;
    struct Scheduled;

    void sourceLoop();
    void inputLoop();
    void firingLoop();
    void fire(Trigger& trigger, std::vector<std::pair<Value*, Sample>> pending);
    Value* valueOfItemId(Task& task, const char16_t* itemId) const;
    // Stores a sample and marks the triggers it concerns. Takes m_lock.
    void publish(Value& value, Sample sample);
    // The same with m_lock held by the caller.
    void publishLocked(Value& value, Sample sample) OCT_REQUIRES(m_lock);
    void markLocked(Trigger& trigger, Value* value, const Sample* sample) OCT_REQUIRES(m_lock);
    // The sample of a simulated or replayed source at its tick `tick`, and
    // the delay until the next tick; false when the source has ended.
    bool sourceSample(Value& value, uint64_t tick, Sample* sample, std::chrono::milliseconds* next);
    std::chrono::system_clock::time_point nextScheduleTime(const Trigger& trigger,
                                                           std::chrono::system_clock::time_point after) const;
    Value* findValue(Task& task, const std::string& name, ValueDeclaration::Role role);
    bool handleInputLine(const std::string& line, std::string* error);
    void note(const std::string& text) const;

    const PluginLibrary& m_plugin;
    Options m_options;
    // Built by the constructor and addTasks, then only read (their mutable
    // parts are guarded by m_lock, which the analysis cannot check: a
    // field of Value or Trigger cannot name the lock of the host that holds
    // it).
    std::vector<std::unique_ptr<Task>> m_tasks;

    mutable Mutex m_lock; // also guards the mutable state of values and triggers
    std::condition_variable m_firingWake; // the firing thread waits on it
    std::condition_variable m_sourceWake; // the source thread waits on it
    // Triggers marked, each at most once, oldest first.
    std::deque<Trigger*> m_firingQueue OCT_GUARDED_BY(m_lock);
    bool m_stopping OCT_GUARDED_BY(m_lock) = false;
    uint64_t m_firings OCT_GUARDED_BY(m_lock) = 0;
    uint64_t m_unfired OCT_GUARDED_BY(m_lock) = 0; // marked, not fired because the host stopped
    // Unknown condition keywords already reported.
    std::set<std::string> m_reportedConditions OCT_GUARDED_BY(m_lock);

    // Made by start() and closed by stop(), on the thread that owns the host.
    int m_inputWake[2] = {-1, -1}; // stop() writes to [1]; the input thread polls [0]
    std::thread m_sourceThread;
    std::thread m_inputThread;
    std::thread m_firingThread;
    bool m_started = false;
};

} // namespace octhost
