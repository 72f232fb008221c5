// Configuration texts read through OCTAddTask by the host library: the
// connections and actions they create (as the host sees them: registrations
// and system items), and the messages and levels of faulty lines.
#include "host/PasswordCipher.h"
#include "tests/config/ConfigLines.h"
#include "tests/frame/FrameTestSupport.h"

#include <string>
#include <vector>

namespace {

using frametest::PluginFixture;

using configtest::line;
using configtest::restLine;

// Ends with a dot so that a connection name can follow directly, and an action name after a
// further dot: "Conn1" and "Post1" give "_System.Data_Destination.REST.Conn1.Post1".
constexpr char16_t kRestNode[] = u"_System.Data_Destination.REST.";
constexpr char16_t kNoSqlNode[] = u"_System.Data_Destination.NoSQL.";

// Gives each test an initialized plug-in without tasks. A test feeds configuration text in through
// octhost::TaskRecords::addTask and then judges the result from the host's side: the registrations
// and traces the host recorded, and the system items it can ask for.
class ClientConfigurationTest : public PluginFixture {
protected:
    // The base class goes first because the plug-in and host used here are its members. If
    // initialization fails, the fatal assertion keeps GoogleTest from running the test body, but
    // TearDown still runs.
    void SetUp() override
    {
        PluginFixture::SetUp();
        ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
    }
    // The reverse order of SetUp: the plug-in is terminated before the base class takes its own
    // state down. The status is ignored because this also runs after a failed initialization.
    void TearDown() override
    {
        plugin.terminate();
        PluginFixture::TearDown();
    }

    // A registration without an action name announces a connection; one with an action name
    // announces an action on it. The order of announcement is kept and repeats are not merged, so
    // a connection announced for two tasks appears twice.
    std::vector<octhost::Registration> connections() const
    {
        std::vector<octhost::Registration> result;
        for (const auto& registration : host.registrations()) {
            if (registration.action.empty())
                result.push_back(registration);
        }
        return result;
    }

    // Traces of the level, not counting the pings a started MongoDB
    // connection makes of servers these lines name but nobody runs.
    size_t tracesAtLevel(uint32_t level) const
    {
        // Compared as a prefix only, because the database name and further text follow it. A trace
        // shorter than the prefix compares unequal and is therefore counted.
        static const std::u16string kPingFailure = u"Failed to ping MongoDB database ";
        size_t count = 0;
        // The conditional operator takes the whole && expression as its condition, so a trace adds
        // 1 when it has the level and is not a ping failure, and 0 otherwise.
        for (const auto& trace : host.traces())
            count += trace.level == level && trace.text.compare(0, kPingFailure.size(), kPingFailure) != 0 ? 1 : 0;
        return count;
    }
};

// --- Connection lines.

struct ConnectionCase {
    // Becomes the last part of the GoogleTest name, so it must be unique within its table and
    // consist of letters, digits or underscores. Only the pointer is kept, which is why the tables
    // pass string literals.
    const char* name;
    std::u16string text;
    // The connection created ("" for none), with its kind and server URI.
    std::u16string connection;
    // Chooses the node prefix and the system item ids in the test. It is 0 and not looked at when
    // no connection is expected.
    uint32_t kind;
    std::u16string uri;
    // The messages expected (exact texts) and their level.
    std::vector<std::u16string> messages;
    // 0 for faulty lines, 2 for disabled ones. With level 0 the number of messages is also the
    // exact number of level-0 traces allowed; with level 2 no level-0 trace may appear.
    uint32_t level;
    // Found by GoogleTest through argument-dependent lookup; a failing case is then shown by its
    // name instead of a dump of its bytes.
    friend void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }
};

// The keyword is passed as the message spells it, which can differ from the line: a NOSQL line is
// reported as "NoSQL". The rest keeps its TABs.
std::u16string creationError(const std::u16string& keyword, const std::u16string& rest)
{
    return u"ConfigClientParser: Config " + keyword + u" line contains error (task creation): [" + rest + u"]!";
}

// The rest of a line (after the keyword and its TAB), without the line end.
std::u16string restOf(const std::u16string& text)
{
    // For "REST\ta\tb\n" (9 units) the TAB is at 4, so 3 units from position 5 are taken: "a\tb".
    // The 2 stands for the TAB and a line end of one unit; a text without its line end would lose
    // its last character.
    const size_t tab = text.find(u'\t');
    return text.substr(tab + 1, text.size() - tab - 2);
}

// Builds the table for ConnectionLineTest. Expected messages are derived from the line itself with
// restOf, so a changed field needs no second edit. Fields that a case does not pass to restLine
// are filled in by it.
std::vector<ConnectionCase> connectionCases()
{
    std::vector<ConnectionCase> cases;
    cases.push_back({"RestAnonymous", restLine({}), u"Conn1", OCT_KIND_REST, u"http://localhost:8080", {}, 0});
    cases.push_back({"RestProtocolLowerCased", restLine({u"t1", u"Conn1", u"Active", u"HTTPS", u"srv/api"}), u"Conn1",
                     OCT_KIND_REST, u"https://srv/api", {}, 0});
    cases.push_back({"RestStatusInAnyCase", restLine({u"t1", u"Conn1", u"active"}), u"Conn1", OCT_KIND_REST,
                     u"http://localhost:8080", {}, 0});
    {
        // "00" deciphers to an empty password, which the connection cannot
        // be validated with.
        const std::u16string text =
            restLine({u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"UsernameAndPassword", u"user", u"00", u"SendText",
                      u"SendQuotes", u"10", u"Inactive", u"saf", u"10", u"1000", u"Off", u"FALSE", u"100", u"utc",
                      u"", u"FALSE", u"60"});
        cases.push_back({"RestPasswordDecipheringToNothing", text, u"", 0, u"", {creationError(u"REST", restOf(text))},
                         0});
    }
    cases.push_back({"RestHttpIgnoresTheInterval", restLine({u"t1", u"Conn1"}) , u"Conn1", OCT_KIND_REST,
                     u"http://localhost:8080", {}, 0});

    const std::u16string twoFields = line({u"REST", u"a", u"b"});
    // A line too short to hold a status is reported twice, first for the status and then for the
    // creation. Both messages have level 0, so the test expects exactly two such traces.
    cases.push_back({"RestTwoFields", twoFields, u"", 0, u"",
                     {u"ConfigClientParser: Config REST line contains error (finding status): [a\tb]!",
                      creationError(u"REST", u"a\tb")},
                     0});
    const std::u16string inactive = line({u"REST", u"a", u"b", u"Inactive", u"HTTP", u"host"});
    // The status is judged before the later fields: this line ends after the address, yet it is
    // reported as disabled at level 2 and not as faulty.
    cases.push_back({"RestInactive", inactive, u"", 0, u"",
                     {u"ConfigClientParser: Config REST line is disabled: [a\tb\tInactive\tHTTP\thost]!"}, 2});

    // Holds just the leading fields, up to and including the faulty one; restLine supplies those
    // after it.
    struct Faulty {
        const char* name;
        std::vector<std::u16string> fields;
    };
    // Each row stops at the field under test, so the fields before it have to stay valid or the
    // row would pass for the wrong reason. The positions hold for an Anonymous login, where the
    // timeout is the ninth field. UsernameAndPassword inserts two fields before the text mode and
    // Certificate three, which shifts all that follow.
    const std::vector<Faulty> faulty = {
        {"RestFtpProtocol", {u"t1", u"Conn1", u"Active", u"ftp"}},
        {"RestEmptyTaskId", {u""}},
        {"RestEmptyName", {u"t1", u""}},
        {"RestEmptyAddress", {u"t1", u"Conn1", u"Active", u"HTTP", u""}},
        {"RestUnknownAuthentication", {u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Kerberos"}},
        {"RestEmptyTextMode", {u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Anonymous", u""}},
        {"RestTimeoutNotANumber", {u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Anonymous", u"x", u"y", u"ten"}},
        {"RestNegativeTimeout", {u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Anonymous", u"x", u"y", u"-5"}},
        {"RestStoreAndForwardNeitherActiveNorInactive",
         {u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Anonymous", u"x", u"y", u"0", u"Yes"}},
        {"RestStoreAndForwardFileSizeZero",
         {u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Anonymous", u"x", u"y", u"0", u"Active", u"saf", u"0"}},
        {"RestRollOverNeitherOnNorOff",
         {u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Anonymous", u"x", u"y", u"0", u"Active", u"saf", u"1", u"5",
          u"Maybe"}},
        {"RestMaxPackedZero",
         {u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Anonymous", u"x", u"y", u"0", u"Active", u"saf", u"1", u"5",
          u"On", u"TRUE", u"0"}},
        {"RestUnknownTimeZone",
         {u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Anonymous", u"x", u"y", u"0", u"Active", u"saf", u"1", u"5",
          u"On", u"TRUE", u"1", u"cet"}},
        {"RestCertificateSwitchNotBoolean",
         {u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Anonymous", u"x", u"y", u"0", u"Active", u"saf", u"1", u"5",
          u"On", u"TRUE", u"1", u"local", u"", u"YES"}},
        {"RestHttpsIntervalNotANumber",
         {u"t1", u"Conn1", u"Active", u"HTTPS", u"h", u"Anonymous", u"x", u"y", u"0", u"Active", u"saf", u"1", u"5",
          u"On", u"TRUE", u"1", u"local", u"", u"TRUE", u"soon"}},
    };
    // All rows expect the same outcome: no connection and a single creation error at level 0 that
    // quotes the complete line after its keyword.
    for (const Faulty& f : faulty) {
        const std::u16string text = restLine(f.fields);
        cases.push_back({f.name, text, u"", 0, u"", {creationError(u"REST", restOf(text))}, 0});
    }
    // The line without its last field.
    {
        std::u16string text = restLine({});
        // Cutting at the last TAB removes the field together with its separator, so the field is
        // missing and not merely empty. The line end goes with it and is put back, because restOf
        // counts on it.
        text = text.substr(0, text.rfind(u'\t')) + u"\n";
        cases.push_back({"RestWithoutInterval", text, u"", 0, u"", {creationError(u"REST", restOf(text))}, 0});
    }

    // NOSQL lines: the database kind decides protocol and fields.
    const std::u16string couch = line({u"NOSQL", u"c1", u"Couch", u"Active", u"CouchDB", u"HTTP", u"db:5984",
                                       u"Anonymous", u"5", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1",
                                       u"utc", u"", u"FALSE", u"unused"});
    // The last field is text, not a number, and the line is still accepted over HTTP. It must be
    // present all the same: CouchDbSwitchWithoutFollowingField below differs by leaving it out and
    // is refused.
    cases.push_back({"CouchDb", couch, u"Couch", OCT_KIND_NOSQL, u"http://db:5984", {}, 0});
    // MongoDB lines have the same layout as CouchDB lines, but "MONGODB" is their protocol and
    // gives the "mongodb" scheme. The non-numeric last field is accepted here too.
    const std::u16string mongo = line({u"NOSQL", u"m1", u"Mongo", u"Active", u"MongoDB", u"MONGODB", u"db:27017",
                                       u"Anonymous", u"5", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1",
                                       u"local", u"HH:MM", u"FALSE", u"ignored"});
    cases.push_back({"MongoDb", mongo, u"Mongo", OCT_KIND_NOSQL, u"mongodb://db:27017", {}, 0});
    const std::u16string mongoTls = line({u"NOSQL", u"m2", u"MongoTls", u"Active", u"MongoDB", u"MONGODB_SSL",
                                          u"db:27017", u"Certificate", u"client.pem", u"", u"", u"5", u"Inactive",
                                          u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"TRUE", u"60"});
    // MongoDB needs only the certificate file of a certificate login.
    cases.push_back({"MongoDbTlsCertificate", mongoTls, u"MongoTls", OCT_KIND_NOSQL, u"mongodb://db:27017", {}, 0});

    // Carries the complete line instead of leading fields, because these cases differ in kind,
    // protocol and length and have no common default line.
    struct FaultyNoSql {
        const char* name;
        std::u16string text;
    };
    // The rows pair the database kind with a protocol or login it does not accept. HTTP is refused
    // for MongoDB but valid for CouchDB, and MONGODB the other way round. CouchDB refuses a
    // certificate login with both later fields empty, which MongoDbTlsCertificate above shows to
    // be enough for MongoDB.
    const std::vector<FaultyNoSql> faultyNoSql = {
        {"UnknownDatabaseKind", line({u"NOSQL", u"x1", u"X", u"Active", u"Redis", u"TCP", u"h", u"Anonymous"})},
        {"MongoDbOverHttp", line({u"NOSQL", u"m1", u"Mongo", u"Active", u"MongoDB", u"HTTP", u"db", u"Anonymous",
                                  u"5", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE",
                                  u"0"})},
        {"CouchDbOverMongoDbProtocol",
         line({u"NOSQL", u"c1", u"Couch", u"Active", u"CouchDB", u"MONGODB", u"db", u"Anonymous", u"5", u"Inactive",
               u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"})},
        {"CouchDbCertificateWithoutKeyFile",
         line({u"NOSQL", u"c1", u"Couch", u"Active", u"CouchDB", u"HTTPS", u"db", u"Certificate", u"c.pem", u"", u"",
               u"5", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"})},
        {"CouchDbSwitchWithoutFollowingField",
         line({u"NOSQL", u"c1", u"Couch", u"Active", u"CouchDB", u"HTTP", u"db", u"Anonymous", u"5", u"Inactive",
               u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE"})},
    };
    // The message spells the keyword "NoSQL" although the lines begin with "NOSQL"; the comparison
    // is exact, so the two must not be unified.
    for (const FaultyNoSql& f : faultyNoSql)
        cases.push_back({f.name, f.text, u"", 0, u"", {creationError(u"NoSQL", restOf(f.text))}, 0});
    const std::u16string noSqlShort = line({u"NOSQL", u"a", u"b"});
    cases.push_back({"NoSqlTwoFields", noSqlShort, u"", 0, u"",
                     {u"ConfigClientParser: Config NoSQL line contains error (finding status): [a\tb]!",
                      creationError(u"NoSQL", u"a\tb")},
                     0});
    const std::u16string noSqlInactive = line({u"NOSQL", u"a", u"b", u"Off", u"CouchDB"});
    // "Off" disables a line just as "Inactive" does in the REST case: a level-2 message and no
    // error, even though the line ends at the database kind.
    cases.push_back({"NoSqlInactive", noSqlInactive, u"", 0, u"",
                     {u"ConfigClientParser: Config NoSQL line is disabled: [a\tb\tOff\tCouchDB]!"}, 2});
    return cases;
}

// WithParamInterface adds just the parameter; the GoogleTest base already comes with the fixture,
// and TestWithParam would bring in a second one. GoogleTest makes a new fixture object per case,
// so the traces and registrations of one line cannot affect another.
class ConnectionLineTest : public ClientConfigurationTest, public ::testing::WithParamInterface<ConnectionCase> {};

// Runs one line through addTask and compares both what was created and what was reported.
TEST_P(ConnectionLineTest, CreatesTheConnectionOrReportsTheLine)
{
    const ConnectionCase& c = GetParam();
    octhost::TaskRecords records;
    // The call succeeds for faulty and disabled lines as well. A refused line shows in the traces
    // and in the missing registration, not in the status.
    ASSERT_EQ(records.addTask(plugin, 7, c.text), OCT_S_OK);

    const auto registered = connections();
    if (c.connection.empty()) {
        EXPECT_TRUE(registered.empty());
    } else {
        // Fatal, because the lines below read the first element.
        ASSERT_EQ(registered.size(), 1u);
        EXPECT_EQ(registered[0].kind, c.kind);
        EXPECT_EQ(octhost::ToUtf8(registered[0].connection), octhost::ToUtf8(c.connection));
        // Name and URI are read back through system items, which shows that the connection can be
        // found under its node and not just that it was announced. The NoSQL ids used in these
        // tests are the REST ids plus 15: 31 and 46 for the name, 32 and 47 for the URI.
        const std::u16string node = (c.kind == OCT_KIND_REST ? kRestNode : kNoSqlNode) + c.connection;
        EXPECT_EQ(octhost::ToUtf8(itemText(c.kind == OCT_KIND_REST ? 31 : 46, node)), octhost::ToUtf8(c.connection));
        EXPECT_EQ(octhost::ToUtf8(itemText(c.kind == OCT_KIND_REST ? 32 : 47, node)), octhost::ToUtf8(c.uri));
    }
    for (const std::u16string& message : c.messages)
        EXPECT_TRUE(host.hasTrace(message, static_cast<int>(c.level))) << octhost::ToUtf8(message);
    EXPECT_EQ(tracesAtLevel(0), c.level == 0 ? c.messages.size() : 0u);
}

// The lambda replaces the numeric suffix by the case name, so one line can be run alone as
// Lines/ConnectionLineTest.CreatesTheConnectionOrReportsTheLine/RestAnonymous.
INSTANTIATE_TEST_SUITE_P(Lines, ConnectionLineTest, ::testing::ValuesIn(connectionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Settings lines: accepted silently, or reported with their message.

struct SettingsCase {
    const char* name;
    std::u16string text;
    std::u16string message; // empty: accepted
    friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
};

// Expected messages are written out in full because the keyword in the message is not always that
// of the line: REST_REQ_PROC is reported as REST_REQ_PROCESS. The brackets hold all fields after
// the keyword, with their TABs.
std::vector<SettingsCase> settingsCases()
{
    // The time format rows show that further fields are judged by the first one: after "local" or
    // an empty field they are accepted, after "utc" they make the line faulty. A timestamp format,
    // in contrast, must not be empty.
    const std::u16string p = u"ConfigClientParser: Config ";
    // In the proxy rows NoProxy stands alone, while the other types need host, port and
    // authentication. UsingProxyAuth needs a user and a password as well. Port 70000 is above the
    // TCP limit of 65535. The stored password "00" deciphers to an empty one, which is accepted
    // here although a REST connection refuses it.
    return {
        {"RequestLimitZeroSequential", line({u"REST_REQ_PROC", u"0", u"Sequential"}), u""},
        {"RequestLimitNotANumber", line({u"REST_REQ_PROC", u"zero", u"x"}),
         p + u"REST_REQ_PROCESS line contains error: [zero\tx]!"},
        {"RequestLimitParallel", line({u"REST_REQ_PROC", u"5", u"Parallel"}), u""},
        {"RequestLimitOneField", line({u"NOSQL_REQ_PROC", u"5"}), p + u"NSOQL_REQ_PROCESS line contains error: [5]!"},
        {"TimeFormatLocalWithMore", line({u"REST_TIMEFORMAT", u"local", u"x"}), u""},
        {"TimeFormatUtcWithMore", line({u"REST_TIMEFORMAT", u"utc", u"x"}),
         p + u"REST_TIMEFORMAT line contains error: [utc\tx]!"},
        {"TimeFormatUtcCapitals", line({u"REST_TIMEFORMAT", u"UTC"}), u""},
        {"TimeFormatEmpty", u"NOSQL_TIMEFORMAT\t\tx\n", u""},
        {"TimeFormatUnknown", line({u"NOSQL_TIMEFORMAT", u"cet"}), p + u"NOSQL_TIMEFORMAT line contains error: [cet]!"},
        {"TimestampFormat", line({u"REST_TIMESTAMPFORMAT", u"YYYY"}), u""},
        {"TimestampFormatEmpty", u"NOSQL_TIMESTAMPFORMAT\t\tYYYY\n",
         p + u"NOSQL_TIMESTAMPFORMAT line contains error: [\tYYYY]!"},
        {"ProxyWithoutCredentials", line({u"REST_PROXY", u"HttpProxy", u"proxyhost", u"8080", u"None"}), u""},
        {"ProxyTooFewFields", line({u"REST_PROXY", u"HttpProxy", u"proxyhost", u"8080"}),
         p + u"REST_PROXY line contains error: [HttpProxy\tproxyhost\t8080]!"},
        {"ProxyNone", line({u"NOSQL_PROXY", u"NoProxy"}), u""},
        {"ProxyUnknownType", line({u"NOSQL_PROXY", u"Tunnel", u"h", u"1", u"None"}),
         p + u"NOSQL_PROXY line contains error: [Tunnel\th\t1\tNone]!"},
        {"ProxyPortOutOfRange", line({u"REST_PROXY", u"Socks5Proxy", u"h", u"70000", u"None"}),
         p + u"REST_PROXY line contains error: [Socks5Proxy\th\t70000\tNone]!"},
        {"ProxyAuthenticationWithoutPassword", line({u"REST_PROXY", u"HttpProxy", u"h", u"3128", u"UsingProxyAuth", u"u"}),
         p + u"REST_PROXY line contains error: [HttpProxy\th\t3128\tUsingProxyAuth\tu]!"},
        {"ProxyAuthentication", line({u"REST_PROXY", u"HttpProxy", u"h", u"3128", u"UsingProxyAuth", u"u", u"00"}),
         u""},
    };
}

class SettingsLineTest : public ClientConfigurationTest, public ::testing::WithParamInterface<SettingsCase> {};

// A settings line creates nothing the host could see, so acceptance is judged by the absence of
// level-0 traces.
TEST_P(SettingsLineTest, AcceptsOrReportsTheLine)
{
    const SettingsCase& c = GetParam();
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 7, c.text), OCT_S_OK);
    if (c.message.empty()) {
        EXPECT_EQ(tracesAtLevel(0), 0u);
    } else {
        EXPECT_TRUE(host.hasTrace(c.message, 0)) << octhost::ToUtf8(c.message);
        // Exactly one message: a settings line with too few fields is not reported a second time,
        // unlike a connection line.
        EXPECT_EQ(tracesAtLevel(0), 1u);
    }
    // The count is 2 for a text of one line and its line end, and it is the same whether the line
    // was accepted or refused.
    EXPECT_TRUE(host.hasTrace(u"ConfigRESTClientParser: Lines parsed: [2]!", 3));
}

INSTANTIATE_TEST_SUITE_P(Lines, SettingsLineTest, ::testing::ValuesIn(settingsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Request lines, read with the trigger that owns them.

const std::u16string kConnections =
    restLine({}) + line({u"NOSQL", u"c1", u"Couch", u"Active", u"CouchDB", u"HTTP", u"db:5984", u"Anonymous", u"5",
                         u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"x"}) +
    line({u"NOSQL", u"m1", u"Mongo", u"Active", u"MongoDB", u"MONGODB", u"db:27017", u"Anonymous", u"5", u"Inactive",
          u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"});

// One request line of a trigger. An accepted line fills the four texts after the line and leaves
// the message empty; a refused one does the opposite.
struct RequestCase {
    const char* name;
    std::u16string text;
    // The action created on its connection ("" for none), its HTTP request
    // type and payload format items.
    std::u16string connection;
    std::u16string action;
    // What the system item shows, not the method in the line: "put" becomes "Put Operation", and a
    // MongoDB action shows "N/A".
    std::u16string requestType;
    // The content type of the line for HTTP actions, and "bson" for MongoDB, whose lines have no
    // such field.
    std::u16string payloadFormat;
    std::u16string message; // the level-0 or level-2 message of a refused line
    uint32_t level;
    friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<RequestCase> requestCases()
{
    // Ends with the opening bracket; the refuse helper below appends the fields and the closing
    // "]!".
    const std::u16string restCreation =
        u"ConfigClientParser: Config REST_REQ line contains error, or its trigger is disabled (trigger action creation): [";
    const std::u16string noSqlCreation =
        u"ConfigClientParser: Config NOSQL_REQ line contains error, or its trigger is disabled (trigger action creation): [";
    std::vector<RequestCase> cases;
    auto add = [&](const char* name, const std::u16string& text, const std::u16string& connection,
                   const std::u16string& action, const std::u16string& requestType, const std::u16string& format) {
        cases.push_back({name, text, connection, action, requestType, format, u"", 0});
    };
    // Completes the message from the line. RestDisabled has an empty condition, so its bracket
    // text begins with a TAB: "[\tt1\tA\tInactive\tp]!".
    auto refuse = [&](const char* name, const std::u16string& text, const std::u16string& prefix, uint32_t level = 0) {
        cases.push_back({name, text, u"", u"", u"", u"", prefix + restOf(text) + u"]!", level});
    };

    // The third field names the connection by its id, not its name: "t1" is the id in the line of
    // Conn1, and likewise "c1" leads to Couch and "m1" to Mongo.
    add("RestPost",
        line({u"REST_REQ", u"Default", u"t1", u"Post1", u"Active", u"\"items\"", u"POST", u"{}", u"{\"v\":1}",
              u"application/json", u"end"}),
        u"Conn1", u"Post1", u"Post Operation", u"application/json");
    // Condition and path may both be empty, and the method is accepted in lower case.
    add("RestPutEmptyConditionAndPath",
        line({u"REST_REQ", u"", u"t1", u"Put1", u"Active", u"", u"put", u"", u"x", u"text/plain", u"end"}), u"Conn1",
        u"Put1", u"Put Operation", u"text/plain");
    // The database comes right after the status and must be filled, as CouchDbEmptyDatabase shows;
    // the field after it may be empty.
    add("CouchDb",
        line({u"NOSQL_REQ", u"Always", u"c1", u"Doc1", u"Active", u"plant", u"", u"PUT", u"", u"{}",
              u"application/json", u"end"}),
        u"Couch", u"Doc1", u"Put Operation", u"application/json");
    // A MongoDB line ends after database, collection and document. It has no method, no content
    // type and no closing field.
    add("MongoDb", line({u"NOSQL_REQ", u"AllGoodQuality", u"m1", u"Insert1", u"Active", u"plant", u"values", u"{}"}),
        u"Mongo", u"Insert1", u"N/A", u"bson");

    refuse("RestUnknownCondition",
           line({u"REST_REQ", u"Sometimes", u"t1", u"A", u"Active", u"p", u"POST", u"", u"x", u"t", u"end"}),
           restCreation);
    refuse("RestUnknownConnection",
           line({u"REST_REQ", u"", u"nope", u"A", u"Active", u"p", u"POST", u"", u"x", u"t", u"end"}), restCreation);
    // GET is a valid HTTP method but not a valid action: the accepted cases use POST and PUT.
    refuse("RestGetMethod", line({u"REST_REQ", u"", u"t1", u"A", u"Active", u"p", u"GET", u"", u"x", u"t", u"end"}),
           restCreation);
    refuse("RestEmptyContentType",
           line({u"REST_REQ", u"", u"t1", u"A", u"Active", u"p", u"POST", u"", u"x", u"", u"end"}), restCreation);
    // The field after the content type must exist, whatever it holds; the accepted lines have
    // "end" or "e" there.
    refuse("RestWithoutLastField", line({u"REST_REQ", u"", u"t1", u"A", u"Active", u"p", u"POST", u"", u"x", u"t"}),
           restCreation);
    refuse("CouchDbEmptyDatabase",
           line({u"NOSQL_REQ", u"", u"c1", u"A", u"Active", u"", u"doc", u"PUT", u"", u"{}", u"t", u"end"}),
           noSqlCreation);
    refuse("MongoDbWithoutDocument", line({u"NOSQL_REQ", u"", u"m1", u"A", u"Active", u"plant", u"values"}),
           noSqlCreation);
    refuse("MongoDbEmptyCollection", line({u"NOSQL_REQ", u"", u"m1", u"A", u"Active", u"plant", u"", u"{}"}),
           noSqlCreation);
    // Ends right after the path. The status is evaluated first, so the missing fields cause no
    // error and the message has level 2.
    refuse("RestDisabled", line({u"REST_REQ", u"", u"t1", u"A", u"Inactive", u"p"}),
           u"ConfigClientParser: Config REST_REQ line is disabled: [", 2);
    {
        const std::u16string text = line({u"REST_REQ", u"", u"t1", u"A"});
        cases.push_back({"RestTooFewFields", text, u"", u"", u"", u"",
                         u"ConfigClientParser: Config REST_REQ line contains error (finding status): [" + restOf(text) +
                             u"]!",
                         0});
    }
    return cases;
}

class RequestLineTest : public ClientConfigurationTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestLineTest, CreatesTheActionOrReportsTheLine)
{
    const RequestCase& c = GetParam();
    octhost::TaskRecords records;
    // The trigger must be in the records before addTask, which hands the plug-in the connection
    // text and the triggers together. Request lines belong to the trigger's text, the connections
    // to the task's.
    records.addTrigger(OCT_TRIGGER_ITEM, c.text, u"Trigger1");
    ASSERT_EQ(records.addTask(plugin, 7, kConnections), OCT_S_OK);
    // One connection each for REST, CouchDB and MongoDB. Checked first, so that a missing action
    // cannot stem from a missing connection.
    ASSERT_EQ(connections().size(), 3u);

    std::vector<octhost::Registration> actions;
    for (const auto& registration : host.registrations()) {
        if (!registration.action.empty())
            actions.push_back(registration);
    }
    if (c.action.empty()) {
        EXPECT_TRUE(actions.empty());
        EXPECT_TRUE(host.hasTrace(c.message, static_cast<int>(c.level))) << octhost::ToUtf8(c.message);
        // Without an action there is no node to query. For refused lines the expected message must
        // be present; further traces are not counted.
        return;
    }
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(octhost::ToUtf8(actions[0].connection), octhost::ToUtf8(c.connection));
    EXPECT_EQ(octhost::ToUtf8(actions[0].action), octhost::ToUtf8(c.action));
    EXPECT_EQ(tracesAtLevel(0), 0u);

    const bool rest = actions[0].kind == OCT_KIND_REST;
    // Unlike the connection tests, the kind comes from the registration, since the case does not
    // state it. The action's node is its connection's node with the action name as an additional
    // part.
    const std::u16string node = (rest ? kRestNode : kNoSqlNode) + c.connection + u"." + c.action;
    EXPECT_EQ(octhost::ToUtf8(itemText(rest ? 35 : 50, node)), octhost::ToUtf8(c.action));
    EXPECT_EQ(octhost::ToUtf8(itemText(rest ? 36 : 51, node)), octhost::ToUtf8(c.requestType));
    EXPECT_EQ(octhost::ToUtf8(itemText(rest ? 42 : 57, node)), octhost::ToUtf8(c.payloadFormat));
}

INSTANTIATE_TEST_SUITE_P(Lines, RequestLineTest, ::testing::ValuesIn(requestCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The connections in the same text are still created and the task is accepted; the request line
// alone is dropped, with a level-0 message.
TEST_F(ClientConfigurationTest, RequestLineInTheConnectionTextCreatesNoAction)
{
    const std::u16string request =
        line({u"REST_REQ", u"", u"t1", u"A", u"Active", u"p", u"POST", u"", u"x", u"t", u"end"});
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 7, kConnections + request), OCT_S_OK);
    for (const auto& registration : host.registrations())
        EXPECT_TRUE(registration.action.empty());
    EXPECT_TRUE(host.hasTrace(u"ConfigClientParser: Config REST_REQ line outside of a trigger is ignored: [" +
                                  restOf(request) + u"]!",
                              0));
}

TEST_F(ClientConfigurationTest, ConnectionsAndActionsAreAnnouncedByKindAndName)
{
    octhost::TaskRecords records;
    // The actions are given as Zeta, Beta, Alpha, with the NoSQL one first, so that line order
    // cannot produce the expected sequence by chance.
    records.addTrigger(OCT_TRIGGER_ITEM,
                       line({u"NOSQL_REQ", u"", u"m1", u"Zeta", u"Active", u"plant", u"values", u"{}"}) +
                           line({u"REST_REQ", u"", u"t1", u"Beta", u"Active", u"p", u"POST", u"", u"x", u"t", u"e"}) +
                           line({u"REST_REQ", u"", u"t1", u"Alpha", u"Active", u"p", u"PUT", u"", u"x", u"t", u"e"}),
                       u"Trigger1");
    ASSERT_EQ(records.addTask(plugin, 7, kConnections), OCT_S_OK);
    // REST comes before NoSQL, connections are in name order within a kind, and each is followed
    // at once by its own actions in name order.
    const std::vector<octhost::Registration> expected = {
        {OCT_KIND_REST, u"Conn1", u""},   {OCT_KIND_REST, u"Conn1", u"Alpha"}, {OCT_KIND_REST, u"Conn1", u"Beta"},
        {OCT_KIND_NOSQL, u"Couch", u""}, {OCT_KIND_NOSQL, u"Mongo", u""},     {OCT_KIND_NOSQL, u"Mongo", u"Zeta"}};
    const auto registered = host.registrations();
    ASSERT_EQ(registered.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(registered[i].kind, expected[i].kind) << i;
        EXPECT_EQ(octhost::ToUtf8(registered[i].connection), octhost::ToUtf8(expected[i].connection)) << i;
        EXPECT_EQ(octhost::ToUtf8(registered[i].action), octhost::ToUtf8(expected[i].action)) << i;
    }

    // A second task announces every connection and action again.
    octhost::TaskRecords second;
    // The second task has an empty text and contributes nothing of its own. The host's list keeps
    // growing, so the 6 entries become 12.
    ASSERT_EQ(second.addTask(plugin, 8, u""), OCT_S_OK);
    EXPECT_EQ(host.registrations().size(), 2 * expected.size());
}

TEST_F(ClientConfigurationTest, SameActionNameOnOneConnectionKeepsTheLaterAction)
{
    octhost::TaskRecords records;
    // Both lines use connection "t1" and the name "Same". They differ in method and content type,
    // so either item tells which action was kept.
    records.addTrigger(OCT_TRIGGER_ITEM,
                       line({u"REST_REQ", u"", u"t1", u"Same", u"Active", u"p", u"POST", u"", u"x", u"first", u"e"}) +
                           line({u"REST_REQ", u"", u"t1", u"Same", u"Active", u"p", u"PUT", u"", u"x", u"second", u"e"}),
                       u"Trigger1");
    ASSERT_EQ(records.addTask(plugin, 7, kConnections), OCT_S_OK);
    const std::u16string node = std::u16string(kRestNode) + u"Conn1.Same";
    EXPECT_EQ(octhost::ToUtf8(itemText(36, node)), "Put Operation");
    EXPECT_EQ(octhost::ToUtf8(itemText(42, node)), "second");
}

TEST_F(ClientConfigurationTest, StoredPasswordsAreDeciphered)
{
    // Stored by the reference host's cipher, read back by the plug-in.
    const std::u16string stored = octhost::FromUtf8(octhost::EncipherPassword("s3cr\xC3\xA9t"));
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 7,
                              restLine({u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"UsernameAndPassword", u"user",
                                        stored, u"x", u"y", u"0", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE",
                                        u"1", u"utc", u"", u"FALSE", u"0"}) +
                                  line({u"REST_PROXY", u"HttpProxy", u"proxy", u"3128", u"UsingProxyAuth", u"u",
                                        stored})),
              OCT_S_OK);
    // This also shows that the connection's password did not decipher to nothing, because an empty
    // one would cause a creation error at level 0. The proxy line proves less, since it accepts an
    // empty password.
    EXPECT_EQ(tracesAtLevel(0), 0u);
    EXPECT_EQ(octhost::ToUtf8(itemText(34, std::u16string(kRestNode) + u"Conn1")), "Username and password");
    // The password is never traced in the clear.
    for (const auto& trace : host.traces())
        EXPECT_EQ(trace.text.find(u"s3cr"), std::u16string::npos) << octhost::ToUtf8(trace.text);
}

// Without a trigger the connection has no actions, so its counters have to exist and read zero
// instead of being unavailable. The certificate login is accepted with its middle field empty.
TEST_F(ClientConfigurationTest, ConnectionItemsWithoutActionsOrWorkers)
{
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 7,
                              restLine({u"t1", u"Conn1", u"Active", u"HTTP", u"h", u"Certificate", u"c.pem", u"",
                                        u"k.pem", u"x", u"y", u"0", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE",
                                        u"1", u"utc", u"", u"FALSE", u"0"})),
              OCT_S_OK);
    const std::u16string node = std::u16string(kRestNode) + u"Conn1";
    EXPECT_EQ(octhost::ToUtf8(itemText(34, node)), "Certificate");
    for (uint32_t id : {33u, 73u, 63u, 64u, 65u, 66u}) {
        // A new empty variant for each id, so a value left from the previous id cannot satisfy the
        // checks.
        OctVariant value{};
        ASSERT_EQ(plugin.getValueForSystemItem(id, node.c_str(), &value), OCT_S_OK) << id;
        EXPECT_EQ(value.vt, OCT_VT_UI4) << id;
        EXPECT_EQ(value.u.ulVal, 0u) << id;
    }
    // An action item of an action the connection does not have, a node name
    // with too few parts, an id outside the connection items.
    OctVariant value{};
    // The three failing queries share one variant on purpose: the type check at the end shows that
    // none of them wrote to it.
    EXPECT_EQ(plugin.getValueForSystemItem(36, (node + u".Missing").c_str(), &value), OCT_S_NOVALUE);
    // The kind is missing between "Data_Destination" and the connection name, so the node cannot
    // be resolved although Conn1 exists.
    EXPECT_EQ(plugin.getValueForSystemItem(31, u"_System.Data_Destination.Conn1", &value), OCT_S_NOVALUE);
    EXPECT_EQ(plugin.getValueForSystemItem(75, node.c_str(), &value), OCT_S_NOVALUE);
    EXPECT_EQ(value.vt, OCT_VT_EMPTY);
}

} // namespace
