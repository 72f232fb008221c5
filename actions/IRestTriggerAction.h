// IRestTriggerAction: the common base of the two HTTP actions (REST and
// CouchDB). It adds the HTTP method, the content type, the header template
// (a JSON object whose members become HTTP header fields; a member whose
// whole value is a placeholder is filled at every execution) and the
// composition of the request URL.
//
// Configured while the request line is read, under apiLock.
#pragma once

#include "actions/ITriggerAction.h"

#include <QList>
#include <QString>

#include <cstdint>

// One header field of the template.
struct HeaderEntry {
    QString templateText; // the member's value as written
    QString name;         // the member's key
    QString value;        // the value sent (for a placeholder: the text last set)
};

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

class IRestTriggerAction : public ITriggerAction {
public:
    void MarkValid() override;
    // URL text = the connection's server URI; the concrete actions join
    // their path or names to it.
    virtual void ComposeUrl();

    // Stores the header template (special-character placeholders replaced)
    // and rebuilds the header entries from it. A text that is not a JSON
    // object gives no headers.
    void setHeaders(const HGCmnString& text);
    const HGCmnString& headerText() const { return m_headerText; }
    const QList<HeaderEntry>& headers() const { return m_headers; }
    // The distinct placeholders that form a whole header value.
    const HGCmnList& headerPlaceholders() const { return m_headerPlaceholders; }

    uint32_t method() const { return m_method; }
    void setMethod(uint32_t method) { m_method = method; }
    const HGCmnString& contentType() const { return m_contentType; }
    void setContentType(const HGCmnString& type) { m_contentType = type; }

protected:
    IRestTriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText,
                       const HGCmnString& actionName);
    ~IRestTriggerAction() override;

    // Appends "/" unless the URL text ends or the name begins with one,
    // then the name (also when empty).
    void JoinToUrl(const HGCmnString& name);

private:
    void parseHeaders();

    HGCmnString m_contentType;
    HGCmnString m_headerText;
    HGCmnList m_headerPlaceholders; // owned; type 0x4013
    QList<HeaderEntry> m_headers;
    uint32_t m_method = HttpMethod::kUnknown;
};
