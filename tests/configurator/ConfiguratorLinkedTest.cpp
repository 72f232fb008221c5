// A tool that links the plug-in and creates no application object of its
// own: the exports run on the application object the plug-in created while
// it was loaded, before main().
#include "octconfigurator.h"

#include "tests/support/RecordingServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <cstdio>

using namespace testsupport;

namespace {

TEST(ConfiguratorLinkedTest, ExportsRunOnThePluginsApplicationObject)
{
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    Answer answer;
    answer.body = "linked";
    server.setDefaultAnswer(answer);

    ConnectionTestParams params;
    params.protocol = 1;
    params.address = QStringLiteral("127.0.0.1:%1/").arg(server.port());
    ConnectionTestResult result;
    ASSERT_TRUE(HGF_AO_Client_TestConnection(&params, nullptr, nullptr, &result));
    EXPECT_EQ(result.errorCode, QNetworkReply::NoError);
    EXPECT_EQ(result.text, QStringLiteral("linked"));
    EXPECT_TRUE(HGF_AO_Client_CancelTestConnection());
}

} // namespace

int main(int argc, char** argv)
{
    if (!keepOpenSslStateAtExit()) {
        std::fprintf(stderr, "OpenSSL refused to initialise\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
