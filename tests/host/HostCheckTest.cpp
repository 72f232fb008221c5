// "octhost check" on the plug-in's lines: every fault a user makes in a
// configuration file is one line naming the file, the line, the field and
// what to write, with exit code 3 (warnings leave it 0); the shipped
// examples pass; the field names of the reader are those of the reference.
#include "config/ConfigFieldNames.h"
#include "host/PluginLineCheck.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds one configuration line: the fields joined by TABs and ended by a line feed, so
// line({"LOCALE", "EN"}) gives LOCALE, a TAB, EN and the line end. Empty fields after the first
// keep their place, which the field numbers in the expected messages rely on.
std::string line(std::initializer_list<std::string> fields)
{
    std::string text;
    // The separator is left out while the text is still empty, so the first field must not be
    // empty itself. Callers pass the keyword there.
    for (const std::string& field : fields)
        text += (text.empty() ? "" : "\t") + field;
    return text + "\n";
}

// A valid task: one REST connection (line 1), an item (2), a trigger (3) with
// one request line below it (4).
const std::string kConnection = line({"REST", "line1", "Line", "Active", "HTTP", "127.0.0.1:1/api", "Anonymous",
                                      "PlainText", "NoQuotes", "10", "Inactive", "./store", "4", "100", "Off", "FALSE",
                                      "100", "utc", "", "FALSE", "60"});
// The leading TAB puts the request line below the trigger before it. RequestLineOutsideATrigger
// cuts this one character off to get the same line at the top level.
const std::string kRequest = "\t" + line({"REST_REQ", "Default", "line1", "Fill", "Active", "\"fill\"", "POST", "{}",
                                          "{\"v\": #%-ItemValue-%#}", "application/json", "x"});
const std::string kValid = kConnection + line({"ITEM", "A", "R8", "constant", "value=1"}) +
                           line({"TRIGGER", "T", "ITEM", "A"}) + kRequest;

// Binary mode keeps the line ends as the text has them. The stream closes when the function
// returns, so the whole text is written out before a test starts the host on the file.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Only the first match is changed, so `from` has to carry enough of its surroundings to pick
    // the right line: TAB, line1, TAB, Fill matches the request, while line1 alone would match the
    // connection above it.
    const size_t at = text.find(from);
    // Without this a case whose search text no longer occurs in kValid would go on with the
    // unchanged text, and its failure would not say why.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// One configuration and everything the check must answer to it. The name also becomes the last
// part of the test's name, so it has to be unique and made of letters, digits or underscores, as
// GoogleTest demands.
struct CheckCase {
    const char* name;
    std::string config;                  // written as fault.conf
    // 3 when at least one fault is expected; 0 when there are only warnings or nothing at all.
    int exitCode;
    std::vector<std::string> messages;   // exact lines of standard error; FILE is the file's path
    // GoogleTest finds this function by the argument's type and prints the case's name with it,
    // instead of a dump of the structure's bytes.
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

// Holds no state of its own: each case gets a new folder and a new host process inside the test
// body.
class HostCheckTest : public ::testing::TestWithParam<CheckCase> {};

// octhost's own lines of standard error (the MongoDB driver linked in may
// add a note of its own about its shared counters).
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string one; std::getline(in, one);) {
        // A search backwards from position 0 can match only at the very start, so a line that
        // merely contains the prefix further on is dropped.
        if (one.rfind("octhost: ", 0) == 0)
            all.push_back(one);
    }
    return all;
}

// Runs the real host program on the case's file and compares exit code and messages. Nothing of
// the check runs inside the test process, so the wording and the exit code are tested as a user
// gets them.
TEST_P(HostCheckTest, NamesFileLineAndFieldAndExits)
{
    const CheckCase& c = GetParam();
    testsupport::TempDir folder;
    const std::string path = folder.path() + "/fault.conf";
    writeFile(path, c.config);
    testsupport::ProcessOptions options;
    options.separateError = true;
    options.environment = {"OCT_DECRYPTION_KEY="};
    const testsupport::ProcessResult result = testsupport::runProcess(testsupport::hostPath(), {"check", path}, options);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.error;
    std::vector<std::string> expected;
    // The loop works on a copy of each message, since the case is constant. The path is known only
    // now, as the folder is new for every test.
    for (std::string message : c.messages) {
        // The search goes on behind the inserted path, not at its start, so a path that itself
        // contains the word FILE is not replaced again without end. A message starting "octhost:
        // FILE:4:" becomes "octhost: ", the path and ":4:".
        for (size_t at = message.find("FILE"); at != std::string::npos; at = message.find("FILE", at + path.size()))
            message.replace(at, 4, path);
        expected.push_back(message);
    }
    // The lists are compared as a whole: a message too many, one too few or two in another order
    // fails just like a wrong word.
    EXPECT_EQ(lines(result.error), expected);
}

// The end of the message for a request whose task id no connection line gives; a case puts the
// quoted id in front. It also applies when the connection line is written with spaces, because
// that line is ignored whole and its id never becomes known.
const std::string kNoConnection =
    "names no connection: no REST line above has this task id; write the task id (first field) of a REST or NOSQL "
    "line of the task, in the same letter case";
const std::string kRejected = "octhost: FILE:4: REST_REQ field 2 (task id): \"line1\" names the connection of line 1, "
                              "which is not created because of the faults reported there";

// Field numbers leave the keyword out: in the valid REST line, line1 is field 1 and the time-out
// 10 is field 9. FieldMissing removes that 10, so Inactive moves into field 9, ./store into 10 and
// Off into 13, and each is reported where it now stands. UsernameAndPassword brings two more
// fields, user and password, which makes the password field 8. Most cases change one thing in
// kValid, so that a further message can only be a consequence of that change.
INSTANTIATE_TEST_SUITE_P(
    Faults, HostCheckTest,
    ::testing::Values(
        CheckCase{"Valid", kValid, 0, {}},
        CheckCase{"FieldMissing",
                  replaced(kValid, "\t10\tInactive", "\tInactive"),
                  3,
                  {"octhost: FILE:1: REST field 9 (time-out): \"Inactive\" is not a number",
                   "octhost: FILE:1: REST field 10 (store-and-forward): \"./store\" is not known; write Active or "
                   "Inactive",
                   "octhost: FILE:1: REST field 13 (maximum stored requests): \"Off\" is not a number (4 more faults "
                   "on this line: a missing or extra field shifts every field after it)",
                   kRejected}},
        CheckCase{"SpacesForTabs",
                  replaced(kValid, kConnection, "REST line1 Line Active HTTP 127.0.0.1:1/api\n"),
                  3,
                  {"octhost: FILE:1: REST line: fields are separated by TABs, not spaces; the plug-in would ignore "
                   "the whole line",
                   "octhost: FILE:4: REST_REQ field 2 (task id): \"line1\" " + kNoConnection}},
        CheckCase{"UnknownProtocol",
                  replaced(kValid, "\tHTTP\t", "\tHTTPX\t"),
                  3,
                  {"octhost: FILE:1: REST field 4 (protocol): \"HTTPX\" is not known; write TCP, HTTP or HTTPS",
                   kRejected}},
        CheckCase{"ClearTextPassword",
                  replaced(kValid, "\tAnonymous\t", "\tUsernameAndPassword\tuser\tsecret\t"),
                  3,
                  {"octhost: FILE:1: REST field 8 (password): \"secret\" cannot be deciphered: it is not a stored "
                   "password, or it was written with another key; write the stored form that `octhost "
                   "encrypt-password` prints, with the key the plug-in runs with (OCT_DECRYPTION_KEY)",
                   kRejected}},
        // "secret" enciphered with the key "another key"; the check runs with
        // the default key. The connection is made (with a password that
        // deciphers to garbage), so the request line is not a fault.
        CheckCase{"PasswordOfAnotherKey",
                  replaced(kValid, "\tAnonymous\t", "\tUsernameAndPassword\tuser\t4DEF7A2A32EF5D3002\t"),
                  3,
                  {"octhost: FILE:1: REST field 8 (password): \"4DEF7A2A32EF5D3002\" cannot be deciphered: it is not "
                   "a stored password, or it was written with another key; write the stored form that `octhost "
                   "encrypt-password` prints, with the key the plug-in runs with (OCT_DECRYPTION_KEY)"}},
        CheckCase{"MisspeltTaskIdInRequest",
                  replaced(kValid, "\tline1\tFill", "\tlien1\tFill"),
                  3,
                  {"octhost: FILE:4: REST_REQ field 2 (task id): \"lien1\" " + kNoConnection}},
        CheckCase{"UnknownMethod",
                  replaced(kValid, "\tPOST\t", "\tPOTS\t"),
                  3,
                  {"octhost: FILE:4: REST_REQ field 6 (method): \"POTS\" is not known; write POST or PUT"}},
        CheckCase{"AddressWithScheme",
                  replaced(kValid, "\t127.0.0.1:1/api\t", "\thttp://127.0.0.1:1/api\t"),
                  3,
                  {"octhost: FILE:1: REST field 5 (address): \"http://127.0.0.1:1/api\" must not carry a scheme: the "
                   "protocol field gives it; the address has no scheme: write host:port/path"}},
        CheckCase{"MisspeltKeywordIsAWarning",
                  kValid + line({"REST_REQ_PROCS", "5", "Parallel"}),
                  0,
                  {"octhost: warning: FILE:5: unknown keyword \"REST_REQ_PROCS\": the plug-in ignores the line; did "
                   "you mean REST_REQ_PROC?"}},
        CheckCase{"MisspeltItemKeywordAtItsOwnLine",
                  line({"ITEMS", "A", "R8", "constant", "value=1"}) + line({"TRIGGER", "T", "ITEM", "A"}),
                  3,
                  {"octhost: FILE:1: unknown keyword \"ITEMS\"; did you mean ITEM? TRIGGER T (line 2) names A, which "
                   "this line would declare"}},
        CheckCase{"RequestLimitNotANumber",
                  line({"REST_REQ_PROC", "many", "Sequential"}),
                  3,
                  {"octhost: FILE:1: REST_REQ_PROC field 1 (request limit): \"many\" is not a number"}},
        CheckCase{"ProxyPortOutOfRange",
                  line({"REST_PROXY", "HttpProxy", "proxy.local", "80800", "None"}),
                  3,
                  {"octhost: FILE:1: REST_PROXY field 3 (proxy port): \"80800\" is not a port (1 to 65535)"}},
        CheckCase{"ProxyTooShort",
                  line({"REST_PROXY", "HttpProxy", "proxy.local", "8080"}),
                  3,
                  {"octhost: FILE:1: REST_PROXY line a proxy needs host, port and authentication after its type; "
                   "write TYPE<TAB>HOST<TAB>PORT<TAB>None, or UsingProxyAuth<TAB>USER<TAB>PASSWORD last"}},
        CheckCase{"ProxyPasswordInClearText",
                  line({"REST_PROXY", "HttpProxy", "proxy.local", "3128", "UsingProxyAuth", "gateway", "secret"}),
                  3,
                  {"octhost: FILE:1: REST_PROXY field 6 (proxy password): \"secret\" cannot be deciphered: it is not "
                   "a stored password, or it was written with another key; write the stored form that `octhost "
                   "encrypt-password` prints, with the key the plug-in runs with (OCT_DECRYPTION_KEY)"}},
        CheckCase{"ConnectionTimeZoneUnknown",
                  replaced(kValid, "\tutc\t\tFALSE", "\tUTC+1\t\tFALSE"),
                  3,
                  {"octhost: FILE:1: REST field 17 (time zone): \"UTC+1\" is not known; write utc, local or leave it "
                   "empty",
                   kRejected}},
        CheckCase{"TimeFormatUtcNotLast",
                  line({"REST_TIMEFORMAT", "utc", "x"}),
                  3,
                  {"octhost: FILE:1: REST_TIMEFORMAT field 1 (time zone): \"utc\" must be the last field of the "
                   "line; write utc alone, or local"}},
        CheckCase{"UnknownLocaleIsAWarning",
                  line({"LOCALE", "EN"}),
                  0,
                  {"octhost: warning: FILE:1: LOCALE field 1 (locale): \"EN\" is not a known locale; en-US is used; "
                   "write en-US, de-DE, sv-SE, fr-FR, it-IT, zh-CN, ja-JP or a locale number such as 1031"}},
        CheckCase{"RequestLineOutsideATrigger",
                  kConnection + kRequest.substr(1),
                  3,
                  {"octhost: FILE:2: ConfigClientParser: Config REST_REQ line outside of a trigger is ignored: "
                   "[Default\tline1\tFill\tActive\t\"fill\"\tPOST\t{}\t{\"v\": #%-ItemValue-%#}\tapplication/json\tx]!; "
                   "indent it by one TAB below the TRIGGER line whose firing sends it"}},
        CheckCase{"NoSqlUnknownDatabaseKind",
                  line({"NOSQL", "n1", "Db", "Active", "Couch", "HTTP", "localhost:5984", "Anonymous", "10",
                        "Inactive", "./store", "4", "100", "Off", "FALSE", "100", "utc", "", "FALSE", "x"}),
                  3,
                  {"octhost: FILE:1: NOSQL field 4 (database kind): \"Couch\" is not known; write CouchDB or "
                   "MongoDB"}},
        CheckCase{"StoreSizeZero",
                  replaced(kValid, "\t./store\t4\t", "\t./store\t0\t"),
                  3,
                  {"octhost: FILE:1: REST field 12 (maximum file size): \"0\" must not be 0", kRejected}},
        CheckCase{"ShortConnectionLine",
                  line({"REST", "line1", "Line", "Active", "HTTP"}),
                  3,
                  {"octhost: FILE:1: REST line has 4 fields; a connection line has at least 6; separate the fields "
                   "by TABs, not spaces; doc/configuration.md lists them"}},
        CheckCase{"DisabledLinesAreNotFaults",
                  replaced(replaced(kValid, "\tActive\tHTTP", "\tInactive\tHTTP"), "\tFill\tActive", "\tFill\tInactive"),
                  0,
                  {}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Every shipped example passes the check without a warning.
TEST(HostCheckExamples, EveryExamplePasses)
{
    // Taken from the source tree, so the test does not depend on the directory it is started in.
    // The iteration does not enter subfolders.
    const fs::path folder = fs::path(testsupport::sourceDir()) / "host" / "examples";
    int checked = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".conf")
            continue;
        SCOPED_TRACE(entry.path().string());
        testsupport::ProcessOptions options;
        options.separateError = true;
        options.environment = {"OCT_DECRYPTION_KEY="};
        const testsupport::ProcessResult result =
            testsupport::runProcess(testsupport::hostPath(), {"check", entry.path().string()}, options);
        EXPECT_EQ(result.exitCode, 0) << result.error;
        // The exit code alone would not show a warning, since warnings leave it 0; the empty list
        // does.
        EXPECT_EQ(lines(result.error), std::vector<std::string>{});
        ++checked;
    }
    // If no .conf file were found, the loop would check nothing and the test would pass; this
    // makes it fail.
    EXPECT_GE(checked, 1);
}

// The accepted slips are a letter too many and a letter left out, the latter in lower case, so
// letter case does not count. An empty result means that there is nothing to suggest, both for a
// correct keyword and for a word unlike all of them.
TEST(HostCheckKeywords, NearestKeywordOnlyForSlips)
{
    EXPECT_EQ(octhost::NearestKeyword("REST_REQ_PROCS"), "REST_REQ_PROC");
    EXPECT_EQ(octhost::NearestKeyword("nosql_prxy"), "NOSQL_PROXY");
    EXPECT_EQ(octhost::NearestKeyword("ITEMS"), "ITEM");
    EXPECT_EQ(octhost::NearestKeyword("REST"), "");        // a keyword itself
    EXPECT_EQ(octhost::NearestKeyword("FROBNICATE"), "");  // nothing near
}

// The limits the status shows come from the connection lines of every form
// and from the request-limit lines, wherever these stand.
TEST(HostCheckLimits, ConnectionsWithTheirQueueAndStoreLimits)
{
    // Each line covers one way the limits are found. r2 has a user and a password, which move the
    // stored limit from field 13 to field 15, and writes its option words in lower case. r3 is
    // inactive and must not appear. r4 has its store switched off, so its 750 must not count. In
    // the NOSQL line the limit is field 12. The request limit stands last and still applies to the
    // REST lines above it.
    const std::string text =
        "REST\tr1\tPlain\tActive\tHTTP\th:1/p\tAnonymous\tx\tx\t5\tActive\t./s\t1\t750\tOff\tFALSE\t100\tutc\t\tFALSE\tx\n"
        "REST\tr2\tWithUser\tActive\tHTTP\th:1/p\tusernameandpassword\tu\tpw\tx\tx\t5\tactive\t./s\t1\t30\tOff\tFALSE"
        "\t100\tutc\t\tFALSE\tx\n"
        "REST\tr3\tOff\tInactive\tHTTP\th:1/p\tAnonymous\tx\tx\t5\tActive\t./s\t1\t750\tOff\tFALSE\t100\tutc\t\tFALSE\tx\n"
        "REST\tr4\tNoStore\tActive\tHTTP\th:1/p\tAnonymous\tx\tx\t5\tInactive\t./s\t1\t750\tOff\tFALSE\t100\tutc\t\tFALSE"
        "\tx\n"
        "NOSQL\tn1\tDocs\tActive\tCouchDB\tHTTP\th:5984\tAnonymous\t10\tActive\t./s\t4\t9000\tOff\tFALSE\t100\tutc\t\tFALSE"
        "\tx\n"
        "REST_REQ_PROC\t200\tSequential\n";
    octhost::TaskConfiguration task;
    std::string error;
    // Stops the test here on a failure, because everything below reads the parsed task.
    ASSERT_TRUE(octhost::ParseTaskConfiguration(text, "limits.conf", &task, &error)) << error;
    const std::vector<octhost::ConfiguredConnection> connections = octhost::ConfiguredConnections(task);
    // Five connection lines give four results, since r3 is left out. The loop below indexes the
    // expected table by this size, so a larger number must end the test before it reads past the
    // table.
    ASSERT_EQ(connections.size(), 4u);
    // In the order of the configuration's lines, because results are matched by position and not
    // by name.
    const struct {
        const char* kind;
        const char* name;
        uint64_t queue;
        // 0 when the connection's store is inactive, whatever number its line carries.
        uint64_t stored;
    } expected[] = {{"REST", "Plain", 200, 750},
                    {"REST", "WithUser", 200, 30},
                    {"REST", "NoStore", 200, 0},
                    {"NoSQL", "Docs", 10000, 9000}}; // no NOSQL_REQ_PROC: the default
    for (size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(connections[i].kindText, expected[i].kind);
        EXPECT_EQ(connections[i].name, expected[i].name);
        EXPECT_EQ(connections[i].queueLimit, expected[i].queue);
        EXPECT_EQ(connections[i].storedLimit, expected[i].stored);
    }
}

// The reference numbers every field of every line kind with the names the
// reader reports: each line kind's table lists them in the reader's order.
TEST(HostCheckReference, TheReferenceListsTheReadersFieldNames)
{
    // A file that cannot be opened leaves the text empty, which the assertion below turns into a
    // failure.
    std::ifstream file(fs::path(testsupport::sourceDir()) / "doc" / "configuration.md");
    std::string reference((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(reference.empty());
    for (const ConfigFieldNames::LineFields& kind : ConfigFieldNames::Lines()) {
        // The marker holds the keyword and, where the line kind has a variant, a space and the
        // variant. The closing part follows directly, so the marker for REST cannot match the one
        // for REST_PROXY.
        const std::string heading = std::string("<!-- fields: ") + kind.keyword +
                                    (kind.variant[0] ? std::string(" ") + kind.variant : std::string()) + " -->";
        SCOPED_TRACE(heading);
        size_t at = reference.find(heading);
        // Without its marker a table has no starting point, and the searches below would begin at
        // an invalid position.
        ASSERT_NE(at, std::string::npos);
        for (size_t i = 0; i < kind.fields.size(); ++i) {
            // The reader's list counts from 0 and the reference from 1: the entry at index 8 is
            // looked for as row 9. Number and name are searched together, so a right name under a
            // wrong number is not found.
            const std::string row = "| " + std::to_string(i + 1) + " | " + kind.fields[i] + " |";
            const size_t found = reference.find(row, at);
            EXPECT_NE(found, std::string::npos) << row;
            // Starting one character on skips the table's own marker, on which the position still
            // stands for the first row. For the last table there is no next marker, and the row
            // may stand anywhere up to the end.
            const size_t next = reference.find("<!-- fields:", at + 1);
            // A row that is missing altogether was reported just above and is let through here, so
            // that it does not fail twice.
            EXPECT_TRUE(found == std::string::npos || next == std::string::npos || found < next)
                << row << " is not in its own table";
            // The next search starts at this row, which is what enforces the order. After a
            // missing row the position stays where it was, so the remaining rows are still
            // checked.
            if (found != std::string::npos)
                at = found;
        }
    }
}

} // namespace

namespace {

// A run makes the same check before it loads the plug-in: a faulty file
// starts nothing; a file with warnings only runs.
TEST(HostCheckAtStart, AFaultyFileNeverStartsARun)
{
    // Both cases use this folder; the second overwrites the first one's task.conf, which works
    // because each host process has ended before the next file is written.
    testsupport::TempDir folder;
    struct Case {
        std::string config;
        int exitCode;
        // Whether the plug-in's start must show in the host's standard error.
        bool starts;
    };
    // The first file has an unknown method, a fault, and must end with 3. The second has only an
    // unknown keyword, a warning, and must run and end with 0; it names no connection, so the run
    // sends no request.
    for (const Case& c : {Case{replaced(kValid, "\tPOST\t", "\tPOTS\t"), 3, false},
                          Case{line({"LOCALE", "en-US"}) + line({"REST_REQ_PROCS", "5", "Parallel"}), 0, true}}) {
        const std::string path = folder.path() + "/task.conf";
        writeFile(path, c.config);
        testsupport::ProcessOptions options;
        options.separateError = true;
        options.environment = {"OCT_COMMON_APPDATA=" + folder.path()};
        // Called without the check command, so this is a normal run; the run time of 1ms lets the
        // second case end by itself.
        const testsupport::ProcessResult result = testsupport::runProcess(
            testsupport::hostPath(), {path, "-instance", "Demo", "--level", "3", "--run-for", "1ms"}, options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.error;
        // Compared in both directions: the text must be missing after a fault and present after a
        // mere warning. The exit code alone would not prove that the plug-in was left alone in the
        // first case.
        EXPECT_EQ(result.error.find("OCTInitialize") != std::string::npos, c.starts) << result.error;
    }
}

} // namespace
