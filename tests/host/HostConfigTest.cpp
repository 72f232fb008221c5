// The reference host's configuration files: the host's own lines, the
// plug-in's lines passed through, trigger blocks, and replay files.
#include "host/HostConfig.h"
#include "host/HostValues.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using octhost::SourceKind;
using octhost::TaskConfiguration;
using octhost::ValueDeclaration;

namespace {

// Turns a variant into JSON text so that one string comparison checks both its kind and its
// content. A BSTR holding plain comes back with its quotes, as "plain", an I4[] of 1 and 2 as
// [1,2], and an empty array as [], so a text "2" and a number 2 cannot be confused.
std::string ValueJson(const OctVariant& value)
{
    return octhost::VariantToJson(value);
}

// Replaces the whole file, so a test can write the same path again with new content. A fatal
// assertion needs a void function and returns from this helper alone: the test is marked failed,
// but its caller runs on. The stream closes when the function ends, so the content is on disk
// before a reader opens the path.
void WriteFile(const std::string& path, const std::string& content)
{
    // Binary mode keeps CRLF line ends and stray bytes exactly as the test spells them, whatever
    // the platform does to text files.
    std::ofstream out(path, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// --- qualities ---------------------------------------------------------------

TEST(HostConfigQuality, WordsAndNumbers)
{
    // The numbers sit on both sides of the 16-bit limit: 65535 is accepted and 65536 refused.
    // Words match in either case, and hexadecimal is read too, so 0x1C and 28 give the same
    // quality. The column is an int, so -1 can mark a refusal without clashing with a real
    // quality.
    const struct {
        const char* text;
        int quality; // -1: refused
    } cases[] = {
        {"good", 0xC0}, {"GOOD", 0xC0}, {"bad", 0x00},  {"Uncertain", 0x40}, {"28", 28},
        {"0x1C", 0x1C}, {"65535", 65535}, {"0", 0},     {"65536", -1},       {"-1", -1},
        {"great", -1},  {"", -1},       {"1.5", -1},
    };
    for (const auto& c : cases) {
        // None of the accepted cases yields 7, so this start value shows both a success that
        // forgot to write the result and a failure that overwrote it.
        uint16_t quality = 7;
        std::string error;
        const bool ok = octhost::ParseQuality(c.text, &quality, &error);
        EXPECT_EQ(ok, c.quality >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(quality, c.quality) << c.text;
        } else {
            EXPECT_EQ(quality, 7) << "untouched on failure";
            EXPECT_EQ(error, "\"" + std::string(c.text) +
                                 "\" is not a quality (good, bad, uncertain, or a number from 0 to 65535)");
        }
    }
}

// --- a complete file ---------------------------------------------------------

TEST(HostConfigFile, EveryKindOfLineFieldByField)
{
    const std::string text =
        "\xEF\xBB\xBF# demo task\n"
        "LOCALE\ten-US\r\n"
        "REST\tSrv1\thttp://127.0.0.1:8080/api\t\tFALSE\t\n"
        "\n"
        "ITEM\tSpeed\tR8\tsine\tevery=250ms\tmin=-1\tmax=1\tperiod=10s\n"
        "ITEM\tCount\tI4\tcounter\tstart=10\tstep=-2\tsubscription=Plant.Count\r\n"
        "item\tName\tBSTR\tConstant\tvalue=  Line 1 \tquality=uncertain\t\t\n"
        "ITEM\tLevel\tUI2\tramp\tMIN=0\tmax=50\tstep=5\tevery=2s\ttoggle=5s\ttoggle-quality=0x1C\n"
        "ITEM\tNoise\tR4\trandom\tseed=42\tmin=-5\tmax=5\n"
        "ITEM\tFlags\tBOOL[]\tstdin\tquality=bad\n"
        "  # an indented comment\n"
        "VARIABLE\tMode\tbool\tconstant\tvalue=yes\n"
        "CERTIFICATES\tnosql\ttrusted=./certs/trusted\tcertificate=client.pem\tkey=client.key\t"
        "rejected=./certs/rejected\n"
        "REST_TIMEFORMAT\tISO\n"
        "TRIGGER\tT1\tITEM\tSpeed\n"
        "\tREST_REQ\tR1\tSrv1\tPOST\titems\t{\"v\": #%-ItemValue%-%#}\r\n"
        "# a comment between request lines\n"
        "\n"
        "\t# a request line commented out\n"
        "\tREST_REQ\tR2\tSrv1\tPUT\titems\t{}\t\n"
        "trigger\tT2\tvariable\tMode\n"
        "TRIGGER\tT3\tDATACHANGE\tSpeed\tCount\n"
        "\tNOSQL_REQ\tN1\tDb1\tinsert\n"
        "TRIGGER\tT4\tDataChange\n"
        "TRIGGER\tT5\tTIMER\tINTERVAL\t5\ts\n"
        "\tREST_REQ\tR3\tSrv1\tPOST\ttick\t{}\n"
        "TRIGGER\tT6\ttimer\tschedule\t12:00\t08:00:30\n"
        "NOSQL\tDb1\tmongodb://db:27017\n"
        "#ITEM\tHidden\tR8\tstdin\n"
        "ITEM\tLater\tI8\tconstant\tvalue=-9223372036854775808";
    TaskConfiguration configuration;
    std::string error;
    ASSERT_TRUE(octhost::ParseTaskConfiguration(text, "/etc/oct/demo.conf", &configuration, &error)) << error;

    EXPECT_EQ(configuration.path, "/etc/oct/demo.conf");
    // Lines the host does not claim are collected in file order, even when host lines stand
    // between them, as with NOSQL after the triggers. Their line ends become a single LF, but the
    // empty middle field and the trailing TAB of the REST line stay, because the plug-in gets its
    // lines field for field. Comments and blank lines are dropped.
    EXPECT_EQ(configuration.pluginText,
              "LOCALE\ten-US\n"
              "REST\tSrv1\thttp://127.0.0.1:8080/api\t\tFALSE\t\n"
              "REST_TIMEFORMAT\tISO\n"
              "NOSQL\tDb1\tmongodb://db:27017\n");

    // Items and variables share one list in the order of the file; the role tells them apart. The
    // commented-out Hidden adds nothing, which leaves eight. The fatal assertion protects the
    // fixed indexes used from here on.
    ASSERT_EQ(configuration.values.size(), 8u);
    const std::vector<std::string> order = {"Speed", "Count", "Name", "Level", "Noise", "Flags", "Mode", "Later"};
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(configuration.values[i].name, order[i]);

    const ValueDeclaration& speed = configuration.values[0];
    EXPECT_EQ(speed.role, ValueDeclaration::Role::Item);
    // Without a subscription option the item's own name serves as its subscription id. Count below
    // gives the option and keeps a different id.
    EXPECT_EQ(speed.subscriptionId, "Speed");
    EXPECT_EQ(speed.type, OCT_VT_R8);
    EXPECT_EQ(speed.line, 5);
    EXPECT_EQ(speed.source.kind, SourceKind::Sine);
    // Durations are held in milliseconds whatever unit the file uses: every=250ms counts 250 and
    // period=10s counts 10000.
    EXPECT_EQ(speed.source.every.count(), 250);
    EXPECT_EQ(speed.source.min, -1);
    EXPECT_EQ(speed.source.max, 1);
    EXPECT_EQ(speed.source.period.count(), 10000);
    // Neither quality nor toggle is written on this line, so these are the defaults: good quality,
    // and a toggle of zero.
    EXPECT_EQ(speed.source.quality, 0xC0);
    EXPECT_EQ(speed.source.toggle.count(), 0);

    const ValueDeclaration& count = configuration.values[1];
    EXPECT_EQ(count.type, OCT_VT_I4);
    EXPECT_EQ(count.source.kind, SourceKind::Counter);
    EXPECT_EQ(count.source.start, 10);
    EXPECT_EQ(count.source.step, -2);
    EXPECT_EQ(count.source.every.count(), 1000); // the default
    EXPECT_EQ(count.subscriptionId, "Plant.Count");

    // This line is written with a lower-case keyword and a capitalised source name, and ends in
    // two TABs. The keywords match regardless of case, and the empty fields at the end are dropped
    // rather than taken for broken options.
    const ValueDeclaration& name = configuration.values[2];
    EXPECT_EQ(name.type, OCT_VT_BSTR);
    EXPECT_EQ(name.source.kind, SourceKind::Constant);
    EXPECT_EQ(name.source.constantText, "  Line 1 "); // spaces inside the field kept
    EXPECT_EQ(name.source.quality, 0x40);

    const ValueDeclaration& level = configuration.values[3];
    EXPECT_EQ(level.type, OCT_VT_UI2);
    EXPECT_EQ(level.source.kind, SourceKind::Ramp);
    EXPECT_EQ(level.source.min, 0);
    EXPECT_EQ(level.source.max, 50);
    EXPECT_EQ(level.source.step, 5);
    EXPECT_EQ(level.source.every.count(), 2000);
    EXPECT_EQ(level.source.toggle.count(), 5000);
    // The toggle quality goes through the same notation as quality, so the hexadecimal 0x1C is
    // stored as 28, apart from the item's normal quality.
    EXPECT_EQ(level.source.toggleQuality, 0x1C);

    const ValueDeclaration& noise = configuration.values[4];
    EXPECT_EQ(noise.type, OCT_VT_R4);
    EXPECT_EQ(noise.source.kind, SourceKind::Random);
    EXPECT_EQ(noise.source.seed, 42u);
    EXPECT_EQ(noise.source.min, -5);
    EXPECT_EQ(noise.source.max, 5);

    const ValueDeclaration& flags = configuration.values[5];
    // An array type is the element type combined with the array flag; the brackets after BOOL set
    // that flag.
    EXPECT_EQ(flags.type, OCT_VT_ARRAY | OCT_VT_BOOL);
    EXPECT_EQ(flags.source.kind, SourceKind::Stdin);
    EXPECT_EQ(flags.source.quality, 0x00);

    const ValueDeclaration& mode = configuration.values[6];
    EXPECT_EQ(mode.role, ValueDeclaration::Role::Variable);
    EXPECT_EQ(mode.type, OCT_VT_BOOL);
    // A constant is kept as the text from the file, not as a converted value, so yes stays yes
    // here although the type is BOOL. That the text fits the type is checked while parsing; the
    // error cases below show the refusals.
    EXPECT_EQ(mode.source.constantText, "yes");
    EXPECT_EQ(mode.line, 12);
    EXPECT_EQ(configuration.values[7].source.constantText, "-9223372036854775808");

    ASSERT_EQ(configuration.triggers.size(), 6u);
    const auto& t1 = configuration.triggers[0];
    EXPECT_EQ(t1.name, "T1");
    EXPECT_EQ(t1.kind, OCT_TRIGGER_ITEM);
    EXPECT_EQ(t1.itemName, "Speed");
    EXPECT_EQ(t1.line, 15);
    // The one leading TAB is removed from each request line, and CRLF becomes LF, but the trailing
    // TAB of R2 survives. The comments and the blank line between R1 and R2 neither appear in the
    // block nor end it, so both requests belong to T1.
    EXPECT_EQ(t1.configText,
              "REST_REQ\tR1\tSrv1\tPOST\titems\t{\"v\": #%-ItemValue%-%#}\n"
              "REST_REQ\tR2\tSrv1\tPUT\titems\t{}\t\n");
    const auto& t2 = configuration.triggers[1];
    EXPECT_EQ(t2.kind, OCT_TRIGGER_VARIABLE);
    EXPECT_EQ(t2.variableName, "Mode");
    // A trigger with no indented lines below it is accepted and has an empty request text.
    EXPECT_EQ(t2.configText, "");
    const auto& t3 = configuration.triggers[2];
    EXPECT_EQ(t3.kind, OCT_TRIGGER_DATA_CHANGE);
    EXPECT_EQ(t3.items, (std::vector<std::string>{"Speed", "Count"}));
    EXPECT_EQ(t3.configText, "NOSQL_REQ\tN1\tDb1\tinsert\n");
    const auto& t4 = configuration.triggers[3];
    EXPECT_EQ(t4.kind, OCT_TRIGGER_DATA_CHANGE);
    // A DATACHANGE trigger may leave out its items. The list then stays empty instead of being
    // filled with the declared ones, so code using it has to handle the empty case itself.
    EXPECT_TRUE(t4.items.empty());
    const auto& t5 = configuration.triggers[4];
    EXPECT_EQ(t5.kind, OCT_TRIGGER_TIMER);
    // The mode is stored as a number: 0 for INTERVAL here, 1 for SCHEDULE in T6.
    EXPECT_EQ(t5.timerMode, 0u);
    // The entries keep the two fields as written, while the interval is worked out from both
    // joined together: 5 and s make 5s, which is 5000 ms.
    EXPECT_EQ(t5.timerEntries, (std::vector<std::string>{"5", "s"}));
    EXPECT_EQ(t5.interval.count(), 5000);
    EXPECT_EQ(t5.configText, "REST_REQ\tR3\tSrv1\tPOST\ttick\t{}\n");
    const auto& t6 = configuration.triggers[5];
    EXPECT_EQ(t6.kind, OCT_TRIGGER_TIMER);
    EXPECT_EQ(t6.timerMode, 1u);
    EXPECT_EQ(t6.timerEntries, (std::vector<std::string>{"12:00", "08:00:30"}));
    // The entries keep the order of the file, but the seconds since midnight are sorted: 12:00 is
    // 43200 and 08:00:30 is 28830, so the later entry comes first. The two lists therefore cannot
    // be paired by index.
    EXPECT_EQ(t6.scheduleSeconds, (std::vector<int>{8 * 3600 + 30, 12 * 3600}));

    ASSERT_EQ(configuration.certificates.size(), 1u);
    // The file says nosql, yet the key is NoSQL: the kind is matched regardless of case and stored
    // in one fixed spelling. Lookups have to use that spelling.
    ASSERT_EQ(configuration.certificates.count("NoSQL"), 1u);
    // The slots have fixed places, whatever is left out: 1 is trusted, 2 certificate, 3 key and 4
    // rejected. Slot 0 stays empty, since none of these four options fills it. Paths are kept as
    // written, without being resolved against the configuration's folder.
    const std::array<std::string, 5> expected = {"", "./certs/trusted", "client.pem", "client.key",
                                                 "./certs/rejected"};
    EXPECT_EQ(configuration.certificates.at("NoSQL"), expected);
}

TEST(HostConfigFile, EmptyTextIsAnEmptyTask)
{
    // Empty input is a valid task, not an error. The second call passes the same object again with
    // a byte order mark, a blank CRLF line and a comment, and the plug-in text must still be
    // empty, so none of the three leaks through to the plug-in.
    TaskConfiguration configuration;
    std::string error;
    ASSERT_TRUE(octhost::ParseTaskConfiguration("", "empty.conf", &configuration, &error)) << error;
    EXPECT_EQ(configuration.pluginText, "");
    EXPECT_TRUE(configuration.values.empty());
    EXPECT_TRUE(configuration.triggers.empty());
    ASSERT_TRUE(octhost::ParseTaskConfiguration("\xEF\xBB\xBF\r\n# only a comment\r\n", "c.conf", &configuration,
                                                &error))
        << error;
    EXPECT_EQ(configuration.pluginText, "");
}

TEST(HostConfigFile, CertificatesForBothKinds)
{
    TaskConfiguration configuration;
    std::string error;
    ASSERT_TRUE(octhost::ParseTaskConfiguration("CERTIFICATES\tREST\tkey=k.pem\n"
                                                "Certificates\tNOSQL\n",
                                                "demo.conf", &configuration, &error))
        << error;
    // A single key option lands in slot 3 and leaves the others empty. The second line has a kind
    // but no options; it still creates an entry, with five empty strings, so a present entry does
    // not mean that a path was given.
    const std::array<std::string, 5> rest = {"", "", "", "k.pem", ""};
    EXPECT_EQ(configuration.certificates.at("REST"), rest);
    EXPECT_EQ(configuration.certificates.at("NoSQL"), (std::array<std::string, 5>{}));
}

// --- errors ------------------------------------------------------------------

struct ErrorCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and has to be unique within one instantiation. The same name may return in
    // another one, as DuplicateName does, because the instantiation prefix differs.
    const char* name;
    // A std::string rather than a C string, since some cases contain NUL bytes that would
    // otherwise end the text early.
    std::string text;
    const char* error; // the whole message begins with "demo.conf:LINE: "
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it, a parameter would be printed as a dump of the struct's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string ErrorCaseName(const ::testing::TestParamInfo<ErrorCase>& info)
{
    return info.param.name;
}

// One test body serves four tables, grouped by where the fault lies: line structure, value
// options, triggers and certificates. A new refusal needs only a row in the fitting table.
class HostConfigErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(HostConfigErrors, NameTheFileTheLineAndTheFault)
{
    const ErrorCase& c = GetParam();
    TaskConfiguration configuration;
    std::string error;
    ASSERT_FALSE(octhost::ParseTaskConfiguration(c.text, "demo.conf", &configuration, &error));
    // The full message is compared, so a change in wording, in the order of a list of choices or
    // in the line number breaks a case. The first fault ends the parse with this one message.
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
}

const std::string kItem = "ITEM\tA\tR8\tstdin\n";

// Faults in the shape of a line. A trigger's block ends at the next unindented line, be it an ITEM
// or a plug-in line such as LOCALE, so a later indented line has no owner. Fields are counted from
// the keyword, which makes the gap after ITEM and X field 3. Trailing empty fields are fine, but
// one in the middle of an ITEM is refused. The texts with NUL bytes pass an explicit length, 14
// and 6, because a plain literal would be cut at the first NUL.
INSTANTIATE_TEST_SUITE_P(HostConfigLines, HostConfigErrors, ::testing::Values(
    ErrorCase{"IndentedAtTheTop", "\tREST_REQ\tR1\n",
              "demo.conf:1: an indented line belongs to a TRIGGER line above it"},
    ErrorCase{"IndentedAfterAnItem", "TRIGGER\tT\tDATACHANGE\n" + kItem + "\tREST_REQ\tR1\n",
              "demo.conf:3: an indented line belongs to a TRIGGER line above it"},
    ErrorCase{"IndentedAfterAPluginLine", "TRIGGER\tT\tDATACHANGE\nLOCALE\ten\n\tREST_REQ\tR1\n",
              "demo.conf:3: an indented line belongs to a TRIGGER line above it"},
    ErrorCase{"TwoTabs", "TRIGGER\tT\tDATACHANGE\n\t\tREST_REQ\tR1\n",
              "demo.conf:2: a request line below a TRIGGER is indented by one TAB, not more"},
    ErrorCase{"Spaces", "TRIGGER\tT\tDATACHANGE\n    REST_REQ\tR1\n",
              "demo.conf:2: a request line below a TRIGGER is indented by one TAB, not by spaces"},
    ErrorCase{"EmptyMiddleField", "ITEM\tX\t\tR8\tstdin\n", "demo.conf:1: field 3 is empty (two TABs in a row)"},
    ErrorCase{"SpacesForTabs", "LOCALE\ten-US\nitem A R8 sine\n", "demo.conf:2: fields are separated by TABs, not spaces"},
    ErrorCase{"NulByte", std::string("LOCALE\ten\nA\0B\n", 14),
              "demo.conf:2: the line contains a NUL byte (is this a text file?)"},
    ErrorCase{"InvalidUtf8", "LOCALE\ten\n\nREST\t\xFF\n", "demo.conf:3: the line is not valid UTF-8"},
    ErrorCase{"Utf16", std::string("\xFF\xFEL\0O\0", 6), "demo.conf:1: the file is UTF-16; save it as UTF-8"},
    ErrorCase{"LineNumbersWithCrLf", "LOCALE\r\n\r\nITEM\tX\tR8\tsinus\r\n",
              "demo.conf:3: unknown source \"sinus\" (constant, ramp, sine, random, counter, replay, stdin)"},
    ErrorCase{"ByteOrderMarkIsNoLine", "\xEF\xBB\xBFITEM\tX\tR9\tstdin",
              "demo.conf:1: unknown type \"R9\" (I1, I2, I4, I8, UI1, UI2, UI4, UI8, INT, UINT, R4, R8, CY, BOOL, "
              "BSTR, DATE, or one of them with [] for an array)"}),
    ErrorCaseName);

// Faults in declarations and options. Some cases rest on defaults: min=200 alone exceeds sine's
// default max of 100, and max=-1 alone falls below random's default min of 0. Options are judged
// in the order written, so min=abc is reported before every=0s. Seven days are 168 hours, so 169h
// is just too long. Option names match regardless of case, which makes every and EVERY a
// repetition. The replay cases name files that these tests do not create, yet the option is
// reported: options are checked before the file is opened.
INSTANTIATE_TEST_SUITE_P(HostConfigValues, HostConfigErrors, ::testing::Values(
    ErrorCase{"TooFewFields", "ITEM\tX\tR8\n",
              "demo.conf:1: ITEM needs a name, a type and a source, separated by TABs (ITEM NAME TYPE SOURCE "
              "[OPTION...])"},
    ErrorCase{"TooFewVariableFields", "VARIABLE\tX\n",
              "demo.conf:1: VARIABLE needs a name, a type and a source, separated by TABs (VARIABLE NAME TYPE SOURCE "
              "[OPTION...])"},
    ErrorCase{"DuplicateName", kItem + "LOCALE\ten\nVARIABLE\tA\tR8\tstdin\n",
              "demo.conf:3: the name A is already declared on line 1"},
    ErrorCase{"UnknownOption", "ITEM\tX\tR8\tsine\tperoid=5s\n",
              "demo.conf:1: unknown option \"peroid\" for sine (every, min, max, period, quality, toggle, "
              "toggle-quality, subscription)"},
    ErrorCase{"OptionOfAnotherSource", "ITEM\tX\tR8\tconstant\tvalue=1\tmin=0\n",
              "demo.conf:1: unknown option \"min\" for constant (value, quality, toggle, toggle-quality, "
              "subscription)"},
    ErrorCase{"NotAnOption", "ITEM\tX\tR8\tsine\tevery\n", "demo.conf:1: \"every\" is not an option (NAME=VALUE)"},
    ErrorCase{"NamelessOption", "ITEM\tX\tR8\tsine\t=5\n", "demo.conf:1: \"=5\" is not an option (NAME=VALUE)"},
    ErrorCase{"OptionTwice", "ITEM\tX\tR8\tsine\tevery=1s\tEVERY=2s\n", "demo.conf:1: option every is given twice"},
    ErrorCase{"FirstBadOptionAsWritten", "ITEM\tX\tR8\tsine\tmin=abc\tevery=0s\n",
              "demo.conf:1: min: \"abc\" is not a number"},
    ErrorCase{"MinAboveMax", "ITEM\tX\tR8\tramp\tmin=10\tmax=5\n", "demo.conf:1: min 10 is greater than max 5"},
    ErrorCase{"MinAboveDefaultMax", "ITEM\tX\tR8\tsine\tmin=200\n", "demo.conf:1: min 200 is greater than max 100"},
    ErrorCase{"RandomMinAboveMax", "ITEM\tX\tR8\trandom\tmax=-1\n", "demo.conf:1: min 0 is greater than max -1"},
    ErrorCase{"RampStepZero", "ITEM\tX\tR8\tramp\tstep=0\n", "demo.conf:1: step must be greater than 0 for ramp"},
    ErrorCase{"RampStepNegative", "ITEM\tX\tR8\tramp\tstep=-1\n",
              "demo.conf:1: step must be greater than 0 for ramp"},
    ErrorCase{"CounterStepZero", "ITEM\tX\tI4\tcounter\tstep=0\n", "demo.conf:1: step must not be 0 for counter"},
    ErrorCase{"PeriodZero", "ITEM\tX\tR8\tsine\tperiod=0s\n",
              "demo.conf:1: period: \"0s\" is out of range (1 ms to 7 days)"},
    ErrorCase{"PeriodNegative", "ITEM\tX\tR8\tsine\tperiod=-1s\n",
              "demo.conf:1: period: \"-1s\" is out of range (1 ms to 7 days)"},
    ErrorCase{"EveryBelowOneMs", "ITEM\tX\tR8\tramp\tevery=0ms\n",
              "demo.conf:1: every: \"0ms\" is out of range (1 ms to 7 days)"},
    ErrorCase{"EveryBeyondSevenDays", "ITEM\tX\tR8\tramp\tevery=169h\n",
              "demo.conf:1: every: \"169h\" is out of range (1 ms to 7 days)"},
    ErrorCase{"ToggleNoDuration", "ITEM\tX\tR8\tstdin\ttoggle=often\n",
              "demo.conf:1: toggle: \"often\" is not a duration (a number of milliseconds, or a number with ms, "
              "s, m or h: 250ms, 1.5s, 2m)"},
    ErrorCase{"MinNoNumber", "ITEM\tX\tR8\tsine\tmin=abc\n", "demo.conf:1: min: \"abc\" is not a number"},
    ErrorCase{"SeedNegative", "ITEM\tX\tR8\trandom\tseed=-1\n",
              "demo.conf:1: seed: \"-1\" is not a whole number from 0 to 18446744073709551615"},
    ErrorCase{"BadQuality", "ITEM\tX\tR8\tstdin\tquality=great\n",
              "demo.conf:1: quality: \"great\" is not a quality (good, bad, uncertain, or a number from 0 to 65535)"},
    ErrorCase{"ToggleQualityAlone", "ITEM\tX\tR8\tstdin\ttoggle-quality=bad\n",
              "demo.conf:1: toggle-quality needs toggle=DURATION"},
    ErrorCase{"EmptySubscription", "ITEM\tX\tR8\tstdin\tsubscription=\n",
              "demo.conf:1: subscription: the subscription item id must not be empty"},
    ErrorCase{"ConstantWithoutValue", "ITEM\tX\tR8\tconstant\n", "demo.conf:1: constant needs value=TEXT"},
    ErrorCase{"ConstantOutOfRange", "ITEM\tX\tI2\tconstant\tvalue=40000\n",
              "demo.conf:1: 40000 is out of range for I2 (-32768 to 32767)"},
    ErrorCase{"ConstantBadElement", "ITEM\tX\tR8[]\tconstant\tvalue=[1, two]\n",
              "demo.conf:1: element 2: \"two\" is not a number for R8"},
    ErrorCase{"NumberSourceForAnArray", "ITEM\tX\tR8[]\tramp\n",
              "demo.conf:1: ramp needs a scalar type, not R8[] (constant, replay and stdin take arrays)"},
    ErrorCase{"ReplayWithoutFile", "ITEM\tX\tR8\treplay\n", "demo.conf:1: replay needs file=PATH"},
    ErrorCase{"ReplayFormatUnknown", "ITEM\tX\tR8\treplay\tfile=values.txt\n",
              "demo.conf:1: cannot tell the format of values.txt from its name (.csv, .jsonl, .ndjson, .json); "
              "add format=csv or format=jsonl"},
    ErrorCase{"ReplayBadFormat", "ITEM\tX\tR8\treplay\tfile=v.csv\tformat=xml\n",
              "demo.conf:1: format: \"xml\" is neither csv nor jsonl"},
    ErrorCase{"ReplayBadLoop", "ITEM\tX\tR8\treplay\tfile=v.csv\tloop=maybe\n",
              "demo.conf:1: loop: \"maybe\" is neither yes nor no"},
    ErrorCase{"ReplayBadStamp", "ITEM\tX\tR8\treplay\tfile=v.csv\tstamp=later\n",
              "demo.conf:1: stamp: \"later\" is neither file nor now"}),
    ErrorCaseName);

// Faults in triggers. A referenced name must be declared and must have the right role; otherwise
// the message points to the declaring line. The interval fields are joined before they are read,
// so 5 and x are reported as 5x, and a lone trailing TAB counts as no entry. Times of day need two
// digits per part and end at 23:59:59. Repeated times are found by value, not by text: 08:00 and
// 08:00:00 are both 28800 seconds.
INSTANTIATE_TEST_SUITE_P(HostConfigTriggers, HostConfigErrors, ::testing::Values(
    ErrorCase{"TooFewFields", "TRIGGER\tT1\n",
              "demo.conf:1: TRIGGER needs a name and a kind, separated by TABs (TRIGGER NAME "
              "ITEM|VARIABLE|DATACHANGE|TIMER ...)"},
    ErrorCase{"UnknownKind", "TRIGGER\tT1\tEVENT\n",
              "demo.conf:1: unknown trigger kind \"EVENT\" (ITEM, VARIABLE, DATACHANGE, TIMER)"},
    ErrorCase{"UndeclaredItem", kItem + "TRIGGER\tT1\tITEM\tLine9\n",
              "demo.conf:2: TRIGGER T1 names item Line9 that this file does not declare"},
    ErrorCase{"UndeclaredVariable", "TRIGGER\tT1\tVARIABLE\tV\n",
              "demo.conf:1: TRIGGER T1 names variable V that this file does not declare"},
    ErrorCase{"ItemThatIsAVariable", "VARIABLE\tV\tR8\tstdin\nTRIGGER\tT1\tITEM\tV\n",
              "demo.conf:2: TRIGGER T1 names item V, but line 1 declares it as a VARIABLE"},
    ErrorCase{"VariableThatIsAnItem", kItem + "TRIGGER\tT1\tVARIABLE\tA\n",
              "demo.conf:2: TRIGGER T1 names variable A, but line 1 declares it as an ITEM"},
    ErrorCase{"DataChangeUndeclared", kItem + "TRIGGER\tT1\tDATACHANGE\tA\tNope\n",
              "demo.conf:2: TRIGGER T1 names item Nope that this file does not declare"},
    ErrorCase{"DataChangeTwice", kItem + "TRIGGER\tT1\tDATACHANGE\tA\tA\n",
              "demo.conf:2: TRIGGER T1 names item A twice"},
    ErrorCase{"ItemMissing", "TRIGGER\tT1\tITEM\n", "demo.conf:1: TRIGGER T1 ITEM needs the name of an item"},
    ErrorCase{"TwoItems", kItem + "TRIGGER\tT1\tITEM\tA\tB\n",
              "demo.conf:2: TRIGGER T1 ITEM takes only the name of an item"},
    ErrorCase{"DuplicateName", kItem + "TRIGGER\tT1\tITEM\tA\nTRIGGER\tT1\tDATACHANGE\n",
              "demo.conf:3: trigger T1 is already declared on line 2"},
    ErrorCase{"TimerWithoutMode", "TRIGGER\tT1\tTIMER\n",
              "demo.conf:1: TRIGGER T1 TIMER needs INTERVAL or SCHEDULE and its entries"},
    ErrorCase{"TimerUnknownMode", "TRIGGER\tT1\tTIMER\tEVERY\t5s\n",
              "demo.conf:1: unknown timer mode \"EVERY\" (INTERVAL, SCHEDULE)"},
    ErrorCase{"IntervalWithoutEntries", "TRIGGER\tT1\tTIMER\tINTERVAL\t\n",
              "demo.conf:1: TRIGGER T1 TIMER INTERVAL needs a duration (e.g. 5s, or 5 and s in two fields)"},
    ErrorCase{"IntervalBad", "TRIGGER\tT1\tTIMER\tINTERVAL\t5\tx\n",
              "demo.conf:1: TRIGGER T1 TIMER INTERVAL: \"5x\" is not a duration (a number of milliseconds, or a "
              "number with ms, s, m or h: 250ms, 1.5s, 2m)"},
    ErrorCase{"IntervalZero", "TRIGGER\tT1\tTIMER\tINTERVAL\t0\tms\n",
              "demo.conf:1: TRIGGER T1 TIMER INTERVAL: \"0ms\" is out of range (1 ms to 7 days)"},
    ErrorCase{"ScheduleWithoutEntries", "TRIGGER\tT1\tTIMER\tSCHEDULE\n",
              "demo.conf:1: TRIGGER T1 TIMER SCHEDULE needs at least one time of day HH:MM or HH:MM:SS"},
    ErrorCase{"ScheduleHour24", "TRIGGER\tT1\tTIMER\tSCHEDULE\t08:00\t24:00\n",
              "demo.conf:1: TRIGGER T1 TIMER SCHEDULE: \"24:00\" is not a time of day HH:MM or HH:MM:SS (hours "
              "00-23, minutes and seconds 00-59)"},
    ErrorCase{"ScheduleOneDigit", "TRIGGER\tT1\tTIMER\tSCHEDULE\t8:00\n",
              "demo.conf:1: TRIGGER T1 TIMER SCHEDULE: \"8:00\" is not a time of day HH:MM or HH:MM:SS (hours "
              "00-23, minutes and seconds 00-59)"},
    ErrorCase{"ScheduleMinute60", "TRIGGER\tT1\tTIMER\tSCHEDULE\t12:60\n",
              "demo.conf:1: TRIGGER T1 TIMER SCHEDULE: \"12:60\" is not a time of day HH:MM or HH:MM:SS (hours "
              "00-23, minutes and seconds 00-59)"},
    ErrorCase{"ScheduleSecond60", "TRIGGER\tT1\tTIMER\tSCHEDULE\t12:00:60\n",
              "demo.conf:1: TRIGGER T1 TIMER SCHEDULE: \"12:00:60\" is not a time of day HH:MM or HH:MM:SS (hours "
              "00-23, minutes and seconds 00-59)"},
    ErrorCase{"ScheduleTwice", "TRIGGER\tT1\tTIMER\tSCHEDULE\t08:00\t08:00:00\n",
              "demo.conf:1: TRIGGER T1 TIMER SCHEDULE names the time 08:00:00 twice"}),
    ErrorCaseName);

// Each kind may be set once per file. REST and rest are the same kind, so the second line is
// refused instead of overwriting or completing the first, and the message uses the fixed spelling.
INSTANTIATE_TEST_SUITE_P(HostConfigCertificates, HostConfigErrors, ::testing::Values(
    ErrorCase{"WithoutKind", "CERTIFICATES\n", "demo.conf:1: CERTIFICATES needs a kind (REST or NoSQL)"},
    ErrorCase{"UnknownKind", "CERTIFICATES\tHTTP\n", "demo.conf:1: unknown certificate kind \"HTTP\" (REST, NoSQL)"},
    ErrorCase{"UnknownOption", "CERTIFICATES\tREST\tca=x\n",
              "demo.conf:1: unknown option \"ca\" for CERTIFICATES (trusted, rejected, certificate, key)"},
    ErrorCase{"Twice", "CERTIFICATES\tREST\tkey=a\nCERTIFICATES\trest\tkey=b\n",
              "demo.conf:2: CERTIFICATES REST is already set on line 1"}),
    ErrorCaseName);

// --- files and replay files --------------------------------------------------

// A folder with a configuration file and its replay files.
class HostConfigReplay : public ::testing::Test {
protected:
    // Joins with a plain slash and does not normalise. Expected paths and messages are compared as
    // text, so they must be built the same way as the parser builds them.
    std::string file(const std::string& name) const { return folder.path() + "/" + name; }

    // Writes the replay file and reads a configuration with one replay item
    // of `type` that names it.
    bool readReplay(const std::string& name, const std::string& content, const std::string& type,
                    const std::string& options = "")
    {
        // Just the replay file is written. The configuration is passed as text, and its path
        // serves to resolve the bare file name against the temporary folder and to begin messages;
        // no demo.conf exists on disk here.
        WriteFile(file(name), content);
        // Options are appended directly after the file name, so the caller has to begin each one
        // with a TAB, as in "\tformat=csv".
        const std::string text = "ITEM\tR\t" + type + "\treplay\tfile=" + name + options + "\n";
        return octhost::ParseTaskConfiguration(text, file("demo.conf"), &configuration, &error);
    }

    // Refers into the fixture's configuration, so a reference kept across another read or an
    // assignment to it would dangle. If no value was parsed, at() throws and the test fails
    // instead of reading past the end.
    const std::vector<octhost::ReplayRow>& rows() const { return configuration.values.at(0).source.rows; }

    testsupport::TempDir folder;
    TaskConfiguration configuration;
    std::string error;
};

TEST_F(HostConfigReplay, CsvWithHeaderQuotesAndQualities)
{
    // The header is skipped but counted, and so is the blank third line. Inside quotes a comma is
    // text and a doubled quote stands for one. Without quotes the spaces around the value are
    // kept, while those around the timestamp are ignored. An empty quality field means good, and
    // the last row needs no line end.
    ASSERT_TRUE(readReplay("temps.csv",
                           "Timestamp,Value,Quality\r\n"
                           "2026-01-01T00:00:00Z,plain,good\r\n"
                           "\r\n"
                           "2026-01-01T00:00:00.250Z,\"with, comma and \"\"quotes\"\"\",0x1C\n"
                           " 2026-01-01T00:00:01Z ,  spaced  ,\n"
                           "2026-01-01T00:01:00Z,\"\",uncertain",
                           "BSTR", "\tloop=yes\tstamp=now"))
        << error;
    const octhost::SourceSettings& source = configuration.values.at(0).source;
    EXPECT_EQ(source.replayPath, file("temps.csv"));
    EXPECT_TRUE(source.loop);
    EXPECT_TRUE(source.stampNow);
    ASSERT_EQ(rows().size(), 4u);
    // Offsets are measured from the first row, not from the row before: the last row is one minute
    // after the start and gives 60000, not 59000. The line numbers jump from 2 to 4 over the blank
    // line, so they can be used as they are in messages.
    const struct {
        int line;
        const char* json;
        uint16_t quality;
        const char* time;
        int64_t offsetMs;
    } expected[] = {
        {2, "\"plain\"", 0xC0, "2026-01-01T00:00:00.000Z", 0},
        {4, "\"with, comma and \\\"quotes\\\"\"", 0x1C, "2026-01-01T00:00:00.250Z", 250},
        {5, "\"  spaced  \"", 0xC0, "2026-01-01T00:00:01.000Z", 1000},
        {6, "\"\"", 0x40, "2026-01-01T00:01:00.000Z", 60000},
    };
    for (size_t i = 0; i < rows().size(); ++i) {
        EXPECT_EQ(rows()[i].line, expected[i].line) << i;
        EXPECT_EQ(ValueJson(rows()[i].value), expected[i].json) << i;
        EXPECT_EQ(rows()[i].quality, expected[i].quality) << i;
        EXPECT_EQ(octhost::FileTimeToIso(rows()[i].timestamp), expected[i].time) << i;
        EXPECT_EQ(rows()[i].offsetMs, expected[i].offsetMs) << i;
    }
}

TEST_F(HostConfigReplay, CsvOffsetsAndArrays)
{
    // The extension is matched regardless of case. With no header, the first line is already data.
    // A plain number as the time is an offset in milliseconds, and two rows may share one. Arrays
    // with a comma inside need the quotes, while the empty array can go without them.
    ASSERT_TRUE(readReplay("levels.CSV", "0,\"[1, 2]\"\n0,[]\n1500,\"[3]\",bad\n", "I4[]")) << error;
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_EQ(ValueJson(rows()[0].value), "[1,2]");
    EXPECT_EQ(ValueJson(rows()[1].value), "[]");
    EXPECT_EQ(ValueJson(rows()[2].value), "[3]");
    EXPECT_EQ(rows()[2].quality, 0x00);
    for (const auto& row : rows())
        EXPECT_EQ(row.timestamp, 0u) << "offset rows carry no timestamp";
    EXPECT_EQ(rows()[1].offsetMs, 0);
    EXPECT_EQ(rows()[2].offsetMs, 1500);
}

TEST_F(HostConfigReplay, JsonLines)
{
    // The first time is 10:00 at one hour ahead of UTC, thus 09:00:00Z, and the later rows at
    // 09:00:00.5Z are 500 ms after it; comparing local times would make them go backwards. Long
    // and short member names both work, in either order. The text "2" is converted to the element
    // type, a missing quality means good, and spaces around the object are ignored.
    ASSERT_TRUE(readReplay("rows.jsonl",
                           "{\"timestamp\": \"2026-03-01T10:00:00+01:00\", \"value\": [1.5, \"2\"], \"quality\": 28}\n"
                           "\n"
                           "  {\"t\": \"2026-03-01T09:00:00.5Z\", \"v\": [], \"q\": \"Uncertain\"}  \r\n"
                           "{\"v\": [-1], \"t\": \"2026-03-01T09:00:00.5Z\"}\n",
                           "R8[]"))
        << error;
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_EQ(ValueJson(rows()[0].value), "[1.5,2]");
    EXPECT_EQ(rows()[0].quality, 28);
    EXPECT_EQ(octhost::FileTimeToIso(rows()[0].timestamp), "2026-03-01T09:00:00.000Z");
    EXPECT_EQ(rows()[1].line, 3);
    EXPECT_EQ(ValueJson(rows()[1].value), "[]");
    EXPECT_EQ(rows()[1].quality, 0x40);
    EXPECT_EQ(rows()[1].offsetMs, 500);
    EXPECT_EQ(rows()[2].quality, 0xC0);
    EXPECT_EQ(rows()[2].offsetMs, 500); // the same time twice is not going back
}

TEST_F(HostConfigReplay, FormatFromTheOptionOrTheName)
{
    // The name data.txt says nothing about the format, so the option has to. The reads in this
    // test reuse one configuration while rows() looks at the first value, so each read must
    // replace the earlier content; were values added instead, the old row would still be found.
    ASSERT_TRUE(readReplay("data.txt", "{\"t\": 0, \"v\": 7}\n", "UI1", "\tformat=JSONL")) << error;
    EXPECT_EQ(ValueJson(rows().at(0).value), "7");
    ASSERT_TRUE(readReplay("data.ndjson", "{\"t\": 5, \"v\": \"7\"}\n", "I8")) << error;
    // A millisecond offset is taken as written: a first row at 5 stays at 5. Timestamps differ in
    // this, since their first row always becomes 0.
    EXPECT_EQ(rows().at(0).offsetMs, 5);
    ASSERT_TRUE(readReplay("data.json", "{\"t\": 0, \"v\": true}\n", "BOOL")) << error;
    // A name that says one thing, an option that says the other.
    ASSERT_TRUE(readReplay("data2.json", "0,1\n", "R8", "\tformat=csv")) << error;
    EXPECT_EQ(ValueJson(rows().at(0).value), "1");
}

// One replay file that must be refused. The extension in the file name picks the CSV or the JSON
// Lines reader, and the type decides which values are acceptable.
struct BadReplay {
    const char* name;
    const char* file;
    std::string content;
    const char* type;
    const char* error; // after "FOLDER/FILE"
};

void PrintTo(const BadReplay& c, std::ostream* os)
{
    *os << c.name;
}

std::string BadReplayName(const ::testing::TestParamInfo<BadReplay>& info)
{
    return info.param.name;
}

// The fixture already derives from ::testing::Test, so the parameter comes through
// WithParamInterface. TestWithParam would bring in a second Test base and make its members
// ambiguous.
class HostConfigBadReplay : public HostConfigReplay, public ::testing::WithParamInterface<BadReplay> {};

TEST_P(HostConfigBadReplay, NamesTheReplayFileAndLine)
{
    const BadReplay& c = GetParam();
    ASSERT_FALSE(readReplay(c.file, c.content, c.type));
    // A fault inside a replay file is reported with that file's path and line, not with those of
    // the configuration line that names it.
    EXPECT_EQ(error, file(c.file) + c.error);
}

// An unquoted [1, 2] splits into three fields, which is a permitted number, and [1, 2, 3],good
// into five; both get the hint about quotes rather than a complaint about a number or the field
// count. Equal offsets pass, so 100, 100, 50 fails at the third row. A header is recognised only
// ahead of the data. A file without rows has no line to blame, so its message carries none, and
// lines of spaces count as blank.
INSTANTIATE_TEST_SUITE_P(HostConfigCsv, HostConfigBadReplay, ::testing::Values(
    BadReplay{"BadValue", "temps.csv", "timestamp,value\n2026-01-01T00:00:00Z,1\n\n2026-01-01T00:00:01Z,abc\n", "R8",
              ":4: \"abc\" is not a number for R8"},
    BadReplay{"BackInTime", "temps.csv", "2026-01-01T00:00:02Z,1\n2026-01-01T00:00:01.999Z,2\n", "R8",
              ":2: the timestamp goes back in time"},
    BadReplay{"OffsetsBack", "temps.csv", "100,1\n100,2\n50,3\n", "R8", ":3: the timestamp goes back in time"},
    BadReplay{"TimestampAmongOffsets", "temps.csv", "0,1\n2026-01-01T00:00:00Z,2\n", "R8",
              ":2: a timestamp among rows of millisecond offsets (write all rows one way)"},
    BadReplay{"OffsetAmongTimestamps", "temps.csv", "2026-01-01T00:00:00Z,2\n10,1\n", "R8",
              ":2: a millisecond offset among rows of timestamps (write all rows one way)"},
    BadReplay{"Empty", "temps.csv", "", "R8", ": the replay file has no rows"},
    BadReplay{"HeaderOnly", "temps.csv", "timestamp,value\n\n  \n", "R8", ": the replay file has no rows"},
    BadReplay{"OneField", "temps.csv", "2026-01-01T00:00:00Z\n", "R8", ":1: expected TIMESTAMP,VALUE[,QUALITY]"},
    BadReplay{"FourFields", "temps.csv", "0,1,good,4\n", "R8",
              ":1: more than TIMESTAMP,VALUE,QUALITY (put an array or a text with commas in double quotes)"},
    BadReplay{"ArrayWithoutQuotes", "temps.csv", "0,[1, 2]\n", "R8[]",
              ":1: an array in a CSV row needs double quotes around it (\"[1, 2]\")"},
    BadReplay{"LongArrayWithoutQuotes", "temps.csv", "0,[1, 2, 3],good\n", "R8[]",
              ":1: an array in a CSV row needs double quotes around it (\"[1, 2]\")"},
    BadReplay{"OpenQuote", "temps.csv", "0,\"abc\n", "BSTR", ":1: a field in double quotes has no closing quote"},
    BadReplay{"TextAfterQuote", "temps.csv", "0,\"a\"b\n", "BSTR", ":1: text after the closing quote of a field"},
    BadReplay{"BadQuality", "temps.csv", "0,1,great\n", "R8",
              ":1: \"great\" is not a quality (good, bad, uncertain, or a number from 0 to 65535)"},
    BadReplay{"BadTimestamp", "temps.csv", "yesterday,1\n", "R8",
              ":1: \"yesterday\" is neither a timestamp nor a whole number of milliseconds"},
    BadReplay{"NoSuchDate", "temps.csv", "2026-02-30T00:00:00Z,1\n", "R8",
              ":1: \"2026-02-30T00:00:00Z\" is not a valid date"},
    BadReplay{"NegativeOffset", "temps.csv", "-5,1\n", "R8", ":1: the millisecond offset -5 is negative"},
    BadReplay{"HeaderNotFirst", "temps.csv", "0,1\ntimestamp,value\n", "R8",
              ":2: \"timestamp\" is neither a timestamp nor a whole number of milliseconds"},
    BadReplay{"NotUtf8", "temps.csv", "0,a\n0,\xFF\n", "BSTR", ":2: the line is not valid UTF-8"},
    BadReplay{"NulByte", "temps.csv", std::string("0,a\0\n", 5), "BSTR",
              ":1: the line contains a NUL byte (is this a text file?)"}),
    BadReplayName);

// The column counts from 1 within the line: in the second row of BadJson the closing brace is
// character 19. Messages use the long member names even when the row has the short ones, so a bad
// q is reported as "quality". Giving both forms is refused even if they agree, as with two zeros.
// A null quality is an error, unlike a missing one.
INSTANTIATE_TEST_SUITE_P(HostConfigJsonLines, HostConfigBadReplay, ::testing::Values(
    BadReplay{"BadJson", "rows.jsonl", "{\"t\": 0, \"v\": 1}\n{\"t\": 1, \"value\": }\n", "R8",
              ":2: column 19: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
    BadReplay{"NotAnObject", "rows.jsonl", "[0, 1]\n", "R8",
              ":1: expected a JSON object {\"timestamp\": ..., \"value\": ..., \"quality\": ...}"},
    BadReplay{"UnknownMember", "rows.jsonl", "{\"t\": 0, \"v\": 1, \"vlaue\": 2}\n", "R8",
              ":1: unknown member \"vlaue\" (timestamp, value, quality, or t, v, q)"},
    BadReplay{"LongAndShort", "rows.jsonl", "{\"t\": 0, \"timestamp\": 0, \"v\": 1}\n", "R8",
              ":1: both \"timestamp\" and \"t\""},
    BadReplay{"NoValue", "rows.jsonl", "{\"t\": 0}\n", "R8", ":1: the row has no \"value\""},
    BadReplay{"NoTimestamp", "rows.jsonl", "{\"v\": 0}\n", "R8", ":1: the row has no \"timestamp\""},
    BadReplay{"TimestampKind", "rows.jsonl", "{\"t\": true, \"v\": 1}\n", "R8",
              ":1: \"timestamp\" must be a timestamp text or a number of milliseconds"},
    BadReplay{"FractionalOffset", "rows.jsonl", "{\"t\": 1.5, \"v\": 1}\n", "R8",
              ":1: \"1.5\" is neither a timestamp nor a whole number of milliseconds"},
    BadReplay{"BadValue", "rows.jsonl", "{\"t\": 0, \"v\": \"abc\"}\n", "R8", ":1: \"abc\" is not a number for R8"},
    BadReplay{"QualityKind", "rows.jsonl", "{\"t\": 0, \"v\": 1, \"q\": null}\n", "R8",
              ":1: \"quality\" must be a number or good, bad or uncertain"},
    BadReplay{"ScalarForArray", "rows.jsonl", "{\"t\": 0, \"v\": 5}\n", "R8[]", ":1: expected a JSON array for R8[]"},
    BadReplay{"BackInTime", "rows.jsonl", "{\"t\": 10, \"v\": 1}\n{\"t\": 9, \"v\": 1}\n", "R8",
              ":2: the timestamp goes back in time"},
    BadReplay{"Empty", "rows.jsonl", "\n\n", "R8", ": the replay file has no rows"}),
    BadReplayName);

TEST_F(HostConfigReplay, AtMostAMillionRows)
{
    std::string content;
    // Each row is four bytes, and there is room for the one extra row added later, so the text is
    // not reallocated while it grows.
    content.reserve(4 * 1000001);
    for (int i = 0; i < 1000000; ++i)
        content += "0,1\n";
    ASSERT_TRUE(readReplay("big.csv", content, "I4")) << error;
    EXPECT_EQ(rows().size(), 1000000u);
    content += "0,1\n";
    ASSERT_FALSE(readReplay("big.csv", content, "I4"));
    EXPECT_EQ(error, file("big.csv") + ":1000001: more than 1000000 rows (the most a replay file may hold)");
}

TEST_F(HostConfigReplay, RelativePathsStartAtTheConfigurationFolder)
{
    std::filesystem::create_directories(file("conf"));
    std::filesystem::create_directories(file("data"));
    WriteFile(file("data/temps.csv"), "0,21.5\n");
    // The same data file is named twice, once relative and once absolute, so both items must load
    // the same value.
    const std::string text = "ITEM\tRelative\tR8\treplay\tfile=../data/temps.csv\n"
                             "ITEM\tAbsolute\tR8\treplay\tfile=" + file("data/temps.csv") + "\n";
    ASSERT_TRUE(octhost::ParseTaskConfiguration(text, file("conf/demo.conf"), &configuration, &error)) << error;
    ASSERT_EQ(configuration.values.size(), 2u);
    // The relative path is joined to the configuration's folder and the ".." is left in place. The
    // absolute path of the second item is used unchanged.
    EXPECT_EQ(configuration.values[0].source.replayPath, file("conf/../data/temps.csv"));
    EXPECT_EQ(configuration.values[1].source.replayPath, file("data/temps.csv"));
    for (const ValueDeclaration& value : configuration.values)
        EXPECT_EQ(ValueJson(value.source.rows.at(0).value), "21.5") << value.name;

    // The same from the file on disk.
    WriteFile(file("conf/demo.conf"), text);
    // A fresh object, so the checks cannot pass on values left over from the parse above.
    TaskConfiguration fromDisk;
    ASSERT_TRUE(octhost::ReadTaskConfiguration(file("conf/demo.conf"), &fromDisk, &error)) << error;
    EXPECT_EQ(fromDisk.path, file("conf/demo.conf"));
    EXPECT_EQ(fromDisk.values.at(0).source.replayPath, file("conf/../data/temps.csv"));

    // Relative to the configuration, not to the working folder.
    ASSERT_FALSE(octhost::ParseTaskConfiguration("ITEM\tX\tR8\treplay\tfile=data/temps.csv\n", file("conf/demo.conf"),
                                                 &configuration, &error));
    // The file data/temps.csv does exist one folder higher, but the path is resolved to
    // conf/data/temps.csv. As the replay file was never opened, the message starts with the
    // configuration's own line and carries the system's reason at the end.
    EXPECT_EQ(error, file("conf/demo.conf") + ":1: cannot read the replay file " + file("conf/data/temps.csv") +
                         ": No such file or directory");
}

TEST_F(HostConfigReplay, UnreadableFiles)
{
    ASSERT_FALSE(octhost::ReadTaskConfiguration(file("missing.conf"), &configuration, &error));
    EXPECT_EQ(error, file("missing.conf") + ": cannot read the file: No such file or directory");
    // On Linux a directory can be opened for reading and fails only when it is read, so checking
    // the open alone would not give this message. No line has been read yet, hence none is named.
    ASSERT_FALSE(octhost::ReadTaskConfiguration(folder.path(), &configuration, &error));
    EXPECT_EQ(error, folder.path() + ": cannot read the file: Is a directory");
    std::filesystem::create_directories(file("rows.csv"));
    ASSERT_FALSE(octhost::ParseTaskConfiguration("LOCALE\ten\nITEM\tX\tR8\treplay\tfile=rows.csv\n",
                                                 file("demo.conf"), &configuration, &error));
    EXPECT_EQ(error, file("demo.conf") + ":2: cannot read the replay file " + file("rows.csv") + ": Is a directory");
}

TEST_F(HostConfigReplay, CopiesOwnTheirRows)
{
    ASSERT_TRUE(readReplay("texts.csv", "0,first\n1,second\n", "BSTR")) << error;
    // Row values can hold allocated text, so a copy needs its own. If it shared the pointer, the
    // reset on the next line would leave the copy with freed memory.
    TaskConfiguration copy = configuration;
    configuration = TaskConfiguration(); // the original rows are freed
    ASSERT_EQ(copy.values.at(0).source.rows.size(), 2u);
    EXPECT_EQ(ValueJson(copy.values[0].source.rows[1].value), "\"second\"");

    // Copy construction first, then assignment over a row that already holds a text: the second
    // has to release "first" before or after taking "second".
    octhost::ReplayRow assigned = copy.values[0].source.rows[0];
    assigned = copy.values[0].source.rows[1];
    // The reference makes the next line a true self-assignment. An assignment that freed its old
    // value before copying would destroy the very text it is about to copy.
    const octhost::ReplayRow& same = assigned;
    assigned = same; // assigning a row to itself keeps it
    // Clearing the last other holder before the checks shows that the assigned row lives on its
    // own.
    copy = TaskConfiguration();
    EXPECT_EQ(ValueJson(assigned.value), "\"second\"");
    EXPECT_EQ(assigned.line, 2);
    EXPECT_EQ(assigned.offsetMs, 1);
}

} // namespace

// --- environment variables in files --------------------------------------------

TEST(HostConfigEnvironment, SubstitutesVariablesAndDefaults)
{
    const testsupport::ScopedEnvironment address("OCT_TEST_ADDRESS", "db.example:5984");
    // Set but empty and not set are different states. An empty variable used without a default
    // gives empty text, whereas an unset one is refused. With a default, both fall back to it.
    const testsupport::ScopedEnvironment empty("OCT_TEST_EMPTY", "");
    // A null value stands for a variable that is not set, whatever the environment of the test run
    // holds. These guards need names: an unnamed temporary would be gone at the end of its own
    // statement.
    const testsupport::ScopedEnvironment unset("OCT_TEST_UNSET", nullptr);
    // A doubled dollar gives one dollar and stops what follows from being read as a variable,
    // while a single dollar not followed by a brace stays as it is. The first closing brace ends
    // the expression: in ${OCT_TEST_UNSET:-${x} the default is ${x, which is inserted without
    // being expanded again. The closing brace has to be on the same line. Comment lines pass
    // unchanged, even with a broken expression in them, but still count for the line number.
    const struct {
        const char* text;
        const char* expected; // null: refused
        const char* error;    // part of the message when refused
    } cases[] = {
        {"a ${OCT_TEST_ADDRESS} b\n", "a db.example:5984 b\n", nullptr},
        {"${OCT_TEST_UNSET:-127.0.0.1:8081/api}", "127.0.0.1:8081/api", nullptr},
        {"${OCT_TEST_EMPTY:-fallback}", "fallback", nullptr},
        {"[${OCT_TEST_EMPTY}]", "[]", nullptr},
        {"${OCT_TEST_ADDRESS:-x}", "db.example:5984", nullptr},
        {"${OCT_TEST_UNSET:-}", "", nullptr},
        {"cost $$5, $5 and $ alone, #%-ItemValue-%#", "cost $5, $5 and $ alone, #%-ItemValue-%#", nullptr},
        {"$${OCT_TEST_ADDRESS}", "${OCT_TEST_ADDRESS}", nullptr},
        // The value is not read again.
        {"${OCT_TEST_UNSET:-${x}", "${x", nullptr},
        // Comment lines are not read for variables.
        {"# ${NAME} or ${NAME:-DEFAULT}\n  # ${X\nA=${OCT_TEST_ADDRESS}",
         "# ${NAME} or ${NAME:-DEFAULT}\n  # ${X\nA=db.example:5984", nullptr},
        {"one\n# two\nthree ${OCT_TEST_UNSET}\n", nullptr,
         "f.conf:3: the environment variable OCT_TEST_UNSET is not set"},
        {"one\ntwo ${OCT_TEST_UNSET}\n", nullptr, "f.conf:2: the environment variable OCT_TEST_UNSET is not set"},
        {"one\n\nthree ${OCT_TEST_ADDRESS\n}", nullptr, "f.conf:3: \"${\" without \"}\""},
        {"${}", nullptr, "f.conf:1: \"${}\": not a variable name"},
        {"${9LIVES}", nullptr, "not a variable name"},
        {"${A-B}", nullptr, "not a variable name"},
    };
    for (const auto& c : cases) {
        std::string result;
        std::string error;
        const bool good = octhost::SubstituteEnvironment(c.text, "f.conf", &result, &error);
        if (c.expected) {
            EXPECT_TRUE(good) << c.text << ": " << error;
            EXPECT_EQ(result, c.expected) << c.text;
        } else {
            EXPECT_FALSE(good) << c.text << " gave " << result;
            // Searches for a part of the message, because some rows give only its end, such as
            // "not a variable name".
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        }
    }
}

// Reading from disk substitutes variables before the lines are split into fields, so a variable
// can supply an item's name as well as an option's value.
TEST(HostConfigEnvironment, FilesAreSubstitutedWhenRead)
{
    testsupport::TempDir folder;
    const std::string path = folder.path() + "/task.conf";
    const testsupport::ScopedEnvironment item("OCT_TEST_ITEM", "Line7.Speed");
    const testsupport::ScopedEnvironment unset("OCT_TEST_UNSET", nullptr);
    WriteFile(path, "ITEM\t${OCT_TEST_ITEM}\tR8\tconstant\tvalue=${OCT_TEST_UNSET:-2.5}\n");
    TaskConfiguration task;
    std::string error;
    ASSERT_TRUE(octhost::ReadTaskConfiguration(path, &task, &error)) << error;
    ASSERT_EQ(task.values.size(), 1u);
    EXPECT_EQ(task.values[0].name, "Line7.Speed");

    WriteFile(path, "# a comment\nITEM\t${OCT_TEST_UNSET}\tR8\tconstant\tvalue=1\n");
    EXPECT_FALSE(octhost::ReadTaskConfiguration(path, &task, &error));
    EXPECT_NE(error.find(path + ":2: the environment variable OCT_TEST_UNSET"), std::string::npos) << error;
}
