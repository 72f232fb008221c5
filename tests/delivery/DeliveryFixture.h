// What the end-to-end delivery suites share: a host (the host library) with
// the plug-in loaded and initialised for each test, the system items of one
// kind of connection read back as counts, and the process settings those
// suites run with. The suites differ in the item ids of their kind of
// connection and in the node names the items are asked for (DeliveryItems).
#pragma once

#include "tests/frame/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace deliverytest {

std::u16string U16(const std::string& text);

// The placeholder of the value of item Tank1, which fire() sets.
inline constexpr char16_t kTank[] = u"#%-ItemValue%Tank1-%#";

// A 32-bit integer value of a host item.
octhost::HostValue intValue(const std::u16string& item, int32_t number);

// The four counters of an action: sent, failed, timed out, dropped.
struct Counters {
    int64_t sent, failed, timedOut, dropped;
    bool operator==(const Counters& other) const
    {
        return sent == other.sent && failed == other.failed && timedOut == other.timedOut && dropped == other.dropped;
    }
};

std::ostream& operator<<(std::ostream& out, const Counters& c);

// The system item ids of one kind of connection (of its actions, of the
// connection and of the plug-in as a whole), and the start of the node
// names of its connections.
struct DeliveryItems {
    uint32_t actionSent;
    uint32_t actionFailed;
    uint32_t actionTimedOut;
    uint32_t actionDropped;
    uint32_t actionLastExecution;
    uint32_t actionRequestType;
    uint32_t actionPayloadFormat;
    uint32_t connectionTotalPending;
    uint32_t connectionStored;
    uint32_t connectionQueued;
    uint32_t connectionPendingReplies;
    uint32_t pluginPendingRequests;
    uint32_t pluginPendingReplies;
    const char16_t* nodePrefix;
};

inline constexpr DeliveryItems kRestItems{39, 40, 61, 71, 43, 36, 42, 63, 64, 65, 66, 44, 45,
                                          u"_System.Data_Destination.REST."};
inline constexpr DeliveryItems kNoSqlItems{54, 55, 62, 72, 58, 51, 57, 67, 68, 69, 70, 59, 60,
                                           u"_System.Data_Destination.NoSQL."};

// Settings the whole process shares: paced resends short enough for tests,
// and the common application-data folder (so the instance folder) in a
// folder of its own. Registered once per program (DeliveryFixture.cpp), set
// before any test starts a thread.
class ProcessSettings : public ::testing::Environment {
public:
    void SetUp() override;
    static std::filesystem::path instanceFolder();

private:
    testsupport::TempDir m_appData;
};

// Where the instance folder's certificate lists have the server's
// certificate: trusted, rejected, in neither (another one is trusted), or
// nowhere with the connection's certificate check off.
enum class ServerCertificate { Trusted, Rejected, Missing, CheckOff };

// The plug-in initialised in a fresh instance folder for each test, and
// terminated after it; on failure (or with OCT_TEST_TRACES set) the host's
// traces are written to stderr. The host must get back all the memory the
// plug-in took from it. Tests run on the main thread.
class DeliveryFixture : public frametest::PluginFixture {
protected:
    // `items` of the suite's connections, `connection` the name of the one
    // counters() and settlesAt() look at unless told otherwise, and how long
    // settlesAt() waits by default.
    DeliveryFixture(const DeliveryItems& items, std::u16string connection,
                    std::chrono::milliseconds settleTimeout = std::chrono::milliseconds(20000));

    void SetUp() override;
    void TearDown() override;
    // Terminates the plug-in when it is initialised.
    void terminate();

    // Adds one task: the connection lines, and one trigger with the
    // request lines. Returns the trigger's key.
    uintptr_t addTask(const std::u16string& connections, const std::u16string& requests);
    // Fires the trigger with Tank1 = number.
    void fire(uintptr_t key, int32_t number);

    // A 32-bit count of a system item; -1 when none is stored.
    int64_t count(uint32_t id, const std::u16string& node);
    std::u16string actionNode(const std::u16string& action = u"A1") const;
    std::u16string actionNode(const std::u16string& action, const std::u16string& connection) const;
    std::u16string connectionNode() const;
    std::u16string connectionNode(const std::u16string& connection) const;

    Counters counters(const std::u16string& action = u"A1");
    Counters counters(const std::u16string& action, const std::u16string& connection);
    // Waits until the action's counters are `expected` and nothing of the
    // connection is pending any more.
    bool settlesAt(const Counters& expected, const std::u16string& action = u"A1");
    bool settlesAt(const Counters& expected, const std::u16string& action, const std::u16string& connection);
    bool settlesAt(const Counters& expected, const std::u16string& action, const std::u16string& connection,
                   std::chrono::milliseconds timeout);

    // The traces whose text starts with `prefix`.
    size_t traceCount(const std::u16string& prefix);
    bool hasTraceStartingWith(const std::u16string& prefix) { return traceCount(prefix) > 0; }

    // A certificate file (DER) copied into a folder of the instance folder.
    void install(const std::string& derFile, const std::string& folder, const std::string& name);
    // Terminates the plug-in and initialises it again without tasks, in a
    // fresh instance folder whose "trusted" and "rejected" folders hold the
    // server's certificate `serverDer` as `list` says (Missing: `otherDer`
    // is the trusted one); the certificate settings of `kind` (u"REST",
    // u"NoSQL") name these folders. Call with ASSERT_NO_FATAL_FAILURE.
    void restartWithCertificates(ServerCertificate list, const std::string& serverDer, const std::string& otherDer,
                                 const std::u16string& kind);

    const DeliveryItems& item;      // the ids of the suite's kind of connection
    octhost::TaskRecords m_records; // the records of addTask(); the plug-in keeps pointers into them
    bool m_initialized = false;     // the plug-in is initialised; terminate() ends it

private:
    const std::u16string m_connection;
    const std::chrono::milliseconds m_settleTimeout;
};

} // namespace deliverytest
