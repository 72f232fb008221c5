// The connections and actions the stored records of the record fuzz target
// and its seed corpus (corpus/record) name: a REST, a CouchDB and a MongoDB
// connection (task ids r1, c1, m1) with one action each (Rest1, Couch1,
// Mongo1). The test suite reads the seeds with the same set-up.
#pragma once

#include "actions/ConfigTriggerItem.h"
#include "config/ConfigClientParser.h"
#include "frame/PluginFrame.h"
#include "octrestclient.h"

namespace recordfuzz {

inline constexpr char16_t kConnections[] =
    u"REST\tr1\tRest\tActive\tHTTP\t127.0.0.1:9\tAnonymous\tSendText\tSendQuotes\t10\tInactive\tsaf\t10\t1000\tOff"
    u"\tFALSE\t100\tutc\t\tFALSE\t60\n"
    u"NOSQL\tc1\tCouch\tActive\tCouchDB\tHTTP\t127.0.0.1:9\tAnonymous\t5\tInactive\tsaf\t1\t1\tOff\tFALSE\t1\tutc\t\tFALSE"
    u"\t0\n"
    u"NOSQL\tm1\tMongo\tActive\tMongoDB\tMONGODB\tdb:27017\tAnonymous\t5\tInactive\tsaf\t1\t1\tOff\tFALSE\t1\tutc\t\t"
    u"FALSE\t0\n";
inline constexpr char16_t kActions[] =
    u"REST_REQ\tDefault\tr1\tRest1\tActive\t\"items\"\tPOST\t{\"X-Line\":\"1\"}\t{}\tapplication/json\tx\n"
    u"NOSQL_REQ\tDefault\tc1\tCouch1\tActive\tplant\tdoc\tPUT\t{}\t{}\tapplication/json\tx\n"
    u"NOSQL_REQ\tDefault\tm1\tMongo1\tActive\tplant\tvalues\t{}\n";

// Loads and initialises the plug-in frame without a host service and reads
// the connections and actions above; a fuzz target calls it once, from
// LLVMFuzzerInitialize. The trigger item that holds the actions is kept for
// the whole run. Traps when the frame does not start.
inline void configurePlugin()
{
    static OctHostCallbacks callbacks{};
    PluginFrame::OnLibraryLoad();
    if (PluginFrame::Initialize(&callbacks) != OCT_S_OK)
        __builtin_trap();
    GetClientParser()->Parse(kConnections, nullptr);
    static ConfigTriggerItem* item = new ConfigTriggerItem();
    GetClientParser()->Parse(kActions, item);
}

} // namespace recordfuzz
