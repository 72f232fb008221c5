// Fuzz target: any text through the configuration reader, first as a task's
// connection text, then as a trigger's text (so that its request lines build
// actions on the connections the first reading created). The bytes are read
// as UTF-16 units (the host's texts), zero-terminated.
//
// Every input runs between an initialize and a terminate of the plug-in, so
// each one starts from a fresh reader and leaves no connection behind. The
// same two readings then go through a reader of its own in check mode, whose
// faults are read to their ends.
#include "actions/ConfigTriggerItem.h"
#include "config/ConfigClientParser.h"
#include "frame/PluginFrame.h"
#include "octrestclient.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Reads every trace text to its end, so that a text built from freed or
// unterminated memory is caught here.
void readTrace(uint32_t /*taskHandle*/, uint32_t /*level*/, const char16_t* text)
{
    volatile char16_t last = 0;
    for (const char16_t* unit = text; *unit; ++unit)
        last = *unit;
    (void)last;
}

OctHostCallbacks g_callbacks{};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    // What loading the library does: locks, common runtime, application
    // object.
    PluginFrame::OnLibraryLoad();
    g_callbacks.trace = readTrace;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char16_t> text(size / 2 + 1, 0);
    std::memcpy(text.data(), data, size / 2 * sizeof(char16_t));

    if (PluginFrame::Initialize(&g_callbacks) != OCT_S_OK)
        __builtin_trap();
    GetClientParser()->Parse(text.data(), nullptr);
    ConfigTriggerItem* item = new ConfigTriggerItem();
    item->setName(u"FuzzTrigger");
    GetClientParser()->Parse(text.data(), item);
    item->Release();

    {
        HGCmnRef<ConfigClientParser> checker = HGCmnRef<ConfigClientParser>::adopt(new ConfigClientParser());
        size_t faultBytes = 0;
        checker->setCheckSink([&faultBytes](const ConfigFault& fault) {
            faultBytes += fault.keyword.size() + fault.name.size() + fault.value.size() + fault.reason.size() +
                          fault.hint.size();
        });
        checker->Parse(text.data(), nullptr);
        HGCmnRef<ConfigTriggerItem> checkedItem = HGCmnRef<ConfigTriggerItem>::adopt(new ConfigTriggerItem());
        checker->Parse(text.data(), checkedItem.get());
        volatile size_t read = faultBytes;
        (void)read;
    }
    if (PluginFrame::Terminate() != OCT_S_OK)
        __builtin_trap();
    return 0;
}
