/*
 * Builds, on the first call of Lines(), the table that gives the field names of each kind of
 * configuration line in order. The names are the shared constants of the header; runs of fields
 * that several lines have in common are written once as local lists and joined behind the fields
 * that differ. The finished table stays constant for the rest of the program, so callers get a
 * reference and copy nothing. The order inside a row carries meaning: it gives a field its number,
 * counted from 1 after the keyword.
 */
#include "config/ConfigFieldNames.h"

namespace ConfigFieldNames {

// The initialiser of the local static runs once, even when several threads make the first call
// together, as the language guarantees.
const std::vector<LineFields>& Lines()
{
    // The tails shared by the connection lines.
    static const std::vector<LineFields> lines = [] {
        // Seven names in a fixed order. They start at field 10 in the anonymous REST row, after 9
        // own fields, but at field 12 with user name and password.
        const std::vector<const char*> storeAndForward = {kStoreAndForward,   kStoreFolder,     kMaxFileSize,
                                                          kMaxStoredRequests, kRollOver,        kPackDataChanges,
                                                          kMaxPackedChanges};
        // Appends the parts in the order given, so a part's position in the call decides the
        // numbers of its fields. The vectors hold pointers to static texts, so copying them is
        // enough.
        auto join = [](std::initializer_list<std::vector<const char*>> parts) {
            std::vector<const char*> all;
            for (const auto& part : parts)
                all.insert(all.end(), part.begin(), part.end());
            return all;
        };
        // Follows the store-and-forward fields in the connection rows: 9 + 7 + 4 makes 20 fields
        // for anonymous REST.
        const std::vector<const char*> zoneAndCheck = {kTimeZone, kTimestampMask, kCertificateCheckOff,
                                                       kCertificateCheckInterval};
        // Closes the REST_REQ row and the CouchDB form of NOSQL_REQ; the method is field 6 in the
        // first and field 7 in the second.
        const std::vector<const char*> httpTail = {kMethod, kHeaders, kPayload, kContentType, kLastText};
        // A keyword may stand in several rows, told apart by the variant, so a search by keyword
        // alone can meet more than one.
        return std::vector<LineFields>{
            {"LOCALE", "", {kLocale}},
            {"REST", "Anonymous",
             join({{kTaskId, kConnectionName, kStatus, kProtocol, kAddress, kAuthentication, kSendText, kSendQuotes,
                    kTimeout},
                   storeAndForward,
                   zoneAndCheck})},
            {"REST", "UsernameAndPassword",
             join({{kTaskId, kConnectionName, kStatus, kProtocol, kAddress, kAuthentication, kUser, kPassword,
                    kSendText, kSendQuotes, kTimeout},
                   storeAndForward,
                   zoneAndCheck})},
            {"REST", "Certificate",
             join({{kTaskId, kConnectionName, kStatus, kProtocol, kAddress, kAuthentication, kCertificateFile,
                    kKeyPassword, kPrivateKeyFile, kSendText, kSendQuotes, kTimeout},
                   storeAndForward,
                   zoneAndCheck})},
            {"NOSQL", "CouchDB, Anonymous",
             join({{kTaskId, kConnectionName, kStatus, kDatabaseKind, kProtocol, kAddress, kAuthentication, kTimeout},
                   storeAndForward,
                   zoneAndCheck})},
            {"NOSQL", "MongoDB, Anonymous",
             join({{kTaskId, kConnectionName, kStatus, kDatabaseKind, kProtocol, kAddress, kAuthentication, kTimeout},
                   storeAndForward,
                   zoneAndCheck})},
            {"REST_PROXY", "",
             {kProxyType, kProxyHost, kProxyPort, kProxyAuthentication, kProxyUser, kProxyPassword}},
            {"NOSQL_PROXY", "",
             {kProxyType, kProxyHost, kProxyPort, kProxyAuthentication, kProxyUser, kProxyPassword}},
            {"REST_REQ_PROC", "", {kRequestLimit, kProcessingMode}},
            {"NOSQL_REQ_PROC", "", {kRequestLimit, kProcessingMode}},
            {"REST_TIMEFORMAT", "", {kTimeZone}},
            {"NOSQL_TIMEFORMAT", "", {kTimeZone}},
            {"REST_TIMESTAMPFORMAT", "", {kTimestampMask}},
            {"NOSQL_TIMESTAMPFORMAT", "", {kTimestampMask}},
            {"REST_REQ", "", join({{kCondition, kTaskId, kActionName, kStatus, kPath}, httpTail})},
            {"NOSQL_REQ", "CouchDB",
             join({{kCondition, kTaskId, kActionName, kStatus, kDatabase, kDocumentId}, httpTail})},
            {"NOSQL_REQ", "MongoDB", {kCondition, kTaskId, kActionName, kStatus, kDatabase, kCollection, kDocument}},
        };
    }();
    return lines;
}

} // namespace ConfigFieldNames
