// octhost as a user runs it: command lines, exit codes and what it prints.
#include "config/Encryptor.h"
#include "runtime/HGCmnConvert.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the octhost binary as a child process and checks its exit code and what it prints, in three
// groups: plain command lines, the encrypt-password command and the format of trace lines. The
// first two are mostly table driven: a row of a case struct reaches the TEST_P body through
// GetParam, and its name becomes the test's suffix. The encrypt-password tests close the circle by
// decrypting the printed form in this process with the plug-in's Encryptor. The result then
// depends on the key variable in both environments, so the fixture unsets it here and single tests
// set it for the child or for a limited scope.
struct HostCase {
    const char* name;
    std::vector<std::string> arguments; // "CONFIG" stands for the example configuration
    int exitCode;
    std::vector<std::string> expectedOutput;
    std::vector<std::string> unexpectedOutput;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
    // messages instead of a dump of the struct's bytes.
    friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
};

std::string exampleConfig()
{
    return std::string(testsupport::sourceDir()) + "/host/examples/example.conf";
}

class OctHostProgramTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(OctHostProgramTest, ExitsAndPrintsAsDocumented)
{
    const HostCase& c = GetParam();
    std::vector<std::string> arguments;
    // Only an argument that equals CONFIG as a whole is replaced; the path is known at run time,
    // so the table cannot hold it.
    for (const std::string& argument : c.arguments)
        arguments.push_back(argument == "CONFIG" ? exampleConfig() : argument);
    testsupport::TempDir appData;
    testsupport::ProcessResult result =
        testsupport::runProcess(testsupport::hostPath(), arguments, {"OCT_COMMON_APPDATA=" + appData.path()});
    // A wrong exit code does not stop the test, so the text checks below still report what else
    // differs.
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    for (const std::string& text : c.expectedOutput)
        EXPECT_NE(result.output.find(text), std::string::npos) << "missing \"" << text << "\" in\n" << result.output;
    for (const std::string& text : c.unexpectedOutput)
        EXPECT_EQ(result.output.find(text), std::string::npos) << "unexpected \"" << text << "\" in\n" << result.output;
}

// In these rows 0 is a normal end, 1 a task the plug-in did not accept, 2 a command line that
// makes no sense and 3 a file or plug-in that cannot be loaded. LevelFilter is the counterpart of
// RunsTheExample: the OCTInitialize trace expected at level 3 must be absent at level 2.
// TwoFilesTwoTasks names the same file twice and still expects a second task. The names must be
// unique and made of letters and digits, as they become parts of test names.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, OctHostProgramTest,
    ::testing::Values(
        HostCase{"Help", {"--help"}, 0, {"Usage: octhost", "-instance NAME", "encrypt-password", "Exit codes"}, {}},
        HostCase{"Version", {"--version"}, 0, {"octhost " OCT_EXPECTED_VERSION "\n"}, {"Usage"}},
        HostCase{"RunsTheExample",
                 {"CONFIG", "-instance", "Demo", "--level", "3", "--run-for", "200ms"},
                 0,
                 {"level 3  OCTInitialize - REST Client", "level 3  OCTAddTask - REST Client",
                  "added as task index 1", "the run time is over", "level 3  OCTTerminate - REST Client"},
                 {}},
        HostCase{"OptionInCapitals", {"CONFIG", "-INSTANCE", "Demo", "--run-for", "1ms"}, 0, {"added as task index 1"}, {}},
        HostCase{"SlashOption", {"/instance", "Demo", "CONFIG", "--run-for", "1ms"}, 0, {"added as task index 1"}, {}},
        HostCase{"LevelFilter",
                 {"--level", "2", "CONFIG", "-instance", "Demo", "--run-for", "1ms"},
                 0,
                 {"added as task index 1"},
                 {"OCTInitialize - REST Client"}},
        HostCase{"TaskHandleInTraces",
                 {"--task-handle", "4711", "CONFIG", "-instance", "Demo", "--level", "3", "--run-for", "1ms"},
                 0,
                 {"task 4711 level 3  OCTAddTask - REST Client"},
                 {}},
        // Without the option octhost runs itself again with "-instance octhost".
        HostCase{"NoInstance", {"CONFIG", "--run-for", "1ms"}, 0, {"added as task index 1"}, {}},
        HostCase{"InstanceNameIsAnOption", {"CONFIG", "-instance", "-x"}, 1, {"OCTAddTask failed"}, {}},
        HostCase{"TwoFilesTwoTasks", {"CONFIG", "CONFIG", "--run-for", "1ms"}, 0, {"added as task index 2"}, {}},
        HostCase{"BadRunTime", {"CONFIG", "--run-for", "soon"}, 2, {"--run-for"}, {}},
        HostCase{"CheckReadsWithoutRunning", {"check", "CONFIG"}, 0, {"example.conf: 1 items, 0 variables, 1 triggers"},
                 {"OCTInitialize"}},
        HostCase{"CheckAMissingFile", {"check", "/nonexistent/oct.conf"}, 3, {"/nonexistent/oct.conf"}, {}},
        HostCase{"ReceiverRunsAndEnds", {"receive", "--run-for", "1ms"}, 0, {"receiving on http://127.0.0.1:",
                 "0 requests received"}, {}},
        HostCase{"DemoTakesNoFile", {"demo", "CONFIG"}, 2, {"demo takes no file"}, {}},
        HostCase{"NoConfiguration", {"-instance", "Demo"}, 2, {"no configuration file given"}, {}},
        HostCase{"MissingConfiguration",
                 {"/nonexistent/oct.conf", "-instance", "Demo"},
                 3,
                 {"/nonexistent/oct.conf"},
                 {}},
        HostCase{"MissingPlugin",
                 {"--plugin", "/nonexistent/liboct.so", "CONFIG", "-instance", "Demo", "--run-for", "1ms"},
                 3,
                 {"cannot load the plug-in"},
                 {}},
        HostCase{"BadLevel", {"--level", "7", "CONFIG", "-instance", "Demo"}, 2, {"--level takes"}, {}},
        HostCase{"UnknownOption", {"--frobnicate", "CONFIG", "-instance", "Demo"}, 2, {"unknown option --frobnicate"}, {}},
        HostCase{"InstanceWithoutName", {"CONFIG", "-instance"}, 2, {"-instance needs a value"}, {}},
        HostCase{"PasswordOnTheCommandLine",
                 {"encrypt-password", "s3cret"},
                 2,
                 {"encrypt-password takes no arguments", "Usage: octhost"},
                 {}}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

// --- encrypt-password

constexpr char kKeyVariable[] = "OCT_DECRYPTION_KEY";

// Uses the key setting of this process, not the child's, and builds a new Encryptor for each call,
// so the setting in force at the call counts. Callers change the variable around the call.
std::string decrypted(const std::string& stored)
{
    // The buffer belongs to the caller and is released with free, so the text is copied into a
    // string first.
    char* buffer = ToUtf8Buffer(Encryptor().Decrypt(Utf8ToHGCmnString(stored.c_str())));
    std::string password(buffer);
    std::free(buffer);
    return password;
}

// The stored form from the program's standard output: one line.
std::string storedForm(const std::string& output)
{
    // This does not stop the caller: empty output gives an empty stored form, and output without a
    // line end is returned whole.
    EXPECT_TRUE(!output.empty() && output.back() == '\n') << output;
    return output.substr(0, output.find('\n'));
}

// Every test runs octhost with the key variable unset unless it sets one.
class OctHostEncryptPasswordTest : public ::testing::Test {
protected:
    // As a member it is in place before the test body starts and lasts until the fixture is
    // destroyed, so it covers both the child that is started and decrypted() in this process.
    testsupport::ScopedEnvironment m_key{kKeyVariable, nullptr};
};

// The password is looked at only when exitCode is 0, the error only when it is not; the rows leave
// the other one empty.
struct PasswordCase {
    const char* name;
    std::optional<std::string> input; // none: /dev/null
    const char* inputPath;            // standard input from this file instead, or null
    int exitCode;
    std::string password; // what the stored form decrypts to, on success
    std::string error;    // in standard error, on failure
    friend void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }
};

// The base fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class OctHostEncryptPasswordInputTest : public OctHostEncryptPasswordTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(OctHostEncryptPasswordInputTest, PrintsTheStoredFormOrExplains)
{
    const PasswordCase& c = GetParam();
    testsupport::ProcessOptions options;
    options.input = c.input;
    // A null pointer must not be turned into a std::string, so no path is passed as an empty one.
    options.inputPath = c.inputPath ? c.inputPath : "";
    // Keeps standard error out of result.output; the checks below need to know which of the two
    // streams a text came from.
    options.separateError = true;
    const testsupport::ProcessResult result =
        testsupport::runProcess(testsupport::hostPath(), {"encrypt-password"}, options);

    // Stops here on a mismatch, because the checks below are chosen by the expected exit code and
    // would try to decrypt the output of a failed run.
    ASSERT_EQ(result.exitCode, c.exitCode) << result.output << result.error;
    if (c.exitCode == 0) {
        EXPECT_EQ(result.error, "");
        const std::string stored = storedForm(result.output);
        // storedForm returns the first line only; this comparison shows that nothing follows it.
        EXPECT_EQ(result.output, stored + "\n");
        EXPECT_EQ(decrypted(stored), c.password);
        // Needs a password that is not empty in each successful row, as an empty string is found
        // in every output.
        EXPECT_EQ(result.output.find(c.password), std::string::npos) << "the password itself was printed";
    } else {
        // A script that captures standard output must not mistake a message for a stored form.
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    }
    // Nothing of what was typed comes back, not even in an error message.
    if (c.input && c.input->size() >= 4) {
        // The first four bytes are enough to catch a message that quotes only the start of the
        // input. Shorter inputs, such as a bare line end, are left out because they could match by
        // chance.
        EXPECT_EQ(result.error.find(c.input->substr(0, 4)), std::string::npos) << result.error;
    }
}

// The limit counts the password without its line end: 4096 bytes plus a newline pass, 4097 do not.
// ZeroByte gives its length, 8, because a string built from the bare literal would end at the
// zero. InvalidUtf8 splits its literal because the e after \xfe would be read as another hex
// digit. ReadError uses a directory as standard input: it can be opened, but reading from it
// fails.
INSTANTIATE_TEST_SUITE_P(
    Inputs, OctHostEncryptPasswordInputTest,
    ::testing::Values(
        PasswordCase{"Line", "s3cret\n", nullptr, 0, "s3cret", ""},
        PasswordCase{"CrLfLine", "s3cret\r\n", nullptr, 0, "s3cret", ""},
        PasswordCase{"WithoutLineEnd", "s3cret", nullptr, 0, "s3cret", ""},
        PasswordCase{"OnlyTheFirstLine", "first-pw\nsecond-pw\n", nullptr, 0, "first-pw", ""},
        PasswordCase{"SpacesAndTabsKept", " pa ss\tword \n", nullptr, 0, " pa ss\tword ", ""},
        PasswordCase{"NonAscii", "p\u00e4ssw\u00f6rd\u20ac\U0001F511\n", nullptr, 0,
                     "p\u00e4ssw\u00f6rd\u20ac\U0001F511", ""},
        PasswordCase{"LongestAccepted", std::string(4096, 'q') + "\n", nullptr, 0, std::string(4096, 'q'), ""},
        PasswordCase{"TooLong", std::string(4097, 'q') + "\n", nullptr, 3, "", "longer than 4096 bytes"},
        PasswordCase{"NoInput", std::nullopt, nullptr, 3, "", "no password on standard input"},
        PasswordCase{"EmptyInput", "", nullptr, 3, "", "no password on standard input"},
        PasswordCase{"EmptyLine", "\n", nullptr, 3, "", "no password on standard input"},
        PasswordCase{"EmptyCrLfLine", "\r\n", nullptr, 3, "", "no password on standard input"},
        PasswordCase{"ZeroByte", std::string("s3cr\0et\n", 8), nullptr, 3, "", "contains a zero byte"},
        PasswordCase{"InvalidUtf8", "s3cr\xff\xfe" "et\n", nullptr, 3, "", "not valid UTF-8"},
        PasswordCase{"LeadingByteOrderMark", "\xEF\xBB\xBF" "s3cret\n", nullptr, 3, "", "byte order mark"},
        PasswordCase{"ReadError", std::nullopt, "/", 3, "", "cannot read the password from standard input"}),
    [](const ::testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.name); });

// childKey must not be null, as it is appended to a string and indexed; an empty one means a
// variable that is set but has no value. A null decryptKey leaves the variable unset in this
// process.
struct KeyCase {
    const char* name;
    const char* childKey;   // OCT_DECRYPTION_KEY of octhost
    const char* decryptKey; // the plug-in's key that reads it back; null: default
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class OctHostEncryptPasswordKeyTest : public OctHostEncryptPasswordTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(OctHostEncryptPasswordKeyTest, EnciphersWithTheKeySetting)
{
    const KeyCase& c = GetParam();
    testsupport::ProcessOptions options;
    options.input = "s3cret\n";
    // Sets the key for the child alone. For the empty key the entry is "OCT_DECRYPTION_KEY=",
    // which must have the same effect as no variable.
    options.environment = {std::string(kKeyVariable) + "=" + c.childKey};
    const testsupport::ProcessResult result =
        testsupport::runProcess(testsupport::hostPath(), {"encrypt-password"}, options);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string stored = storedForm(result.output);

    {
        // The block ends this setting before the next one begins, so the two keys never overlap.
        testsupport::ScopedEnvironment key(kKeyVariable, c.decryptKey);
        EXPECT_EQ(decrypted(stored), "s3cret");
    }
    {
        // Shows that the key matters: if it were ignored on both sides, the check above would
        // still pass, but this one would not.
        testsupport::ScopedEnvironment otherKey(kKeyVariable, "some other key");
        EXPECT_NE(decrypted(stored), "s3cret");
    }
    // Searching for an empty key would match at position 0 and fail the test.
    if (c.childKey[0] != 0) {
        EXPECT_EQ(result.output.find(c.childKey), std::string::npos) << "the key was printed";
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, OctHostEncryptPasswordKeyTest,
                         ::testing::Values(KeyCase{"KeyFromTheEnvironment", "a key of my own", "a key of my own"},
                                           KeyCase{"EmptyKeyMeansDefault", "", nullptr}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(OctHostEncryptPasswordTest, AsksOnATerminalWithoutEcho)
{
    const testsupport::TerminalRun run = testsupport::runProcessOnTerminal(
        testsupport::hostPath(), {"encrypt-password"}, "Password: ", "tty-s3cret\n");
    // Without this the checks for a missing echo would prove nothing, since a password that was
    // never typed cannot show up.
    ASSERT_TRUE(run.typed) << run.process.output;
    ASSERT_FALSE(run.timedOut) << run.process.output;
    EXPECT_EQ(run.process.exitCode, 0) << run.process.output;
    EXPECT_EQ(run.echoed.find("tty-s3cret"), std::string::npos) << "the terminal echoed: " << run.echoed;
    EXPECT_EQ(run.process.output.find("tty-s3cret"), std::string::npos) << run.process.output;
    // Terminal settings outlive the process that changed them, so the program has to turn echo on
    // again before it ends.
    EXPECT_TRUE(run.echoOnAfterExit);

    // "Password: ", the line end the terminal did not echo, the stored form.
    const std::string prefix = "Password: \n";
    // Must stop the test on a mismatch: substr below throws when the output is shorter than the
    // prefix.
    ASSERT_EQ(run.process.output.compare(0, prefix.size(), prefix), 0) << run.process.output;
    EXPECT_EQ(decrypted(storedForm(run.process.output.substr(prefix.size()))), "tty-s3cret");
}

// The byte 0x03 is what Ctrl-C sends, and the terminal turns it into SIGINT only while its signal
// handling is on. The prompt may therefore switch off echo but not signals.
TEST_F(OctHostEncryptPasswordTest, InterruptOnATerminalPutsEchoBack)
{
    // Ctrl-C at the prompt: the program ends by the signal, the terminal
    // echoes again.
    const testsupport::TerminalRun run =
        testsupport::runProcessOnTerminal(testsupport::hostPath(), {"encrypt-password"}, "Password: ", "\x03");
    ASSERT_TRUE(run.typed) << run.process.output;
    ASSERT_FALSE(run.timedOut) << run.process.output;
    // An exit code of -1 stands for an end by signal. Restoring the echo must not turn the
    // interrupt into an ordinary exit.
    EXPECT_EQ(run.process.exitCode, -1) << run.process.output;
    EXPECT_TRUE(run.echoOnAfterExit);
}

} // namespace

namespace {

// True when `text` starts with "YYYY-MM-DDTHH:MM:SS.mmmZ " (digits where
// the pattern has letters).
bool startsWithIsoTime(const std::string& text)
{
    // A 0 stands for any digit and every other character for itself, including the blank at the
    // end. Only the shape is compared, not whether the month or hour exists.
    const std::string pattern = "0000-00-00T00:00:00.000Z ";
    if (text.size() < pattern.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '0' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

// The rest of a trace line after the time: "NAME  task N level L  TEXT",
// the name padded to five characters and matching the level.
bool isTraceLine(const std::string& text)
{
    if (!startsWithIsoTime(text))
        return false;
    // 25 is the length of the time pattern with its blank.
    const std::string rest = text.substr(25);
    static const char* const names[] = {"ERROR", "WARN ", "INFO ", "DEBUG"};
    // The index is the level number that must follow later in the line, so a DEBUG line that says
    // level 2 is refused.
    for (int level = 0; level < 4; ++level) {
        // rfind with position 0 looks at the start only, which makes it a test for a prefix.
        if (rest.rfind(std::string(names[level]) + " task ", 0) != 0)
            continue;
        // The name takes 5 characters and " task " another 6, so the task number starts at 11. In
        // "DEBUG task 4711 level 3  ..." the level text is found at 15, and the first character
        // from 11 on that is not a digit is also at 15. A missing number would put the level text
        // at 11, which is refused, and so is anything but digits in between.
        const size_t at = rest.find(" level " + std::to_string(level) + "  ", 11);
        return at != std::string::npos && at > 11 &&
               rest.find_first_not_of("0123456789", 11) == at;
    }
    return false;
}

// Every trace line, on standard error and in a trace file: the UTC time
// (ISO 8601 with milliseconds), the level's name, then the task, the level
// and the plug-in's text as it wrote it.
TEST(OctHostTraceLines, AreDatedAndNamedOnStandardErrorAndInTheFile)
{
    testsupport::TempDir folder;
    const std::string traceFile = folder.path() + "/traces.log";
    // The same run is made twice, first with the traces on standard error and then with them in a
    // file, and both must pass the same checks.
    for (const bool toFile : {false, true}) {
        std::vector<std::string> arguments = {std::string(testsupport::sourceDir()) + "/host/examples/example.conf",
                                              "-instance", "Demo", "--level", "3", "--run-for", "1ms",
                                              "--task-handle", "4711"};
        if (toFile) {
            arguments.push_back("--trace-file");
            arguments.push_back(traceFile);
        }
        const testsupport::ProcessResult result = testsupport::runProcess(
            testsupport::hostPath(), arguments, {"OCT_COMMON_APPDATA=" + folder.path()});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        std::string traces = result.output;
        if (toFile) {
            // The child has ended by now, so the file is complete.
            std::ifstream in(traceFile);
            std::stringstream content;
            content << in.rdbuf();
            traces = content.str();
        }
        std::istringstream lines(traces);
        std::string text;
        size_t traceCount = 0;
        bool sawAddTask = false;
        while (std::getline(lines, text)) {
            if (text.rfind("octhost: ", 0) == 0 || text.empty())
                continue; // the host's own messages on standard error
            EXPECT_TRUE(isTraceLine(text)) << text;
            ++traceCount;
            // Position 24 is the blank after the Z, which is why the expected text starts with
            // one. The rest of the line is compared whole, so anything after the plug-in's text
            // would count as a difference.
            sawAddTask = sawAddTask || text.substr(24) == " DEBUG task 4711 level 3  OCTAddTask - REST Client";
        }
        // Keeps the test from passing on empty output, where the loop would have checked nothing.
        EXPECT_GT(traceCount, 3u) << traces;
        EXPECT_TRUE(sawAddTask) << traces;
    }
}

} // namespace
