/*
 * Builds a MongoDB request either empty, to be filled from a stored record, or from its action,
 * and leaves the reading to IRequest.
 */
#include "delivery/MongoDbRequest.h"

#include "delivery/IRequestConnection.h"
#include "delivery/RequestRecordReader.h"
#include "frame/HostCallbacks.h"
#include "runtime/HGCmnConvert.h"


MongoDbRequest::MongoDbRequest() : IRequest(RequestKind::kMongoDb, static_cast<int>(IRequestConnection::kKindNoSql)) {}

MongoDbRequest::MongoDbRequest(IRequestAction* action) : IRequest(RequestKind::kMongoDb, action) {}

MongoDbRequest::~MongoDbRequest() = default;

bool MongoDbRequest::readFromStream(RequestRecordReader& in)
{
    if (IRequest::readFromStream(in))
        return true;
    // A stream that is still good means the record could be read but its action is gone; a broken
    // stream gets no trace here.
    if (in.ok()) {
        HostTraceF(0, 0, u"MongoDbRequest read unsuccessful, action not found: %s! Connection name %s and type %d.",
                   ToHGCmnString(m_actionName).c_str(), ToHGCmnString(m_taskId).c_str(), m_connectionType);
    }
    return false;
}
