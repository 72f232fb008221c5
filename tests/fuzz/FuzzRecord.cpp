// Fuzz target: any bytes as a stored request record. The reader must refuse
// what is not a whole record without reading past its end, and a record it
// accepts must come back unchanged when it is written and read once more.
//
// The connections and actions that records name are configured once
// (RecordFuzzSetup.h).
#include "actions/ConfigTriggerItem.h"
#include "config/ConfigClientParser.h"
#include "delivery/IRequest.h"
#include "frame/PluginFrame.h"
#include "octrestclient.h"
#include "tests/fuzz/RecordFuzzSetup.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

OctHostCallbacks g_callbacks{};
ConfigTriggerItem* g_item = nullptr; // keeps the actions for the whole run

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    PluginFrame::OnLibraryLoad();
    if (PluginFrame::Initialize(&g_callbacks) != OCT_S_OK)
        __builtin_trap();
    GetClientParser()->Parse(recordfuzz::kConnections, nullptr);
    g_item = new ConfigTriggerItem();
    GetClientParser()->Parse(recordfuzz::kActions, g_item);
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
