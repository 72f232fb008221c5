// Fuzz target: any bytes as a stored request record. The reader must refuse
// what is not a whole record without reading past its end, and a record it
// accepts must come back unchanged when it is written and read once more.
// Read again behind another request, as in a batch out of a store (behind
// a request of each kind, and behind the one just read), it must give the
// same result: what the request before lends changes nothing.
//
// The connections and actions that records name are configured once
// (RecordFuzzSetup.h).
#include "delivery/IRequest.h"
#include "delivery/IRestRequest.h"
#include "tests/fuzz/RecordFuzzSetup.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// A request of each kind of the seeds' set-up, read from records written by
// hand in the stored form.
std::vector<std::unique_ptr<IRequest>>& requestsBefore()
{
    static std::vector<std::unique_ptr<IRequest>> requests;
    return requests;
}

QByteArray int32Of(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

QByteArray textOf(const QString& text)
{
    QByteArray bytes = int32Of(static_cast<quint32>(2 * text.size()));
    for (const QChar unit : text) {
        bytes.append(static_cast<char>(unit.unicode() >> 8));
        bytes.append(static_cast<char>(unit.unicode() & 0xFF));
    }
    return bytes;
}

// Whether two read requests are the same: the same record, action and
// network request.
bool same(const IRequest& a, const IRequest& b)
{
    if (a.action() != b.action() || IRequest::WriteRecord(a) != IRequest::WriteRecord(b))
        return false;
    const auto* restA = dynamic_cast<const IRestRequest*>(&a);
    const auto* restB = dynamic_cast<const IRestRequest*>(&b);
    if (!restA || !restB)
        return restA == restB;
    return restA->networkRequest() && restB->networkRequest() &&
           *restA->networkRequest() == *restB->networkRequest() && restA->authorization() == restB->authorization();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    recordfuzz::configurePlugin();
    const QByteArray restTail = int32Of(0) + textOf(QStringLiteral("application/json")) + int32Of(1) +
                                textOf(QStringLiteral("X-Line")) + textOf(QStringLiteral("1")) + int32Of(4);
    const QByteArray records[] = {
        int32Of(0) + textOf(QStringLiteral("Rest1")) + textOf(QStringLiteral("r1")) +
            textOf(QStringLiteral("http://127.0.0.1:9/items")) + textOf(QStringLiteral("{}")) + int32Of(32) + restTail,
        int32Of(1) + textOf(QStringLiteral("Couch1")) + textOf(QStringLiteral("c1")) +
            textOf(QStringLiteral("http://127.0.0.1:9/plant/doc")) + textOf(QStringLiteral("{}")) + int32Of(64) +
            int32Of(0) + textOf(QStringLiteral("application/json")) + int32Of(0) + int32Of(3),
        int32Of(2) + textOf(QStringLiteral("Mongo1")) + textOf(QStringLiteral("m1")) +
            textOf(QStringLiteral("mongodb://db:27017")) + textOf(QStringLiteral("{}")) + int32Of(64),
    };
    for (const QByteArray& record : records) {
        std::unique_ptr<IRequest> request(IRequest::ReadRecord(record));
        if (!request)
            __builtin_trap(); // the set-up and the records above disagree
        requestsBefore().push_back(std::move(request));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray record = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    IRequest::RecordStatus status = IRequest::RecordStatus::Corrupt;
    std::unique_ptr<IRequest> request(IRequest::ReadRecord(record, &status));
    for (const std::unique_ptr<IRequest>& before : requestsBefore()) {
        IRequest::RecordStatus statusBehind = IRequest::RecordStatus::Corrupt;
        std::unique_ptr<IRequest> behind(IRequest::ReadRecord(record, &statusBehind, before.get()));
        if (statusBehind != status || !behind != !request || (request && !same(*behind, *request)))
            __builtin_trap();
    }
    if (!request)
        return 0;
    std::unique_ptr<IRequest> twice(IRequest::ReadRecord(record, nullptr, request.get()));
    if (!twice || !same(*twice, *request))
        __builtin_trap();
    // What was accepted is one whole request: written and read again, it
    // gives the same record (the stored form drops the authorization, so
    // compare from the first rewrite on).
    const QByteArray first = IRequest::WriteRecord(*request);
    std::unique_ptr<IRequest> again(IRequest::ReadRecord(first));
    if (!again || IRequest::WriteRecord(*again) != first)
        __builtin_trap();
    return 0;
}
