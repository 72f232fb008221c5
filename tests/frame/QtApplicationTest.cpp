// A host that has its own Qt application object keeps it: the plug-in
// creates one only when the process has none.
#include "host/OctHost.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

TEST(QtApplicationTest, PluginKeepsTheHostsApplicationObject)
{
    int argc = 1;
    char arg0[] = "frame_qt_tests";
    char* argv[] = {arg0, nullptr};
    QCoreApplication application(argc, argv);

    octhost::PluginLibrary plugin;
    std::string error;
    ASSERT_TRUE(plugin.load(testsupport::pluginPath(), &error)) << error;
    EXPECT_EQ(QCoreApplication::instance(), &application);
    plugin.unload();
    EXPECT_EQ(QCoreApplication::instance(), &application);
}

} // namespace

namespace {

TEST(QtApplicationTest, PluginCreatesAnApplicationWhenTheProcessHasNone)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    octhost::PluginLibrary plugin;
    std::string error;
    ASSERT_TRUE(plugin.load(testsupport::pluginPath(), &error)) << error;
    EXPECT_NE(QCoreApplication::instance(), nullptr);
    // Unloading deletes the object the plug-in created.
    plugin.unload();
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

} // namespace
