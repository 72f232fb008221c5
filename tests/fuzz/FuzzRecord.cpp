// Fuzz target: any bytes as a stored request record. The reader must refuse
// what is not a whole record without reading past its end, and a record it
// accepts must come back unchanged when it is written and read once more.
//
// The connections and actions that records name are configured once
// (RecordFuzzSetup.h).
#include "delivery/IRequest.h"
#include "tests/fuzz/RecordFuzzSetup.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    recordfuzz::configurePlugin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray record = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    std::unique_ptr<IRequest> request(IRequest::ReadRecord(record));
    if (!request)
        return 0;
    // What was accepted is one whole request: written and read again, it
    // gives the same record (the stored form drops the authorization, so
    // compare from the first rewrite on).
    const QByteArray first = IRequest::WriteRecord(*request);
    std::unique_ptr<IRequest> again(IRequest::ReadRecord(first));
    if (!again || IRequest::WriteRecord(*again) != first)
        __builtin_trap();
    return 0;
}
