// Fuzz target: a store-and-forward file changed behind the store's back.
// Each input stores a few real requests, then cuts and changes the file's
// bytes and reads the store empty. Reading must end (each read consumes a
// record or flushes the store), never read outside the file, and once the
// store is empty it must store and read back a request unchanged.
//
// Input: byte 0 picks how many requests are stored first (1 to 4), byte 1
// the payload length of each, bytes 2 and 3 (big-endian) the length the
// file is cut to (0xFFFF: not cut); the rest is XORed over the file from
// offset 0. An input of four bytes ending in 0xFFFF leaves a sound file.
#include "actions/RestTriggerAction.h"
#include "delivery/RestRequest.h"
#include "delivery/RequestSafTask.h"
#include "tests/fuzz/StoreFuzzSetup.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

RestTriggerAction* g_action = nullptr; // the configured REST action
QString g_folder;
const QString kTaskId = QStringLiteral("r1");

RequestSafTask* freshStore()
{
    RequestSafTask::removeInstance(kTaskId);
    RequestSafTask* store = RequestSafTask::instance(kTaskId);
    store->setFolderName(HGCmnString(reinterpret_cast<const char16_t*>(g_folder.utf16())));
    store->setMaxFileSize(1);
    store->setMaxStoredRequests(16);
    store->setRollOver(false);
    if (!store->init())
        __builtin_trap();
    return store;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    const storefuzz::Setup setup = storefuzz::configure("fuzz_ring");
    g_action = setup.action;
    g_folder = setup.folder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    RequestSafTask* store = freshStore();
    const int count = 1 + data[0] % 4;
    RestRequest request(g_action);
    request.appendPayload(QString(data[1], QLatin1Char('x')));
    for (int i = 0; i < count; ++i) {
        RequestSafTask::RequestList handedBack;
        if (!store->addRequest(request, &handedBack))
            __builtin_trap();
    }

    {
        QFile file(store->path());
        if (!file.open(QIODevice::ReadWrite))
            __builtin_trap();
        QByteArray bytes = file.readAll();
        const int cut = (data[2] << 8) | data[3];
        if (cut != 0xFFFF)
            bytes.truncate(cut);
        for (size_t i = 4; i < size && static_cast<int>(i - 4) < bytes.size(); ++i)
            bytes[static_cast<int>(i - 4)] = static_cast<char>(bytes[static_cast<int>(i - 4)] ^ data[i]);
        if (!file.resize(0) || !file.seek(0) || file.write(bytes) != bytes.size())
            __builtin_trap();
    }

    // Every read takes a record or flushes, so this ends.
    for (int reads = 0; store->storedCount() > 0; ++reads) {
        if (reads > count)
            __builtin_trap();
        RequestSafTask::RequestList list;
        store->getRequestList(&list, 1);
    }

    // An empty store works again.
    RequestSafTask::RequestList handedBack;
    RequestSafTask::RequestList list;
    if (!store->addRequest(request, &handedBack) || !store->getRequestList(&list, 1) || list.size() != 1 ||
        IRequest::WriteRecord(*list.front()) != IRequest::WriteRecord(request))
        __builtin_trap();
    return 0;
}
