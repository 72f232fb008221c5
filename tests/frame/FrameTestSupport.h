// Support for the integration tests of the entry points.
//
// The plug-in keeps process-wide state that some cases must see fresh (never
// initialized, a nested initialization, all task slots taken, no instance
// option). Such a case is written as FRESH_PROCESS_TEST: the parent test runs
// the program again as a child that executes only that case's body. The
// bodies form the disabled suite DISABLED_FreshChild, so that neither a
// plain run nor CTest's discovery runs them in a shared process.
#pragma once

#include "host/OctHost.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace frametest {

// True in a child started for one fresh-process case.
bool isFreshChild();

// Runs the case `name` of suite FreshChild in a child process, with or
// without "-instance FrameTests" on its command line; fails the calling test
// when the child's case fails.
void runFreshChild(const std::string& name, bool withInstance);

// Loads the plug-in and forgets what the host recorded before.
class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The text of a system item, "<none>" when the plug-in stores no value,
    // "<not text>" for a value of another type.
    std::u16string itemText(uint32_t id, const std::u16string& node);

    octhost::PluginLibrary plugin;
    octhost::Host& host = octhost::Host::instance();
};

// The body of a fresh-process case; skipped unless this is its child.
class FreshChild : public PluginFixture {
protected:
    void SetUp() override;
};

} // namespace frametest

#define FRESH_PROCESS_TEST(name, withInstance)                                                                        \
    TEST(FreshProcess, name) { frametest::runFreshChild(#name, withInstance); }                                       \
    TEST_F(DISABLED_FreshChild, name)

using DISABLED_FreshChild = frametest::FreshChild;
