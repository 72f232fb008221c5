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

#include <cstdint>
#include <functional>
#include <string>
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

    StatusService(ItemReader reader, RegistrationSource registrations, HostSection host);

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
    ItemReader m_reader;
    RegistrationSource m_registrations;
    HostSection m_host;
};

} // namespace octhost
