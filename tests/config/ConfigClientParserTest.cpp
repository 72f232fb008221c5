// The objects the client configuration lines build, read in-process: the
// protocol settings, the connection tasks and their fields, the actions and
// their fields, the trigger items, and what a connection's start takes from
// the configuration.
#include "actions/ConfigTriggerItem.h"
#include "actions/CouchDbTriggerAction.h"
#include "actions/MongoDbTriggerAction.h"
#include "actions/RestTriggerAction.h"
#include "config/ConfigClientParser.h"
#include "frame/ConnectionManager.h"
#include "frame/PluginFrame.h"
#include "runtime/HGCmnConvert.h"
#include "tasks/CouchDbConfigTask.h"
#include "tasks/MongoDbConfigTask.h"
#include "tasks/RestConfigTask.h"
#include "tests/config/ConfigLines.h"
#include "tests/support/InProcessPlugin.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The two overloads bring the runtime's strings and Qt's strings to UTF-8, so that an expectation
// can compare with a plain literal and a failure prints readable text.
std::string utf8(const HGCmnString& text)
{
    return ToQString(text).toStdString();
}

std::string utf8(const QString& text)
{
    return text.toStdString();
}

using configtest::line;

// Works on the reader that GetClientParser returns, so the texts a test parses one after another
// act on the same task list and settings. Several tests count on that, and also on starting from
// an empty list and default settings.
class ClientParserTest : public inprocess::PluginTest {
protected:
    ConfigClientParser* parser() { return GetClientParser(); }

    // Parse is expected to return 1 for texts with rejected lines too, so a test about faulty
    // lines has to look at the objects or traces afterwards. The assertion sits in a helper: a
    // failure leaves this function but does not end the calling test.
    void parse(const std::u16string& text, ConfigTriggerItem* item = nullptr)
    {
        ASSERT_EQ(parser()->Parse(text.c_str(), item), 1);
    }

    // The task of a task id, or null; the reference is given back at once
    // (the parser's list keeps the task).
    template <class T>
    T* task(const char16_t* taskId)
    {
        IConfigTask* found = parser()->FindTask(taskId);
        if (found)
            found->Release();
        // The cast gives null for an unknown id as well as for a connection of another type, so
        // one ASSERT_NE in a test covers both.
        return dynamic_cast<T*>(found);
    }
};

// Fields count by position. "Certificate" is followed by three fields of its own, which an
// "Anonymous" line does not have, so the time-out is field 12 here and field 9 there, with the
// keyword as field 0. Inserting or dropping one field shifts the meaning of the rest.
const std::u16string kRest = line({u"REST", u"r1", u"RestConn", u"Active", u"HTTPS", u"srv/api", u"Certificate",
                                   u"client.crt", u"00", u"client.key", u"SendText", u"Quoted", u"30", u"Active",
                                   u"./store", u"4", u"500", u"On", u"TRUE", u"25", u"local", u"dd.mm.YYYY",
                                   u"TRUE", u"60"});
// The empty field after "utc" is the timestamp mask, so this connection has no formatter of its
// own. The tests on shared formatters and locales depend on that.
const std::u16string kCouch = line({u"NOSQL", u"c1", u"Couch", u"Active", u"CouchDB", u"HTTP", u"srv", u"Anonymous",
                                    u"5", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"2", u"utc", u"",
                                    u"FALSE", u"x"});
// The last field, 45, is the check interval, which a MongoDB line has and a CouchDB line does not.
// The 0 after "Anonymous" is a time-out of zero.
const std::u16string kMongo = line({u"NOSQL", u"m1", u"Mongo", u"Active", u"MongoDB", u"MONGODB_SSL", u"db:27017",
                                    u"Anonymous", u"0", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"2", u"",
                                    u"", u"FALSE", u"45"});

// Reads three connections of different types from one text, which also shows that the end of one
// line does not disturb the next. The expected values are the fields of the three constants above.
TEST_F(ClientParserTest, ConnectionLineFillsTheTask)
{
    parse(kRest + kCouch + kMongo);

    auto* rest = task<RestConfigTask>(u"r1");
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(utf8(rest->serverUri()), "https://srv/api");
    EXPECT_EQ(rest->authenticationType(), AuthenticationType::Certificate);
    ASSERT_NE(rest->credentials(), nullptr);
    EXPECT_EQ(utf8(rest->credentials()->certificateFile), "client.crt");
    EXPECT_EQ(utf8(rest->credentials()->privateKeyFile), "client.key");
    EXPECT_TRUE(rest->sendText());
    // The line says "Quoted", which does not switch quotes on, while "SendText" in the field
    // before does switch text on.
    EXPECT_FALSE(rest->sendQuotes());
    // The line gives seconds and the task keeps milliseconds: 30 becomes 30000.
    EXPECT_EQ(rest->timeoutMs(), 30000u);
    const StoreAndForwardSettings& saf = rest->storeAndForward();
    EXPECT_TRUE(saf.active);
    EXPECT_EQ(utf8(saf.folder), "./store");
    EXPECT_EQ(saf.maxFileSizeMiB, 4u);
    EXPECT_EQ(saf.maxStoredRequests, 500u);
    EXPECT_TRUE(saf.rollOver);
    EXPECT_TRUE(saf.packDataChanges);
    EXPECT_EQ(saf.maxPackedChanges, 25u);
    ASSERT_TRUE(rest->hasOwnTimestampFormatter());
    EXPECT_EQ(utf8(rest->timestampFormatter()->mask()), "dd.mm.YYYY");
    EXPECT_FALSE(rest->isUtc());
    EXPECT_TRUE(rest->isCertificateCheckDisabled());
    EXPECT_EQ(rest->certificateCheckInterval(), 60u);
    // The first check is due at once: the last one lies twice the interval back.
    const FILETIME now = GetSystemTimeAsFileTime();
    // File times count in units of 100 ns, so 10000000 are one second and 120 seconds are twice
    // the interval of 60. The time is taken after parsing, which makes the upper bound exact; the
    // lower bound leaves ten seconds for the parsing itself.
    EXPECT_LE(rest->lastCertificateCheck(), now - 120ull * 10000000ull);
    EXPECT_GT(rest->lastCertificateCheck(), now - 130ull * 10000000ull);

    auto* couch = task<CouchDbConfigTask>(u"c1");
    ASSERT_NE(couch, nullptr);
    EXPECT_EQ(couch->kind(), IConfigTask::kKindNoSql);
    EXPECT_EQ(couch->timeoutMs(), 5000u);
    EXPECT_FALSE(couch->hasOwnTimestampFormatter());
    // A CouchDB line gives no check interval.
    EXPECT_EQ(couch->certificateCheckInterval(), 0u);

    auto* mongo = task<MongoDbConfigTask>(u"m1");
    ASSERT_NE(mongo, nullptr);
    EXPECT_EQ(utf8(mongo->serverUri()), "mongodb://db:27017");
    EXPECT_TRUE(mongo->useTls());
    EXPECT_TRUE(mongo->weakCertificateValidation());
    EXPECT_EQ(mongo->certificateCheckInterval(), 45u);
    EXPECT_EQ(mongo->timeoutMs(), 0u);

    // In order of creation.
    std::vector<std::string> ids;
    // The loop has no step of its own because next() returns the entry and moves the position on;
    // a position of null ends it.
    for (HGCmnListPosition position = parser()->taskList().startPosition(); position;)
        ids.push_back(utf8(static_cast<IConfigTask*>(parser()->taskList().next(position))->taskId()));
    EXPECT_EQ(ids, (std::vector<std::string>{"r1", "c1", "m1"}));
}

TEST_F(ClientParserTest, SettingsLinesSetTheirSideAndPersistAcrossTexts)
{
    // These are references into the reader, so the expectations after a later text see the changed
    // values without fetching the settings again.
    const ProtocolSettings& rest = parser()->protocolSettings(IConfigTask::kKindRest);
    const ProtocolSettings& noSql = parser()->protocolSettings(IConfigTask::kKindNoSql);
    EXPECT_EQ(rest.proxy.type(), QNetworkProxy::NoProxy);
    EXPECT_EQ(rest.requestLimit, 10000u);
    EXPECT_EQ(utf8(rest.formatter->mask()), "YYYY-mm-ddTHH:MM:SS.FFFZ");
    // Without a LOCALE line the formatter of the side stands at 1031, German.
    EXPECT_EQ(rest.formatter->localeId(), 1031);

    // Sets both sides in one text with different values, so that a line applied to the wrong side
    // would show: REST gets limit 0 and sequential, NoSQL gets limit 7 and parallel.
    parse(line({u"REST_PROXY", u"HttpProxy", u"proxyhost", u"8080", u"UsingProxyAuth", u"proxyuser", u"00"}) +
          line({u"REST_REQ_PROC", u"0", u"Sequential"}) + line({u"REST_TIMEFORMAT", u"UTC"}) +
          line({u"NOSQL_TIMESTAMPFORMAT", u"HH:MM"}) + line({u"NOSQL_REQ_PROC", u"7", u"Parallel"}));
    EXPECT_EQ(rest.proxy.type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(utf8(rest.proxy.hostName()), "proxyhost");
    EXPECT_EQ(rest.proxy.port(), 8080);
    EXPECT_EQ(utf8(rest.proxy.user()), "proxyuser");
    EXPECT_EQ(rest.requestLimit, 0u);
    EXPECT_TRUE(rest.sequential);
    // The word is written in capitals here and in small letters in another test, and both set the
    // flag.
    EXPECT_EQ(rest.utc, 1u);
    EXPECT_EQ(utf8(noSql.formatter->mask()), "HH:MM");
    EXPECT_EQ(noSql.requestLimit, 7u);
    EXPECT_FALSE(noSql.sequential);

    // What the workers get after the text.
    const auto& restWorker = GetConnectionManager()->workerSettings(OCT_KIND_REST);
    // The settings must also have reached the connection manager by the time Parse returns;
    // checking the reader's own copy would not show that.
    EXPECT_EQ(restWorker.proxy.type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(restWorker.requestLimit, 0u);
    EXPECT_TRUE(restWorker.sequential);

    // A later text changes only what its lines set; a proxy line that is
    // cut short has already changed the type.
    parse(line({u"REST_PROXY", u"Socks5Proxy", u"other"}) + line({u"REST_TIMEFORMAT", u"local", u"x"}));
    EXPECT_EQ(rest.proxy.type(), QNetworkProxy::Socks5Proxy);
    // The second proxy line ends after the host, and the host is not taken over without the fields
    // that follow it. The type is already Socks5Proxy while the host is still the one of the first
    // text.
    EXPECT_EQ(utf8(rest.proxy.hostName()), "proxyhost");
    // "local" takes the flag back to 0, and the surplus field "x" behind it does not make the line
    // fail.
    EXPECT_EQ(rest.utc, 0u);
    // The second text has no REST_REQ_PROC line, so the value of the first text stands.
    EXPECT_TRUE(rest.sequential);
    EXPECT_EQ(utf8(noSql.formatter->mask()), "HH:MM");
}

TEST_F(ClientParserTest, LocaleReachesTheFormattersAndTheLastOneWinsAtStart)
{
    // The connection line stands between two LOCALE lines to show that the position does not
    // matter: sv-SE, the later one, gives 1053 for the reader and for the formatters of both
    // sides.
    parse(line({u"LOCALE", u"fr-FR"}) + kCouch + line({u"LOCALE", u"sv-SE"}));
    EXPECT_EQ(parser()->GetLocaleId(), 1053);
    EXPECT_EQ(parser()->protocolSettings(IConfigTask::kKindRest).formatter->localeId(), 1053);
    EXPECT_EQ(parser()->protocolSettings(IConfigTask::kKindNoSql).formatter->localeId(), 1053);

    // This text holds no connection line, yet the connection of the earlier text is still there
    // and takes the new locale, 1041 for Japanese, when it starts.
    parse(line({u"LOCALE", u"ja"}));
    auto* couch = task<CouchDbConfigTask>(u"c1");
    ASSERT_NE(couch, nullptr);
    couch->start();
    EXPECT_EQ(couch->getStartState(), 1u);
    EXPECT_EQ(couch->localeId(), 1041);
    // Without a mask of its own the connection shares its side's formatter
    // and, since the line said "utc", keeps converting in UTC only when the
    // side does.
    EXPECT_EQ(couch->timestampFormatter(), parser()->protocolSettings(IConfigTask::kKindNoSql).formatter.get());
    EXPECT_FALSE(couch->isUtc());
}

TEST_F(ClientParserTest, StartSharesTheSideFormatterAndItsUtcFlag)
{
    // The LOCALE line comes last on purpose: the formatter that kRest creates earlier in the text
    // must still end up with it after the start.
    parse(line({u"NOSQL_TIMEFORMAT", u"utc"}) + kCouch + kRest + line({u"LOCALE", u"it-IT"}));
    auto* couch = task<CouchDbConfigTask>(u"c1");
    auto* rest = task<RestConfigTask>(u"r1");
    ASSERT_TRUE(couch && rest);
    couch->start();
    rest->start();
    EXPECT_TRUE(couch->isUtc());
    // Two references are the side's settings and the started connection. A third would mean one is
    // held too long, and a count of one would mean the connection does not hold what it uses.
    EXPECT_EQ(couch->timestampFormatter()->referenceCount(), 2);
    // A formatter of its own gets the configuration's locale.
    EXPECT_EQ(rest->timestampFormatter()->localeId(), 1040);
    // The flag set for NoSQL does not spread to the REST connection, whose own line says "local".
    EXPECT_FALSE(rest->isUtc());
}

TEST_F(ClientParserTest, RequestLinesBuildActionsWithEveryField)
{
    // The connections have to exist before the request lines are read, because a request line
    // names its connection by id (r1, c1, m1).
    parse(kRest + kCouch + kMongo);
    // The new item already counts one reference, which adopt takes over, so the item goes away
    // with this variable unless something else holds it.
    HGCmnRef<ConfigTriggerItem> item = HGCmnRef<ConfigTriggerItem>::adopt(new ConfigTriggerItem());
    item->setName(u"Tank1");
    parse(line({u"REST_REQ", u"Default", u"r1", u"Post", u"Active", u"\"items/all\"", u"POST",
                u"{\"X-Source\":\"#%-ItemValue%Tank1-%#\",\"Accept\":\"application/json\",\"Auth\":\"Bearer #%-ItemValue%Tok-%#\"}",
                u"{\"v\":#%-ItemValue%A-%#,\"w\":#%-ItemValue%A-%#}#%-CRLF-%##%-tab-%#", u"application/json",
                u"last"}) +
              line({u"NOSQL_REQ", u"", u"c1", u"Doc", u"Active", u"plant", u"", u"PUT", u"not json", u"{}",
                    u"application/json", u"end"}) +
              line({u"NOSQL_REQ", u"", u"m1", u"Insert", u"Active", u"plant", u"values", u"{\"v\":\"#%-ItemValue-%#\"}"}),
          item.get());

    // One trigger item collects the actions of three different connections.
    ASSERT_EQ(item->actions().count(), 3u);
    EXPECT_EQ(item->actionKinds(), 0x60u);

    auto* rest = task<RestConfigTask>(u"r1");
    // An action is reachable from two sides: by name from its connection, as here, and through the
    // item's list. The cast also proves that the REST line built the REST type of action.
    auto* post = dynamic_cast<RestTriggerAction*>(rest->findAction(QStringLiteral("Post")));
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->triggerItem(), item.get());
    EXPECT_EQ(utf8(post->urlText()), "https://srv/api/items/all");
    EXPECT_EQ(post->method(), HttpMethod::kPost);
    EXPECT_EQ(utf8(post->contentType()), "application/json");
    EXPECT_EQ(utf8(post->lastField()), "last");
    EXPECT_EQ(utf8(post->conditionText()), "Default");
    // The markers for line break and tab are already replaced when the line is read, and "tab"
    // counts in small letters. The item value placeholders stay in the text, to be filled in
    // later.
    EXPECT_EQ(utf8(post->templateText()), "{\"v\":#%-ItemValue%A-%#,\"w\":#%-ItemValue%A-%#}\r\n\t");
    // The placeholder for A stands twice in the template but is listed once.
    EXPECT_EQ(post->placeholders().count(), 1u);
    // Headers in key order; only a whole-value placeholder is one.
    ASSERT_EQ(post->headers().size(), 3);
    EXPECT_EQ(utf8(post->headers()[0].name), "Accept");
    EXPECT_EQ(utf8(post->headers()[1].name), "Auth");
    EXPECT_EQ(utf8(post->headers()[1].value), "Bearer #%-ItemValue%Tok-%#");
    EXPECT_EQ(utf8(post->headers()[2].name), "X-Source");
    // X-Source is a placeholder from end to end and counts. Auth has "Bearer " in front of its
    // placeholder, so its value stays plain text.
    ASSERT_EQ(post->headerPlaceholders().count(), 1u);

    auto* couch = task<CouchDbConfigTask>(u"c1");
    auto* doc = dynamic_cast<CouchDbTriggerAction*>(couch->findAction(QStringLiteral("Doc")));
    ASSERT_NE(doc, nullptr);
    // The document field of the line is empty, which leaves the URL ending in the slash after the
    // database name.
    EXPECT_EQ(utf8(doc->urlText()), "http://srv/plant/");
    EXPECT_EQ(doc->method(), HttpMethod::kPut);
    // A header text that is not JSON gives no headers; the action stays valid.
    EXPECT_TRUE(doc->headers().isEmpty());
    EXPECT_TRUE(doc->isValid());

    auto* mongo = task<MongoDbConfigTask>(u"m1");
    auto* insert = dynamic_cast<MongoDbTriggerAction*>(mongo->findAction(QStringLiteral("Insert")));
    ASSERT_NE(insert, nullptr);
    EXPECT_EQ(utf8(insert->databaseName()), "plant");
    EXPECT_EQ(utf8(insert->collectionName()), "values");
    // Database and collection are kept as names of their own and do not become part of the URL,
    // unlike the path of a CouchDB action.
    EXPECT_EQ(utf8(insert->urlText()), "mongodb://db:27017");
    // In a template a placeholder also counts inside a quoted JSON string, where a header needs
    // the whole value to be one.
    EXPECT_EQ(insert->placeholders().count(), 1u);
}

struct UrlCase {
    const char* name;
    std::u16string uri;  // address after "http://"
    std::u16string path;
    std::string url;
};

// A slash is put between address and path when neither side brings one, and also before an empty
// path. None is taken away: "srv/" and "/x" give "srv//x", with both slashes kept.
TEST_F(ClientParserTest, RestUrlJoinsThePathWithOneSlash)
{
    const std::vector<UrlCase> cases = {
        {"PathBelowUri", u"srv/api", u"items/all", "http://srv/api/items/all"},
        {"SlashOnBothSides", u"srv/", u"/x", "http://srv//x"},
        {"EmptyPath", u"srv/api", u"", "http://srv/api/"},
        {"SlashOnOneSide", u"srv", u"/x", "http://srv/x"},
    };
    HGCmnRef<ConfigTriggerItem> item = HGCmnRef<ConfigTriggerItem>::adopt(new ConfigTriggerItem());
    int index = 0;
    for (const UrlCase& c : cases) {
        // The reader keeps the connections of the earlier cases, so each case needs an id of its
        // own, u0 to u3. Building it from one digit works for up to ten cases.
        const std::u16string id = u"u" + std::u16string(1, static_cast<char16_t>(u'0' + index++));
        parse(line({u"REST", id, id, u"Active", u"HTTP", c.uri, u"Anonymous", u"x", u"y", u"0", u"Inactive", u"s",
                    u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"}));
        // The name "A" can repeat because findAction looks at the actions of one connection,
        // although the shared item collects the actions of all cases.
        parse(line({u"REST_REQ", u"", id, u"A", u"Active", c.path, u"PUT", u"", u"x", u"t", u"e"}), item.get());
        auto* connection = task<RestConfigTask>(id.c_str());
        ASSERT_NE(connection, nullptr) << c.name;
        ITriggerAction* action = connection->findAction(QStringLiteral("A"));
        ASSERT_NE(action, nullptr) << c.name;
        EXPECT_EQ(utf8(action->urlText()), c.url) << c.name;
    }
}

TEST_F(ClientParserTest, FaultyLinesLeaveNoObjects)
{
    HGCmnRef<ConfigTriggerItem> item = HGCmnRef<ConfigTriggerItem>::adopt(new ConfigTriggerItem());
    // A valid connection is there first, so that a count of 1 later means the faulty line neither
    // added a connection nor removed this one, and so that the faulty request line has a
    // connection to name.
    parse(kCouch);
    // Creation fails at the last field: nothing of the connection remains.
    parse(line({u"REST", u"bad", u"Bad", u"Active", u"HTTP", u"h", u"Anonymous", u"x", u"y", u"0", u"Inactive",
                u"s", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE"}));
    // Asking for the base type accepts a connection of any kind, so null here really means that
    // the id is unknown.
    EXPECT_EQ(task<IConfigTask>(u"bad"), nullptr);
    EXPECT_EQ(parser()->taskList().count(), 1u);
    // An action whose last field is missing is attached nowhere.
    parse(line({u"NOSQL_REQ", u"", u"c1", u"Doc", u"Active", u"plant", u"", u"PUT", u"", u"{}", u"json"}),
          item.get());
    // A half-read action must be missing from both places that can hold it, the item's list here
    // and the connection's list below.
    EXPECT_EQ(item->actions().count(), 0u);
    EXPECT_EQ(item->actionKinds(), 0u);
    EXPECT_TRUE(task<CouchDbConfigTask>(u"c1")->actions().isEmpty());
    // Adding null is refused with 0 and is not an error that stops the process.
    EXPECT_EQ(item->AddAction(nullptr), 0);
}

TEST_F(ClientParserTest, BinaryGarbageIsReadToItsEnd)
{
    // Every unit value, unpaired surrogates and stray separators included.
    std::u16string text;
    // Starting at 1 leaves out zero, which would end the text early, since Parse takes a pointer
    // without a length. Steps of seven keep the text at 9363 units and still reach 0xFFFF. The
    // counter is 32 bits wide because a char16_t could not reach 0x10000 and the loop would not
    // end.
    for (uint32_t unit = 1; unit < 0x10000; unit += 7)
        text += static_cast<char16_t>(unit);
    // The steps above skip tab, carriage return and line feed (9, 13 and 10), so the separators
    // are added here, in odd places and next to an unpaired surrogate.
    text += u"\tREST\t\t\t\r\r\n\t\t\tNOSQL\t\xD800\tActive\n";
    parse(text);
    // Two extremes of length: a line of 100000 empty fields, and then a single field of 100000
    // units.
    parse(std::u16string(100000, u'\t') + u"REST\t" + std::u16string(100000, u'x'));
    EXPECT_TRUE(parser()->taskList().isEmpty());
}

TEST_F(ClientParserTest, SeedTextsOfTheFuzzerAreReadAsConnectionAndTriggerTexts)
{
    // The fuzzer's seed corpus: real configuration texts, stored as UTF-16LE.
    const QDir folder(QStringLiteral(OCT_SOURCE_DIR "/tests/fuzz/corpus/parse"));
    const QStringList files = folder.entryList(QDir::Files, QDir::Name);
    // Without this check an empty or moved folder would skip the loop.
    ASSERT_FALSE(files.isEmpty());
    size_t actions = 0;
    for (const QString& name : files) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray bytes = file.readAll();
        // Two bytes make one unit; the division drops an odd byte at the end of a file.
        std::u16string text(static_cast<size_t>(bytes.size()) / 2, u'\0');
        // Read as unsigned bytes, because a plain char may be signed and a value from 0x80 on
        // would then spread ones into the upper half of the unit.
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
        // The low byte comes first: the bytes 0x52 0x00 give the letter R.
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
        HGCmnRef<ConfigTriggerItem> item = HGCmnRef<ConfigTriggerItem>::adopt(new ConfigTriggerItem());
        // The first pass, without an item, builds the connections; the second reads the same text
        // with an item, so that its request lines find them.
        parse(text);
        parse(text, item.get());
        actions += item->actions().count();
    }
    // The seeds hold valid connection and request lines.
    EXPECT_FALSE(parser()->taskList().isEmpty());
    EXPECT_GT(actions, 0u);
}

} // namespace

namespace {

// The traces of levels 0 to 2 since the last call, and forgets them.
std::vector<std::u16string> takeTraces()
{
    // The lock covers copying and clearing together, so a trace recorded in between by another
    // thread cannot get lost.
    std::lock_guard<std::mutex> lock(inprocess::traceLock());
    std::vector<std::u16string> texts;
    for (const inprocess::RecordedTrace& trace : inprocess::traces()) {
        // Higher levels are left out of the result but forgotten all the same, since the whole
        // list is cleared below.
        if (trace.level <= 2)
            texts.push_back(trace.text);
    }
    inprocess::traces().clear();
    return texts;
}

// A reader in check mode reports each rejected field with its line, number,
// name and value, and the host sees the same traces as from the reader
// without a sink.
TEST_F(ClientParserTest, CheckModeReportsFieldsAndKeepsTheTraces)
{
    const std::u16string text =
        line({u"LOCALE", u"en-US"}) +
        line({u"REST", u"r1", u"Conn", u"Active", u"HTTPX", u"srv/api", u"Anonymous", u"SendText", u"SendQuotes",
              u"soon", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"2", u"utc", u"", u"FALSE", u"x"}) +
        line({u"REST_PROXY", u"HttpProxy", u"proxy", u"99999", u"None"}) +
        line({u"REST_REQ_PROC", u"5"});
    // Throws away what the start of the fixture has traced, so that the next call returns the
    // traces of this text alone.
    takeTraces();
    parse(text);
    const std::vector<std::u16string> plain = takeTraces();
    // Comparing two empty lists further down would prove nothing.
    ASSERT_FALSE(plain.empty());

    // A second reader, so that neither the settings nor the tasks of the first pass can influence
    // the check.
    HGCmnRef<ConfigClientParser> checker = HGCmnRef<ConfigClientParser>::adopt(new ConfigClientParser());
    std::vector<ConfigFault> faults;
    // The sink fills the local vector through a reference, which therefore has to outlive the
    // Parse call below.
    checker->setCheckSink([&faults](const ConfigFault& fault) { faults.push_back(fault); });
    ASSERT_EQ(checker->Parse(text.c_str(), nullptr), 1);
    EXPECT_EQ(takeTraces(), plain);
    EXPECT_EQ(checker->taskList().count(), 0u);

    struct Expected {
        int line;
        int field;
        std::string name;
        std::string value;
    };
    // Lines count from 1, and fields from 0 with the keyword as field 0: in the second line REST
    // is 0, HTTPX is 4 and "soon" is 9. A line that is too short has no single field to blame, so
    // it is reported with field 0 and empty name and value.
    const std::vector<Expected> expected = {
        {2, 4, "protocol", "HTTPX"}, {2, 9, "time-out", "soon"}, {3, 3, "proxy port", "99999"}, {4, 0, "", ""}};
    // Has to be an assertion, because the loop uses the same index for both vectors.
    ASSERT_EQ(faults.size(), expected.size());
    for (size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(faults[i].reason);
        EXPECT_EQ(faults[i].line, expected[i].line);
        EXPECT_EQ(faults[i].field, expected[i].field);
        EXPECT_EQ(faults[i].name, expected[i].name);
        EXPECT_EQ(faults[i].value, expected[i].value);
        EXPECT_FALSE(faults[i].reason.empty());
    }
    // For a fault without a field, the keyword tells which line is meant.
    EXPECT_EQ(faults[3].keyword, "REST_REQ_PROC");
}

// The services and the settings sink of a reader of the test's own.
class TestServices final : public IConnectionServices, public IProtocolSettingsSink {
public:
    // The tests need no requests to be sent, and null lets a test see that a connection takes its
    // worker from here and not from the plug-in.
    IRequestWorker* restWorker() const override { return nullptr; }
    IRequestWorker* couchDbWorker() const override { return nullptr; }
    IRequestWorker* mongoDbWorker() const override { return nullptr; }
    CertificateList certificateList(uint32_t kind) const override
    {
        listKinds.push_back(kind);
        return CertificateList();
    }
    CertificateSettings certificateSettings(uint32_t) const override { return CertificateSettings(); }
    HGCmnString instanceFolder() const override { return HGCmnString(u"/srv/instance"); }
    void ApplyClientCertificate(QNetworkRequest*, const IRequestConnection&) const override {}
    void ApplyProtocolSettings(const ProtocolSettings& rest, const ProtocolSettings& noSql) override
    {
        // Copies the values at the time of the call; the references belong to the reader, whose
        // settings can change with the next text.
        applied.push_back({rest.requestLimit, rest.sequential, noSql.requestLimit, noSql.sequential});
    }

    struct Applied {
        uint32_t restLimit;
        bool restSequential;
        uint32_t noSqlLimit;
        bool noSqlSequential;
    };
    // Mutable because the list is asked for through a const method, which records the kind.
    mutable std::vector<uint32_t> listKinds;
    std::vector<Applied> applied;
};

// A reader built with services of its own hands them to the connections it
// creates, and its settings go to its own sink after every text, not to the
// plug-in's workers.
TEST_F(ClientParserTest, AReaderOfItsOwnHandsItsServicesToItsConnections)
{
    // Taken as a copy, not a reference, since it must keep the values from before the text.
    const ConnectionManager::WorkerSettings before = GetConnectionManager()->workerSettings(OCT_KIND_REST);
    // Declared before the reader so that it is destroyed after it: the reader and its connections
    // keep using these services.
    TestServices services;
    HGCmnRef<ConfigClientParser> reader =
        HGCmnRef<ConfigClientParser>::adopt(new ConfigClientParser(&services, &services));
    const std::u16string text = line({u"LOCALE", u"en-US"}) + kRest + kMongo +
                                line({u"REST_REQ_PROC", u"3", u"Sequential"}) +
                                line({u"NOSQL_REQ_PROC", u"9", u"Parallel"});
    ASSERT_EQ(reader->Parse(text.c_str(), nullptr), 1);
    // The text holds two lines with request settings, yet the sink is called once, after the whole
    // text.
    ASSERT_EQ(services.applied.size(), 1u);
    EXPECT_EQ(services.applied[0].restLimit, 3u);
    EXPECT_TRUE(services.applied[0].restSequential);
    EXPECT_EQ(services.applied[0].noSqlLimit, 9u);
    EXPECT_FALSE(services.applied[0].noSqlSequential);
    const ConnectionManager::WorkerSettings after = GetConnectionManager()->workerSettings(OCT_KIND_REST);
    // The limit 3 of this text must not show up at the plug-in's worker.
    EXPECT_EQ(after.requestLimit, before.requestLimit);
    EXPECT_EQ(after.sequential, before.sequential);

    // FindTask hands out a reference of its own, which adopt takes over and gives back at the end
    // of the test.
    HGCmnRef<IConfigTask> rest = HGCmnRef<IConfigTask>::adopt(reader->FindTask(u"r1"));
    HGCmnRef<IConfigTask> mongo = HGCmnRef<IConfigTask>::adopt(reader->FindTask(u"m1"));
    ASSERT_TRUE(rest && mongo);
    EXPECT_EQ(utf8(rest->context().instanceFolder()), "/srv/instance");
    EXPECT_EQ(rest->context().localeId(), reader->GetLocaleId());
    rest->getCertificateList();
    mongo->getCertificateList();
    // Both calls end up at the test's services, in the order made, and the MongoDB connection asks
    // under the common NoSQL kind.
    EXPECT_EQ(services.listKinds, (std::vector<uint32_t>{OCT_KIND_REST, OCT_KIND_NOSQL}));

    // Started, the connection takes the reader's locale and finds no worker.
    rest->start();
    EXPECT_EQ(rest->localeId(), reader->GetLocaleId());
    EXPECT_EQ(rest->requestWorker(), nullptr);
}

} // namespace
