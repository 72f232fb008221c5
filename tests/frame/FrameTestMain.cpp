// The integration tests run as a gateway host is started: with
// "-instance NAME" on the command line, which the plug-in reads from the
// process. Started without it, the program runs itself again with it, unless
// it is a fresh-process child that must run without it.
#include "tests/frame/FrameTestSupport.h"

#ifdef OCT_TEST_QT_APPLICATION
#include <QCoreApplication>
#endif

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {
bool g_freshChild = false;
constexpr char kFreshChildOption[] = "--fresh-child";
constexpr char kNoInstanceOption[] = "--no-instance";
} // namespace

namespace frametest {

bool isFreshChild()
{
    return g_freshChild;
}

void runFreshChild(const std::string& name, bool withInstance)
{
    std::vector<std::string> arguments{"--gtest_filter=DISABLED_FreshChild." + name, "--gtest_also_run_disabled_tests",
                                       kFreshChildOption};
    if (withInstance) {
        arguments.push_back("-instance");
        arguments.push_back("FrameTests");
    } else {
        arguments.push_back(kNoInstanceOption);
    }
    testsupport::ProcessResult result = testsupport::runProcess("/proc/self/exe", arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

void PluginFixture::SetUp()
{
    std::string error;
    ASSERT_TRUE(plugin.load(testsupport::pluginPath(), &error)) << error;
    host.reset();
}

void PluginFixture::TearDown()
{
    plugin.unload();
    host.reset();
}

std::u16string PluginFixture::itemText(uint32_t id, const std::u16string& node)
{
    OctVariant value{};
    if (plugin.getValueForSystemItem(id, node.c_str(), &value) != OCT_S_OK)
        return u"<none>";
    std::u16string text = value.vt == OCT_VT_BSTR && value.u.bstrVal ? std::u16string(value.u.bstrVal) : u"<not text>";
    OctVariantClear(&value);
    return text;
}

void FreshChild::SetUp()
{
    if (!isFreshChild())
        GTEST_SKIP() << "runs in a child process of its FreshProcess test";
    PluginFixture::SetUp();
}

} // namespace frametest

int main(int argc, char** argv)
{
    bool hasInstance = false;
    bool noInstance = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kFreshChildOption) == 0)
            g_freshChild = true;
        else if (std::strcmp(argv[i], kNoInstanceOption) == 0)
            noInstance = true;
        else if (std::strcmp(argv[i], "-instance") == 0)
            hasInstance = true;
    }
    if (!hasInstance && !noInstance) {
        std::vector<char*> args(argv, argv + argc);
        static char option[] = "-instance";
        static char name[] = "FrameTests";
        args.push_back(option);
        args.push_back(name);
        args.push_back(nullptr);
        execv("/proc/self/exe", args.data());
        std::perror("execv /proc/self/exe");
        return 1;
    }
    if (!testsupport::keepOpenSslStateAtExit()) {
        std::fprintf(stderr, "OpenSSL refused to initialise\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
#ifdef OCT_TEST_QT_APPLICATION
    // The loopback test servers run event loops on threads of their own,
    // which needs an application object for the whole process. The plug-in
    // finds it and creates none of its own.
    QCoreApplication application(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
