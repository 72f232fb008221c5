// The C host (chost.c) against the recording server: it must get through
// a whole life cycle written from the public header alone, and its request
// must arrive with the value it answered.
#include "tests/support/RecordingServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::RecordedRequest;
using testsupport::RecordingServer;

TEST(CHostTest, LifeCycleFromTheHeaderAlone)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    testsupport::TempDir folder;

    const testsupport::ProcessResult run = testsupport::runProcess(
        OCT_CHOST_PATH,
        {testsupport::pluginPath(), "127.0.0.1:" + std::to_string(server.port()), "-instance", "CHost"},
        {"OCT_COMMON_APPDATA=" + folder.path()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("\nOK\n"), std::string::npos) << run.output;
    // The value callback saw the whole placeholder, not an item name.
    EXPECT_NE(run.output.find("asked: #%-ItemValue%Line1.Speed-%#\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("trace0: "), std::string::npos) << run.output;

    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << run.output;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/items");
    EXPECT_EQ(requests[0].body, "{\"speed\": 42.5}");
}

} // namespace
