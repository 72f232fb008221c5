// IRequest: one delivery of one action. An action that fires snapshots what
// it needs from itself and its connection into a request and hands it to
// its connection's worker; from then on the request lives on its own: it is
// queued, stored in and read back from the store-and-forward file, sent
// (possibly several times) and destroyed by whoever owns it last.
//
// Requests are never shared between threads while they change: every owner
// hands a request on whole.
//
// Stored form: the record of a request is its kind (int32) followed by
// writeToStream, in QDataStream's encoding with its default settings
// (big-endian, stream version Qt 5.9), written by RequestRecordWriter and
// read by RequestRecordReader. WriteRecord/ReadRecord are the one way to
// store and restore a record.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <QString>

#include <cstdint>

class IRequestAction;
class RequestRecordReader;
class RequestRecordWriter;

// The kinds of the concrete request classes, stored in front of every record.
namespace RequestKind {
constexpr int kNone = -1; // the abstract bases
constexpr int kRest = 0;
constexpr int kCouchDb = 1;
constexpr int kMongoDb = 2;
} // namespace RequestKind

class IRequest {
public:
    virtual ~IRequest() = 0;

    // Writes the fields of this class: actionName, taskId, url, payload
    // (QString each), connectionType (int32).
    virtual void writeToStream(RequestRecordWriter& out) const;
    // Reads what writeToStream wrote, then finds the action again
    // (ConnectionManager::FindAction). True when the action was found and
    // the record held every value. A request of the same kind read just
    // before (in.previous()) lends the texts it holds equal, and its action
    // when the names that find it are the same.
    virtual bool readFromStream(RequestRecordReader& in);

    // An empty request of a stored kind, or null for any other kind.
    static IRequest* createRequest(int kind);

    // The stored record of a request: kind, then writeToStream.
    // `front` bytes (not set) are left in front of the record, for the
    // caller to fill: the store's length field goes there without a copy.
    static QByteArray WriteRecord(const IRequest& request, int front = 0);
    // What reading a stored record found.
    enum class RecordStatus {
        Request,    // a whole request whose action exists
        ActionGone, // a whole request whose action no longer exists (or is not of its kind)
        Corrupt,    // no request: cut short, corrupt, unknown kind or bytes after it
    };
    // Rebuilds a request from a stored record (one request, nothing after
    // it); null, with a trace, when the record is cut short or corrupt,
    // carries an unknown kind, holds bytes after the request, or its action
    // no longer exists (or is not of the request's kind). *status (when
    // given) tells these apart. Never reads past the end of `record` and
    // never allocates more than its size. `previous`, when given, is the
    // request read from the record just before (a batch read from a store):
    // what the new request has equal to it is shared, not built again (see
    // readFromStream). It must stay alive while ReadRecord runs.
    static IRequest* ReadRecord(const QByteArray& record, RecordStatus* status = nullptr,
                                const IRequest* previous = nullptr);

    int requestKind() const { return m_requestKind; }
    // The action that made the request (not owned); null until it is found
    // again after reading.
    IRequestAction* action() const { return m_action; }
    const QString& actionName() const { return m_actionName; }
    // The full request URL (REST, CouchDB) or the connection URI (MongoDB).
    const QString& url() const { return m_url; }
    const QString& taskId() const { return m_taskId; }
    const QString& payload() const { return m_payload; }
    // The connection's kind code: 32 REST, 64 NoSQL.
    int connectionType() const { return m_connectionType; }

    // Appends a payload text: the request queue packs the data changes of
    // one action into one request this way.
    void appendPayload(const QString& text) { m_payload += text; }

protected:
    // An empty request, to be read from a stream.
    IRequest(int requestKind, int connectionType);
    // A snapshot of the action, its target text, payload and connection.
    IRequest(int requestKind, IRequestAction* action);

    // `text`, or an equal text an earlier request holds (sharing its
    // buffer): for the texts that repeat from request to request. Any
    // thread.
    static QString SharedText(const QString& text);

    // A text of the record that repeats from request to request: the equal
    // text `like` (of the request read before) when it is one, else an
    // equal text of SharedText. False as RequestRecordReader::readText.
    static bool ReadSharedText(RequestRecordReader& in, QString* text, const QString& like);

    int m_requestKind;
    IRequestAction* m_action = nullptr; // not owned
    QString m_actionName;
    QString m_url;
    QString m_taskId;
    QString m_payload;
    int m_connectionType;
};
