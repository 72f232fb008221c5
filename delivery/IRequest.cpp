#include "delivery/IRequest.h"

#include "delivery/CouchDbRequest.h"
#include "delivery/IRequestAction.h"
#include "delivery/IRequestConnection.h"
#include "delivery/MongoDbRequest.h"
#include "delivery/RestRequest.h"
#include "delivery/ActionLookup.h"
#include "delivery/RequestRecordReader.h"
#include "delivery/RequestRecordWriter.h"
#include "delivery/RequestShape.h"
#include "frame/HostCallbacks.h"
#include "platform/Mutex.h"
#include "runtime/HGCmnConvert.h"

#include <QSet>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

// The texts that repeat from request to request (an action's name and URL,
// its connection's id, header fields), each kept once: equal texts share
// one buffer, so that a queued request costs little beyond its payload.
// Bounded: a full pool starts again (texts handed out keep their buffers).
struct TextPool {
    static constexpr int kMaxTexts = 4096;
    Mutex mutex;
    QSet<QString> texts OCT_GUARDED_BY(mutex);
};

TextPool& textPool()
{
    static TextPool pool;
    return pool;
}

// Whether a found action is of the class a request kind is made by; a
// stored record whose kind and connection do not fit together is corrupt
// and must not hand a worker an action of another class.
bool actionFitsKind(IRequestAction* action, int requestKind)
{
    return action->requestKind() == requestKind;
}

} // namespace

bool IRequest::ReadSharedText(RequestRecordReader& in, QString* text, const QString& like)
{
    if (!in.readText(text, like))
        return false;
    if (!text->isEmpty() && text->constData() != like.constData())
        *text = SharedText(*text);
    return true;
}

IRequest::~IRequest() = default;

IRequest::IRequest(int requestKind, int connectionType) : m_requestKind(requestKind), m_connectionType(connectionType)
{
}

QString IRequest::SharedText(const QString& text)
{
    if (text.isEmpty())
        return text;
    TextPool& pool = textPool();
    MutexLocker lock(&pool.mutex);
    const auto found = pool.texts.constFind(text);
    if (found != pool.texts.constEnd())
        return *found;
    if (pool.texts.size() >= TextPool::kMaxTexts)
        pool.texts.clear();
    pool.texts.insert(text);
    return text;
}

IRequest::IRequest(int requestKind, IRequestAction* action)
    : m_requestKind(requestKind), m_action(action), m_connectionType(0)
{
    if (!action)
        return;
    m_payload = ToQString(action->workingText());
    // The connection decides; an action without one (never configured so)
    // keeps what it was made with.
    const IRequestConnection* connection = action->GetConnection();
    const HGCmnString& taskId = connection ? connection->taskId() : action->taskId();
    const uint32_t kind = connection ? connection->kind() : action->type();
    m_connectionType = static_cast<int>(kind);

    // The texts of the action's earlier requests while nothing they were
    // made from changed.
    RequestShapeCache& cache = action->requestShapeCache();
    MutexLocker lock(&cache.mutex);
    RequestShapeCache::Texts& texts = cache.texts;
    if (!texts.built || texts.connection != connection || texts.kind != kind || texts.taskId != taskId ||
        texts.urlText != action->urlText() || texts.actionName != action->actionName()) {
        texts.built = true;
        texts.connection = connection;
        texts.kind = kind;
        texts.taskId = taskId;
        texts.urlText = action->urlText();
        texts.actionName = action->actionName();
        texts.sharedActionName = SharedText(ToQString(texts.actionName));
        texts.sharedUrl = SharedText(ToQString(texts.urlText));
        texts.sharedTaskId = SharedText(ToQString(texts.taskId));
    }
    m_actionName = texts.sharedActionName;
    m_url = texts.sharedUrl;
    m_taskId = texts.sharedTaskId;
}

void IRequest::writeToStream(RequestRecordWriter& out) const
{
    out << m_actionName << m_taskId << m_url << m_payload << static_cast<qint32>(m_connectionType);
}

bool IRequest::readFromStream(RequestRecordReader& in)
{
    m_action = nullptr;
    // A request of another kind shares nothing: its action is of another
    // class.
    const IRequest* previous = in.previous();
    if (previous && previous->m_requestKind != m_requestKind)
        previous = nullptr;
    static const QString kNoText;
    qint32 connectionType = 0;
    if (!ReadSharedText(in, &m_actionName, previous ? previous->m_actionName : kNoText) ||
        !ReadSharedText(in, &m_taskId, previous ? previous->m_taskId : kNoText) ||
        !ReadSharedText(in, &m_url, previous ? previous->m_url : kNoText) || !in.readText(&m_payload) ||
        !in.readInt32(&connectionType))
        return false;
    m_connectionType = connectionType;
    if (previous && previous->m_action && previous->m_connectionType == m_connectionType &&
        previous->m_actionName == m_actionName && previous->m_taskId == m_taskId) {
        // Found by the same names a moment ago, in the same batch.
        m_action = previous->m_action;
        return true;
    }
    IRequestAction* action =
        FindStoredRequestAction(m_actionName, m_taskId, static_cast<uint32_t>(m_connectionType));
    if (action && actionFitsKind(action, m_requestKind))
        m_action = action;
    return m_action != nullptr;
}

IRequest* IRequest::createRequest(int kind)
{
    switch (kind) {
    case RequestKind::kRest:
        return new RestRequest();
    case RequestKind::kCouchDb:
        return new CouchDbRequest();
    case RequestKind::kMongoDb:
        return new MongoDbRequest();
    default:
        return nullptr;
    }
}

QByteArray IRequest::WriteRecord(const IRequest& request, int front)
{
    // Room for the texts of this class and what the kinds add behind them,
    // taken at once, so that the record is not grown piece by piece while
    // it is written.
    const qint64 texts = static_cast<qint64>(request.m_actionName.size()) + request.m_taskId.size() +
                         request.m_url.size() + request.m_payload.size();
    const int expected = static_cast<int>(std::min<qint64>(2 * texts + 256, std::numeric_limits<int>::max() / 2));
    QByteArray record;
    record.reserve(front + expected);
    record.resize(front);
    RequestRecordWriter out(&record, expected);
    out << static_cast<qint32>(request.requestKind());
    request.writeToStream(out);
    out.finish();
    return record;
}

IRequest* IRequest::ReadRecord(const QByteArray& record, RecordStatus* status, const IRequest* previous)
{
    RecordStatus ignored = RecordStatus::Corrupt;
    RecordStatus& found = status ? *status : ignored;
    found = RecordStatus::Corrupt;
    RequestRecordReader in(record.constData(), record.size(), previous);
    qint32 kind = 0;
    if (!in.readInt32(&kind)) {
        HostTraceF(0, 2, u"IRequest read record unsuccessful: the record is cut short (%d bytes)!",
                   static_cast<int>(record.size()));
        return nullptr;
    }
    std::unique_ptr<IRequest> request(createRequest(kind));
    if (!request) {
        HostTraceF(0, 2, u"IRequest read record unsuccessful: unknown request kind %d!", static_cast<int>(kind));
        return nullptr;
    }
    const bool actionFound = request->readFromStream(in);
    if (!in.ok()) {
        HostTraceF(0, 2, u"IRequest read record unsuccessful: the record of kind %d is corrupt or cut short!",
                   static_cast<int>(kind));
        return nullptr;
    }
    if (!in.atEnd()) {
        HostTraceF(0, 2, u"IRequest read record unsuccessful: %d bytes after the record of kind %d!",
                   static_cast<int>(in.remaining()), static_cast<int>(kind));
        return nullptr;
    }
    if (!actionFound) {
        found = RecordStatus::ActionGone;
        return nullptr; // traced by the reader of the kind
    }
    found = RecordStatus::Request;
    return request.release();
}
