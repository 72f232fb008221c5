// The reference host's status: the plug-in's system items read at every
// request and written as JSON, as metrics text and as a page.
#include "host/StatusService.h"

#include "host/HostJson.h"
#include "host/HostValues.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace octhost {

namespace {

constexpr uint32_t kKindRest = OCT_KIND_REST;
constexpr uint32_t kKindNoSql = OCT_KIND_NOSQL;
// How deep arrays of variants holding arrays are followed.
constexpr int kMaxValueDepth = 4;

const char* KindText(uint32_t kind)
{
    return kind == kKindRest ? "REST" : kind == kKindNoSql ? "NoSQL" : nullptr;
}

// A label value of the metrics text format (version 0.0.4).
std::string EscapeLabelValue(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// A HELP text of the metrics text format.
std::string EscapeHelp(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// "Number Of Store&Forward Pending Requests" -> "number_of_store_and_forward_pending_requests".
std::string SnakeCase(const std::string& name)
{
    std::string out;
    bool gap = false;
    auto word = [&](const std::string& piece) {
        if (gap && !out.empty())
            out += '_';
        gap = false;
        out += piece;
    };
    for (const char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word(std::string(1, c));
        } else if (c >= 'A' && c <= 'Z') {
            word(std::string(1, static_cast<char>(c - 'A' + 'a')));
        } else if (c == '&') {
            gap = true;
            word("and");
            gap = true;
        } else {
            gap = true;
        }
    }
    return out;
}

// 1970-01-01 00:00 UTC in milliseconds since 1601-01-01 00:00 UTC.
constexpr int64_t kUnixEpochInFileTimeMs = 11644473600000;

// 1601-01-02 00:00 as an OLE date: anything before it stands for FILETIME 0.
constexpr double kFirstDayAfterFileTimeZero = -109204.0;

// Milliseconds since 1970 as seconds ("1798020000.25").
std::string SecondsText(int64_t milliseconds)
{
    const bool negative = milliseconds < 0;
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(milliseconds) : static_cast<uint64_t>(milliseconds);
    std::string out = (negative ? "-" : "") + std::to_string(magnitude / 1000);
    if (magnitude % 1000 != 0) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(magnitude % 1000));
        std::string tail(digits);
        while (!tail.empty() && tail.back() == '0')
            tail.pop_back();
        out += "." + tail;
    }
    return out;
}

// One item's value as read, in the forms the outputs need.
struct ItemValue {
    enum class Kind { Null, Number, Bool, Text, Date, Array };
    Kind kind = Kind::Null;
    std::string json;    // the JSON form ("12", "\"text\"", "null")
    std::string text;    // Number: the number; Bool: "true"/"false"; Text: the text; Date: the ISO form
    std::string sample;  // the metric sample value; empty when it has none
};

std::string BstrText(const char16_t* text)
{
    if (!text)
        return std::string();
    return ToUtf8(std::u16string(text, OctBstrLen(text)));
}

ItemValue NumberValue(const std::string& number)
{
    ItemValue value;
    value.kind = ItemValue::Kind::Number;
    value.json = number;
    value.text = number;
    value.sample = number;
    return value;
}

ItemValue DoubleValue(double number)
{
    if (!std::isfinite(number))
        return ItemValue{ItemValue::Kind::Null, "null", "", ""};
    return NumberValue(FormatDouble(number));
}

ItemValue Render(const OctVariant& variant, int depth);

// The element at `index` of a well-formed array, rendered.
ItemValue RenderElement(const OctSafeArray& array, uint32_t index, int depth)
{
    const auto* bytes = static_cast<const unsigned char*>(array.data) + static_cast<size_t>(index) * array.elementSize;
    if (array.vt == OCT_VT_VARIANT) {
        OctVariant element;
        std::memcpy(&element, bytes, sizeof element);
        return Render(element, depth + 1);
    }
    OctVariant element{};
    element.vt = array.vt;
    std::memcpy(&element.u, bytes, array.elementSize);
    return Render(element, depth + 1);
}

// A variant as read; the variant stays the caller's.
ItemValue Render(const OctVariant& variant, int depth)
{
    ItemValue value;
    switch (variant.vt) {
    case OCT_VT_I1: return NumberValue(std::to_string(variant.u.cVal));
    case OCT_VT_UI1: return NumberValue(std::to_string(variant.u.bVal));
    case OCT_VT_I2: return NumberValue(std::to_string(variant.u.iVal));
    case OCT_VT_UI2: return NumberValue(std::to_string(variant.u.uiVal));
    case OCT_VT_I4:
    case OCT_VT_INT: return NumberValue(std::to_string(variant.u.lVal));
    case OCT_VT_UI4:
    case OCT_VT_UINT: return NumberValue(std::to_string(variant.u.ulVal));
    case OCT_VT_I8: return NumberValue(std::to_string(variant.u.llVal));
    case OCT_VT_UI8: return NumberValue(std::to_string(variant.u.ullVal));
    case OCT_VT_R4: return DoubleValue(variant.u.fltVal);
    case OCT_VT_R8: return DoubleValue(variant.u.dblVal);
    case OCT_VT_CY: return NumberValue(FormatCurrency(variant.u.cyVal));
    case OCT_VT_BOOL:
        value.kind = ItemValue::Kind::Bool;
        value.text = variant.u.boolVal != 0 ? "true" : "false";
        value.json = value.text;
        value.sample = variant.u.boolVal != 0 ? "1" : "0";
        return value;
    case OCT_VT_BSTR:
        value.kind = ItemValue::Kind::Text;
        value.text = BstrText(variant.u.bstrVal);
        value.json = JsonQuote(value.text);
        return value;
    case OCT_VT_DATE: {
        int64_t milliseconds = 0;
        // The plug-in gives a time it never set as 0 or as FILETIME 0 (1601-01-01,
        // in whatever zone it converts to).
        if (variant.u.date == 0.0 || variant.u.date < kFirstDayAfterFileTimeZero) {
            // Never: null in the document, 0 as a metric.
            value.kind = ItemValue::Kind::Date;
            value.json = "null";
            value.sample = "0";
            return value;
        }
        // Dates a FILETIME cannot hold (before 1601, after 9999) have no text.
        const OctFileTime time = FileTimeFromOleDate(variant.u.date);
        if (time == 0)
            break;
        milliseconds = static_cast<int64_t>(time / 10000) - kUnixEpochInFileTimeMs;
        value.kind = ItemValue::Kind::Date;
        value.text = FileTimeToIso(time);
        value.json = JsonQuote(value.text);
        value.sample = SecondsText(milliseconds);
        return value;
    }
    default:
        if ((variant.vt & OCT_VT_ARRAY) != 0 && depth < kMaxValueDepth && OctArrayIsWellFormed(variant.u.parray) &&
            variant.u.parray->vt == (variant.vt & ~OCT_VT_ARRAY)) {
            const OctSafeArray& array = *variant.u.parray;
            value.kind = ItemValue::Kind::Array;
            value.json = "[";
            for (uint32_t i = 0; i < array.elementCount; ++i) {
                if (i > 0)
                    value.json += ',';
                value.json += RenderElement(array, i, depth).json;
            }
            value.json += "]";
            return value;
        }
        break;
    }
    value.json = "null"; // empty, or nothing this host can show
    return value;
}

// Reads one item through the reader, clearing the variant afterwards.
ItemValue ReadItem(const StatusService::ItemReader& reader, uint32_t id, const char16_t* nodeName)
{
    ItemValue value;
    value.json = "null";
    if (!reader)
        return value;
    OctVariant variant{};
    bool stored = false;
    try {
        stored = reader(id, nodeName, &variant);
    } catch (...) {
        OctVariantClear(&variant);
        throw;
    }
    if (stored)
        value = Render(variant, 0);
    if (!OctVariantClear(&variant))
        std::memset(&variant, 0, sizeof variant); // a type nobody can free; nothing to release
    return value;
}

// A connection with its actions, as the plug-in announced them.
struct ConnectionEntry {
    uint32_t kind = 0;
    std::string kindText;
    std::string name;          // UTF-8
    std::u16string nodeName;   // "_System.Data_Destination.REST.C1"
    struct Action {
        std::string name;
        std::u16string nodeName;
    };
    std::vector<Action> actions;
};

// The announced connections without duplicates, in first-seen order. An
// action announced for a connection that was not announced itself still
// shows under that connection. Registrations of an unknown kind have no
// node names and are left out.
std::vector<ConnectionEntry> CollectConnections(const StatusService::RegistrationSource& source)
{
    std::vector<ConnectionEntry> out;
    if (!source)
        return out;
    std::map<std::pair<uint32_t, std::u16string>, size_t> index;
    std::vector<std::set<std::u16string>> seenActions;
    for (const Registration& registration : source()) {
        const char* kindText = KindText(registration.kind);
        if (!kindText)
            continue;
        const auto key = std::make_pair(registration.kind, registration.connection);
        auto found = index.find(key);
        if (found == index.end()) {
            ConnectionEntry entry;
            entry.kind = registration.kind;
            entry.kindText = kindText;
            entry.name = ToUtf8(registration.connection);
            // Node names are built from the names as announced, not from
            // their UTF-8 forms, so that no text is altered on the way back.
            entry.nodeName = u"_System.Data_Destination." + FromUtf8(entry.kindText) + u"." + registration.connection;
            found = index.emplace(key, out.size()).first;
            out.push_back(std::move(entry));
            seenActions.emplace_back();
        }
        if (registration.action.empty())
            continue;
        if (!seenActions[found->second].insert(registration.action).second)
            continue;
        ConnectionEntry& entry = out[found->second];
        ConnectionEntry::Action action;
        action.name = ToUtf8(registration.action);
        action.nodeName = entry.nodeName + u"." + registration.action;
        entry.actions.push_back(std::move(action));
    }
    return out;
}

uint32_t ItemId(const SystemItem& item, uint32_t kind)
{
    return kind == kKindRest ? item.restId : item.noSqlId;
}

const char* ItemName(const SystemItem& item, uint32_t kind)
{
    return kind == kKindNoSql && item.noSqlName ? item.noSqlName : item.name;
}

// {"item name": value, ...} of one level, for one kind and node.
std::string ItemsObject(const StatusService::ItemReader& reader, SystemItemLevel level, uint32_t kind,
                        const char16_t* nodeName)
{
    std::string out = "{";
    bool first = true;
    for (const SystemItem& item : SystemItems()) {
        if (item.level != level)
            continue;
        if (!first)
            out += ',';
        first = false;
        out += JsonQuote(ItemName(item, kind));
        out += ':';
        out += ReadItem(reader, ItemId(item, kind), nodeName).json;
    }
    out += '}';
    return out;
}

// One sample line; `labels` are name/value pairs, values unescaped.
void AppendSample(std::string* out, const std::string& family,
                  const std::vector<std::pair<const char*, std::string>>& labels, const std::string& value)
{
    *out += family;
    if (!labels.empty()) {
        *out += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i > 0)
                *out += ',';
            *out += labels[i].first;
            *out += "=\"";
            *out += EscapeLabelValue(labels[i].second);
            *out += '"';
        }
        *out += '}';
    }
    *out += ' ';
    *out += value;
    *out += '\n';
}

// The sample of one item for a family of the item's delivered type; false
// when there is none (no value, or one the family cannot show).
bool SampleOf(const SystemItem& item, const ItemValue& value, std::string* sample, std::string* text)
{
    if (item.type == OCT_VT_BSTR) {
        if (value.kind == ItemValue::Kind::Null || value.kind == ItemValue::Kind::Array ||
            (value.kind == ItemValue::Kind::Date && value.text.empty()))
            return false;
        *text = value.text;
        *sample = "1";
        return true;
    }
    if (value.sample.empty())
        return false;
    *sample = value.sample;
    return true;
}

const char* LevelText(SystemItemLevel level)
{
    switch (level) {
    case SystemItemLevel::Plugin: return "plugin";
    case SystemItemLevel::Connection: return "connection";
    case SystemItemLevel::Action: return "action";
    }
    return "";
}

std::string PageText();

} // namespace

const std::vector<SystemItem>& SystemItems()
{
    using L = SystemItemLevel;
    static const std::vector<SystemItem> items = {
        {44, 59, L::Plugin, "Number Of Pending Requests", nullptr, OCT_VT_UI4},
        {45, 60, L::Plugin, "Number Of Pending Replies", nullptr, OCT_VT_UI4},

        {31, 46, L::Connection, "Connection Name", nullptr, OCT_VT_BSTR},
        {32, 47, L::Connection, "HTTP REST Server URI", "NoSQL Server URI", OCT_VT_BSTR},
        {33, 48, L::Connection, "Number Of Sent Requests", nullptr, OCT_VT_UI4},
        {34, 49, L::Connection, "User Authentication Type", nullptr, OCT_VT_BSTR},
        {63, 67, L::Connection, "Total Number Of Pending Requests", nullptr, OCT_VT_UI4},
        {64, 68, L::Connection, "Number Of Store&Forward Pending Requests", nullptr, OCT_VT_UI4},
        {65, 69, L::Connection, "Number Of Queue Pending Requests", nullptr, OCT_VT_UI4},
        {66, 70, L::Connection, "Number Of Pending Replies", nullptr, OCT_VT_UI4},
        {73, 74, L::Connection, "Total Number Of Dropped Requests", nullptr, OCT_VT_UI4},

        {35, 50, L::Action, "Action Name", nullptr, OCT_VT_BSTR},
        {36, 51, L::Action, "HTTP Request Type", nullptr, OCT_VT_BSTR},
        {37, 52, L::Action, "Trigger Type", nullptr, OCT_VT_BSTR},
        {38, 53, L::Action, "Trigger Settings", nullptr, OCT_VT_BSTR},
        {39, 54, L::Action, "Number Of Sent Requests", nullptr, OCT_VT_UI4},
        {40, 55, L::Action, "Number Of Failed Requests", nullptr, OCT_VT_UI4},
        {61, 62, L::Action, "Number Of Timed Out Requests", nullptr, OCT_VT_UI4},
        {42, 57, L::Action, "Request Payload Format", nullptr, OCT_VT_BSTR},
        {43, 58, L::Action, "Last Execution Time", nullptr, OCT_VT_DATE},
        {71, 72, L::Action, "Number Of Dropped Requests", nullptr, OCT_VT_UI4},
    };
    return items;
}

std::u16string ConnectionNodeName(const std::string& kindText, const std::string& connection)
{
    return FromUtf8("_System.Data_Destination." + kindText + "." + connection);
}

std::u16string ActionNodeName(const std::string& kindText, const std::string& connection, const std::string& action)
{
    return FromUtf8("_System.Data_Destination." + kindText + "." + connection + "." + action);
}

StatusService::StatusService(ItemReader reader, RegistrationSource registrations, HostSection host)
    : m_reader(std::move(reader)), m_registrations(std::move(registrations)), m_host(std::move(host))
{
}

std::string StatusService::statusJson() const
{
    const std::vector<ConnectionEntry> connections = CollectConnections(m_registrations);
    std::string out = "{\"plugin\":{";
    out += "\"REST\":" + ItemsObject(m_reader, SystemItemLevel::Plugin, kKindRest, nullptr);
    out += ",\"NoSQL\":" + ItemsObject(m_reader, SystemItemLevel::Plugin, kKindNoSql, nullptr);
    out += "},\"connections\":[";
    for (size_t i = 0; i < connections.size(); ++i) {
        const ConnectionEntry& connection = connections[i];
        if (i > 0)
            out += ',';
        out += "{\"kind\":" + JsonQuote(connection.kindText);
        out += ",\"name\":" + JsonQuote(connection.name);
        out += ",\"items\":" +
               ItemsObject(m_reader, SystemItemLevel::Connection, connection.kind, connection.nodeName.c_str());
        out += ",\"actions\":[";
        for (size_t j = 0; j < connection.actions.size(); ++j) {
            const ConnectionEntry::Action& action = connection.actions[j];
            if (j > 0)
                out += ',';
            out += "{\"name\":" + JsonQuote(action.name);
            out += ",\"items\":" +
                   ItemsObject(m_reader, SystemItemLevel::Action, connection.kind, action.nodeName.c_str());
            out += '}';
        }
        out += "]}";
    }
    out += "],\"host\":";
    std::string host = m_host ? m_host() : std::string();
    out += host.empty() ? "null" : host;
    out += '}';
    return out;
}

std::string StatusService::metricsText() const
{
    const std::vector<ConnectionEntry> connections = CollectConnections(m_registrations);
    std::string out;
    for (const SystemItem& item : SystemItems()) {
        // An item named differently per kind is one family per kind.
        std::vector<std::pair<std::string, std::vector<uint32_t>>> families;
        if (item.noSqlName) {
            families.push_back({item.name, {kKindRest}});
            families.push_back({item.noSqlName, {kKindNoSql}});
        } else {
            families.push_back({item.name, {kKindRest, kKindNoSql}});
        }
        for (const auto& family : families) {
            const std::string name = std::string("oct_") + LevelText(item.level) + "_" + SnakeCase(family.first) +
                                     (item.type == OCT_VT_BSTR ? "_info" : "");
            out += "# HELP " + name + " " + EscapeHelp(family.first) + "\n";
            out += "# TYPE " + name + " gauge\n";
            auto covers = [&](uint32_t kind) {
                return std::find(family.second.begin(), family.second.end(), kind) != family.second.end();
            };
            auto emit = [&](uint32_t kind, const char16_t* nodeName,
                            std::vector<std::pair<const char*, std::string>> labels) {
                const ItemValue value = ReadItem(m_reader, ItemId(item, kind), nodeName);
                std::string sample;
                std::string text;
                if (!SampleOf(item, value, &sample, &text))
                    return;
                if (item.type == OCT_VT_BSTR)
                    labels.emplace_back("value", text);
                AppendSample(&out, name, labels, sample);
            };
            switch (item.level) {
            case SystemItemLevel::Plugin:
                for (const uint32_t kind : {kKindRest, kKindNoSql})
                    if (covers(kind))
                        emit(kind, nullptr, {{"kind", KindText(kind)}});
                break;
            case SystemItemLevel::Connection:
                for (const ConnectionEntry& connection : connections)
                    if (covers(connection.kind))
                        emit(connection.kind, connection.nodeName.c_str(),
                             {{"kind", connection.kindText}, {"connection", connection.name}});
                break;
            case SystemItemLevel::Action:
                for (const ConnectionEntry& connection : connections)
                    if (covers(connection.kind))
                        for (const ConnectionEntry::Action& action : connection.actions)
                            emit(connection.kind, action.nodeName.c_str(),
                                 {{"kind", connection.kindText},
                                  {"connection", connection.name},
                                  {"action", action.name}});
                break;
            }
        }
    }
    return out;
}

const std::string& StatusService::pageHtml()
{
    static const std::string page = PageText();
    return page;
}

HttpResponse StatusService::handle(const HttpRequest& request) const
{
    HttpResponse response;
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    const bool known = request.path == "/" || request.path == "/status" || request.path == "/metrics";
    if (!known) {
        response.status = 404;
        response.body = "not found: " + request.path + "\n";
        return response;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        response.headers.emplace_back("Allow", "GET, HEAD");
        response.body = "method not allowed: " + request.method + "\n";
        return response;
    }
    // HEAD gets the same answer; the server leaves its body out.
    if (request.path == "/status") {
        response.contentType = "application/json";
        response.body = statusJson();
    } else if (request.path == "/metrics") {
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        response.body = metricsText();
    } else {
        response.contentType = "text/html; charset=utf-8";
        // The page loads nothing but its own status document.
        response.headers.emplace_back("Content-Security-Policy",
                                      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                      "connect-src 'self'; base-uri 'none'; form-action 'none'");
        response.body = pageHtml();
    }
    return response;
}

namespace {

// The page. Its structure, for whoever looks for things in it:
//   #updated        "updated HH:MM:SS" after each good refresh
//   #unavailable    "status unavailable", shown while fetching fails (the last figures stay)
//   #plugin         a table per kind: table#plugin-REST / table#plugin-NoSQL [data-kind]
//   #connections    a section per connection:
//                   section.connection#connection-<kind>-<encodeURIComponent(name)>
//                     [data-kind][data-connection="<name>"]
//                   with table.connection-items and table.actions; each action row is
//                   tr#action-<kind>-<encoded connection>/<encoded action>
//                     [data-kind][data-connection][data-action="<name>"]
//   #host           the host's own figures, when there are any
// Every value cell carries data-item="<item name>". Texts are set with
// textContent only.
std::string PageText()
{
    return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>octhost status</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #fff; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.15em; margin: 1.4em 0 .4em; }
h3 { font-size: 1em; margin: 1em 0 .3em; }
h4 { font-size: .95em; margin: .6em 0 .3em; font-weight: 600; }
table { border-collapse: collapse; margin: .3em 0; }
th, td { border: 1px solid #ccc; padding: .2em .6em; text-align: left; vertical-align: top; }
th { background: #f3f3f3; font-weight: 600; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
td.none { color: #999; }
#state { color: #555; margin: 0 0 1em; }
#unavailable { color: #fff; background: #b00020; padding: .1em .5em; margin-left: .5em; }
[hidden] { display: none !important; }
</style>
</head>
<body>
<h1>octhost status</h1>
<p id="state"><span id="updated">waiting for the first status</span><span id="unavailable" role="alert" hidden>status unavailable</span></p>
<main id="content"></main>
<noscript><p>The page needs JavaScript. The figures are at <a href="status">status</a> and <a href="metrics">metrics</a>.</p></noscript>
<script>
(function () {
  'use strict';
  var content = document.getElementById('content');
  var updated = document.getElementById('updated');
  var unavailable = document.getElementById('unavailable');

  function element(tag, text, attributes) {
    var node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (attributes) {
      Object.keys(attributes).forEach(function (name) { node.setAttribute(name, attributes[name]); });
    }
    return node;
  }

  function valueCell(name, value) {
    var cell = element('td', null, { 'data-item': name });
    if (value === null || value === undefined) {
      cell.textContent = '\u2013';
      cell.className = 'none';
    } else if (typeof value === 'number') {
      cell.textContent = String(value);
      cell.className = 'number';
    } else if (typeof value === 'object') {
      cell.textContent = JSON.stringify(value);
    } else {
      cell.textContent = String(value);
    }
    return cell;
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function itemsTable(items, attributes) {
    var table = element('table', null, attributes);
    var body = element('tbody');
    if (isObject(items)) {
      Object.keys(items).forEach(function (name) {
        var row = element('tr');
        row.appendChild(element('th', name, { scope: 'row' }));
        row.appendChild(valueCell(name, items[name]));
        body.appendChild(row);
      });
    }
    table.appendChild(body);
    return table;
  }

  function actionsTable(connection) {
    var actions = Array.isArray(connection.actions) ? connection.actions : [];
    if (actions.length === 0) return element('p', 'no actions registered', { 'class': 'none' });
    var columns = [];
    actions.forEach(function (action) {
      if (!isObject(action.items)) return;
      Object.keys(action.items).forEach(function (name) {
        if (columns.indexOf(name) < 0) columns.push(name);
      });
    });
    var table = element('table', null, { 'class': 'actions' });
    var head = element('thead');
    var headRow = element('tr');
    headRow.appendChild(element('th', 'Action', { scope: 'col' }));
    columns.forEach(function (name) { headRow.appendChild(element('th', name, { scope: 'col' })); });
    head.appendChild(headRow);
    table.appendChild(head);
    var body = element('tbody');
    actions.forEach(function (action) {
      var name = String(action.name);
      var row = element('tr', null, {
        id: 'action-' + connection.kind + '-' + encodeURIComponent(connection.name) + '/' + encodeURIComponent(name),
        'data-kind': connection.kind,
        'data-connection': connection.name,
        'data-action': name
      });
      row.appendChild(element('th', name, { scope: 'row' }));
      var items = isObject(action.items) ? action.items : {};
      columns.forEach(function (column) { row.appendChild(valueCell(column, items[column])); });
      body.appendChild(row);
    });
    table.appendChild(body);
    return table;
  }

  function render(data) {
    var parts = document.createDocumentFragment();

    var plugin = element('section', null, { id: 'plugin' });
    plugin.appendChild(element('h2', 'Plug-in'));
    var kinds = isObject(data.plugin) ? data.plugin : {};
    Object.keys(kinds).forEach(function (kind) {
      plugin.appendChild(element('h3', kind));
      plugin.appendChild(itemsTable(kinds[kind], { id: 'plugin-' + kind, 'data-kind': kind, 'class': 'plugin-items' }));
    });
    parts.appendChild(plugin);

    var list = element('section', null, { id: 'connections' });
    list.appendChild(element('h2', 'Connections'));
    var connections = Array.isArray(data.connections) ? data.connections : [];
    if (connections.length === 0) list.appendChild(element('p', 'no connections registered', { 'class': 'none' }));
    connections.forEach(function (connection) {
      var kind = String(connection.kind);
      var name = String(connection.name);
      var section = element('section', null, {
        id: 'connection-' + kind + '-' + encodeURIComponent(name),
        'class': 'connection',
        'data-kind': kind,
        'data-connection': name
      });
      section.appendChild(element('h3', kind + ' connection ' + name));
      section.appendChild(itemsTable(connection.items, { 'class': 'connection-items' }));
      section.appendChild(element('h4', 'Actions'));
      section.appendChild(actionsTable({ kind: kind, name: name, actions: connection.actions }));
      list.appendChild(section);
    });
    parts.appendChild(list);

    if (isObject(data.host)) {
      var host = element('section', null, { id: 'host' });
      host.appendChild(element('h2', 'Host'));
      host.appendChild(itemsTable(data.host, { 'class': 'host-items' }));
      parts.appendChild(host);
    }

    while (content.firstChild) content.removeChild(content.firstChild);
    content.appendChild(parts);
  }

  function twoDigits(number) {
    return (number < 10 ? '0' : '') + number;
  }

  function refresh() {
    var controller = typeof AbortController === 'function' ? new AbortController() : null;
    var timer = controller ? setTimeout(function () { controller.abort(); }, 5000) : 0;
    var options = { cache: 'no-store' };
    if (controller) options.signal = controller.signal;
    fetch('status', options)
      .then(function (response) {
        if (!response.ok) throw new Error('status answered ' + response.status);
        return response.json();
      })
      .then(function (data) {
        if (!isObject(data)) throw new Error('status is not an object');
        render(data);
        var now = new Date();
        updated.textContent = 'updated ' + twoDigits(now.getHours()) + ':' + twoDigits(now.getMinutes()) + ':' +
          twoDigits(now.getSeconds());
        unavailable.hidden = true;
      })
      .catch(function () {
        unavailable.hidden = false;
      })
      .then(function () {
        if (timer) clearTimeout(timer);
        setTimeout(refresh, 1000);
      });
  }

  refresh();
})();
</script>
</body>
</html>
)HTML";
}

} // namespace

} // namespace octhost
