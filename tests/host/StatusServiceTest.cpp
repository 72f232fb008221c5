// The reference host's status service: the status document, the metrics
// text and the routing, with a reader that answers from a table. Documents
// are read back with an independent JSON parser (Qt's).
#include "host/StatusService.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace {

using octhost::HttpRequest;
using octhost::HttpResponse;
using octhost::Registration;
using octhost::StatusService;

// Variants as the plug-in would fill them; each call makes a fresh one.
OctVariant Ui4(uint32_t value)
{
    // Value-initialising clears the type tag and the whole union, so no stale bytes stand beside
    // the member set here. A variant left as OctVariant{} is what these tests use for an empty
    // item.
    OctVariant v{};
    v.vt = OCT_VT_UI4;
    v.u.ulVal = value;
    return v;
}
OctVariant I4(int32_t value)
{
    OctVariant v{};
    v.vt = OCT_VT_I4;
    v.u.lVal = value;
    return v;
}
OctVariant R8(double value)
{
    OctVariant v{};
    v.vt = OCT_VT_R8;
    v.u.dblVal = value;
    return v;
}
OctVariant Text(const std::u16string& text)
{
    OctVariant v{};
    v.vt = OCT_VT_BSTR;
    // The string is allocated anew on each call and passed by length, so an empty text or one with
    // control characters arrives whole. The variant owns the allocation and whoever receives it
    // has to free it. That is why the item table stores makers: one stored text variant handed out
    // twice would give two receivers the same string.
    v.u.bstrVal = OctBstrAllocLen(text.data(), static_cast<uint32_t>(text.size()));
    return v;
}
OctVariant Date(double days)
{
    OctVariant v{};
    v.vt = OCT_VT_DATE;
    v.u.date = days;
    return v;
}
// Days since 1899-12-30 of a moment given in seconds since 1970.
double OleDate(double unixSeconds)
{
    // 25569 is the number of days from 1899-12-30 to 1970-01-01 and 86400 the seconds of a day.
    // For 1797933600.25 the division gives 20809 whole days and 36000.25 seconds, which is
    // 10:00:00.250, so the result is about 46378.41667. The formula suits moments from 1899-12-30
    // on; before that an OLE date counts its time of day forward from a negative day number.
    return 25569.0 + unixSeconds / 86400.0;
}
const double kDecember22 = OleDate(1797933600.25); // 2026-12-22T10:00:00.250Z

// Answers items from a table keyed by id and node name (empty: the null
// node name) and records every question. Called on whatever thread reads.
class ItemTable {
public:
    using Maker = std::function<OctVariant()>;

    // A later call for the same id and node replaces the maker. No lock is taken here, so fill the
    // table before another thread reads through it.
    void set(uint32_t id, const std::u16string& node, Maker maker) { m_values[{id, node}] = std::move(maker); }

    StatusService::ItemReader reader()
    {
        // The returned function holds a pointer to this table, so the table has to outlive each
        // service made with it and must not be moved meanwhile.
        return [this](uint32_t id, const char16_t* node, OctVariant* value) {
            // A null node name and an empty one share the key, which is why the plug-in-wide items
            // are set with u"". The two stay distinct in the recorded calls.
            const std::u16string key = node ? std::u16string(node) : std::u16string();
            // Held until the reader returns, so the maker runs under it too. A maker that called
            // takeCalls() on the same table would deadlock.
            std::lock_guard<std::mutex> guard(m_lock);
            // Recorded before the lookup, so a question the table cannot answer is still seen by
            // the tests. A null node is kept as nullopt, apart from an empty string.
            m_calls.emplace_back(id, node ? std::optional<std::u16string>(key) : std::nullopt);
            const auto found = m_values.find({id, key});
            // An unknown item is answered with false and *value untouched. The tests expect such
            // an item to appear in the document as null, and as no sample line in the metrics.
            if (found == m_values.end())
                return false;
            *value = found->second();
            return true;
        };
    }

    // Hands over the questions recorded so far and leaves the list empty, so a second call reports
    // just what was asked in between.
    std::vector<std::pair<uint32_t, std::optional<std::u16string>>> takeCalls()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::exchange(m_calls, {});
    }

private:
    std::map<std::pair<uint32_t, std::u16string>, Maker> m_values;
    std::mutex m_lock;
    std::vector<std::pair<uint32_t, std::optional<std::u16string>>> m_calls; // guarded by m_lock
};

Registration Connection(uint32_t kind, const std::u16string& name)
{
    // The action stays at its default here; that is how the tests announce a connection itself, as
    // opposed to one of its actions.
    Registration r;
    r.kind = kind;
    r.connection = name;
    return r;
}
Registration Action(uint32_t kind, const std::u16string& connection, const std::u16string& action)
{
    Registration r;
    r.kind = kind;
    r.connection = connection;
    r.action = action;
    return r;
}

// Uses EXPECT and not ASSERT because gtest's fatal checks cannot stand in a function that returns
// a value. On a parse error the caller gets an empty object, so its own checks then fail as well,
// without a crash.
QJsonObject ParseObject(const std::string& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << " in " << text;
    EXPECT_TRUE(document.isObject()) << text;
    return document.object();
}

std::string Utf8(const QJsonValue& value)
{
    // A value that is no string, a JSON null and a missing key give "" alike. A comparison with ""
    // therefore cannot tell them apart; use isNull() or contains() where that matters.
    return value.toString().toStdString();
}

// A node name is the fixed prefix, the kind, the connection and, for an action, the action name,
// joined by dots. The table is looked up by exact text, so these have to equal the names the
// service builds from the registrations.
const std::u16string kRestC1 = u"_System.Data_Destination.REST.C1";
const std::u16string kRestA1 = u"_System.Data_Destination.REST.C1.A1";
const std::u16string kNoSqlN1 = u"_System.Data_Destination.NoSQL.N1";
const std::u16string kNoSqlB1 = u"_System.Data_Destination.NoSQL.N1.B1";

TEST(StatusServiceJson, DocumentShapeAndValues)
{
    // The table is left incomplete on purpose of the checks below: an item without an entry, such
    // as 45 or 34, has to show up as a null under its name and not be dropped.
    ItemTable table;
    table.set(44, u"", [] { return Ui4(7); });
    table.set(59, u"", [] { return Ui4(0); });
    table.set(60, u"", [] { return Ui4(4294967295u); });
    // One string for the escaping and the conversion together: quotes, a backslash, a two-byte and
    // a three-byte UTF-8 character, a surrogate pair that becomes four bytes, and a control
    // character that JSON allows only in escaped form.
    const std::u16string uri = u"http://srv/\"q\"\\path \u00e9\u20ac\U0001F600\u0001";
    table.set(31, kRestC1, [] { return Text(u"C1"); });
    table.set(32, kRestC1, [&] { return Text(uri); });
    table.set(33, kRestC1, [] { return Ui4(12); });
    table.set(63, kRestC1, [] { return I4(-3); });        // another type than announced
    table.set(64, kRestC1, [] { return OctVariant{}; }); // stored, but empty
    table.set(65, kRestC1, [] { return Text(u"five"); });
    table.set(73, kRestC1, [] { return R8(1.5); });
    table.set(35, kRestA1, [] { return Text(u"A1"); });
    table.set(39, kRestA1, [] { return Ui4(3); });
    table.set(43, kRestA1, [] { return Date(kDecember22); });
    table.set(47, kNoSqlN1, [] { return Text(u"http://nosql-host/db"); });
    table.set(58, kNoSqlB1, [] { return Date(0); });

    const std::vector<Registration> registrations = {Connection(OCT_KIND_REST, u"C1"),
                                                     Action(OCT_KIND_REST, u"C1", u"A1"),
                                                     Connection(OCT_KIND_NOSQL, u"N1"),
                                                     Action(OCT_KIND_NOSQL, u"N1", u"B1")};
    // The registrations are given by a function, so the service can ask again for each document.
    // The host section is a string that is already JSON and has to land in the document as an
    // object, not as a quoted text.
    StatusService service(table.reader(), [&] { return registrations; }, [] { return std::string("{\"uptime\":5}"); });
    const std::string text = service.statusJson();

    // The plug-in items, in the table's order, as written.
    EXPECT_EQ(text.rfind("{\"plugin\":{\"REST\":{\"Number Of Pending Requests\":7,\"Number Of Pending Replies\":null},"
                         "\"NoSQL\":{\"Number Of Pending Requests\":0,\"Number Of Pending Replies\":4294967295}},",
                         0),
              0u)
        << text;

    const QJsonObject document = ParseObject(text);
    // Qt returns the keys sorted, so this list is alphabetical and says nothing about the order in
    // which the document is written. The order is checked on the raw text instead.
    EXPECT_EQ(document.keys(), QStringList({"connections", "history", "host", "lastError", "plugin", "started",
                                            "uptimeSeconds", "version"}));
    EXPECT_EQ(document["host"].toObject()["uptime"].toInt(), 5);
    const QJsonArray connections = document["connections"].toArray();
    // The four registrations fold into two connections, each holding its own action. Fatal on a
    // mismatch, because the indexing below relies on the count.
    ASSERT_EQ(connections.size(), 2);

    const QJsonObject c1 = connections[0].toObject();
    EXPECT_EQ(Utf8(c1["kind"]), "REST");
    EXPECT_EQ(Utf8(c1["name"]), "C1");
    const QJsonObject c1Items = c1["items"].toObject();
    // Nulls count too: the table answers eight of the nine REST connection items, one of them with
    // an empty variant, and the ninth, 34, not at all.
    EXPECT_EQ(c1Items.size(), 9);
    EXPECT_EQ(Utf8(c1Items["Connection Name"]), "C1");
    EXPECT_EQ(Utf8(c1Items["HTTP REST Server URI"]), octhost::ToUtf8(uri)); // quotes, backslashes, UTF-8, control
    EXPECT_FALSE(c1Items.contains("NoSQL Server URI"));
    EXPECT_EQ(c1Items["Number Of Sent Requests"].toDouble(), 12);
    // For a key that is missing Qt gives an undefined value, for which isNull() is false. These
    // checks therefore prove both that the name is written and that its value is null.
    EXPECT_TRUE(c1Items["User Authentication Type"].isNull());
    EXPECT_EQ(c1Items["Total Number Of Pending Requests"].toDouble(), -3);
    EXPECT_TRUE(c1Items["Number Of Store&Forward Pending Requests"].isNull());
    EXPECT_EQ(Utf8(c1Items["Number Of Queue Pending Requests"]), "five");
    EXPECT_TRUE(c1Items["Number Of Pending Replies"].isNull());
    EXPECT_EQ(c1Items["Total Number Of Dropped Requests"].toDouble(), 1.5);
    const QJsonArray c1Actions = c1["actions"].toArray();
    ASSERT_EQ(c1Actions.size(), 1);
    const QJsonObject a1 = c1Actions[0].toObject();
    EXPECT_EQ(Utf8(a1["name"]), "A1");
    const QJsonObject a1Items = a1["items"].toObject();
    EXPECT_EQ(a1Items.size(), 10);
    EXPECT_EQ(Utf8(a1Items["Action Name"]), "A1");
    EXPECT_EQ(a1Items["Number Of Sent Requests"].toDouble(), 3);
    // The stored day number has to come back to the millisecond. A double near 46378 resolves far
    // less than a millisecond of a day, so the .250 survives the conversion both ways.
    EXPECT_EQ(Utf8(a1Items["Last Execution Time"]), "2026-12-22T10:00:00.250Z");
    EXPECT_TRUE(a1Items["Number Of Failed Requests"].isNull());

    const QJsonObject n1 = connections[1].toObject();
    EXPECT_EQ(Utf8(n1["kind"]), "NoSQL");
    const QJsonObject n1Items = n1["items"].toObject();
    EXPECT_EQ(Utf8(n1Items["NoSQL Server URI"]), "http://nosql-host/db");
    EXPECT_FALSE(n1Items.contains("HTTP REST Server URI"));
    const QJsonObject b1Items = n1["actions"].toArray()[0].toObject()["items"].toObject();
    EXPECT_TRUE(b1Items.contains("Last Execution Time"));
    // A date of 0 would be 1899-12-30 if it were formatted as it stands; it has to be read as no
    // date at all.
    EXPECT_TRUE(b1Items["Last Execution Time"].isNull()); // never executed

    // The connection items are written in the table's order too.
    size_t at = text.find("\"items\":{");
    // Each search starts where the previous name was found, so a name written too early is missed
    // and fails the check. The opening quote in the pattern keeps "Number Of Pending Requests"
    // from matching inside a longer name such as the one starting with "Total".
    for (const char* name : {"Connection Name", "HTTP REST Server URI", "Number Of Sent Requests",
                             "User Authentication Type", "Total Number Of Pending Requests",
                             "Number Of Store&Forward Pending Requests", "Number Of Queue Pending Requests",
                             "Number Of Pending Replies", "Total Number Of Dropped Requests"}) {
        const size_t next = text.find(std::string("\"") + name + "\":", at);
        EXPECT_NE(next, std::string::npos) << name;
        at = next;
    }

    // Every item was asked for, by the id of its kind and with its node
    // name; the plug-in items with none. (The figures a connection's state
    // is derived from are read a second time.)
    std::set<std::pair<uint32_t, std::u16string>> asked;
    // Flattened to a set so that repeated questions count once. The "node:" prefix keeps an empty
    // node name apart from the null one, which a plain string would merge.
    for (const auto& call : table.takeCalls())
        asked.emplace(call.first, call.second ? u"node:" + *call.second : u"null");
    // Built from the ids of the kinds: 4 items of the plug-in, 9 for each of the two connections
    // and 10 for each of the two actions, 42 in all. Adding an item to the service means adding
    // its id here and, where a count is checked above, raising that count.
    std::set<std::pair<uint32_t, std::u16string>> expected;
    for (uint32_t id : {44u, 45u, 59u, 60u})
        expected.emplace(id, u"null");
    for (uint32_t id : {31u, 32u, 33u, 34u, 63u, 64u, 65u, 66u, 73u})
        expected.emplace(id, u"node:" + kRestC1);
    for (uint32_t id : {35u, 36u, 37u, 38u, 39u, 40u, 61u, 42u, 43u, 71u})
        expected.emplace(id, u"node:" + kRestA1);
    for (uint32_t id : {46u, 47u, 48u, 49u, 67u, 68u, 69u, 70u, 74u})
        expected.emplace(id, u"node:" + kNoSqlN1);
    for (uint32_t id : {50u, 51u, 52u, 53u, 54u, 55u, 62u, 57u, 58u, 72u})
        expected.emplace(id, u"node:" + kNoSqlB1);
    EXPECT_TRUE(asked == expected);
    EXPECT_EQ(asked.size(), expected.size());

    // Without a host section, "host" is null.
    StatusService hostless(table.reader(), [&] { return registrations; }, nullptr);
    EXPECT_TRUE(ParseObject(hostless.statusJson())["host"].isNull());
}

TEST(StatusServiceJson, RegistrationsWithoutDuplicatesInFirstSeenOrder)
{
    // C2 comes first because its action is seen first, which alone is enough to create the
    // connection. The repeats of C1, A1 and A2 change neither the order nor the number. C1 of
    // NoSQL is an entry of its own, since kind and name together identify a connection, and 0x99
    // yields no entry at all.
    const std::vector<Registration> registrations = {
        Action(OCT_KIND_REST, u"C2", u"A9"), // its connection is never announced
        Connection(OCT_KIND_REST, u"C1"),
        Action(OCT_KIND_REST, u"C1", u"A2"),
        Action(OCT_KIND_REST, u"C1", u"A1"),
        Connection(OCT_KIND_NOSQL, u"C1"), // the same name of the other kind
        Connection(OCT_KIND_REST, u"C1"),  // announced again with every task
        Action(OCT_KIND_REST, u"C1", u"A2"),
        Action(OCT_KIND_REST, u"C2", u"A9"),
        Connection(0x99, u"X"), // no kind of this plug-in
        Action(OCT_KIND_REST, u"C1", u"A1"),
        Action(OCT_KIND_NOSQL, u"C1", u"A2"),
        Action(OCT_KIND_REST, u"C\u00e9 \"x\"", u"A.1"),
    };
    ItemTable table;
    StatusService service(table.reader(), [&] { return registrations; }, nullptr);
    const QJsonArray connections = ParseObject(service.statusJson())["connections"].toArray();

    // Each connection becomes one line, its kind and name followed by its actions, so a single
    // comparison covers the grouping, the order and the absence of duplicates.
    std::vector<std::string> seen;
    for (const auto& value : connections) {
        const QJsonObject connection = value.toObject();
        std::string line = Utf8(connection["kind"]) + " " + Utf8(connection["name"]) + ":";
        for (const auto& action : connection["actions"].toArray())
            line += " " + Utf8(action.toObject()["name"]);
        seen.push_back(line);
    }
    const std::vector<std::string> expected = {"REST C2: A9", "REST C1: A2 A1", "NoSQL C1: A2",
                                               "REST C\xc3\xa9 \"x\": A.1"};
    EXPECT_EQ(seen, expected);

    // The node names are the announced names as they stand.
    bool askedByOddName = false;
    // A null node name is an empty optional and compares unequal to every string, so the plug-in
    // items cannot match here.
    for (const auto& call : table.takeCalls())
        if (call.second == std::u16string(u"_System.Data_Destination.REST.C\u00e9 \"x\".A.1"))
            askedByOddName = true;
    EXPECT_TRUE(askedByOddName);
    // These helpers take UTF-8 and return UTF-16: the two bytes C3 A9 have to become the single
    // unit U+00E9, or the plug-in would be asked for a node it did not announce.
    EXPECT_EQ(octhost::ConnectionNodeName("NoSQL", "C1"), u"_System.Data_Destination.NoSQL.C1");
    EXPECT_EQ(octhost::ActionNodeName("REST", "C\xc3\xa9", "A1"), u"_System.Data_Destination.REST.C\u00e9.A1");

    // Nothing announced: no connections, the plug-in items still there.
    StatusService empty(table.reader(), [] { return std::vector<Registration>(); }, nullptr);
    // With no registrations the array is present but empty, and the plug-in section keeps its
    // names, so a consumer can rely on both being there.
    const QJsonObject document = ParseObject(empty.statusJson());
    EXPECT_TRUE(document["connections"].toArray().isEmpty());
    EXPECT_TRUE(document["plugin"].toObject()["NoSQL"].toObject().contains("Number Of Pending Replies"));
}

// What a variant of each type becomes, whatever type the item announces:
// its JSON form, and its sample in its metric family (none: no line).
TEST(StatusServiceJson, VariantsRenderedAsTheyAreHeld)
{
    struct Case {
        const char* name;
        std::function<OctVariant()> make;
        // The exact characters expected between the colon and the next item's key, compared as
        // text. A parser would hide a difference such as a 64-bit number rounded to a double.
        const char* json;
        // The expected sample value; a null pointer means that the family has no line for this
        // kind.
        const char* sample;
        // What the reader returns after filling the variant. With false, the content has to be
        // ignored even though there is some.
        bool stored = true;
    };
    // Builds a maker for types that have no helper of their own: `assign` sets the union member
    // that belongs to `vt`. Each call of the maker fills a new variant, as a document and a
    // metrics text are read separately for each case.
    auto make = [](uint16_t vt, auto assign) {
        return [vt, assign] {
            OctVariant v{};
            v.vt = vt;
            assign(v);
            return v;
        };
    };
    // The 8-byte value -9007199254740993 is one beyond 2^53 and would change if it passed through
    // a double. Currency counts ten-thousandths, so 12345 is 1.2345 and -50000 is -5. The date
    // -1.25 is day -1 plus a quarter day forward, 1899-12-29 06:00, that is 25569.75 days before
    // 1970 or -2209226400 seconds. -109204.9583 lies about 0.0417, one hour, from -109205 and
    // still has to count as "never". The sample 0 stands for both "never" and 1970; just the JSON
    // tells them apart.
    const std::vector<Case> cases = {
        {"UI4 maximum", [] { return Ui4(4294967295u); }, "4294967295", "4294967295"},
        {"I4 negative", [] { return I4(-5); }, "-5", "-5"},
        {"I2", make(OCT_VT_I2, [](OctVariant& v) { v.u.iVal = -2; }), "-2", "-2"},
        {"UI1", make(OCT_VT_UI1, [](OctVariant& v) { v.u.bVal = 255; }), "255", "255"},
        {"I8 beyond a double", make(OCT_VT_I8, [](OctVariant& v) { v.u.llVal = -9007199254740993ll; }),
         "-9007199254740993", "-9007199254740993"},
        {"UI8 maximum", make(OCT_VT_UI8, [](OctVariant& v) { v.u.ullVal = 18446744073709551615ull; }),
         "18446744073709551615", "18446744073709551615"},
        {"R8 tenth", [] { return R8(0.1); }, "0.1", "0.1"},
        {"R8 large", [] { return R8(1e300); }, "1e+300", "1e+300"},
        {"R8 not a number", [] { return R8(std::numeric_limits<double>::quiet_NaN()); }, "null", nullptr},
        {"R4", make(OCT_VT_R4, [](OctVariant& v) { v.u.fltVal = 1.5f; }), "1.5", "1.5"},
        {"CY", make(OCT_VT_CY, [](OctVariant& v) { v.u.cyVal = 12345; }), "1.2345", "1.2345"},
        {"CY negative whole", make(OCT_VT_CY, [](OctVariant& v) { v.u.cyVal = -50000; }), "-5", "-5"},
        {"BOOL true", make(OCT_VT_BOOL, [](OctVariant& v) { v.u.boolVal = OCT_VARIANT_TRUE; }), "true", "1"},
        {"BOOL false", make(OCT_VT_BOOL, [](OctVariant& v) { v.u.boolVal = OCT_VARIANT_FALSE; }), "false", "0"},
        {"BSTR with escapes", [] { return Text(u"a\"b\\c\u0001\n"); }, "\"a\\\"b\\\\c\\u0001\\n\"", nullptr},
        {"BSTR null", make(OCT_VT_BSTR, [](OctVariant& v) { v.u.bstrVal = nullptr; }), "\"\"", nullptr},
        {"BSTR lone surrogate", [] { return Text(std::u16string(1, char16_t(0xD800))); }, "\"\xef\xbf\xbd\"",
         nullptr},
        {"DATE never", [] { return Date(0); }, "null", "0"},
        // What the plug-in gives for an action that never ran: FILETIME 0.
        {"DATE never as 1601-01-01", [] { return Date(-109205.0); }, "null", "0"},
        {"DATE never as 1601-01-01 in local time", [] { return Date(-109204.9583); }, "null", "0"},
        {"DATE 1970", [] { return Date(25569.0); }, "\"1970-01-01T00:00:00.000Z\"", "0"},
        {"DATE with milliseconds", [] { return Date(kDecember22); }, "\"2026-12-22T10:00:00.250Z\"",
         "1797933600.25"},
        {"DATE before 1899-12-30", [] { return Date(-1.25); }, "\"1899-12-29T06:00:00.000Z\"", "-2209226400"},
        {"DATE not a number", [] { return Date(std::numeric_limits<double>::quiet_NaN()); }, "null", nullptr},
        {"DATE past 9999", [] { return Date(1e10); }, "null", nullptr},
        {"EMPTY", [] { return OctVariant{}; }, "null", nullptr},
        {"unknown type", make(0x4242, [](OctVariant& v) { v.u.ullVal = 1; }), "null", nullptr},
        {"array of UI4",
         [] {
             OctVariant v{};
             v.vt = OCT_VT_ARRAY | OCT_VT_UI4;
             // The arguments are element type, lower bound and element count. The array belongs to
             // the variant, so it is freed along with it by whoever receives the variant.
             v.u.parray = OctArrayCreate(OCT_VT_UI4, 0, 2);
             static_cast<uint32_t*>(v.u.parray->data)[0] = 1;
             static_cast<uint32_t*>(v.u.parray->data)[1] = 2;
             return v;
         },
         "[1,2]", nullptr},
        {"array of variants",
         [] {
             OctVariant v{};
             v.vt = OCT_VT_ARRAY | OCT_VT_VARIANT;
             v.u.parray = OctArrayCreate(OCT_VT_VARIANT, 0, 3);
             // Three elements are created but two are filled. The untouched third has to be an
             // empty variant, which becomes the closing null of "[1,\"x\",null]". The string in
             // the second belongs to the array.
             auto* elements = static_cast<OctVariant*>(v.u.parray->data);
             elements[0] = Ui4(1);
             elements[1] = Text(u"x");
             return v;
         },
         "[1,\"x\",null]", nullptr},
        {"filled, but reported as not stored", [] { return Text(u"ignored"); }, "null", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "Number Of Pending Requests" of REST: a counter.
        StatusService service(
            [&](uint32_t id, const char16_t*, OctVariant* value) {
                // Just this one item is answered, so each other value in the document is null and
                // the text around the tested value is the same in each case.
                if (id != 44)
                    return false;
                *value = c.make();
                return c.stored;
            },
            [] { return std::vector<Registration>(); }, nullptr);
        const std::string prefix = "{\"plugin\":{\"REST\":{\"Number Of Pending Requests\":";
        const std::string text = service.statusJson();
        ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        // The tested value is what stands between the prefix and the next key. Both ends are
        // asserted first, since substr with a missing end would compare something else and blur
        // the failure.
        const size_t end = text.find(",\"Number Of Pending Replies\"", prefix.size());
        ASSERT_NE(end, std::string::npos) << text;
        EXPECT_EQ(text.substr(prefix.size(), end - prefix.size()), c.json);
        ParseObject(text); // still a valid document

        const std::string metrics = service.metricsText();
        // The leading newline ties the match to the start of a sample line, so the HELP and TYPE
        // lines of the same family cannot match. A sample always has such lines before it, so the
        // newline is there.
        const std::string line = "\noct_plugin_pending_requests{kind=\"REST\"} ";
        const size_t found = metrics.find(line);
        if (c.sample) {
            ASSERT_NE(found, std::string::npos) << metrics;
            // The search for the line's end starts at found + 1 because the pattern itself begins
            // with a newline; from `found` it would stop at that one and the length would come out
            // wrong.
            EXPECT_EQ(metrics.substr(found + line.size(), metrics.find('\n', found + 1) - found - line.size()),
                      c.sample);
        } else {
            EXPECT_EQ(found, std::string::npos) << metrics;
        }
    }
}

TEST(StatusServiceJson, ReaderThrowingPropagatesWithTheVariantFreed)
{
    // The reader leaves an allocated text in the variant and then throws, the case in which
    // ownership is easily lost. The assertions here see the exception pass through both outputs;
    // whether the text was released shows in a run with leak detection.
    StatusService service(
        [](uint32_t, const char16_t*, OctVariant* value) -> bool {
            *value = Text(u"half written");
            throw std::runtime_error("reader failed");
        },
        [] { return std::vector<Registration>(); }, nullptr);
    EXPECT_THROW(service.statusJson(), std::runtime_error);
    EXPECT_THROW(service.metricsText(), std::runtime_error);
}

TEST(StatusServiceMetrics, ExactTextForASmallCase)
{
    // The names carry a quote, a backslash and a line break, the three characters that the
    // Prometheus text format escapes in label values. The node names hold them raw.
    const std::u16string rest = u"_System.Data_Destination.REST.C\"1\\x";
    const std::u16string action = rest + u".A\n1";
    const std::u16string nosql = u"_System.Data_Destination.NoSQL.N";
    ItemTable table;
    table.set(44, u"", [] { return Ui4(5); });
    table.set(59, u"", [] { return Ui4(6); });
    table.set(31, rest, [] { return Text(u"C\"1\\x"); });
    table.set(32, rest, [] { return Text(u"http://srv/api"); });
    table.set(33, rest, [] { return Ui4(10); });
    table.set(47, nosql, [] { return Text(u"http://nosql-host/db"); });
    table.set(48, nosql, [] { return Ui4(2); });
    table.set(35, action, [] { return Text(u"A\n1"); });
    table.set(39, action, [] { return Ui4(3); });
    table.set(43, action, [] { return Date(kDecember22); });
    const std::vector<Registration> registrations = {
        Connection(OCT_KIND_REST, u"C\"1\\x"), Action(OCT_KIND_REST, u"C\"1\\x", u"A\n1"),
        Connection(OCT_KIND_NOSQL, u"N"), Connection(OCT_KIND_REST, u"C\"1\\x")};
    StatusService service(table.reader(), [&] { return registrations; }, [] { return std::string("{\"x\":1}"); });

    // A family keeps its HELP and TYPE lines even without samples, and an info line keeps empty
    // labels for missing texts. The delivered figure of the REST connection follows its action's 3
    // sent requests and not the 10 of its own counter; N, without actions, shows its own 2. The
    // limits {7, 0} give a queue line but no store line, {8, 9} give both. The connection
    // announced twice appears once, as a repeated label set would make the text invalid.
    const std::string expected = R"(# HELP oct_plugin_pending_requests Number Of Pending Requests
# TYPE oct_plugin_pending_requests gauge
oct_plugin_pending_requests{kind="REST"} 5
oct_plugin_pending_requests{kind="NoSQL"} 6
# HELP oct_plugin_pending_replies Number Of Pending Replies
# TYPE oct_plugin_pending_replies gauge
# HELP oct_connection_sent_requests_total Number Of Sent Requests
# TYPE oct_connection_sent_requests_total counter
oct_connection_sent_requests_total{kind="REST",connection="C\"1\\x"} 10
oct_connection_sent_requests_total{kind="NoSQL",connection="N"} 2
# HELP oct_connection_pending_requests Total Number Of Pending Requests
# TYPE oct_connection_pending_requests gauge
# HELP oct_connection_store_and_forward_pending_requests Number Of Store&Forward Pending Requests
# TYPE oct_connection_store_and_forward_pending_requests gauge
# HELP oct_connection_queue_pending_requests Number Of Queue Pending Requests
# TYPE oct_connection_queue_pending_requests gauge
# HELP oct_connection_pending_replies Number Of Pending Replies
# TYPE oct_connection_pending_replies gauge
# HELP oct_connection_dropped_requests_total Total Number Of Dropped Requests
# TYPE oct_connection_dropped_requests_total counter
# HELP oct_action_sent_requests_total Number Of Sent Requests
# TYPE oct_action_sent_requests_total counter
oct_action_sent_requests_total{kind="REST",connection="C\"1\\x",action="A\n1"} 3
# HELP oct_action_failed_requests_total Number Of Failed Requests
# TYPE oct_action_failed_requests_total counter
# HELP oct_action_timed_out_requests_total Number Of Timed Out Requests
# TYPE oct_action_timed_out_requests_total counter
# HELP oct_action_last_execution_timestamp_seconds Last Execution Time
# TYPE oct_action_last_execution_timestamp_seconds gauge
oct_action_last_execution_timestamp_seconds{kind="REST",connection="C\"1\\x",action="A\n1"} 1797933600.25
# HELP oct_action_dropped_requests_total Number Of Dropped Requests
# TYPE oct_action_dropped_requests_total counter
# HELP oct_connection_info A connection: its kind, server address and authentication
# TYPE oct_connection_info gauge
oct_connection_info{connection="C\"1\\x",kind="REST",address="http://srv/api",authentication=""} 1
oct_connection_info{connection="N",kind="NoSQL",address="http://nosql-host/db",authentication=""} 1
# HELP oct_action_info An action: its request type, trigger and payload format
# TYPE oct_action_info gauge
oct_action_info{connection="C\"1\\x",kind="REST",action="A\n1",request_type="",trigger_type="",trigger_settings="",payload_format=""} 1
# HELP oct_connection_delivered_requests_total Attempts that delivered: sent - failed - timed out - replies awaited
# TYPE oct_connection_delivered_requests_total counter
oct_connection_delivered_requests_total{kind="REST",connection="C\"1\\x"} 3
oct_connection_delivered_requests_total{kind="NoSQL",connection="N"} 2
# HELP oct_connection_state 1 for the state a connection is in: delivering, retrying, down, certificate refused
# TYPE oct_connection_state gauge
oct_connection_state{kind="REST",connection="C\"1\\x",state="delivering"} 1
oct_connection_state{kind="REST",connection="C\"1\\x",state="retrying"} 0
oct_connection_state{kind="REST",connection="C\"1\\x",state="down"} 0
oct_connection_state{kind="REST",connection="C\"1\\x",state="certificate refused"} 0
oct_connection_state{kind="NoSQL",connection="N",state="delivering"} 1
oct_connection_state{kind="NoSQL",connection="N",state="retrying"} 0
oct_connection_state{kind="NoSQL",connection="N",state="down"} 0
oct_connection_state{kind="NoSQL",connection="N",state="certificate refused"} 0
# HELP oct_queue_limit Requests a connection's queue holds (its request limit)
# TYPE oct_queue_limit gauge
oct_queue_limit{kind="REST",connection="C\"1\\x"} 7
oct_queue_limit{kind="NoSQL",connection="N"} 8
# HELP oct_store_limit Requests a connection's store-and-forward files hold (its maximum stored requests)
# TYPE oct_store_limit gauge
oct_store_limit{kind="NoSQL",connection="N"} 9
# HELP oct_build_info The host's version
# TYPE oct_build_info gauge
oct_build_info{version="9.8.7"} 1
# HELP oct_host_trigger_firings_total Triggers the host fired into the plug-in
# TYPE oct_host_trigger_firings_total counter
oct_host_trigger_firings_total 42
)";
    // The version, the firing count and the limits are handed over before the text is asked for;
    // the last families of the expected text depend on them.
    service.setVersion("9.8.7");
    service.setFiringCount([] { return uint64_t{42}; });
    // Limits of known connections only; a store limit only where one is set.
    service.setLimits({{"REST/C\"1\\x", {7, 0}}, {"NoSQL/N", {8, 9}}, {"REST/Gone", {1, 1}}});
    // The process figures follow; they change from one reading to the next.
    const std::string metrics = service.metricsText();
    // Compared up to the first process family, whose values belong to the running process. This
    // works only while those families are written last.
    EXPECT_EQ(metrics.substr(0, metrics.find("# HELP process_")), expected);
    // The trailing space ends the family name and the newline before it marks a sample line, so
    // neither a HELP line nor a longer name can satisfy the check.
    for (const char* family : {"process_resident_memory_bytes ", "process_cpu_seconds_total ", "process_open_fds ",
                               "process_start_time_seconds "})
        EXPECT_NE(metrics.find(std::string("\n") + family), std::string::npos) << family << metrics;
}

TEST(StatusServiceMetrics, ItemsOfOtherTypesInTextAndDateFamilies)
{
    struct Case {
        const char* name;
        uint32_t id; // of the REST action A
        std::function<OctVariant()> make;
        // nullopt means that the item produces no sample. The action's info line is then expected
        // alone, with empty labels.
        std::optional<std::string> line; // the sample line besides the info line, or the info line itself
    };
    // The action's info line with request type, trigger type and trigger settings as given.
    auto kInfo = [](const std::string& request, const std::string& trigger, const std::string& settings) {
        // Returned as an optional so that it fits the field of the table directly. The settings
        // are inserted as given, so a caller writes them already escaped.
        return std::optional<std::string>("oct_action_info{connection=\"C\",kind=\"REST\",action=\"A\",request_type=\"" +
                                          request + "\",trigger_type=\"" + trigger + "\",trigger_settings=\"" +
                                          settings + "\",payload_format=\"\"} 1");
    };
    const std::string emptyInfo = *kInfo("", "", "");
    // The family decides what is usable. A label takes any value as text, so the number 12 becomes
    // "12" and a date its ISO form. A counter or a date takes no text: even "12" as a counter
    // gives no line, since texts are not parsed into numbers.
    const std::vector<Case> cases = {
        {"a number as the text", 36, [] { return Ui4(12); }, kInfo("12", "", "")},
        {"a date as the text", 36, [] { return Date(kDecember22); }, kInfo("2026-12-22T10:00:00.250Z", "", "")},
        {"an empty text", 37, [] { return Text(u""); }, kInfo("", "", "")},
        {"an empty variant as the text", 38, [] { return OctVariant{}; }, kInfo("", "", "")},
        {"a text", 38, [] { return Text(u"every \"1s\""); }, kInfo("", "", "every \\\"1s\\\"")},
        {"a date never set", 43, [] { return Date(0); },
         "oct_action_last_execution_timestamp_seconds{kind=\"REST\",connection=\"C\",action=\"A\"} 0"},
        {"a text as the date", 43, [] { return Text(u"yesterday"); }, std::nullopt},
        {"a text as the counter", 39, [] { return Text(u"12"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table with a single item per case, so that whatever the action's families show
        // beyond the empty info line comes from that item. The action alone is announced; its
        // connection follows from it.
        ItemTable table;
        table.set(c.id, u"_System.Data_Destination.REST.C.A", c.make);
        StatusService service(table.reader(),
                              [] { return std::vector<Registration>{Action(OCT_KIND_REST, u"C", u"A")}; }, nullptr);
        std::vector<std::string> samples;
        const std::string text = service.metricsText();
        size_t start = 0;
        // Splits the text into lines. This relies on the last line ending with a newline too, as
        // the exact text above requires: without one, `end` would be npos, `end + 1` would wrap to
        // 0 and the loop would start over.
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            // Matching at the start of the line leaves out the HELP and TYPE lines, which begin
            // with "#", and the families of connections and of the plug-in.
            if (line.rfind("oct_action_", 0) == 0)
                samples.push_back(line);
            start = end + 1;
        }
        std::vector<std::string> expected;
        // An item that belongs in the info line changes that line and adds no other. The remaining
        // items add their own sample, if any, and it comes before the info line, since the info
        // families follow the item families.
        if (c.line && c.line->rfind("oct_action_info", 0) == 0) {
            expected = {*c.line};
        } else {
            if (c.line)
                expected.push_back(*c.line);
            expected.push_back(emptyInfo);
        }
        EXPECT_EQ(samples, expected);
    }
}

TEST(StatusServiceHandle, RoutesMethodsAndFields)
{
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* contentType; // for 200
    };
    // The path is checked before the method: POST on an unknown path is 404 and on a known one
    // 405. Paths match exactly, so "/status/" is unknown, and methods are case-sensitive, so "get"
    // is refused.
    const std::vector<Case> cases = {
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/status", 200, "application/json"},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
        {"GET", "/health", 200, "application/json"},
        {"HEAD", "/status", 200, "application/json"},
        {"HEAD", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/nope", 404, nullptr},
        {"GET", "/status/", 404, nullptr},
        {"POST", "/nope", 404, nullptr},
        {"POST", "/status", 405, nullptr},
        {"DELETE", "/", 405, nullptr},
        {"get", "/metrics", 405, nullptr},
    };
    ItemTable table;
    table.set(44, u"", [] { return Ui4(9); });
    StatusService service(table.reader(), [] { return std::vector<Registration>{Connection(OCT_KIND_REST, u"C")}; },
                          nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HttpRequest request;
        request.method = c.method;
        request.path = c.path;
        // The query stands in the target but not in the path. A 200 for "/status" thus shows that
        // the routing goes by the path alone.
        request.target = std::string(c.path) + "?ignored=1";
        request.version = "HTTP/1.1";
        const HttpResponse response = service.handle(request);
        EXPECT_EQ(response.status, c.status);
        // Returns the first header of exactly this name, or an empty string if there is none, so
        // an absent header fails the comparison and needs no check of its own.
        auto field = [&](const std::string& name) {
            for (const auto& header : response.headers)
                if (header.first == name)
                    return header.second;
            return std::string();
        };
        // Required of error answers as well, hence ahead of the check for 200: a cached 404 or 405
        // would be as stale as a cached status.
        EXPECT_EQ(field("Cache-Control"), "no-store");
        if (c.status == 405) {
            EXPECT_EQ(field("Allow"), "GET, HEAD");
        }
        if (c.status != 200)
            continue;
        EXPECT_EQ(response.contentType, c.contentType);
        // HEAD gets the full body too: the server announces its length and
        // leaves it out.
        if (std::string(c.path) == "/status") {
            // The uptime may have moved on by a second.
            const std::string status = service.statusJson();
            EXPECT_EQ(response.body.substr(0, response.body.find(",\"started\":")), status.substr(0, status.find(",\"started\":")));
        } else if (std::string(c.path) == "/metrics") {
            // The process figures change from one reading to the next.
            const std::string metrics = service.metricsText();
            EXPECT_EQ(response.body.substr(0, response.body.find("# HELP process_")),
                      metrics.substr(0, metrics.find("# HELP process_")));
        } else if (std::string(c.path) == "/health") {
            // No sample has been taken and no counter is answered, yet the connection counts as
            // delivering with a null reason. A host that has just started therefore reports itself
            // healthy.
            EXPECT_EQ(response.body, "{\"status\":\"ok\",\"connections\":[{\"kind\":\"REST\",\"name\":\"C\","
                                     "\"state\":\"delivering\",\"reason\":null}]}");
        } else {
            EXPECT_EQ(response.body, StatusService::pageHtml());
        }
    }
}

TEST(StatusServicePage, SelfContainedAndFetchesStatus)
{
    const std::string& page = StatusService::pageHtml();
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<title>octhost status</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>octhost status</h1>"), std::string::npos);
    EXPECT_NE(page.find("fetch('status'"), std::string::npos);
    EXPECT_NE(page.find("setTimeout(refresh, 1000)"), std::string::npos);
    EXPECT_NE(page.find("status unavailable"), std::string::npos);
    EXPECT_NE(page.find("'updated '"), std::string::npos);
    EXPECT_NE(page.find("data-connection"), std::string::npos);
    EXPECT_NE(page.find("data-action"), std::string::npos);
    // Charts drawn by the page itself, as SVG elements.
    EXPECT_NE(page.find("createElementNS(SVG, tag)"), std::string::npos);
    EXPECT_NE(page.find("fetch('status'"), std::string::npos);
    // Nothing from elsewhere, and no markup built from data. The SVG
    // namespace name is an identifier, not an address anything is loaded
    // from; it stands once.
    const std::string svgNamespace = "'http://www.w3.org/2000/svg'";
    // Works on a copy because the page is returned by reference and must stay unchanged. Just the
    // first occurrence of the namespace is taken out, so a second one would be found as "http:"
    // below.
    std::string rest = page;
    const size_t at = rest.find(svgNamespace);
    ASSERT_NE(at, std::string::npos);
    rest.erase(at, svgNamespace.size());
    // The bare "//" catches addresses without a scheme, and with them line comments in the page's
    // script, so comments there have to use another form.
    for (const char* absent : {"http:", "https:", "//", "src=", "<link", "@import", "url(", "innerHTML", "outerHTML",
                               "insertAdjacentHTML", "document.write", "eval("}) {
        EXPECT_EQ(rest.find(absent), std::string::npos) << absent;
    }
}

} // namespace

namespace {

// A REST connection C1 with actions A1 and A2 and a NoSQL connection N1
// with action B1, whose counters a test moves, read through an item
// table; the service's clock is moved by hand.
struct CountingPlugin {
    // The order of the members matters: tests assign {sent, failed, timedOut} as a plain list,
    // such as {10, 2, 1}.
    struct Counters {
        uint32_t sent = 0, failed = 0, timedOut = 0;
    };
    Counters a1, a2, b1;
    // Read through pointers at the moment the service asks, so a test changes a figure by plain
    // assignment and the next document shows it.
    uint32_t restPending = 0, restStore = 0, restQueue = 0, restReplies = 0;
    uint32_t noSqlPending = 0, noSqlStore = 0, noSqlQueue = 0, noSqlReplies = 0;
    // Declared before the service, which holds a reader into it: members are destroyed in reverse
    // order, so the table outlives its user. The same goes for the clock value and the
    // registrations below. Because of the pointers to this object, it must not be copied or moved.
    ItemTable table;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::vector<Registration> registrations = {
        Connection(OCT_KIND_REST, u"C1"), Action(OCT_KIND_REST, u"C1", u"A1"), Action(OCT_KIND_REST, u"C1", u"A2"),
        Connection(OCT_KIND_NOSQL, u"N1"), Action(OCT_KIND_NOSQL, u"N1", u"B1")};
    // The list is copied out on each question, so a registration added by a test later, such as
    // C10, is picked up without any further call.
    StatusService service{table.reader(), [this] { return registrations; }, nullptr};

    CountingPlugin()
    {
        // Ties an item to a counter by address and not by value. Capturing the value would freeze
        // each item at the 0 it has during construction.
        auto count = [this](uint32_t id, const std::u16string& node, const uint32_t* value) {
            table.set(id, node, [value] { return Ui4(*value); });
        };
        const std::u16string a1Node = kRestC1 + u".A1";
        const std::u16string a2Node = kRestC1 + u".A2";
        count(39, a1Node, &a1.sent);
        count(40, a1Node, &a1.failed);
        count(61, a1Node, &a1.timedOut);
        count(39, a2Node, &a2.sent);
        count(40, a2Node, &a2.failed);
        count(61, a2Node, &a2.timedOut);
        count(54, kNoSqlB1, &b1.sent);
        count(55, kNoSqlB1, &b1.failed);
        count(62, kNoSqlB1, &b1.timedOut);
        count(63, kRestC1, &restPending);
        count(64, kRestC1, &restStore);
        count(65, kRestC1, &restQueue);
        count(66, kRestC1, &restReplies);
        count(67, kNoSqlN1, &noSqlPending);
        count(68, kNoSqlN1, &noSqlStore);
        count(69, kNoSqlN1, &noSqlQueue);
        count(70, kNoSqlN1, &noSqlReplies);
        // The addresses matter beyond being displayed: the traces in the tests below are assigned
        // to a connection by them.
        table.set(32, kRestC1, [] { return Text(u"https://rest-host.example:8443/api"); });
        table.set(47, kNoSqlN1, [] { return Text(u"mongodb://nosql-host.example:27017"); });
        // From here on the service's time stands still until a test moves it, so the outcome of
        // the state tests does not depend on how fast they run.
        service.setClock([this] { return now; });
    }

    // One sample a second for `seconds` seconds.
    void sampleFor(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            // The clock moves before the sample, so consecutive samples lie exactly one second
            // apart, including the first one of a following call.
            now += std::chrono::seconds(1);
            service.sample();
        }
    }

    // Builds a whole new document on each call, so it reflects the counters as they are now,
    // without a sample in between. The lookup goes by name alone, hence the distinct names in this
    // fixture. An unknown name is reported and gives an empty object, whose figures read as 0.
    QJsonObject health(const std::string& connection)
    {
        for (const QJsonValue& entry : ParseObject(service.statusJson())["connections"].toArray())
            if (Utf8(entry.toObject()["name"]) == connection)
                return entry.toObject()["health"].toObject();
        ADD_FAILURE() << "no connection " << connection;
        return QJsonObject();
    }
};

} // namespace

// Delivered is what the attempts left after those that failed or timed out
// and, for REST (counted as sent when it goes out), those awaiting a reply.
TEST(StatusServiceHealth, DeliveredAndDepthsFromTheCounters)
{
    CountingPlugin plugin;
    // For C1 the attempts are 10 + 5 = 15, the unsuccessful ones 2 + 1 + 1 = 4 and the replies
    // awaited 3, which leaves 15 - 4 - 3 = 8 delivered. For N1 it is 6 - 2 = 4: its 2 awaited
    // replies are not taken off.
    plugin.a1 = {10, 2, 1};
    plugin.a2 = {5, 1, 0};
    plugin.restReplies = 3;
    plugin.restPending = 7;
    plugin.restStore = 4;
    plugin.restQueue = 2;
    plugin.b1 = {6, 1, 1};
    plugin.noSqlReplies = 2; // NoSQL counts an attempt as sent once it ended
    QJsonObject rest = plugin.health("C1");
    EXPECT_EQ(rest["attempts"].toInt(), 15);
    EXPECT_EQ(rest["unsuccessful"].toInt(), 4);
    EXPECT_EQ(rest["delivered"].toInt(), 8);
    EXPECT_EQ(rest["pending"].toInt(), 7);
    EXPECT_EQ(rest["storeAndForward"].toInt(), 4);
    EXPECT_EQ(rest["queue"].toInt(), 2);
    EXPECT_EQ(rest["replies"].toInt(), 3);
    EXPECT_EQ(plugin.health("N1")["delivered"].toInt(), 4);

    // Read while an attempt goes out (sent read before the reply was
    // counted as pending): delivered does not go back.
    plugin.restReplies = 4;
    // The bare sum would now be 15 - 4 - 4 = 7, so the 8 reported earlier is held. With the sixth
    // attempt counted it is 16 - 4 - 4 = 8 again, and once that reply has arrived 16 - 4 - 3 = 9.
    // A figure that went back would look like a counter reset in the metrics.
    EXPECT_EQ(plugin.health("C1")["delivered"].toInt(), 8);
    plugin.a2.sent = 6;
    EXPECT_EQ(plugin.health("C1")["delivered"].toInt(), 8);
    plugin.restReplies = 3;
    EXPECT_EQ(plugin.health("C1")["delivered"].toInt(), 9);

    // Never below 0, whatever the counters say.
    CountingPlugin odd;
    // One attempt with ten unsuccessful ones would give -9. In unsigned arithmetic that would turn
    // into a huge number, so the floor matters.
    odd.a1 = {1, 5, 5};
    EXPECT_EQ(odd.health("C1")["delivered"].toInt(), 0);

    // What the shutdown report reads.
    const std::vector<octhost::UndeliveredRequests> left = plugin.service.undelivered();
    // N1 is listed too, although its pending total is 0, so the caller gets an entry per
    // connection and has to skip empty ones itself.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].kind, "REST");
    EXPECT_EQ(left[0].connection, "C1");
    // The total is the pending figure of the plug-in, not the sum of the three parts, which would
    // be 4 + 2 + 3 = 9.
    EXPECT_EQ(left[0].total, 7u);
    EXPECT_EQ(left[0].storeAndForward, 4u);
    EXPECT_EQ(left[0].queue, 2u);
    EXPECT_EQ(left[0].replies, 3u);
    EXPECT_EQ(left[1].connection, "N1");
}

// The states over time, and /health with them.
TEST(StatusServiceHealth, StatesFollowTheCountersOverTheWindow)
{
    CountingPlugin plugin;
    // Computed anew on each call from a fresh status document, so the state reflects the counters
    // and the time at that moment.
    auto state = [&](const std::string& connection) { return Utf8(plugin.health(connection)["state"]); };
    auto health = [&](int* status) { return ParseObject(plugin.service.healthJson(status)); };

    // Nothing sent yet: nothing to deliver is healthy.
    plugin.sampleFor(2);
    EXPECT_EQ(state("C1"), "delivering");
    int status = 0;
    EXPECT_EQ(Utf8(health(&status)["status"]), "ok");
    EXPECT_EQ(status, 200);

    // Deliveries only.
    plugin.a1.sent = 5;
    plugin.sampleFor(2);
    EXPECT_EQ(state("C1"), "delivering");

    // Failures begin: retrying, with the reason in /health.
    plugin.a1.sent = 8;
    plugin.a1.failed = 3;
    plugin.restPending = 3;
    plugin.service.noteTrace(2, u"RestRequestWorker: action terminated on https://rest-host.example:8443/api");
    plugin.sampleFor(1);
    EXPECT_EQ(state("C1"), "retrying");
    const QJsonObject failing = health(&status);
    // A single connection that is not delivering turns the whole answer into 503, so a monitor can
    // go by the HTTP status without reading the body.
    EXPECT_EQ(status, 503);
    EXPECT_EQ(Utf8(failing["status"]), "failing");
    const QJsonObject c1 = failing["connections"].toArray()[0].toObject();
    EXPECT_EQ(Utf8(c1["name"]), "C1");
    EXPECT_EQ(Utf8(c1["state"]), "retrying");
    EXPECT_NE(Utf8(c1["reason"]).find("3 attempts failed or timed out"), std::string::npos) << Utf8(c1["reason"]);
    EXPECT_EQ(state("N1"), "delivering"); // the other connection is not touched

    // Failing with no delivery for the whole window: down.
    for (int i = 0; i < 31; ++i) {
        // Each second adds one attempt and one timeout, so the delivered figure stays at 5 while
        // failures go on. After 31 such seconds the last delivery has left the window.
        plugin.a1.sent += 1;
        plugin.a1.timedOut += 1;
        plugin.sampleFor(1);
    }
    EXPECT_EQ(state("C1"), "down");

    // Delivering again after the last failure: delivering at once.
    plugin.a1.sent += 4;
    plugin.restPending = 0;
    plugin.sampleFor(1);
    EXPECT_EQ(state("C1"), "delivering");
    EXPECT_EQ(Utf8(health(&status)["status"]), "ok");
    EXPECT_EQ(status, 200);

    // Refused certificates, named in the last error, with no delivery.
    plugin.b1.sent = 4;
    // Four attempts and four failures leave nothing delivered. The trace then supplies the cause:
    // it names N1 in quotes and speaks of the failed certificate check, which sets this state
    // apart from plain retrying.
    plugin.b1.failed = 4;
    plugin.service.noteTrace(
        2, u"MongoDbRequestWorker: Request execution failed (will be retried), for connection \"N1\", action \"B1\": "
           u"E 1, D 2, msg \"TLS handshake failed: certificate verify failed\"");
    plugin.sampleFor(1);
    EXPECT_EQ(state("N1"), "certificate refused");
    // This call also sets `status`, which the next check reads, so the two have to stay in this
    // order. The 503 comes from N1 alone; C1 is delivering again.
    EXPECT_EQ(Utf8(health(&status)["connections"].toArray()[1].toObject()["state"]), "certificate refused");
    EXPECT_EQ(status, 503);
}

// The last error of level 0 to 2 per connection: the one a trace names by
// name or address, or the one the thread's last trace named; a trace
// naming none is the host's.
TEST(StatusServiceHealth, LastErrorsAttributedFromTheTraces)
{
    CountingPlugin plugin;
    // Added before the sample below, because traces can be assigned only to connections the
    // service has already learned. Its name begins with that of C1, which a plain substring search
    // would confuse.
    plugin.registrations.push_back(Connection(OCT_KIND_REST, u"C10"));
    plugin.sampleFor(1); // learns the connections and their addresses
    auto lastError = [&](const std::string& connection) {
        return Utf8(plugin.health(connection)["lastError"].toObject()["text"]);
    };

    plugin.service.noteTrace(2, u"for connection \"C10\": refused");
    EXPECT_EQ(lastError("C10"), "for connection \"C10\": refused");
    EXPECT_EQ(lastError("C1"), ""); // "C1" is not a word of "C10"

    // Not recorded as an error, but it still has an effect: it names the address of C1, which
    // makes C1 the connection this thread is working on.
    plugin.service.noteTrace(3, u"working on https://rest-host.example:8443/api now");
    EXPECT_EQ(lastError("C1"), ""); // level 3 is no error
    // Names no connection at all. It goes to C1 because the trace just before it on this same
    // thread did, so neither the order of these two calls nor their thread may change.
    plugin.service.noteTrace(2, u"RestRequestWorker: action execution failed, message: Connection refused");
    EXPECT_EQ(lastError("C1"), "RestRequestWorker: action execution failed, message: Connection refused");
    const QJsonObject error = plugin.health("C1")["lastError"].toObject();
    EXPECT_EQ(error["level"].toInt(), 2);
    EXPECT_EQ(Utf8(error["time"]).size(), 24u) << Utf8(error["time"]); // 2026-12-25T17:00:00.000Z

    // Another thread named nothing before: the host's last error.
    std::thread([&] { plugin.service.noteTrace(0, u"out of memory"); }).join();
    EXPECT_EQ(Utf8(ParseObject(plugin.service.statusJson())["lastError"].toObject()["text"]), "out of memory");
    EXPECT_EQ(lastError("C1"), "RestRequestWorker: action execution failed, message: Connection refused");

    // Reports of normal work at level 2 are no errors.
    plugin.service.noteTrace(2, u"RestTriggerAction - executing action: {\"v\": 1} on https://rest-host.example:8443/api");
    // The trace before this one names the address of C1 at an error level and is still left out,
    // so the level alone does not make an error: known reports of normal work are recognised by
    // their text.
    plugin.service.noteTrace(2, u"  Number of datachanged items: 3 - Trigger type: 2");
    EXPECT_EQ(lastError("C1"), "RestRequestWorker: action execution failed, message: Connection refused");

    // nosql-host by its address.
    plugin.service.noteTrace(1, u"server nosql-host.example:27017 unreachable");
    EXPECT_EQ(lastError("N1"), "server nosql-host.example:27017 unreachable");
}

// The history: one entry a second per connection, at most kHistorySamples.
TEST(StatusServiceHealth, HistoryIsABoundedRing)
{
    CountingPlugin plugin;
    for (size_t i = 0; i < StatusService::kHistorySamples + 5; ++i) {
        // With no failures and no replies awaited, the delivered figure equals `i`, so each sample
        // carries its own number and the check can tell which ones were kept.
        plugin.a1.sent = static_cast<uint32_t>(i);
        plugin.restQueue = static_cast<uint32_t>(i % 7);
        plugin.sampleFor(1);
    }
    const QJsonObject history = ParseObject(plugin.service.statusJson())["history"].toObject();
    EXPECT_EQ(history["interval"].toInt(), 1);
    const QJsonArray times = history["times"].toArray();
    ASSERT_EQ(times.size(), static_cast<int>(StatusService::kHistorySamples));
    // The key is kind and name joined by a slash, the same form setLimits() takes, so equal names
    // of different kinds do not collide.
    const QJsonObject c1 = history["connections"].toObject()["REST/C1"].toObject();
    const QJsonArray delivered = c1["delivered"].toArray();
    ASSERT_EQ(delivered.size(), times.size());
    // The loop makes samples 0 to kHistorySamples + 4. Five more than fit means that 0 to 4 are
    // gone and the series runs from 5 to kHistorySamples + 4, oldest first.
    EXPECT_EQ(delivered.first().toInt(), 5); // the five oldest were dropped
    EXPECT_EQ(delivered.last().toInt(), static_cast<int>(StatusService::kHistorySamples + 4));
    EXPECT_EQ(c1["queue"].toArray().last().toInt(), static_cast<int>((StatusService::kHistorySamples + 4) % 7));
    EXPECT_TRUE(c1.contains("storeAndForward"));
    EXPECT_TRUE(c1.contains("pending"));
    EXPECT_TRUE(c1.contains("unsuccessful"));
}

// The sampling thread samples on its own and stops when told.
TEST(StatusServiceHealth, SamplingThreadStartsAndStops)
{
    // Here the real clock and a real thread are at work. The table is asked from the sampling
    // thread and from this one at once, which is what its lock is for, and it is declared first so
    // that it outlives the service.
    ItemTable table;
    StatusService service(table.reader(), [] { return std::vector<Registration>{Connection(OCT_KIND_REST, u"C")}; },
                          nullptr);
    service.startSampling();
    service.startSampling(); // once is enough
    // Polls for up to five seconds and does not assume when the first sample is taken.
    // statusJson() is called while the thread samples, so this also exercises the two running side
    // by side.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return !ParseObject(service.statusJson())["history"].toObject()["times"].toArray().isEmpty(); },
        std::chrono::milliseconds(5000)));
    service.stopSampling();
    // Stopping a second time has to return normally, with no thread left to wait for.
    service.stopSampling();
}

// /metrics passes the Prometheus checker with every kind of figure in it.
TEST(StatusServiceMetrics, PassesPromtool)
{
    const char* promtool = "/usr/bin/promtool";
    // Asserted and not skipped: a machine without the tool fails the test, so the format check
    // cannot drop out unnoticed.
    ASSERT_EQ(access(promtool, X_OK), 0) << "promtool is missing: scripts/setup.sh installs Debian's prometheus";
    CountingPlugin plugin;
    plugin.a1 = {10, 2, 1};
    plugin.table.set(31, kRestC1, [] { return Text(u"C1"); });
    plugin.table.set(35, kRestC1 + u".A1", [] { return Text(u"A1"); });
    // Puts a quote, a line break and a backslash into a label, so the checker sees the escaping at
    // work as well.
    plugin.table.set(36, kRestC1 + u".A1", [] { return Text(u"POST \"x\"\n\\"); });
    plugin.table.set(43, kRestC1 + u".A1", [] { return Date(kDecember22); });
    plugin.table.set(44, u"", [] { return Ui4(3); });
    plugin.service.setVersion("1.2.3");
    plugin.service.setFiringCount([] { return uint64_t{7}; });
    plugin.service.setLimits({{"REST/C1", {500, 2000}}});
    plugin.sampleFor(1);
    const std::string metrics = plugin.service.metricsText();
    testsupport::ProcessOptions options;
    options.input = metrics;
    // Keeps the error stream apart from the output, so that a failure message can show both. The
    // metrics themselves go in through standard input.
    options.separateError = true;
    const testsupport::ProcessResult checked = testsupport::runProcess(promtool, {"check", "metrics"}, options);
    EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.error << metrics;
    EXPECT_EQ(checked.output + checked.error, "") << metrics; // no lint remarks either
    // Spot checks on content, which a format checker cannot judge. The delivered figure is 10 - 2
    // - 1 = 7, and the info line is given without its end because only its first labels matter
    // here.
    for (const char* line : {"# TYPE oct_action_sent_requests_total counter\n",
                             "# TYPE oct_action_last_execution_timestamp_seconds gauge\n",
                             "oct_connection_info{connection=\"C1\",kind=\"REST\",address=\"https://rest-host.example:8443/api\"",
                             "oct_build_info{version=\"1.2.3\"} 1\n", "oct_host_trigger_firings_total 7\n",
                             "oct_connection_delivered_requests_total{kind=\"REST\",connection=\"C1\"} 7\n",
                             "# TYPE oct_queue_limit gauge\n", "oct_queue_limit{kind=\"REST\",connection=\"C1\"} 500\n",
                             "# TYPE oct_store_limit gauge\n", "oct_store_limit{kind=\"REST\",connection=\"C1\"} 2000\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    // The same limits in the status document, beside the depths.
    const QJsonObject health = ParseObject(plugin.service.statusJson())["connections"].toArray()[0].toObject()["health"].toObject();
    EXPECT_EQ(health["queueLimit"].toInt(), 500);
    EXPECT_EQ(health["storeAndForwardLimit"].toInt(), 2000);
    EXPECT_TRUE(health.contains("queue"));
    EXPECT_TRUE(health.contains("storeAndForward"));
    // Metric names must not be the item names put in lower case. The HELP lines do carry "Number
    // Of", but with capitals and spaces, so they do not match.
    EXPECT_EQ(metrics.find("number_of_"), std::string::npos) << metrics;
}
