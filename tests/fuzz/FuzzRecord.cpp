// Fuzz target: any bytes as a stored request record. The reader must refuse
// what is not a whole record without reading past its end, and a record it
// accepts must come back unchanged when it is written and read once more.
//
// The connections and actions that records name are configured once: a
// REST, a CouchDB and a MongoDB connection with one action each (task ids
// r1, c1, m1; actions Rest1, Couch1, Mongo1, see the seed corpus).
#include "actions/ConfigTriggerItem.h"
#include "config/ConfigClientParser.h"
#include "delivery/IRequest.h"
#include "frame/PluginFrame.h"
#include "octrestclient.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

OctHostCallbacks g_callbacks{};
ConfigTriggerItem* g_item = nullptr; // keeps the actions for the whole run

const char16_t kConnections[] =
    u"REST\tr1\tRest\tActive\tHTTP\tsrv:8080\tAnonymous\tSendText\tSendQuotes\t10\tInactive\tsaf\t10\t1000\tOff"
    u"\tFALSE\t100\tutc\t\tFALSE\t60\n"
    u"NOSQL\tc1\tCouch\tActive\tCouchDB\tHTTP\tdb:5984\tAnonymous\t5\tInactive\tsaf\t1\t1\tOff\tFALSE\t1\tutc\t\tFALSE"
    u"\t0\n"
    u"NOSQL\tm1\tMongo\tActive\tMongoDB\tMONGODB\tdb:27017\tAnonymous\t5\tInactive\tsaf\t1\t1\tOff\tFALSE\t1\tutc\t\t"
    u"FALSE\t0\n";
const char16_t kActions[] =
    u"REST_REQ\tDefault\tr1\tRest1\tActive\t\"items\"\tPOST\t{\"X-Line\":\"1\"}\t{}\tapplication/json\tx\n"
    u"NOSQL_REQ\tDefault\tc1\tCouch1\tActive\tplant\tdoc\tPUT\t{}\t{}\tapplication/json\tx\n"
    u"NOSQL_REQ\tDefault\tm1\tMongo1\tActive\tplant\tvalues\t{}\n";

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    PluginFrame::OnLibraryLoad();
    if (PluginFrame::Initialize(&g_callbacks) != OCT_S_OK)
        __builtin_trap();
    GetClientParser()->Parse(kConnections, nullptr);
    g_item = new ConfigTriggerItem();
    GetClientParser()->Parse(kActions, g_item);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray record = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    std::unique_ptr<IRequest> request(IRequest::ReadRecord(record));
    if (!request)
        return 0;
    // What was accepted is one whole request: written and read again, it
    // gives the same record (the stored form drops the authorization, so
    // compare from the first rewrite on).
    const QByteArray first = IRequest::WriteRecord(*request);
    std::unique_ptr<IRequest> again(IRequest::ReadRecord(first));
    if (!again || IRequest::WriteRecord(*again) != first)
        __builtin_trap();
    return 0;
}
