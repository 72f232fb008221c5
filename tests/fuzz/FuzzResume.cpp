// Fuzz target: the store-and-forward file and state file an earlier run
// left, changed before the next run opens them. Each input lets a store
// write a few real requests into a small ring (wrapped or not), read some
// back and close, then cuts and changes both files and opens the store
// again, with OCT_KEEP_STORE=1 or without. Opening must end without reading
// outside the files; a store that resumed must read every record it
// resumed one by one (each read takes exactly one record: what the resuming
// reader accepted, the reader of the ring accepts too); and once empty the
// store must store and read back a request unchanged.
//
// Input: byte 0 picks how many requests are stored (1 to 4), byte 1 the
// payload length of each, byte 2 how many are read back before the close,
// byte 3 the options (bit 0: keep the state file's hash valid after the
// change, so that the positions themselves are tried; bit 1: start near the
// ring's end, so that the records wrap; bit 2: open the second time without
// OCT_KEEP_STORE; bit 3: roll-over on), bytes 4 and 5 (big-endian) the
// length the data file is cut to (0xFFFF: not cut), bytes 6 to 85 are XORed
// over the state file, the rest over the data file from offset 0. An input
// of 86 bytes with bit 0 set and zeros from byte 6 on leaves sound files.
#include "actions/RestTriggerAction.h"
#include "delivery/RestRequest.h"
#include "delivery/RequestSafTask.h"
#include "tests/fuzz/StoreFuzzSetup.h"

#include <QByteArray>
#include <QCryptographicHash>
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
constexpr qint64 kRing = 2048;
// The state file's layout (RequestSafTask::StateFileNameOf): the hash of the
// first 72 bytes fills the last 8.
constexpr int kStateSize = 80;
constexpr int kStateHashed = 72;

RequestSafTask* openStore(bool rollOver)
{
    RequestSafTask* store = RequestSafTask::instance(kTaskId);
    store->setFolderName(HGCmnString(reinterpret_cast<const char16_t*>(g_folder.utf16())));
    store->setMaxFileSizeBytes(kRing);
    store->setMaxStoredRequests(16);
    store->setRollOver(rollOver);
    if (!store->init())
        __builtin_trap();
    return store;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    const storefuzz::Setup setup = storefuzz::configure("fuzz_resume");
    g_action = setup.action;
    g_folder = setup.folder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    const int count = 1 + data[0] % 4;
    const int readBefore = data[2] % (count + 1);
    const bool keepHash = (data[3] & 1) != 0;
    const bool wrap = (data[3] & 2) != 0;
    const bool keep = (data[3] & 4) == 0;
    const bool rollOver = (data[3] & 8) != 0;
    // Every input starts in an empty folder: no file of an earlier input,
    // nor one it set aside.
    QDir folder(g_folder);
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
        folder.remove(name);

    // The earlier run, with the setting: its state file follows every change.
    qputenv(RequestSafTask::kKeepStoreVariable, "1");
    RequestSafTask* store = openStore(false);
    RestRequest request(g_action);
    request.appendPayload(QString(data[1], QLatin1Char('x')));
    if (wrap) {
        // A filler record read back leaves both positions near the end.
        const int filler = static_cast<int>(kRing - 8 - 40 - data[1] % 64);
        QByteArray back;
        if (!store->storeBytes(QByteArray(filler, 'f')) || !store->readBytes(&back))
            __builtin_trap();
    }
    for (int i = 0; i < count; ++i) {
        if (!store->addRequest(request, nullptr))
            break; // a ring this small holds only so many
    }
    RequestSafTask::RequestList list;
    if (readBefore > 0)
        store->getRequestList(&list, static_cast<uint32_t>(readBefore));
    const QString path = store->path();
    const QString statePath = path + QStringLiteral(".state");
    RequestSafTask::removeInstance(kTaskId);

    // The files change between the runs.
    QByteArray state = readFile(statePath);
    if (state.size() != kStateSize)
        __builtin_trap();
    for (size_t i = 6; i < size && i < 6 + kStateSize; ++i)
        state[static_cast<int>(i - 6)] = static_cast<char>(state[static_cast<int>(i - 6)] ^ data[i]);
    if (keepHash) {
        const QByteArray hash = QCryptographicHash::hash(state.left(kStateHashed), QCryptographicHash::Sha256);
        state.replace(kStateHashed, 8, hash.left(8));
    }
    writeFile(statePath, state);
    QByteArray bytes = readFile(path);
    const int cut = (data[4] << 8) | data[5];
    if (cut != 0xFFFF)
        bytes.truncate(cut);
    for (size_t i = 6 + kStateSize; i < size && static_cast<int>(i - 6 - kStateSize) < bytes.size(); ++i) {
        const int at = static_cast<int>(i - 6 - kStateSize);
        bytes[at] = static_cast<char>(bytes[at] ^ data[i]);
    }
    writeFile(path, bytes);

    // The next run.
    if (keep)
        qputenv(RequestSafTask::kKeepStoreVariable, "1");
    else
        qunsetenv(RequestSafTask::kKeepStoreVariable);
    store = openStore(rollOver);
    if (!keep && store->storedCount() != 0)
        __builtin_trap();
    // Each read takes exactly one record: the resuming reader checked them.
    while (store->storedCount() > 0) {
        const uint32_t before = store->storedCount();
        list.clear();
        store->getRequestList(&list, 1);
        if (store->storedCount() != before - 1 || list.size() > 1)
            __builtin_trap();
    }

    // An empty store works again.
    list.clear();
    if (!store->addRequest(request, nullptr) || !store->getRequestList(&list, 1) || list.size() != 1 ||
        IRequest::WriteRecord(*list.front()) != IRequest::WriteRecord(request))
        __builtin_trap();
    RequestSafTask::removeInstance(kTaskId);
    return 0;
}
