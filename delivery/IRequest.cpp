#include "delivery/IRequest.h"

#include "actions/CouchDbTriggerAction.h"
#include "actions/ITriggerAction.h"
#include "actions/MongoDbTriggerAction.h"
#include "actions/RestTriggerAction.h"
#include "delivery/CouchDbRequest.h"
#include "delivery/MongoDbRequest.h"
#include "delivery/RestRequest.h"
#include "delivery/ActionLookup.h"
#include "delivery/RequestShape.h"
#include "frame/HostCallbacks.h"
#include "platform/Mutex.h"
#include "runtime/HGCmnConvert.h"
#include "tasks/IConfigTask.h"

#include <QDataStream>
#include <QIODevice>
#include <QSet>
#include <QtEndian>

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
bool actionFitsKind(ITriggerAction* action, int requestKind)
{
    return action->requestKind() == requestKind;
}

} // namespace

bool IRequest::ReadText(QDataStream& in, QString* text)
{
    text->clear();
    if (in.status() != QDataStream::Ok)
        return false;
    quint32 bytes = 0;
    in >> bytes;
    if (in.status() != QDataStream::Ok)
        return false;
    if (bytes == 0xFFFFFFFFu) { // a null string
        *text = QString();
        return true;
    }
    if ((bytes & 1u) != 0 || static_cast<qint64>(bytes) > RemainingBytes(in)) {
        in.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    // The length is bounded by the bytes that are really there, so this
    // allocation is never larger than the record. All units come in one
    // read and are turned into the host's order in place.
    const int units = static_cast<int>(bytes / 2);
    QString result(units, Qt::Uninitialized);
    char16_t* data = reinterpret_cast<char16_t*>(result.data());
    if (in.readRawData(reinterpret_cast<char*>(data), static_cast<int>(bytes)) != static_cast<int>(bytes)) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    if (in.byteOrder() == QDataStream::BigEndian)
        qFromBigEndian<quint16>(data, units, data);
    else
        qFromLittleEndian<quint16>(data, units, data);
    *text = std::move(result);
    return true;
}

bool IRequest::ReadInt32(QDataStream& in, qint32* value)
{
    *value = 0;
    if (in.status() != QDataStream::Ok)
        return false;
    in >> *value;
    return in.status() == QDataStream::Ok;
}

qint64 IRequest::RemainingBytes(const QDataStream& in)
{
    const QIODevice* device = in.device();
    return device ? device->bytesAvailable() : 0;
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

IRequest::IRequest(int requestKind, ITriggerAction* action)
    : m_requestKind(requestKind), m_action(action), m_connectionType(0)
{
    if (!action)
        return;
    m_payload = ToQString(action->workingText());
    // The connection decides; an action without one (never configured so)
    // keeps what it was made with.
    const IConfigTask* connection = action->GetConnection();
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

void IRequest::writeToStream(QDataStream& out) const
{
    out << m_actionName << m_taskId << m_url << m_payload << static_cast<qint32>(m_connectionType);
}

bool IRequest::readFromStream(QDataStream& in)
{
    m_action = nullptr;
    qint32 connectionType = 0;
    if (!ReadText(in, &m_actionName) || !ReadText(in, &m_taskId) ||
        !ReadText(in, &m_url) || !ReadText(in, &m_payload) ||
        !ReadInt32(in, &connectionType))
        return false;
    m_connectionType = connectionType;
    ITriggerAction* action =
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

QByteArray IRequest::WriteRecord(const IRequest& request)
{
    // Room for the texts of this class and what the kinds add behind them,
    // so that the record is not grown piece by piece while it is written.
    QByteArray record;
    const qint64 texts = static_cast<qint64>(request.m_actionName.size()) + request.m_taskId.size() +
                         request.m_url.size() + request.m_payload.size();
    record.reserve(static_cast<int>(std::min<qint64>(2 * texts + 256, std::numeric_limits<int>::max() / 2)));
    QDataStream out(&record, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_9);
    out << static_cast<qint32>(request.requestKind());
    request.writeToStream(out);
    return record;
}

IRequest* IRequest::ReadRecord(const QByteArray& record, RecordStatus* status)
{
    RecordStatus ignored = RecordStatus::Corrupt;
    RecordStatus& found = status ? *status : ignored;
    found = RecordStatus::Corrupt;
    QDataStream in(record);
    in.setVersion(QDataStream::Qt_5_9);
    qint32 kind = 0;
    if (!ReadInt32(in, &kind)) {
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
    if (in.status() != QDataStream::Ok) {
        HostTraceF(0, 2, u"IRequest read record unsuccessful: the record of kind %d is corrupt or cut short!",
                   static_cast<int>(kind));
        return nullptr;
    }
    if (!in.atEnd()) {
        HostTraceF(0, 2, u"IRequest read record unsuccessful: %d bytes after the record of kind %d!",
                   static_cast<int>(RemainingBytes(in)), static_cast<int>(kind));
        return nullptr;
    }
    if (!actionFound) {
        found = RecordStatus::ActionGone;
        return nullptr; // traced by the reader of the kind
    }
    found = RecordStatus::Request;
    return request.release();
}
