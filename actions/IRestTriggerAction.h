// IRestTriggerAction: the common base of the two HTTP actions (REST and
// CouchDB). It adds the HTTP method, the content type, the header template
// (a JSON object whose members become HTTP header fields; a member whose
// whole value is a placeholder is filled at every execution), the JSON
// rendering of payload values (switched by the connection's SendText and
// SendQuotes), the composition of the request URL, and the periodic check
// of an https server's certificate before a request is handed on.
//
// Configured while the request line is read and executed on host threads,
// both under apiLock; the headers and the header placeholder list have no
// lock of their own. The certificate probe blocks the executing thread for
// at most the connection's time-out.
#pragma once

#include "actions/ITriggerAction.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>

// One header field of the template: HeaderEntry (delivery/IRequestAction.h).

// HTTP methods, as the network access manager numbers its operations.
namespace HttpMethod {
constexpr uint32_t kUnknown = 0;
constexpr uint32_t kHead = 1;
constexpr uint32_t kGet = 2;
constexpr uint32_t kPut = 3;
constexpr uint32_t kPost = 4;
constexpr uint32_t kDelete = 5;
constexpr uint32_t kCustom = 6;
} // namespace HttpMethod

class QNetworkRequest;

class IRestTriggerAction : public ITriggerAction {
public:
    // How long a certificate probe may take when the connection sets no
    // time-out: a server that accepts and never answers must not hold the
    // host's thread (and apiLock) for good.
    static constexpr uint32_t kProbeTimeoutWithoutSettingMs = 30000;

    void MarkValid() override;
    // Payload values as JSON: a placeholder in double quotes loses them for
    // a value that is neither text, date nor empty (unless SendText); text
    // escaped (control characters included); arrays as JSON arrays, or as
    // one JSON string with SendQuotes (and without SendText). The TAB or
    // line break of a special-character placeholder is written as it is.
    int ReplacePlaceholder(const HGCmnString& placeholder, const VARIANT& value, const HGCmnString& extraText,
                           int32_t localeId, bool withFraction, int flag) override;
    // The payload as the base does, then the header fields of the same
    // placeholder.
    void ReplaceWithValue(const OctItemRecord& item, const OctValueRecord& value, const HGCmnString& placeholder,
                          const PlaceholderParts& parts) override;
    // The placeholder headers emptied, the payload's values collected as the
    // base does, then the header placeholders' values.
    void CollectPlaceholderValues(PlaceholderFlags* flags, OctValueBlock** collected, uint32_t taskIndex,
                                  const OctTriggerData* data) override;
    // The header fields whose template is exactly this placeholder get the
    // value's text, neither quoted nor escaped; an unknown type name is
    // traced and sets nothing.
    void ReplaceHeaderWithValue(const OctItemRecord& item, const OctValueRecord& value, const HGCmnString& placeholder,
                                const PlaceholderParts& parts);

    // Whether requests to the connection's server may go out: for an https
    // URL whose connection checks certificates, the server's certificate is
    // probed when the check interval has passed since the last probe; the
    // outcome stays with the connection until the next probe.
    bool CheckServerAvailability(const QNetworkRequest& networkRequest);
    // The blocking probe: a GET of the request's URL with the request's TLS
    // configuration that fetches the server's certificate whether it
    // verifies or not, through the kind's proxy, limited by the
    // connection's time-out. It carries none of the request's header fields
    // (no credentials, no configured fields) and no payload. True when the
    // certificate is trusted by the connection's certificate list.
    bool RetrieveServerCertificate(const QNetworkRequest& networkRequest, bool* timedOut, bool* connectionFailed);
    // URL text = the connection's server URI; the concrete actions join
    // their path or names to it.
    virtual void ComposeUrl();

    // Stores the header template (special-character placeholders replaced)
    // and rebuilds the header entries from it. A text that is not a JSON
    // object gives no headers.
    void setHeaders(const HGCmnString& text);
    const HGCmnString& headerText() const { return m_headerText; }
    const QList<HeaderEntry>& headers() const final { return m_headers; }
    // The distinct placeholders that form a whole header value.
    const HGCmnList& headerPlaceholders() const { return m_headerPlaceholders; }

    uint32_t method() const final { return m_method; }
    void setMethod(uint32_t method) { m_method = method; }
    const HGCmnString& contentType() const final { return m_contentType; }
    void setContentType(const HGCmnString& type) { m_contentType = type; }

protected:
    IRestTriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText,
                       const HGCmnString& actionName);
    ~IRestTriggerAction() override;

    // The connection as an HTTP connection (its SendText and SendQuotes);
    // null without one.
    IActionConnection* httpConnection() const;
    // Dispatch of both HTTP actions: the request goes to the worker when
    // the server is available (traced with `executingText`), else it is
    // dropped and counted (traced with `notExecutedText`); both take the
    // working text.
    int DispatchWhenAvailable(IRequest* request, const char16_t* executingText, const char16_t* notExecutedText);

    // Appends "/" unless the URL text ends or the name begins with one,
    // then the name (also when empty).
    void JoinToUrl(const HGCmnString& name);

private:
    void parseHeaders();
    // Every header whose template is exactly the placeholder gets the text
    // of the value (found through m_headersOfPlaceholder).
    void setHeaderValue(const HGCmnString& placeholder, const VARIANT& value, int32_t localeId);

    HGCmnString m_contentType;
    HGCmnString m_headerText;
    HGCmnList m_headerPlaceholders; // owned; type 0x4013
    PreparedPlaceholderList m_preparedHeaderPlaceholders; // m_headerPlaceholders split; rebuilt with it
    QList<HeaderEntry> m_headers;
    // For each header placeholder, the indexes of its entries in m_headers;
    // rebuilt with them.
    QHash<QString, QList<int>> m_headersOfPlaceholder;
    uint32_t m_method = HttpMethod::kUnknown;
    // The URL CheckServerAvailability looked at last and whether its text
    // holds "https://"; same thread as the dispatch (apiLock).
    QUrl m_checkedUrl;
    bool m_checkedUrlIsHttps = false;
};
