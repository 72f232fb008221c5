// ConfigFieldNames: the names of the fields of the plug-in's configuration
// lines. The reader names each field with these when it reports a fault
// (ConfigFault), and the line reference, doc/configuration.md, numbers its
// field tables with the same names (a test holds the two together).
#pragma once

#include <vector>

namespace ConfigFieldNames {

// One line kind: its keyword and its fields in order. Fields that come in
// several forms (authentication, the kind-specific fields of a request
// line) are listed in the form given by `variant`.
struct LineFields {
    const char* keyword;
    const char* variant; // empty: the line has one form
    std::vector<const char*> fields;
};

// --- Connection lines (REST, NOSQL)
constexpr char kTaskId[] = "task id";
constexpr char kConnectionName[] = "connection name";
constexpr char kStatus[] = "status";
constexpr char kDatabaseKind[] = "database kind";
constexpr char kProtocol[] = "protocol";
constexpr char kAddress[] = "address";
constexpr char kAuthentication[] = "authentication";
constexpr char kUser[] = "user name";
constexpr char kPassword[] = "password";
constexpr char kCertificateFile[] = "certificate file";
constexpr char kKeyPassword[] = "key password";
constexpr char kPrivateKeyFile[] = "private key file";
constexpr char kSendText[] = "send text";
constexpr char kSendQuotes[] = "send quotes";
constexpr char kTimeout[] = "time-out";
constexpr char kStoreAndForward[] = "store-and-forward";
constexpr char kStoreFolder[] = "store folder";
constexpr char kMaxFileSize[] = "maximum file size";
constexpr char kMaxStoredRequests[] = "maximum stored requests";
constexpr char kRollOver[] = "roll-over";
constexpr char kPackDataChanges[] = "pack data changes";
constexpr char kMaxPackedChanges[] = "maximum packed changes";
constexpr char kTimeZone[] = "time zone";
constexpr char kTimestampMask[] = "timestamp mask";
constexpr char kCertificateCheckOff[] = "certificate check off";
constexpr char kCertificateCheckInterval[] = "certificate check interval";

// --- Settings lines
constexpr char kLocale[] = "locale";
constexpr char kProxyType[] = "proxy type";
constexpr char kProxyHost[] = "proxy host";
constexpr char kProxyPort[] = "proxy port";
constexpr char kProxyAuthentication[] = "proxy authentication";
constexpr char kProxyUser[] = "proxy user";
constexpr char kProxyPassword[] = "proxy password";
constexpr char kRequestLimit[] = "request limit";
constexpr char kProcessingMode[] = "processing mode";

// --- Request lines (REST_REQ, NOSQL_REQ)
constexpr char kCondition[] = "execution condition";
constexpr char kActionName[] = "action name";
constexpr char kPath[] = "path";
constexpr char kMethod[] = "method";
constexpr char kHeaders[] = "headers";
constexpr char kPayload[] = "payload template";
constexpr char kContentType[] = "content type";
constexpr char kLastText[] = "last text";
constexpr char kDatabase[] = "database";
constexpr char kDocumentId[] = "document id";
constexpr char kCollection[] = "collection";
constexpr char kDocument[] = "document template";

// Every line kind of the plug-in with its fields, in the order of the
// reference.
const std::vector<LineFields>& Lines();

} // namespace ConfigFieldNames
