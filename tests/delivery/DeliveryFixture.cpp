#include "tests/delivery/DeliveryFixture.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace deliverytest {

namespace fs = std::filesystem;

// Once per program that links this file; FrameTestMain.cpp serves other
// programs too, which must not get these settings.
const auto* const g_processSettings = ::testing::AddGlobalTestEnvironment(new ProcessSettings());

std::u16string U16(const std::string& text)
{
    return octhost::FromUtf8(text);
}

octhost::HostValue intValue(const std::u16string& item, int32_t number)
{
    octhost::HostValue value;
    value.itemId = item;
    value.value.vt = OCT_VT_I4;
    value.value.u.lVal = number;
    return value;
}

std::ostream& operator<<(std::ostream& out, const Counters& c)
{
    return out << "{sent " << c.sent << ", failed " << c.failed << ", timed out " << c.timedOut << ", dropped "
               << c.dropped << "}";
}

void ProcessSettings::SetUp()
{
    setenv("OCT_RESEND_DELAY_MS", "50", 1);
    setenv("OCT_RESEND_MAX_DELAY_MS", "200", 1);
    setenv("OCT_COMMON_APPDATA", m_appData.path().c_str(), 1);
}

fs::path ProcessSettings::instanceFolder()
{
    return fs::path(std::getenv("OCT_COMMON_APPDATA")) / "Halvern" / "Tessaro Gateway" / "FrameTests";
}

DeliveryFixture::DeliveryFixture(const DeliveryItems& items, std::u16string connection,
                                 std::chrono::milliseconds settleTimeout)
    : item(items), m_connection(std::move(connection)), m_settleTimeout(settleTimeout)
{
}

void DeliveryFixture::SetUp()
{
    PluginFixture::SetUp();
    fs::remove_all(ProcessSettings::instanceFolder());
    fs::create_directories(ProcessSettings::instanceFolder());
    ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
    m_initialized = true;
}

void DeliveryFixture::TearDown()
{
    if (HasFailure() || std::getenv("OCT_TEST_TRACES")) {
        for (const auto& trace : host.traces())
            std::fprintf(stderr, "  trace %u: %s\n", trace.level, octhost::ToUtf8(trace.text).c_str());
    }
    terminate();
    EXPECT_EQ(host.outstandingAllocations(), 0u) << "host memory the plug-in did not give back";
    PluginFixture::TearDown();
}

void DeliveryFixture::terminate()
{
    if (m_initialized)
        plugin.terminate();
    m_initialized = false;
}

uintptr_t DeliveryFixture::addTask(const std::u16string& connections, const std::u16string& requests)
{
    const uintptr_t key = m_records.addTrigger(OCT_TRIGGER_ITEM, requests, u"Tank1");
    EXPECT_EQ(m_records.addTask(plugin, 7, connections), OCT_S_OK);
    return key;
}

void DeliveryFixture::fire(uintptr_t key, int32_t number)
{
    host.setItemValues(kTank, {intValue(u"Tank1", number)});
    EXPECT_EQ(plugin.fireTrigger(m_records.taskIndex, key, nullptr), OCT_S_OK);
}

int64_t DeliveryFixture::count(uint32_t id, const std::u16string& node)
{
    OctVariant value{};
    if (plugin.getValueForSystemItem(id, node.c_str(), &value) != OCT_S_OK)
        return -1;
    const int64_t number = value.vt == OCT_VT_UI4 ? static_cast<int64_t>(value.u.ulVal) : -2;
    OctVariantClear(&value);
    return number;
}

std::u16string DeliveryFixture::actionNode(const std::u16string& action) const
{
    return actionNode(action, m_connection);
}

std::u16string DeliveryFixture::actionNode(const std::u16string& action, const std::u16string& connection) const
{
    return connectionNode(connection) + u"." + action;
}

std::u16string DeliveryFixture::connectionNode() const
{
    return connectionNode(m_connection);
}

std::u16string DeliveryFixture::connectionNode(const std::u16string& connection) const
{
    return item.nodePrefix + connection;
}

Counters DeliveryFixture::counters(const std::u16string& action)
{
    return counters(action, m_connection);
}

Counters DeliveryFixture::counters(const std::u16string& action, const std::u16string& connection)
{
    const std::u16string node = actionNode(action, connection);
    return {count(item.actionSent, node), count(item.actionFailed, node), count(item.actionTimedOut, node),
            count(item.actionDropped, node)};
}

bool DeliveryFixture::settlesAt(const Counters& expected, const std::u16string& action)
{
    return settlesAt(expected, action, m_connection, m_settleTimeout);
}

bool DeliveryFixture::settlesAt(const Counters& expected, const std::u16string& action,
                                const std::u16string& connection)
{
    return settlesAt(expected, action, connection, m_settleTimeout);
}

bool DeliveryFixture::settlesAt(const Counters& expected, const std::u16string& action,
                                const std::u16string& connection, std::chrono::milliseconds timeout)
{
    return testsupport::waitUntil(
        [&] {
            return counters(action, connection) == expected &&
                   count(item.connectionTotalPending, connectionNode(connection)) == 0;
        },
        timeout);
}

size_t DeliveryFixture::traceCount(const std::u16string& prefix)
{
    size_t found = 0;
    for (const auto& trace : host.traces())
        found += trace.text.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return found;
}

void DeliveryFixture::install(const std::string& derFile, const std::string& folder, const std::string& name)
{
    const fs::path target = ProcessSettings::instanceFolder() / folder;
    fs::create_directories(target);
    fs::copy_file(derFile, target / name, fs::copy_options::overwrite_existing);
}

void DeliveryFixture::restartWithCertificates(ServerCertificate list, const std::string& serverDer,
                                              const std::string& otherDer, const std::u16string& kind)
{
    terminate();
    m_records = octhost::TaskRecords();
    fs::remove_all(ProcessSettings::instanceFolder());
    fs::create_directories(ProcessSettings::instanceFolder() / "trusted");
    fs::create_directories(ProcessSettings::instanceFolder() / "rejected");
    switch (list) {
    case ServerCertificate::Trusted: install(serverDer, "trusted", "server.der"); break;
    case ServerCertificate::Rejected: install(serverDer, "rejected", "server.der"); break;
    case ServerCertificate::Missing: install(otherDer, "trusted", "client.der"); break;
    case ServerCertificate::CheckOff: break;
    }
    host.setCertificateSettings(kind, {u"", u"/trusted", u"", u"", u"/rejected"});
    ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
    m_initialized = true;
}

} // namespace deliverytest
