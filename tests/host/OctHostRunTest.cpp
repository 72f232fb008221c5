// octhost running for real, as a user runs it: configuration files with
// items, variables and triggers of every kind, values from simulated
// sources, a replay file and standard input, delivered by the plug-in to a
// recording server; the status port read as JSON, as metrics and as a page
// in headless Chromium; the demo; and the faults a user makes.
#include "tests/support/CouchDbServer.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace {

using testsupport::BackgroundProcess;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;

namespace fs = std::filesystem;

std::string line(std::initializer_list<std::string> fields)
{
    std::string text;
    for (const std::string& field : fields)
        text += (text.empty() ? "" : "\t") + field;
    return text + "\n";
}

// A REST connection line "t1" named "Receiver" to `address` (host:port/path).
std::string restConnection(const std::string& protocol, const std::string& address,
                           const std::string& timeoutSeconds = "5")
{
    return line({"REST", "t1", "Receiver", "Active", protocol, address, "Anonymous", "x", "x", timeoutSeconds,
                 "Inactive", "saf", "1", "1000", "Off", "FALSE", "100", "utc", "", "FALSE", "0"});
}

// A request line of connection t1, indented below its trigger.
std::string request(const std::string& condition, const std::string& action, const std::string& path,
                    const std::string& payload)
{
    return "\t" + line({"REST_REQ", condition, "t1", action, "Active", "\"" + path + "\"", "POST", "{}", payload,
                        "application/json", "x"});
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<RecordedRequest> requestsTo(const RecordingServer& server, const std::string& target)
{
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& recorded : server.requests()) {
        if (recorded.target == target)
            found.push_back(recorded);
    }
    return found;
}

// The digits right after `prefix` in `text` (the first place it stands);
// empty when there are none.
std::string digitsAfter(const std::string& text, const std::string& prefix)
{
    const size_t at = text.find(prefix);
    if (at == std::string::npos)
        return std::string();
    size_t end = at + prefix.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
        ++end;
    return text.substr(at + prefix.size(), end - at - prefix.size());
}

// The port octhost prints in "status on http://127.0.0.1:PORT/".
uint16_t statusPort(const BackgroundProcess& host)
{
    const std::string port = digitsAfter(host.output(), "status on http://127.0.0.1:");
    return port.empty() ? 0 : static_cast<uint16_t>(std::stoi(port));
}

class OctHostRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start()) << m_server.error();
        m_address = "127.0.0.1:" + std::to_string(m_server.port()) + "/api";
    }

    std::string path(const std::string& name) const { return m_folder.path() + "/" + name; }

    // Starts octhost with these arguments, the instance folder in the test's
    // folder, standard input from `input`.
    void startHost(const std::vector<std::string>& arguments, const std::string& input = "")
    {
        testsupport::ProcessOptions options;
        options.environment = {"OCT_COMMON_APPDATA=" + m_folder.path(), "OCT_RESEND_DELAY_MS=50"};
        options.input = input;
        ASSERT_TRUE(m_host.start(testsupport::hostPath(), arguments, options)) << m_host.output();
    }

    // Ends it the way a user does and checks that it ended cleanly.
    void endHost(int signalNumber = SIGTERM)
    {
        m_host.signal(signalNumber);
        EXPECT_EQ(m_host.wait(), 0) << m_host.output();
        const std::string output = m_host.output();
        EXPECT_NE(output.find("ending through OCTTerminate"), std::string::npos) << output;
        EXPECT_NE(output.find("octhost: ended after"), std::string::npos) << output;
    }

    testsupport::TempDir m_folder;
    RecordingServer m_server;
    std::string m_address;
    BackgroundProcess m_host;
};

// Items of each source, a variable, triggers of each kind and conditions,
// delivered to the server; then the status the host serves.
TEST_F(OctHostRunTest, RunsTriggersOfEveryKindAndServesTheirCounters)
{
    writeFile(path("levels.csv"), "timestamp,value\n"
                                  "2026-05-01T08:00:00Z,10\n"
                                  "2026-05-01T08:00:00.100Z,20\n"
                                  "2026-05-01T08:00:00.200Z,30\n");
    std::string config;
    config += line({"# a task as a user writes it"});
    config += line({"LOCALE", "en-US"});
    config += line({"REST_TIMEFORMAT", "utc"});
    config += line({"REST_TIMESTAMPFORMAT", "YYYY-mm-ddTHH:MM:SS"});
    config += restConnection("HTTP", m_address);
    config += line({"ITEM", "Speed", "UI4", "counter", "every=50ms", "start=1"});
    config += line({"ITEM", "Level", "I4", "replay", "file=levels.csv"});
    config += line({"ITEM", "State", "BSTR", "constant", "value=Run", "toggle=150ms"});
    config += line({"ITEM", "Manual", "R8", "stdin"});
    config += line({"VARIABLE", "Batch", "BSTR", "stdin"});
    config += line({"TRIGGER", "SpeedChanged", "ITEM", "Speed"});
    config += request("Default", "SpeedAction", "speed", "{\"v\": #%-ItemValue-%#}");
    config += request("OneBadQuality", "NeverAction", "never", "{\"v\": #%-ItemValue-%#}");
    config += line({"TRIGGER", "LevelChanged", "ITEM", "Level"});
    config += request("AllGoodQuality", "LevelAction", "level",
                      "{\"v\": #%-ItemValue-%#, \"t\": \"#%-ItemTimestamp-%#\"}");
    config += line({"TRIGGER", "StateQuality", "DATACHANGE", "State"});
    config += request("ItemQualityChanged", "QualityAction", "quality",
                      "{\"q\": \"#%-DataQualityString%State-%#\"}");
    config += line({"TRIGGER", "Tick", "TIMER", "INTERVAL", "200", "ms"});
    config += request("", "TickAction", "tick",
                      "{\"manual\": #%-ItemValue%Manual-%#, \"state\": \"#%-ItemValue%State-%#\"}");
    config += line({"TRIGGER", "BatchSet", "VARIABLE", "Batch"});
    config += request("Always", "BatchAction", "batch", "{\"batch\": \"#%-VariableValue%Batch-%#\"}");
    writeFile(path("task.conf"), config);

    startHost({path("task.conf"), "--status-port", "0", "--level", "1"},
              "Manual=2.5\n{\"item\": \"Batch\", \"value\": \"B-17\"}\nNoSuchItem=1\n");

    // Item trigger: one request per change of the counter, in order.
    ASSERT_TRUE(testsupport::waitUntil([&] { return requestsTo(m_server, "/api/speed").size() >= 5; }, std::chrono::milliseconds(15000)))
        << m_host.output();
    const std::vector<RecordedRequest> speeds = requestsTo(m_server, "/api/speed");
    for (size_t i = 1; i < speeds.size(); ++i)
        EXPECT_LT(std::stoi(speeds[i - 1].body.substr(6)), std::stoi(speeds[i].body.substr(6))) << speeds[i].body;

    // Replay: every row, with the file's timestamps.
    ASSERT_TRUE(testsupport::waitUntil([&] { return requestsTo(m_server, "/api/level").size() >= 3; }));
    const std::vector<RecordedRequest> levels = requestsTo(m_server, "/api/level");
    EXPECT_EQ(levels[0].body, "{\"v\": 10, \"t\": \"2026-05-01T08:00:00\"}");
    EXPECT_EQ(levels[2].body, "{\"v\": 30, \"t\": \"2026-05-01T08:00:00\"}");

    // Data change with ItemQualityChanged: sent when the quality toggles,
    // to bad and back to good.
    auto qualitySent = [&](const std::string& body) {
        const std::vector<RecordedRequest> qualities = requestsTo(m_server, "/api/quality");
        return std::any_of(qualities.begin(), qualities.end(),
                           [&](const RecordedRequest& recorded) { return recorded.body == body; });
    };
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return qualitySent("{\"q\": \"BAD\"}") && qualitySent("{\"q\": \"GOOD\"}"); }));
    for (const RecordedRequest& recorded : requestsTo(m_server, "/api/quality"))
        EXPECT_TRUE(recorded.body == "{\"q\": \"BAD\"}" || recorded.body == "{\"q\": \"GOOD\"}") << recorded.body;

    // Timer and variable triggers, with values from standard input.
    ASSERT_TRUE(testsupport::waitUntil([&] { return requestsTo(m_server, "/api/tick").size() >= 2; }));
    EXPECT_NE(requestsTo(m_server, "/api/tick").back().body.find("\"manual\": 2.5"), std::string::npos);
    ASSERT_TRUE(testsupport::waitUntil([&] { return requestsTo(m_server, "/api/batch").size() >= 1; }));
    EXPECT_EQ(requestsTo(m_server, "/api/batch")[0].body, "{\"batch\": \"B-17\"}");
    EXPECT_TRUE(requestsTo(m_server, "/api/never").empty());
    EXPECT_NE(m_host.output().find("standard input line 3: no item or variable is named \"NoSuchItem\""),
              std::string::npos)
        << m_host.output();

    // The status: every connection and action item of the plug-in.
    const uint16_t port = statusPort(m_host);
    ASSERT_NE(port, 0) << m_host.output();
    const testsupport::HttpResult status = testsupport::httpGet(port, "/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const QJsonObject document = QJsonDocument::fromJson(QByteArray::fromStdString(status.body)).object();
    const QJsonArray connections = document.value("connections").toArray();
    ASSERT_EQ(connections.size(), 1) << status.body;
    const QJsonObject connection = connections[0].toObject();
    EXPECT_EQ(connection.value("name").toString(), "Receiver");
    EXPECT_EQ(connection.value("items").toObject().value("HTTP REST Server URI").toString(),
              QString::fromStdString("http://" + m_address));
    QJsonObject speedAction;
    for (const QJsonValue& action : connection.value("actions").toArray()) {
        if (action.toObject().value("name").toString() == "SpeedAction")
            speedAction = action.toObject().value("items").toObject();
    }
    EXPECT_GE(speedAction.value("Number Of Sent Requests").toInt(), 5) << status.body;
    EXPECT_EQ(speedAction.value("Trigger Settings").toString(), "Item Trigger: Speed");
    EXPECT_EQ(document.value("plugin").toObject().value("REST").toObject().value("Number Of Pending Requests").type(),
              QJsonValue::Double);
    EXPECT_GE(document.value("host").toObject().value("firings").toInt(), 5) << status.body;

    const testsupport::HttpResult metrics = testsupport::httpGet(port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("oct_action_sent_requests_total{kind=\"REST\",connection=\"Receiver\","
                                "action=\"SpeedAction\"} "),
              std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("# TYPE oct_plugin_pending_requests gauge"), std::string::npos);
    EXPECT_NE(metrics.body.find("\noct_connection_info{connection=\"Receiver\",kind=\"REST\",address=\"http://" +
                                m_address + "\""),
              std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("\noct_build_info{version=\""), std::string::npos) << metrics.body;
    // The queue's limit without a REST_REQ_PROC line; no store limit, as
    // store-and-forward is off.
    EXPECT_NE(metrics.body.find("\noct_queue_limit{kind=\"REST\",connection=\"Receiver\"} 10000\n"),
              std::string::npos)
        << metrics.body;
    EXPECT_EQ(metrics.body.find("\noct_store_limit{"), std::string::npos) << metrics.body;
    const QJsonObject connectionHealth = connection.value("health").toObject();
    EXPECT_EQ(connectionHealth.value("queueLimit").toInt(), 10000) << status.body;
    EXPECT_TRUE(connectionHealth.value("storeAndForwardLimit").isNull()) << status.body;
    EXPECT_NE(metrics.body.find("\noct_host_trigger_firings_total "), std::string::npos) << metrics.body;
    const std::string resident = digitsAfter(metrics.body, "\nprocess_resident_memory_bytes ");
    EXPECT_GT(resident.size(), 5u) << metrics.body; // at least some 100 kB
    EXPECT_FALSE(digitsAfter(metrics.body, "\nprocess_open_fds ").empty()) << metrics.body;
    EXPECT_FALSE(digitsAfter(metrics.body, "\nprocess_start_time_seconds ").empty()) << metrics.body;
    EXPECT_NE(metrics.body.find("\nprocess_cpu_seconds_total "), std::string::npos) << metrics.body;
    // The checker of the metrics format has nothing to say about it.
    ASSERT_EQ(access("/usr/bin/promtool", X_OK), 0) << "scripts/setup.sh installs Debian's prometheus (promtool)";
    testsupport::ProcessOptions checkOptions;
    checkOptions.input = metrics.body;
    const testsupport::ProcessResult checked =
        testsupport::runProcess("/usr/bin/promtool", {"check", "metrics"}, checkOptions);
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(checked.output, "") << metrics.body;

    // Every connection delivers: healthy.
    const testsupport::HttpResult health = testsupport::httpGet(port, "/health");
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"connections\":[{\"kind\":\"REST\",\"name\":\"Receiver\","
                           "\"state\":\"delivering\",\"reason\":null}]}");

    endHost();
}

// The page of the status port, rendered by a real browser: its script
// fetches /status and shows the connection, its actions and their counters.
TEST_F(OctHostRunTest, StatusPageShowsTheCountersInABrowser)
{
    // A second connection whose server is gone: its requests are retried.
    RecordingServer gone;
    ASSERT_TRUE(gone.start()) << gone.error();
    const std::string goneAddress = "127.0.0.1:" + std::to_string(gone.port()) + "/api";
    gone.stop();
    // The receiver keeps a store-and-forward file (it never needs it): its
    // card shows both depths against their limits.
    std::string config = line({"REST_REQ_PROC", "200", "Sequential"});
    config += line({"REST", "t1", "Receiver", "Active", "HTTP", m_address, "Anonymous", "x", "x", "5", "Active",
                    path("saf"), "1", "750", "Off", "FALSE", "100", "utc", "", "FALSE", "0"});
    config += line({"REST", "t2", "Unreachable", "Active", "HTTP", goneAddress, "Anonymous", "x", "x", "5", "Inactive",
                    "saf", "1", "1000", "Off", "FALSE", "100", "utc", "", "FALSE", "0"});
    config += line({"ITEM", "Speed", "UI4", "counter", "every=100ms"});
    config += line({"TRIGGER", "SpeedChanged", "ITEM", "Speed"});
    config += request("Default", "PageAction", "page", "{\"v\": #%-ItemValue-%#}");
    config += "\t" + line({"REST_REQ", "Default", "t2", "LostAction", "Active", "\"lost\"", "POST", "{}",
                           "{\"v\": #%-ItemValue-%#}", "application/json", "x"});
    writeFile(path("page.conf"), config);
    startHost({path("page.conf"), "--status-port", "0", "--level", "0", "--trace-file", path("traces.log")});
    ASSERT_TRUE(testsupport::waitUntil([&] { return statusPort(m_host) != 0; }, std::chrono::milliseconds(15000)))
        << m_host.output();
    const uint16_t port = statusPort(m_host);
    ASSERT_NE(port, 0) << m_host.output();
    // Some delivered, some history to draw, and the lost connection retrying.
    auto stateOf = [&](const std::string& name) {
        const testsupport::HttpResult status = testsupport::httpGet(port, "/status");
        for (const QJsonValue& entry : QJsonDocument::fromJson(QByteArray::fromStdString(status.body))
                                           .object()["connections"]
                                           .toArray())
            if (entry.toObject()["name"].toString().toStdString() == name)
                return entry.toObject()["health"].toObject()["state"].toString().toStdString();
        return std::string();
    };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return requestsTo(m_server, "/api/page").size() >= 20 && stateOf("Unreachable") == "retrying" &&
                   stateOf("Receiver") == "delivering";
        },
        std::chrono::milliseconds(20000)))
        << m_host.output();

    // /health names the connection that does not deliver.
    const testsupport::HttpResult health = testsupport::httpGet(port, "/health");
    EXPECT_EQ(health.status, 503) << health.body;
    EXPECT_NE(health.body.find("{\"kind\":\"REST\",\"name\":\"Unreachable\",\"state\":\"retrying\",\"reason\":\""),
              std::string::npos)
        << health.body;
    EXPECT_NE(health.body.find("{\"kind\":\"REST\",\"name\":\"Receiver\",\"state\":\"delivering\",\"reason\":null}"),
              std::string::npos)
        << health.body;

    const char* chromium = std::getenv("OCT_CHROMIUM");
    const std::string browser = chromium && *chromium ? chromium : "/usr/bin/chromium";
    ASSERT_EQ(access(browser.c_str(), X_OK), 0)
        << browser << " is missing: scripts/setup.sh installs Debian's chromium (OCT_CHROMIUM names another)";
    testsupport::TempDir profile;
    const std::vector<std::string> common = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                             "--disable-background-networking", "--disable-component-update",
                                             "--disable-sync", "--user-data-dir=" + profile.path(),
                                             "--virtual-time-budget=5000"};
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto runBrowser = [&](const std::vector<std::string>& more) {
        std::vector<std::string> arguments = common;
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.push_back(url);
        if (geteuid() == 0)
            arguments.insert(arguments.begin(), "--no-sandbox");
        testsupport::ProcessOptions options;
        options.separateError = true;
        return testsupport::runProcess(browser, arguments, options);
    };
    const testsupport::ProcessResult page = runBrowser({"--dump-dom"});
    ASSERT_EQ(page.exitCode, 0) << page.error;
    const std::string& dom = page.output;
    EXPECT_NE(dom.find("octhost status"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Receiver"), std::string::npos) << dom;
    EXPECT_NE(dom.find("PageAction"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Number Of Sent Requests"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Item Trigger: Speed"), std::string::npos) << dom;
    // Refreshed from /status, which answered: the time shown, the fault note hidden.
    const std::string updatedAt = "<span id=\"updated\">updated ";
    EXPECT_EQ(digitsAfter(dom, updatedAt).size(), 2u) << dom;
    EXPECT_EQ(dom.find("</span>", dom.find(updatedAt)), dom.find(updatedAt) + updatedAt.size() + 8) << dom;
    EXPECT_NE(dom.find("<span id=\"unavailable\" role=\"alert\" hidden=\"\">"), std::string::npos) << dom;
    // The action's row shows its counter as a number.
    const size_t cell = dom.find("data-item=\"Number Of Sent Requests\"", dom.find("data-action=\"PageAction\""));
    ASSERT_NE(cell, std::string::npos) << dom;
    const std::string shown = digitsAfter(dom.substr(cell), ">");
    EXPECT_FALSE(shown.empty() || shown == "0") << dom.substr(cell, 200);
    // A card per connection with its state, its delivered count apart from
    // its attempts, its last error, and charts drawn from the history.
    EXPECT_NE(dom.find("<span class=\"badge\" data-state=\"delivering\">delivering</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<span class=\"badge\" data-state=\"retrying\">retrying</span>"), std::string::npos) << dom;
    const size_t receiverCard = dom.find("id=\"card-REST-Receiver\"");
    ASSERT_NE(receiverCard, std::string::npos) << dom;
    const size_t delivered = dom.find("data-item=\"Delivered\"", receiverCard);
    ASSERT_NE(delivered, std::string::npos) << dom;
    const std::string deliveredShown = digitsAfter(dom.substr(delivered), ">");
    EXPECT_FALSE(deliveredShown.empty() || deliveredShown == "0") << dom.substr(delivered, 200);
    // Depths against the limits of the configuration: the request limit for
    // both, the stored requests only where store-and-forward is on.
    const size_t inMemory = dom.find("<td data-item=\"In memory\" class=\"number\">", receiverCard);
    ASSERT_NE(inMemory, std::string::npos) << dom;
    EXPECT_NE(dom.substr(inMemory, dom.find("</td>", inMemory) - inMemory).find(" / 200"), std::string::npos)
        << dom.substr(inMemory, 200);
    const size_t stored = dom.find("<td data-item=\"Store-and-forward\" class=\"number\">", receiverCard);
    ASSERT_NE(stored, std::string::npos) << dom;
    EXPECT_NE(dom.substr(stored, dom.find("</td>", stored) - stored).find("0 / 750"), std::string::npos)
        << dom.substr(stored, 200);
    const size_t lostCard = dom.find("id=\"card-REST-Unreachable\"");
    ASSERT_NE(lostCard, std::string::npos) << dom;
    // Its last error is the worker's trace of the refused connection.
    const size_t lostError = dom.find("<td data-item=\"Last error\" class=\"error\">", lostCard);
    ASSERT_NE(lostError, std::string::npos) << dom;
    EXPECT_NE(dom.substr(lostError, dom.find("</td>", lostError) - lostError).find("Connection refused"),
              std::string::npos)
        << dom.substr(lostError, 300);
    const size_t lostStored = dom.find("<td data-item=\"Store-and-forward\" class=\"number\">", lostCard);
    ASSERT_NE(lostStored, std::string::npos) << dom;
    EXPECT_EQ(dom.substr(lostStored, dom.find("</td>", lostStored) - lostStored).find(" / "), std::string::npos)
        << dom.substr(lostStored, 200);
    for (const char* series : {"delivered-rate", "failure-rate", "queue", "store-and-forward"})
        EXPECT_NE(dom.find(std::string("data-series=\"") + series + "\"", receiverCard), std::string::npos) << series;
    EXPECT_NE(dom.find("<polyline points=\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("class=\"task-triggers\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("id=\"version\">version "), std::string::npos) << dom;
    EXPECT_NE(dom.find("id=\"uptime\">up "), std::string::npos) << dom;

    // And as it looks, for whoever looks: status-page.png next to the tests.
    const std::string screenshot = (fs::current_path() / "status-page.png").string();
    fs::remove(screenshot);
    const testsupport::ProcessResult shot = runBrowser({"--hide-scrollbars", "--window-size=1280,1400",
                                                        "--screenshot=" + screenshot});
    ASSERT_EQ(shot.exitCode, 0) << shot.error;
    ASSERT_TRUE(fs::exists(screenshot)) << shot.error;
    EXPECT_GT(fs::file_size(screenshot), 20000u);
    endHost(SIGINT);
    // What was left of the lost connection is reported, on standard error
    // and in the trace file; the connection that delivered everything is not.
    const std::string report = "octhost: not delivered at shutdown: REST connection \"Unreachable\": ";
    const std::string output = m_host.output();
    const size_t reported = output.find(report);
    ASSERT_NE(reported, std::string::npos) << output;
    const std::string pending = digitsAfter(output.substr(reported), report);
    EXPECT_FALSE(pending.empty() || pending == "0") << output.substr(reported, 200);
    EXPECT_NE(output.find("octhost: " + pending + " requests not delivered at shutdown"), std::string::npos) << output;
    EXPECT_EQ(output.find("REST connection \"Receiver\""), std::string::npos) << output;
    std::ifstream traceFile(path("traces.log"));
    const std::string traced((std::istreambuf_iterator<char>(traceFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(traced.find(report), std::string::npos) << traced.substr(traced.size() > 2000 ? traced.size() - 2000 : 0);
}

// A destination that holds the firing thread (an HTTPS address whose TLS
// handshake never gets an answer, so the certificate probe waits for the
// connection's time-out) does not hold the sources: the item's value goes
// on changing, and the status port answers meanwhile. The next firing
// carries the values collected meanwhile, at most 64; the others are
// counted as coalesced.
TEST_F(OctHostRunTest, ASlowDestinationDoesNotHoldTheSources)
{
    const testsupport::SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    std::string config;
    config += restConnection("HTTPS", "127.0.0.1:" + std::to_string(silent.port()) + "/api", "2");
    config += line({"ITEM", "Speed", "UI4", "counter", "every=5ms"});
    config += line({"TRIGGER", "SpeedChanged", "ITEM", "Speed"});
    config += request("Default", "HeldAction", "held", "{\"v\": #%-ItemValue-%#}");
    writeFile(path("slow.conf"), config);
    startHost({path("slow.conf"), "--status-port", "0", "--level", "2"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return statusPort(m_host) != 0; })) << m_host.output();
    const uint16_t port = statusPort(m_host);

    auto hostFigures = [&] {
        const testsupport::HttpResult status = testsupport::httpGet(port, "/status");
        return QJsonDocument::fromJson(QByteArray::fromStdString(status.body)).object().value("host").toObject();
    };
    auto speed = [](const QJsonObject& figures) {
        return figures.value("tasks").toArray()[0].toObject().value("values").toArray()[0].toObject().value("value")
            .toInt();
    };
    const int first = speed(hostFigures());
    ASSERT_TRUE(testsupport::waitUntil([&] { return speed(hostFigures()) >= first + 20; })) << m_host.output();
    // Still inside the first firing: it has not returned.
    EXPECT_EQ(hostFigures().value("firings").toInt(), 0);

    // After the probe's time-out: the second firing has the newest 64 values.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return m_host.output().find("Number of datachanged items: 64 - Trigger type: 1") != std::string::npos; },
        std::chrono::milliseconds(10000)))
        << m_host.output();
    const QJsonObject trigger =
        hostFigures().value("tasks").toArray()[0].toObject().value("triggers").toArray()[0].toObject();
    EXPECT_GT(trigger.value("coalesced").toInt(), 0) << trigger.value("name").toString().toStdString();
    endHost();
}

// A shutdown waits for the firing in progress (here a probe that takes the
// connection's ten seconds); a second signal ends the program at once.
TEST_F(OctHostRunTest, ASecondSignalEndsItAtOnce)
{
    const testsupport::SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    std::string config;
    config += restConnection("HTTPS", "127.0.0.1:" + std::to_string(silent.port()) + "/api", "10");
    config += line({"ITEM", "Speed", "UI4", "constant", "value=1"});
    config += line({"TRIGGER", "SpeedChanged", "ITEM", "Speed"});
    config += request("Default", "HeldAction", "held", "{\"v\": #%-ItemValue-%#}");
    writeFile(path("held.conf"), config);
    startHost({path("held.conf"), "--level", "2"});
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return m_host.output().find("Number of datachanged items: 1") != std::string::npos; }))
        << m_host.output();
    m_host.signal(SIGTERM);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return m_host.output().find("a second signal ends it at once") != std::string::npos; }))
        << m_host.output();
    m_host.signal(SIGINT);
    EXPECT_EQ(m_host.wait(), -1) << m_host.output(); // ended by the signal, not by itself
    EXPECT_EQ(m_host.endSignal(), SIGINT) << m_host.output();
    EXPECT_EQ(m_host.output().find("ended after"), std::string::npos) << m_host.output();
}

// A start-up that cannot go on: the trace file is a FIFO nobody reads yet,
// so opening it waits. Signals are taken meanwhile.
class HeldStartUpTest : public OctHostRunTest {
protected:
    void SetUp() override
    {
        OctHostRunTest::SetUp();
        m_fifo = path("traces.fifo");
        ASSERT_EQ(mkfifo(m_fifo.c_str(), 0600), 0) << std::strerror(errno);
        std::string config;
        config += restConnection("HTTP", m_address);
        config += line({"ITEM", "Speed", "UI4", "constant", "value=1"});
        config += line({"TRIGGER", "SpeedChanged", "ITEM", "Speed"});
        config += request("Default", "SpeedAction", "speed", "{\"v\": #%-ItemValue-%#}");
        writeFile(path("held.conf"), config);
        startHost({path("held.conf"), "--trace-file", m_fifo});
        // The program takes its stop signals once it blocks them; from then
        // on a signal cannot end it by surprise.
        ASSERT_TRUE(testsupport::waitUntil([&] { return blocksStopSignals(m_host.pid()); })) << m_host.output();
    }
    void TearDown() override
    {
        if (m_reader >= 0)
            close(m_reader);
        OctHostRunTest::TearDown();
    }

    // Whether the main thread of `pid` blocks SIGINT and SIGTERM.
    static bool blocksStopSignals(int pid)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string field;
        while (status >> field) {
            if (field != "SigBlk:")
                continue;
            std::string mask;
            status >> mask;
            const unsigned long long bits = std::stoull(mask, nullptr, 16);
            const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
            return (bits & wanted) == wanted;
        }
        return false;
    }
    // Lets the start-up go on: the FIFO gets its reader.
    void release()
    {
        m_reader = open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_reader, 0) << std::strerror(errno);
    }

    std::string m_fifo;
    int m_reader = -1;
};

TEST_F(HeldStartUpTest, ASecondSignalEndsItAtOnceWhileItStarts)
{
    m_host.signal(SIGTERM);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return m_host.output().find("once the start-up is done (a second signal ends it at once)") != std::string::npos;
    })) << m_host.output();
    m_host.signal(SIGINT);
    m_host.wait(std::chrono::milliseconds(10000));
    EXPECT_EQ(m_host.endSignal(), SIGINT) << m_host.output(); // ended by the signal, not killed at the deadline
    EXPECT_EQ(m_host.output().find("ended after"), std::string::npos) << m_host.output();
}

TEST_F(HeldStartUpTest, ASignalWhileItStartsEndsItOnceTheStartUpIsDone)
{
    m_host.signal(SIGINT);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return m_host.output().find("once the start-up is done (a second signal ends it at once)") != std::string::npos;
    })) << m_host.output();
    release();
    EXPECT_EQ(m_host.wait(std::chrono::milliseconds(20000)), 0) << m_host.output();
    EXPECT_EQ(m_host.endSignal(), 0);
    const std::string output = m_host.output();
    EXPECT_NE(output.find("ending through OCTTerminate"), std::string::npos) << output;
    EXPECT_NE(output.find("octhost: ended after"), std::string::npos) << output;
}

// "octhost demo": its receiver prints what the example sends.
TEST_F(OctHostRunTest, DemoPrintsWhatArrives)
{
    startHost({"demo", "--level", "0"});
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const std::string output = m_host.output();
            return output.find("POST /demo/speed") != std::string::npos &&
                   output.find("POST /demo/summary") != std::string::npos;
        },
        std::chrono::milliseconds(20000)))
        << m_host.output();
    EXPECT_NE(m_host.output().find("\"item\": \"Line1.Speed\""), std::string::npos) << m_host.output();
    endHost(SIGINT);
}

// The README's REST example with store-and-forward and TLS, pointed at a
// local HTTPS server whose certificate the example's trusted folder holds.
TEST_F(OctHostRunTest, TheReadmeExampleDeliversOverHttps)
{
    const testsupport::TestCertificates& certificates = testsupport::TestCertificates::get();
    ASSERT_TRUE(certificates.error.empty()) << certificates.error;
    RecordingServer https(testsupport::TlsSettings{certificates.server.certificatePem, certificates.server.keyPem, ""});
    ASSERT_TRUE(https.start()) << https.error();

    std::ifstream file(std::string(testsupport::sourceDir()) + "/host/examples/rest-tls.conf");
    std::string example((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(example.empty());
    const std::string shipped = "localhost:8443/api";
    const size_t at = example.find(shipped);
    ASSERT_NE(at, std::string::npos) << example;
    example.replace(at, shipped.size(), "localhost:" + std::to_string(https.port()) + "/api");
    const std::string store = "/var/lib/octhost/store";
    const size_t storeAt = example.find(store);
    ASSERT_NE(storeAt, std::string::npos) << example;
    example.replace(storeAt, store.size(), m_folder.path() + "/store");
    writeFile(path("rest-tls.conf"), example);

    const fs::path instance = fs::path(m_folder.path()) / "Halvern" / "Tessaro Gateway" / "Example";
    fs::create_directories(instance / "certificates" / "trusted");
    fs::copy_file(certificates.server.certificateDer, instance / "certificates" / "trusted" / "server.der");

    startHost({path("rest-tls.conf"), "-instance", "Example", "--level", "1"});
    ASSERT_TRUE(https.waitForRequests(3, std::chrono::milliseconds(15000))) << m_host.output();
    for (const RecordedRequest& recorded : https.requests()) {
        EXPECT_TRUE(recorded.tls);
        EXPECT_EQ(recorded.target.rfind("/api/", 0), 0u) << recorded.target;
    }
    endHost();
}

// The README's CouchDB example, pointed at the CouchDB test server: the
// fill level's document gets a new revision at every change, and the timer
// posts documents of their own.
TEST_F(OctHostRunTest, TheCouchDbExampleWritesDocuments)
{
    testsupport::CouchDbServer server;
    std::string why;
    ASSERT_TRUE(testsupport::CouchDbServer::available(&why)) << why;
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_TRUE(server.createDatabase("plant"));

    std::ifstream file(std::string(testsupport::sourceDir()) + "/host/examples/couchdb.conf");
    std::string example((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string shipped = "localhost:5984";
    const size_t at = example.find(shipped);
    ASSERT_NE(at, std::string::npos) << example;
    example.replace(at, shipped.size(), "127.0.0.1:" + std::to_string(server.port()));
    writeFile(path("couchdb.conf"), example);

    startHost({path("couchdb.conf"), "-instance", "Example", "--level", "1"});
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.revisionCount("plant", "line1-fill") >= 3; },
                                       std::chrono::milliseconds(20000)))
        << m_host.output();
    const QJsonObject fill =
        QJsonDocument::fromJson(QByteArray::fromStdString(server.document("plant", "line1-fill"))).object();
    EXPECT_EQ(fill.value(QStringLiteral("item")).toString(), QStringLiteral("Line1.Fill"));
    EXPECT_TRUE(fill.value(QStringLiteral("value")).isDouble());
    endHost();
}

// The README's MongoDB example, pointed at the MongoDB test server: the
// documents of the level trigger arrive with the number unquoted and the
// tank's name (which holds double quotes) as one string.
TEST_F(OctHostRunTest, TheReadmeMongoDbExampleInsertsDocuments)
{
    testsupport::MongoTestServer mongo;
    ASSERT_TRUE(mongo.start()) << mongo.error();
    std::ifstream file(std::string(testsupport::sourceDir()) + "/host/examples/mongodb.conf");
    std::string example((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(example.empty());
    for (const auto& [shipped, local] :
         {std::pair<std::string, std::string>{"localhost:27017", "127.0.0.1:" + std::to_string(mongo.port())},
          std::pair<std::string, std::string>{"/var/lib/octhost/store", m_folder.path() + "/store"}}) {
        ASSERT_NE(example.find(shipped), std::string::npos) << example;
        for (size_t at = example.find(shipped); at != std::string::npos; at = example.find(shipped, at + local.size()))
            example.replace(at, shipped.size(), local);
    }
    writeFile(path("mongodb.conf"), example);

    startHost({path("mongodb.conf"), "-instance", "Example", "--level", "1"});
    ASSERT_TRUE(mongo.waitForDocuments("plant", "levels", 2, std::chrono::milliseconds(15000))) << m_host.output();
    for (const std::string& document : mongo.documents("plant", "levels")) {
        EXPECT_NE(document.find("\"tank\" : \"North \\\"A\\\" tank\""), std::string::npos) << document;
        EXPECT_NE(document.find("\"level\" : "), std::string::npos) << document;
        EXPECT_EQ(document.find("\"level\" : \""), std::string::npos) << "the level is a number: " << document;
    }
    endHost();
}

// Faults a user makes: each stops octhost before anything runs, with a
// message that names the file and line or the port, and its exit code.
struct FaultCase {
    const char* name;
    std::string config;         // written as fault.conf
    std::string replay;         // written as rows.csv when not empty
    bool statusOnServerPort;    // --status-port the recording server's port
    int exitCode;
    std::string message;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class OctHostFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(OctHostFaultTest, RefusesToStartAndSaysWhy)
{
    const FaultCase& c = GetParam();
    testsupport::TempDir folder;
    RecordingServer server;
    ASSERT_TRUE(server.start());
    writeFile(folder.path() + "/fault.conf", c.config);
    if (!c.replay.empty())
        writeFile(folder.path() + "/rows.csv", c.replay);
    std::vector<std::string> arguments = {folder.path() + "/fault.conf", "--level", "3"};
    if (c.statusOnServerPort) {
        arguments.push_back("--status-port");
        arguments.push_back(std::to_string(server.port()));
    }
    std::string message = c.message;
    for (const std::string& name : {std::string("FOLDER"), std::string("PORT")}) {
        const size_t at = message.find(name);
        if (at != std::string::npos)
            message.replace(at, name.size(), name == "FOLDER" ? folder.path() : std::to_string(server.port()));
    }
    const testsupport::ProcessResult result =
        testsupport::runProcess(testsupport::hostPath(), arguments, {"OCT_COMMON_APPDATA=" + folder.path()});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(message), std::string::npos) << "missing \"" << message << "\" in\n" << result.output;
    // Nothing half-started: the plug-in was never initialised.
    EXPECT_EQ(result.output.find("OCTInitialize"), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OctHostFaultTest,
    ::testing::Values(
        FaultCase{"UnknownSource", line({"ITEM", "A", "R8", "sinus"}), "", false, 3, "FOLDER/fault.conf:1: "},
        FaultCase{"TriggerOnAnUndeclaredItem",
                  line({"ITEM", "A", "R8", "sine"}) + line({"TRIGGER", "T", "ITEM", "B"}), "", false, 3,
                  "FOLDER/fault.conf:2: "},
        FaultCase{"IndentedLineWithoutTrigger", line({"LOCALE", "en-US"}) + "\t" + line({"REST_REQ", "x"}), "", false,
                  3, "FOLDER/fault.conf:2: "},
        FaultCase{"MissingReplayFile", line({"ITEM", "A", "R8", "replay", "file=none.csv"}), "", false, 3,
                  "none.csv"},
        FaultCase{"BadReplayRow", line({"ITEM", "A", "R8", "replay", "file=rows.csv"}),
                  "timestamp,value\n0,1\n100,abc\n", false, 3, "rows.csv:3: "},
        FaultCase{"StatusPortInUse", line({"LOCALE", "en-US"}), "", true, 4, "127.0.0.1:PORT is already in use"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// SIGHUP reads the file again: a faulty file keeps the running tasks, a
// good one replaces them (the old action stops, the new one sends), and the
// status port serves the new configuration; SIGTERM still ends it cleanly.
TEST_F(OctHostRunTest, SighupReloadsTheConfigurationAndKeepsItWhenFaulty)
{
    auto configuration = [&](const std::string& action, const std::string& target) {
        return restConnection("HTTP", m_address) + line({"TRIGGER", "Tick", "TIMER", "INTERVAL", "50", "ms"}) +
               request("Default", action, target, "{\"from\": \"" + action + "\"}");
    };
    writeFile(path("task.conf"), configuration("OldAction", "old"));
    startHost({path("task.conf"), "--status-port", "0", "--level", "1", "--trace-file", path("traces.log")});
    ASSERT_TRUE(testsupport::waitUntil([&] { return requestsTo(m_server, "/api/old").size() >= 2; },
                                       std::chrono::milliseconds(15000)))
        << m_host.output();
    ASSERT_TRUE(testsupport::waitUntil([&] { return statusPort(m_host) != 0; })) << m_host.output();
    const uint16_t port = statusPort(m_host);

    // A faulty file: said with its line, and the old action goes on.
    writeFile(path("task.conf"), configuration("OldAction", "old") + line({"ITEM", "Broken", "NOTYPE", "constant"}));
    m_host.signal(SIGHUP);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return m_host.output().find("the running one stays") != std::string::npos; }))
        << m_host.output();
    EXPECT_NE(m_host.output().find(path("task.conf") + ":4: "), std::string::npos) << m_host.output();
    {
        std::ifstream in(path("traces.log"));
        const std::string traces((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(traces.find("Z ERROR task 0 level 0  octhost: " + path("task.conf") + ":4: "), std::string::npos)
            << traces;
        EXPECT_NE(traces.find("the running one stays"), std::string::npos) << traces;
    }
    const size_t oldSoFar = requestsTo(m_server, "/api/old").size();
    EXPECT_TRUE(testsupport::waitUntil([&] { return requestsTo(m_server, "/api/old").size() >= oldSoFar + 2; }))
        << m_host.output();

    // A good file replaces the tasks.
    writeFile(path("task.conf"), configuration("NewAction", "new"));
    m_host.signal(SIGHUP);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return m_host.output().find("the new configuration runs") != std::string::npos; }))
        << m_host.output();
    ASSERT_TRUE(testsupport::waitUntil([&] { return requestsTo(m_server, "/api/new").size() >= 2; }))
        << m_host.output();
    // The old action is gone: no request of it after the first new one.
    const std::vector<RecordedRequest> all = m_server.requests();
    bool sawNew = false;
    for (const RecordedRequest& recorded : all) {
        sawNew = sawNew || recorded.target == "/api/new";
        if (sawNew) {
            EXPECT_NE(recorded.target, "/api/old") << "the old action still sends after the reload";
        }
    }
    const testsupport::HttpResult status = testsupport::httpGet(port, "/status");
    EXPECT_EQ(status.status, 200) << status.body;
    EXPECT_NE(status.body.find("NewAction"), std::string::npos) << status.body;
    EXPECT_EQ(status.body.find("OldAction"), std::string::npos) << status.body;
    endHost();
}

} // namespace
