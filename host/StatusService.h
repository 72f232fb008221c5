// The reference host's status: every system item of the plug-in, its
// connections and its actions, as JSON (/status), in the Prometheus text
// format (/metrics), and as a small page that refreshes itself (/).
//
// Items are read through OCTGetValueForSystemItem at every request, from the
// status server's thread (the plug-in allows that call from any thread,
// without its API lock). Connections and actions are the ones the plug-in
// announced through the registration callbacks.
#pragma once

#include "host/HttpServer.h"
#include "host/OctHost.h"
#include "platform/Mutex.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace octhost {

// Where a system item lives.
enum class SystemItemLevel { Plugin, Connection, Action };

// One system item the host shows: its id per kind, its name, and the
// variant type it is delivered as (8 text, 19 32-bit unsigned, 7 date).
struct SystemItem {
    uint32_t restId;
    uint32_t noSqlId;
    SystemItemLevel level;
    const char* name;        // "Number Of Sent Requests"
    const char* noSqlName;   // where the NoSQL item is named otherwise, else null
    uint16_t type;           // OCT_VT_BSTR, OCT_VT_UI4, OCT_VT_DATE
};

// Every system item, plug-in items first, in the order the page shows them.
const std::vector<SystemItem>& SystemItems();

// The node name of a connection ("_System.Data_Destination.REST.C1") or of
// one of its actions (...".A1"). kindText is "REST" or "NoSQL".
std::u16string ConnectionNodeName(const std::string& kindText, const std::string& connection);
std::u16string ActionNodeName(const std::string& kindText, const std::string& connection, const std::string& action);

// What one connection has done so far, derived from its system items.
//   attempts      the sum of its actions' "Number Of Sent Requests" (every
//                 attempt, resends included; the connection's own counter
//                 when no action is known)
//   unsuccessful  the sum of its actions' "Number Of Failed Requests" and
//                 "Number Of Timed Out Requests" (each ended attempt that
//                 did not deliver is counted in exactly one of them)
//   delivered     attempts - unsuccessful - the REST connection's
//                 "Number Of Pending Replies" (a REST attempt is counted as
//                 sent when it goes out, so those in flight are in
//                 attempts); never below 0
struct ConnectionFigures {
    uint64_t attempts = 0;
    uint64_t unsuccessful = 0;
    uint64_t delivered = 0;
    uint64_t pending = 0;         // "Total Number Of Pending Requests"
    uint64_t storeAndForward = 0; // "Number Of Store&Forward Pending Requests"
    uint64_t queue = 0;           // "Number Of Queue Pending Requests"
    uint64_t replies = 0;         // "Number Of Pending Replies"
};

// What the configuration lets a connection hold; 0 where nothing is known
// (or, for the store, store-and-forward is off).
struct ConnectionLimits {
    uint64_t queue = 0;           // the request limit of its kind's REST_REQ_PROC / NOSQL_REQ_PROC line
    uint64_t storeAndForward = 0; // the "maximum stored requests" of its line
};

// What a connection left undelivered, for the report at shutdown.
struct UndeliveredRequests {
    std::string kind;
    std::string connection;
    uint64_t queue = 0;
    uint64_t storeAndForward = 0;
    uint64_t replies = 0;
    uint64_t total = 0;
};

class StatusService {
public:
    // Reads one system item into `value` (an empty variant the caller then
    // clears); true when the plug-in stored a value.
    using ItemReader = std::function<bool(uint32_t id, const char16_t* nodeName, OctVariant* value)>;
    // The connections and actions announced so far (duplicates allowed: the
    // plug-in announces them again at every task it adds).
    using RegistrationSource = std::function<std::vector<Registration>()>;
    // A JSON object text with the host's own figures, shown as "host"; may
    // be null.
    using HostSection = std::function<std::string()>;

    // The host's trigger firings so far; may be null.
    using FiringCount = std::function<uint64_t()>;

    // How far back a connection's state looks, and how many one-second
    // samples the history keeps.
    static constexpr std::chrono::seconds kStateWindow{30};
    static constexpr size_t kHistorySamples = 300;

    StatusService(ItemReader reader, RegistrationSource registrations, HostSection host);
    ~StatusService(); // stopSampling()
    StatusService(const StatusService&) = delete;
    StatusService& operator=(const StatusService&) = delete;

    // Set before the service is shared with other threads.
    void setVersion(std::string version) { m_version = std::move(version); }
    void setFiringCount(FiringCount firings) { m_firings = std::move(firings); }
    // The limits of the connections, by "kind/name" ("REST/Receiver"): shown
    // beside the queue and store-and-forward depths.
    void setLimits(std::map<std::string, ConnectionLimits> limits) { m_limits = std::move(limits); }
    // The clock samples, errors and states are timed by (tests move it).
    void setClock(std::function<std::chrono::steady_clock::time_point()> clock) { m_clock = std::move(clock); }

    // Called for every trace of the plug-in, from any thread; reads no item
    // (connections and their addresses as the last sample() read them). Keeps the
    // last trace of level 0 to 2 per connection (less the level-2 reports of
    // normal work: an action executed, the data-change summary, a
    // successful ping): the connection whose name
    // (quoted or as a word) or server address the trace names, or else the
    // one the last trace on the same thread named (a worker names its
    // destination's address in a trace of level 3 and then reports the
    // failure without it); a trace that names no connection is kept as the
    // host-wide last error.
    void noteTrace(uint32_t level, const std::u16string& text);

    // Reads every connection's figures and adds them to the history (at
    // most kHistorySamples, the oldest dropped). The sampling thread calls
    // it once a second; tests call it directly.
    void sample();
    // Starts and stops the thread that samples once a second. Idempotent.
    void startSampling();
    void stopSampling();

    // Per connection, what has not gone out: read from the system items now.
    std::vector<UndeliveredRequests> undelivered() const;

    // The health document and its status: 200 while every connection
    // delivers or has nothing to deliver, 503 otherwise, with the reason
    // per connection.
    std::string healthJson(int* status) const;

    // {"plugin": {"REST": {item name: value, ...}, "NoSQL": {...}},
    //  "connections": [{"kind": "REST", "name": "C1",
    //                   "items": {item name: value, ...},
    //                   "actions": [{"name": "A1", "items": {...}}]}],
    //  "host": {...}}
    // Texts are strings, counters numbers, dates ISO 8601 strings (null when
    // 0); an item the plug-in stores no value for is null.
    std::string statusJson() const;

    // One metric family per item (gauges), "oct_" + level + the item name in
    // snake case ("oct_action_number_of_sent_requests"), with the labels
    // kind, connection and action as the level has them. Text items are
    // "..._info"-style families with the text as label "value" and 1; dates
    // are seconds since 1970 (0 when never).
    std::string metricsText() const;

    // The page: a table per connection with its actions, the plug-in items,
    // refreshed from /status every second by its own script.
    static const std::string& pageHtml();

    // Answers GET (and HEAD) of "/", "/status", "/metrics"; 404 for other
    // paths, 405 for other methods.
    HttpResponse handle(const HttpRequest& request) const;

private:
    struct Snapshot {
        std::chrono::steady_clock::time_point at;
        double unixSeconds = 0;
        std::map<std::string, ConnectionFigures> connections; // by "kind/name"
    };
    struct LastError {
        std::string text;
        std::string time; // ISO 8601
        uint32_t level = 0;
        std::chrono::steady_clock::time_point at;
    };
    struct KnownConnection {
        std::string key;     // "kind/name"
        std::string name;
        std::string address; // its server address without the scheme; empty when too short
    };
    struct Health {
        std::string state;  // "delivering", "retrying", "down", "certificate refused"
        std::string reason; // empty while delivering
    };
    Health healthOf(const std::string& key, const ConnectionFigures& now) const OCT_REQUIRES(m_lock);
    // Keeps a connection's delivered count from going back: its items are
    // read one by one, so an attempt going out between two reads may show
    // one less for a moment. Takes m_lock.
    void settle(const std::string& key, ConnectionFigures* figures) const OCT_EXCLUDES(m_lock);
    std::string connectionExtras(const std::string& key, const ConnectionFigures& figures) const
        OCT_REQUIRES(m_lock);
    std::string historyJson() const OCT_REQUIRES(m_lock);
    void samplingLoop();

    ItemReader m_reader;
    RegistrationSource m_registrations;
    HostSection m_host;
    FiringCount m_firings;
    std::function<std::chrono::steady_clock::time_point()> m_clock = [] { return std::chrono::steady_clock::now(); };
    std::string m_version;
    std::map<std::string, ConnectionLimits> m_limits; // set before sharing, then read only
    const std::chrono::steady_clock::time_point m_startedSteady = std::chrono::steady_clock::now();
    const std::chrono::system_clock::time_point m_started = std::chrono::system_clock::now();

    mutable Mutex m_lock;
    std::deque<Snapshot> m_history OCT_GUARDED_BY(m_lock); // oldest first
    // By "kind/name"; "" the host-wide one.
    std::map<std::string, LastError> m_lastErrors OCT_GUARDED_BY(m_lock);
    // By "kind/name": the most delivered seen.
    mutable std::map<std::string, uint64_t> m_deliveredSoFar OCT_GUARDED_BY(m_lock);
    std::vector<KnownConnection> m_known OCT_GUARDED_BY(m_lock); // as the last sample found them
    // The connection a thread's last trace named.
    std::map<std::thread::id, std::string> m_threadConnection OCT_GUARDED_BY(m_lock);
    bool m_samplingStop OCT_GUARDED_BY(m_lock) = false;
    std::condition_variable m_samplingWake;

    Mutex m_samplingControl OCT_ACQUIRED_BEFORE(m_lock); // serialises startSampling and stopSampling
    std::thread m_sampler;
};

} // namespace octhost
