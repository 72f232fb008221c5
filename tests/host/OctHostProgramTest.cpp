// octhost as a user runs it: command lines, exit codes and what it prints.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

struct HostCase {
    const char* name;
    std::vector<std::string> arguments; // "CONFIG" stands for the example configuration
    int exitCode;
    std::vector<std::string> expectedOutput;
    std::vector<std::string> unexpectedOutput;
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
    for (const std::string& argument : c.arguments)
        arguments.push_back(argument == "CONFIG" ? exampleConfig() : argument);
    testsupport::TempDir appData;
    testsupport::ProcessResult result =
        testsupport::runProcess(testsupport::hostPath(), arguments, {"OCT_COMMON_APPDATA=" + appData.path()});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    for (const std::string& text : c.expectedOutput)
        EXPECT_NE(result.output.find(text), std::string::npos) << "missing \"" << text << "\" in\n" << result.output;
    for (const std::string& text : c.unexpectedOutput)
        EXPECT_EQ(result.output.find(text), std::string::npos) << "unexpected \"" << text << "\" in\n" << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, OctHostProgramTest,
    ::testing::Values(
        HostCase{"Help", {"--help"}, 0, {"Usage: octhost", "-instance NAME", "Exit codes"}, {}},
        HostCase{"RunsTheExample",
                 {"CONFIG", "-instance", "Demo"},
                 0,
                 {"level 3  OCTInitialize - REST Client", "level 3  OCTAddTask - REST Client",
                  "added as task index 1", "level 3  OCTTerminate - REST Client"},
                 {}},
        HostCase{"OptionInCapitals", {"CONFIG", "-INSTANCE", "Demo"}, 0, {"added as task index 1"}, {}},
        HostCase{"SlashOption", {"/instance", "Demo", "CONFIG"}, 0, {"added as task index 1"}, {}},
        HostCase{"LevelFilter",
                 {"--level", "2", "CONFIG", "-instance", "Demo"},
                 0,
                 {"added as task index 1"},
                 {"OCTInitialize - REST Client"}},
        HostCase{"TaskHandleInTraces",
                 {"--task-handle", "4711", "CONFIG", "-instance", "Demo"},
                 0,
                 {"task 4711 level 3  OCTAddTask - REST Client"},
                 {}},
        HostCase{"NoInstance", {"CONFIG"}, 1, {"OCTAddTask failed", "no -instance NAME option"}, {}},
        HostCase{"InstanceNameIsAnOption", {"CONFIG", "-instance", "-x"}, 1, {"OCTAddTask failed"}, {}},
        HostCase{"NoConfiguration", {"-instance", "Demo"}, 2, {"no configuration file given"}, {}},
        HostCase{"MissingConfiguration",
                 {"/nonexistent/oct.conf", "-instance", "Demo"},
                 3,
                 {"cannot read configuration file /nonexistent/oct.conf"},
                 {}},
        HostCase{"MissingPlugin",
                 {"--plugin", "/nonexistent/liboct.so", "CONFIG", "-instance", "Demo"},
                 3,
                 {"cannot load the plug-in"},
                 {}},
        HostCase{"BadLevel", {"--level", "7", "CONFIG", "-instance", "Demo"}, 2, {"--level takes"}, {}},
        HostCase{"UnknownOption", {"--frobnicate", "CONFIG", "-instance", "Demo"}, 2, {"unknown option --frobnicate"}, {}},
        HostCase{"InstanceWithoutName", {"CONFIG", "-instance"}, 2, {"-instance needs a value"}, {}}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

} // namespace
