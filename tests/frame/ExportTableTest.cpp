// The plug-in's dynamic symbol table: the host entry points and the
// configuration tool's exports with C linkage, and nothing of the internals.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// Names of the symbols the library defines in its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string& library)
{
    // With --defined-only, nm leaves out the symbols the library merely imports, so what it needs
    // from other libraries is not taken for an export.
    testsupport::ProcessResult result =
        testsupport::runProcess("/usr/bin/nm", {"--dynamic", "--defined-only", "--format=posix", library});
    // A function that returns a value cannot use ASSERT_EQ, so a failing nm is recorded here and
    // parsing goes on with whatever was printed.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::set<std::string> names;
    std::istringstream lines(result.output);
    std::string name;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // The posix format puts the name first on a line and the type, value and size after it, so
        // the first field is enough; a blank line yields none.
        if (fields >> name)
            names.insert(name);
    }
    return names;
}

// Symbols a sanitizer build adds to every instrumented library.
bool isSanitizerSymbol(const std::string& name)
{
    // rfind(prefix, 0) can match only at position 0, which makes it a starts-with test. "___asan"
    // needs its own entry because its third character is an underscore, where "__asan" has an "a".
    return name.rfind("__asan", 0) == 0 || name.rfind("___asan", 0) == 0 || name.rfind("__odr_asan", 0) == 0 ||
           name.rfind("__tsan", 0) == 0 || name.rfind("__ubsan", 0) == 0 || name.rfind("__sanitizer", 0) == 0;
}

TEST(ExportTableTest, ExportsOnlyTheEntryPointsWithCLinkage)
{
    // These are plain C names. An entry point that lost its C linkage would appear under a mangled
    // name and fail twice, as missing here and as unexpected below.
    const std::set<std::string> entryPoints{"OCTInitialize",
                                            "OCTTerminate",
                                            "OCTAddTask",
                                            "OCTRemoveTask",
                                            "OCTFireTrigger",
                                            "OCTGetValueForSystemItem",
                                            "HGF_AO_Client_TestConnection",
                                            "HGF_AO_Client_CancelTestConnection",
                                            "HGF_AO_Client_ImportFromWeb",
                                            "HGF_AO_Client_GetRestServerCertificate",
                                            "HGF_AO_NoSQLClient_GetDatabases",
                                            "HGF_AO_NoSQLClient_GetDocuments"};
    std::set<std::string> defined = definedDynamicSymbols(testsupport::pluginPath());
    for (const std::string& entry : entryPoints)
        EXPECT_EQ(defined.count(entry), 1u) << entry << " is not exported";
    for (const std::string& name : defined) {
        if (entryPoints.count(name) || isSanitizerSymbol(name))
            continue;
        ADD_FAILURE() << "unexpected export " << name;
    }
}

} // namespace
