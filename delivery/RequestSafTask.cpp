#include "delivery/RequestSafTask.h"

#include "config/ConfigParser.h"
#include "delivery/IRequest.h"
#include "delivery/IRequestWorker.h"
#include "frame/HostCallbacks.h"
#include "frame/InstanceFolder.h"
#include "frame/TraceText.h"
#include "runtime/HGCmnConvert.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QtEndian>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

namespace {

// The length field in front of every record: signed 64-bit, big-endian.
constexpr qint64 kLengthFieldSize = 8;
constexpr qint64 kBytesPerMegabyte = 1048576;
// No record this store writes is longer: a byte array holds less. A stored
// length above it is corrupt, and no read allocates for it.
constexpr qint64 kMaxRecordLength = std::numeric_limits<int>::max() - 64;
// Bytes read from the file at once when records are read back.
constexpr qint64 kReadAheadSize = 65536;

// A raw result (-1 for an error) as the "%u" of the raw error traces.
uint32_t rawResult(qint64 result)
{
    return static_cast<uint32_t>(result);
}

bool isSeparator(char16_t unit)
{
    return unit == u'/' || unit == u'\\';
}

// Positioned writes and reads on a descriptor, repeated until `count` bytes
// are done, the file ends (read) or an error occurs: the bytes done, or -1
// for an error.
qint64 writeAt(int fd, qint64 offset, const char* data, qint64 count)
{
    qint64 done = 0;
    while (done < count) {
        const ssize_t result =
            ::pwrite(fd, data + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return -1;
        if (result == 0)
            break;
        done += result;
    }
    return done;
}

qint64 readAt(int fd, qint64 offset, char* into, qint64 count)
{
    qint64 done = 0;
    while (done < count) {
        const ssize_t result =
            ::pread(fd, into + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return -1;
        if (result == 0)
            break; // the end of the file
        done += result;
    }
    return done;
}

// The state file: magic, seven int64 values, the stored count, 4 zero
// bytes, and 8 bytes of the SHA-256 of everything before them.
constexpr char kStateMagic[] = "OCTSAFS1";
constexpr int kStateHashOffset = 8 + 7 * 8 + 4 + 4;
constexpr int kStateSize = kStateHashOffset + 8;

QByteArray stateHash(const char* bytes)
{
    return QCryptographicHash::hash(QByteArray::fromRawData(bytes, kStateHashOffset), QCryptographicHash::Sha256)
        .left(8);
}

bool existsOrIsLink(const QFileInfo& info)
{
    return info.exists() || info.isSymLink();
}

} // namespace

Mutex RequestSafTask::s_safLock;
Mutex RequestSafTask::s_initLock;

RequestSafTask::Registry& RequestSafTask::registryLocked()
{
    static Registry stores;
    return stores;
}

RequestSafTask* RequestSafTask::instance(const QString& taskId)
{
    MutexLocker lock(&s_safLock);
    std::unique_ptr<RequestSafTask>& entry = registryLocked()[taskId];
    if (!entry)
        entry.reset(new RequestSafTask(taskId));
    return entry.get();
}

RequestSafTask* RequestSafTask::find(const QString& taskId)
{
    MutexLocker lock(&s_safLock);
    const auto found = registryLocked().find(taskId);
    return found == registryLocked().end() ? nullptr : found->second.get();
}

void RequestSafTask::removeInstance(const QString& taskId)
{
    MutexLocker lock(&s_safLock);
    const auto found = registryLocked().find(taskId);
    if (found == registryLocked().end())
        return;
    RequestSafTask* store = found->second.get();
    if (store->m_initialised) {
        // The state goes with the file, so that the next run knows what the
        // file holds (by default only to say how many requests it discards).
        if (!store->m_keepState) {
            const QString statePath = ToQString(store->m_statePath);
            QFile::remove(statePath);
            store->m_stateFile.setFileName(statePath);
            if (!store->m_stateFile.open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered))
                HostTraceF(0, 3, u"RequestSafTask %s close: opening the state file unsuccessful.",
                           store->traceName());
        }
        store->persistStateLocked();
        store->m_stateFile.close();
        store->m_file.close();
        store->m_initialised = false;
    }
    registryLocked().erase(found); // destroys the store; the file stays on disk
}

QString RequestSafTask::FileNameOf(const QString& taskId)
{
    // Every unit that is escaped lies below 0x100, so an escape is always
    // '%' and two hex digits; '%' itself is escaped, so the name can be
    // read back unambiguously and different ids keep different names.
    static const char kHex[] = "0123456789ABCDEF";
    QString name;
    name.reserve(taskId.size() + 4);
    for (int i = 0; i < taskId.size(); ++i) {
        const char16_t unit = taskId.at(i).unicode();
        const bool escape = unit == u'%' || isSeparator(unit) || unit < 0x20 || unit == 0x7F ||
                            (i == 0 && unit == u'.');
        if (escape) {
            name += QLatin1Char('%');
            name += QLatin1Char(kHex[(unit >> 4) & 0xF]);
            name += QLatin1Char(kHex[unit & 0xF]);
        } else {
            name += QChar(unit);
        }
    }
    name += QStringLiteral(".bin");
    return name;
}

QString RequestSafTask::StateFileNameOf(const QString& taskId)
{
    return FileNameOf(taskId) + QStringLiteral(".state");
}

RequestSafTask::RequestSafTask(const QString& taskId)
    : m_name(taskId), m_nameText(ToHGCmnString(taskId)), m_nameLength(static_cast<size_t>(m_nameText.length()))
{
    HGCmnString instanceFolder;
    if (BuildInstanceFolder(&instanceFolder))
        m_folder = instanceFolder;
}

RequestSafTask::~RequestSafTask() = default; // the file closes with m_file

void RequestSafTask::setFolderName(const HGCmnString& folder)
{
    MutexLocker lock(&s_safLock);
    if (folder.isEmpty()) {
        HostTraceF(0, 3, u"RequestSafTask %s setFolderName: folder name path is empty.", traceName());
        return;
    }
    m_folder = folder;
}

void RequestSafTask::setMaxFileSize(uint32_t megabytes)
{
    MutexLocker lock(&s_safLock);
    setMaxFileSizeLocked(static_cast<qint64>(megabytes) * kBytesPerMegabyte);
}

void RequestSafTask::setMaxFileSizeBytes(qint64 bytes)
{
    MutexLocker lock(&s_safLock);
    setMaxFileSizeLocked(bytes);
}

void RequestSafTask::setMaxFileSizeLocked(qint64 bytes)
{
    if (bytes <= 0) {
        HostTraceF(0, 3, u"RequestSafTask %s setMaxFileSize: max file size is zero.", traceName());
        return;
    }
    if (m_initialised) {
        HostTraceF(0, 3, u"RequestSafTask %s setMaxFileSize: file already opened, max file size %lld kept.",
                   traceName(), m_maxFileSize);
        return;
    }
    m_maxFileSize = bytes;
    m_configuredMaxFileSize = bytes;
}

void RequestSafTask::setMaxStoredRequests(uint32_t maximum)
{
    MutexLocker lock(&s_safLock);
    if (maximum == 0) {
        HostTraceF(0, 3, u"RequestSafTask %s setMaxStoredRequests: max stored requests number is zero.", traceName());
        return;
    }
    m_maxStoredRequests = maximum;
}

void RequestSafTask::setRollOver(bool rollOver)
{
    MutexLocker lock(&s_safLock);
    m_rollOver.store(rollOver, std::memory_order_release);
}

void RequestSafTask::configure(const StoreAndForwardSettings& settings)
{
    setFolderName(settings.folder);
    setMaxFileSize(settings.maxFileSizeMiB);
    setMaxStoredRequests(settings.maxStoredRequests);
    setRollOver(settings.rollOver);
}

bool RequestSafTask::keepStoreSetting() const
{
    const QString value = qEnvironmentVariable(kKeepStoreVariable);
    if (value.isEmpty() || value == QLatin1String("0"))
        return false;
    if (value == QLatin1String("1"))
        return true;
    HostTraceF(0, 1,
               u"RequestSafTask %s init: %s=%s is neither 0 nor 1; stored requests of an earlier run are not kept.",
               traceName(), Utf16Of(QString::fromLatin1(kKeepStoreVariable)), Utf16Of(value));
    return false;
}

bool RequestSafTask::init()
{
    // Examining an earlier run's file makes requests of its records, which
    // looks their actions up in the configuration: not under safLock.
    MutexLocker initGuard(&s_initLock);
    QString path;
    {
        MutexLocker lock(&s_safLock);
        if (m_initialised) {
            HostTraceF(0, 3, u"RequestSafTask %s init: instance initialization already performed.", traceName());
            return true;
        }
        if (m_folder.isEmpty()) {
            HostTraceF(0, 3, u"RequestSafTask %s init: folder name path is empty.", traceName());
            return false;
        }

        // The folder text goes to the resolver as written: it takes one
        // trailing separator off itself, and a text that ends with a
        // separator names a folder even when its last name has a dot
        // ("saf.d/"); without the separator such a last name is taken for a
        // file name and cut off. The resolver creates missing folders.
        const HGCmnString folder = m_folder;
        HGCmnString resolved;
        const int resolution = ConfigParser::ResolveFolderPath(folder.c_str(), &resolved);
        if (resolution == FolderResolution::kNoRoot || resolution == FolderResolution::kCreationFailed ||
            resolved.isEmpty()) {
            HostTraceF(0, 3, u"RequestSafTask %s init: folder %s cannot be used.", traceName(), m_folder.c_str());
            return false;
        }
        path = ToQString(resolved);
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        path += FileNameOf(m_name);
        m_path = ToHGCmnString(path);
        m_statePath = ToHGCmnString(path + QStringLiteral(".state"));
    }
    const QString statePath = path + QStringLiteral(".state");
    const bool keep = keepStoreSetting();
    const EarlierRun earlier = examineEarlierRun(path, statePath, keep);

    MutexLocker lock(&s_safLock);
    m_keepState = keep;
    const bool resume = keep && earlier.sound && earlier.state.storedCount > 0;
    if (earlier.found && !resume) {
        if (keep && !earlier.sound) {
            // Never read blindly, never lost: the file is set aside, its
            // state file with it, and the store starts empty.
            const QString suffix = QStringLiteral(".damaged-") +
                                   QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"));
            QString aside = path + suffix;
            for (int n = 2; existsOrIsLink(QFileInfo(aside)); ++n)
                aside = path + suffix + QLatin1Char('-') + QString::number(n);
            if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0) {
                HostTraceF(0, 1,
                           u"RequestSafTask %s init: the file of an earlier run cannot be resumed (%s); it is set "
                           u"aside as %s and the store starts empty.",
                           traceName(), Utf16Of(earlier.problem), Utf16Of(aside));
                const QString stateAside = statePath + aside.mid(path.size());
                if (existsOrIsLink(QFileInfo(statePath)))
                    (void)::rename(QFile::encodeName(statePath).constData(), QFile::encodeName(stateAside).constData());
            } else {
                HostTraceF(0, 1,
                           u"RequestSafTask %s init: the file of an earlier run cannot be resumed (%s) nor set aside "
                           u"as %s; it is removed and the store starts empty.",
                           traceName(), Utf16Of(earlier.problem), Utf16Of(aside));
            }
        } else if (!earlier.sound) {
            HostTraceF(0, 1,
                       u"RequestSafTask %s init: stored requests of an earlier run discarded; their number cannot be "
                       u"known (%s), the file had %lld bytes.",
                       traceName(), Utf16Of(earlier.problem), earlier.fileSize);
        } else if (!keep && earlier.state.storedCount > 0) {
            HostTraceF(0, 1, u"RequestSafTask %s init: %lu stored requests of an earlier run discarded.", traceName(),
                       earlier.state.storedCount);
        }
        // A file (or a link) left by an earlier run goes; the link itself,
        // never what it points to.
        if (existsOrIsLink(QFileInfo(path))) {
            HostTraceF(0, 3, u"RequestSafTask %s init: file found and removed.", traceName());
            if (!QFile::remove(path))
                HostTraceF(0, 3, u"RequestSafTask %s init: removing the file unsuccessful.", traceName());
        }
    }
    // Records are written and read with positioned calls on the file's
    // descriptor (one call per part of a record); unbuffered, so that no
    // buffer of Qt's stands between those calls and the file.
    m_file.setFileName(path);
    const QIODevice::OpenMode mode =
        QIODevice::ReadWrite | QIODevice::Unbuffered | (resume ? QIODevice::OpenMode() : QIODevice::Truncate);
    if (!m_file.open(mode)) {
        HostTraceF(0, 3, u"RequestSafTask %s init: opening file unsuccessful.", traceName());
        return false;
    }
    // The state file describes the file it was written with only; it is
    // written anew for this run (with the setting), or when the store closes.
    if (existsOrIsLink(QFileInfo(statePath)) && !QFile::remove(statePath))
        HostTraceF(0, 3, u"RequestSafTask %s init: removing the state file unsuccessful.", traceName());
    m_fileSize = 0;
    dropReadAheadLocked();
    if (resume) {
        const RingState& state = earlier.state;
        m_readPosition = state.readPosition;
        m_writePosition = state.writePosition;
        m_storedBytes = state.storedBytes;
        m_storedCount.store(state.storedCount, std::memory_order_release);
        m_maxFileSize = state.ringEnd;
        m_totalHeaderExcess = state.totalHeaderExcess;
        m_lastHeaderExcess = state.lastHeaderExcess;
        m_positionAfterSplitWrite = earlier.splitWriteEnd;
        m_positionAfterSplitRead = 0;
        m_fileSize = earlier.fileSize;
        m_full.store(false, std::memory_order_release);
        m_adoptedSize = state.ringSize != m_configuredMaxFileSize;
        HostTraceF(0, 1, u"RequestSafTask %s init: %lu stored requests of an earlier run resumed.", traceName(),
                   state.storedCount - earlier.actionGone);
        if (earlier.actionGone > 0)
            HostTraceF(0, 1,
                       u"RequestSafTask %s init: %lu stored requests of an earlier run dropped, their action no longer "
                       u"exists.",
                       traceName(), earlier.actionGone);
        if (m_adoptedSize)
            HostTraceF(0, 1,
                       u"RequestSafTask %s init: the resumed ring keeps its size of %lld bytes until it is empty, then "
                       u"it takes the configured %lld bytes.",
                       traceName(), state.ringSize, m_configuredMaxFileSize);
    }
    if (keep) {
        m_stateFile.setFileName(statePath);
        if (!m_stateFile.open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered))
            HostTraceF(0, 1,
                       u"RequestSafTask %s init: opening the state file unsuccessful; stored requests will not be "
                       u"kept.",
                       traceName());
        persistStateLocked();
    }
    m_initialised = true;
    return true;
}

bool RequestSafTask::decodeState(const QByteArray& bytes, RingState* state, QString* problem)
{
    if (bytes.size() != kStateSize || std::memcmp(bytes.constData(), kStateMagic, 8) != 0 ||
        qFromBigEndian<quint32>(bytes.constData() + kStateHashOffset - 4) != 0 ||
        stateHash(bytes.constData()) != bytes.mid(kStateHashOffset)) {
        *problem = QStringLiteral("its state file is damaged");
        return false;
    }
    const char* at = bytes.constData() + 8;
    const auto next = [&at]() {
        const qint64 value = qFromBigEndian<qint64>(at);
        at += 8;
        return value;
    };
    state->ringSize = next();
    state->ringEnd = next();
    state->totalHeaderExcess = next();
    state->lastHeaderExcess = next();
    state->readPosition = next();
    state->writePosition = next();
    state->storedBytes = next();
    state->storedCount = qFromBigEndian<quint32>(at);
    const RingState& s = *state;
    const bool fits = s.ringSize > 0 && s.ringEnd >= s.ringSize && s.totalHeaderExcess == s.ringEnd - s.ringSize &&
                      s.lastHeaderExcess >= 0 && s.lastHeaderExcess < kLengthFieldSize &&
                      s.lastHeaderExcess <= s.totalHeaderExcess && s.readPosition >= 0 &&
                      s.readPosition <= s.ringEnd && s.writePosition >= 0 && s.writePosition <= s.ringEnd &&
                      s.storedBytes >= 0 && s.storedBytes <= s.ringEnd &&
                      (s.storedCount == 0) == (s.storedBytes == 0) &&
                      static_cast<qint64>(s.storedCount) <= s.storedBytes / kLengthFieldSize;
    if (!fits) {
        *problem = QStringLiteral("its state file holds positions outside the ring");
        return false;
    }
    return true;
}

RequestSafTask::EarlierRun RequestSafTask::examineEarlierRun(const QString& path, const QString& statePath,
                                                             bool readRequests)
{
    EarlierRun run;
    const QFileInfo info(path);
    run.found = existsOrIsLink(info);
    if (!run.found)
        return run;
    if (info.isSymLink() || !info.isFile()) {
        run.problem = QStringLiteral("it is not a regular file");
        return run;
    }
    run.fileSize = info.size();
    const QFileInfo stateInfo(statePath);
    if (!existsOrIsLink(stateInfo)) {
        if (run.fileSize == 0) {
            run.sound = true; // nothing was ever stored in it
            return run;
        }
        run.problem = QStringLiteral("no state file records its positions");
        return run;
    }
    QFile stateFile(statePath);
    if (stateInfo.isSymLink() || !stateInfo.isFile() || !stateFile.open(QIODevice::ReadOnly)) {
        run.problem = QStringLiteral("its state file cannot be read");
        return run;
    }
    if (!decodeState(stateFile.read(kStateSize + 1), &run.state, &run.problem))
        return run;

    // Every record from the read position on, as the reader would take it:
    // each length against what is left of the stored bytes and of the file,
    // and the last one must end at the write position.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        run.problem = QStringLiteral("it cannot be read");
        return run;
    }
    const RingState& s = run.state;
    const int fd = file.handle();
    qint64 position = s.readPosition;
    qint64 left = s.storedBytes;
    bool wrapped = false;
    for (uint32_t i = 1; i <= s.storedCount; ++i) {
        const qint64 afterField = position + kLengthFieldSize;
        char field[kLengthFieldSize];
        if (afterField > s.ringEnd || afterField > run.fileSize ||
            readAt(fd, position, field, kLengthFieldSize) != kLengthFieldSize) {
            run.problem = QStringLiteral("the length field of record %1 lies outside the file").arg(i);
            return run;
        }
        const qint64 length = qFromBigEndian<qint64>(field);
        if (length < 0 || length > kMaxRecordLength || length > left - kLengthFieldSize) {
            run.problem = QStringLiteral("record %1 has the length %2, more than is left").arg(i).arg(length);
            return run;
        }
        const qint64 first = std::min(length, s.ringEnd - afterField);
        const qint64 second = length - first;
        if (afterField + first > run.fileSize || second > run.fileSize || (second > 0 && wrapped)) {
            run.problem = QStringLiteral("record %1 reaches past the end of the file").arg(i);
            return run;
        }
        if (readRequests) {
            QByteArray record(static_cast<int>(length), Qt::Uninitialized);
            if (readAt(fd, afterField, record.data(), first) != first ||
                readAt(fd, 0, record.data() + first, second) != second) {
                run.problem = QStringLiteral("record %1 cannot be read").arg(i);
                return run;
            }
            IRequest::RecordStatus status = IRequest::RecordStatus::Corrupt;
            std::unique_ptr<IRequest> request(IRequest::ReadRecord(record, &status));
            if (status == IRequest::RecordStatus::Corrupt) {
                run.problem = QStringLiteral("record %1 is not a request").arg(i);
                return run;
            }
            run.actionGone += status == IRequest::RecordStatus::ActionGone ? 1 : 0;
        }
        if (second > 0) {
            wrapped = true;
            position = second;
            run.splitWriteEnd = second;
        } else {
            position = afterField + first;
        }
        left -= kLengthFieldSize + length;
    }
    if (position != s.writePosition || left != 0) {
        run.problem = QStringLiteral("its records do not end where its state says");
        return run;
    }
    run.sound = true;
    return run;
}

void RequestSafTask::persistStateLocked()
{
    if (!m_stateFile.isOpen())
        return;
    char bytes[kStateSize] = {};
    std::memcpy(bytes, kStateMagic, 8);
    char* at = bytes + 8;
    for (const qint64 value : {m_maxFileSize - m_totalHeaderExcess, m_maxFileSize, m_totalHeaderExcess,
                               m_lastHeaderExcess, m_readPosition, m_writePosition, m_storedBytes}) {
        qToBigEndian<qint64>(value, at);
        at += 8;
    }
    qToBigEndian<quint32>(m_storedCount.load(std::memory_order_relaxed), at);
    const QByteArray hash = stateHash(bytes);
    std::memcpy(bytes + kStateHashOffset, hash.constData(), 8);
    if (writeAt(m_stateFile.handle(), 0, bytes, kStateSize) != kStateSize)
        HostTraceF(0, 3, u"RequestSafTask %s state file: write unsuccessful.", traceName());
}

void RequestSafTask::takeConfiguredSizeWhenEmptyLocked()
{
    if (!m_adoptedSize || m_storedCount.load(std::memory_order_relaxed) != 0)
        return;
    m_adoptedSize = false;
    m_readPosition = 0;
    m_writePosition = 0;
    m_storedBytes = 0;
    m_positionAfterSplitRead = 0;
    m_positionAfterSplitWrite = 0;
    m_maxFileSize = m_configuredMaxFileSize;
    m_lastHeaderExcess = 0;
    m_totalHeaderExcess = 0;
    dropReadAheadLocked();
    if (!m_file.resize(0))
        HostTraceF(0, 3, u"RequestSafTask %s flushFile: truncating the file unsuccessful.", traceName());
    m_fileSize = 0;
    HostTraceF(0, 3, u"RequestSafTask %s readFromFile: the resumed ring is empty and takes the configured size %lld.",
               traceName(), m_maxFileSize);
}

bool RequestSafTask::addRequest(const IRequest& request, RequestList* handedBack)
{
    // Serialised before the lock is taken, behind its length field: it
    // needs nothing of the store, and goes to the file as it is.
    QByteArray record = IRequest::WriteRecord(request, static_cast<int>(kLengthFieldSize));
    qToBigEndian<qint64>(record.size() - kLengthFieldSize, record.data());
    TakenRecords taken;
    bool written = false;
    {
        MutexLocker lock(&s_safLock);
        written = writeLocked(record, &taken);
    }
    handBack(taken, handedBack);
    return written;
}

bool RequestSafTask::storeBytes(const QByteArray& record)
{
    MutexLocker lock(&s_safLock);
    if (m_rollOver.load(std::memory_order_relaxed)) {
        HostTraceF(0, 3, u"RequestSafTask %s storeBytes: roll-over is on, records are stored as requests only.",
                   traceName());
        return false;
    }
    // The whole record, length field first, in the reused buffer.
    const qint64 n = record.size();
    m_recordBuffer.resize(static_cast<int>(kLengthFieldSize + n));
    char* framed = m_recordBuffer.data();
    qToBigEndian<qint64>(n, framed);
    if (n > 0)
        std::memcpy(framed + kLengthFieldSize, record.constData(), static_cast<size_t>(n));
    return writeLocked(m_recordBuffer, nullptr);
}

bool RequestSafTask::writeLocked(const QByteArray& framed, TakenRecords* taken)
{
    if (!m_initialised) {
        HostTraceF(0, 3, u"RequestSafTask %s add request: RequestSafTask instance not initialized.", traceName());
        return false;
    }
    if (!m_rollOver.load(std::memory_order_relaxed) && m_full.load(std::memory_order_relaxed))
        return false;
    if (!writeToFileLocked(framed, taken)) {
        HostTraceF(0, 3, u"RequestSafTask %s write: write to file unsuccessful.", traceName());
        return false;
    }
    return true;
}

qint64 RequestSafTask::freeSpaceLocked() const
{
    if (m_storedCount.load(std::memory_order_relaxed) == 0)
        return m_maxFileSize;
    if (m_writePosition > m_readPosition)
        return (m_maxFileSize - m_writePosition) + m_readPosition;
    return m_readPosition - m_writePosition; // 0 when equal: the ring is full
}

void RequestSafTask::traceSizeRefusalLocked(qint64 length) const
{
    if (m_writePosition > m_readPosition)
        HostTraceF(0, 3,
                   u"RequestSafTask %s writeToFile: data length %lld to be written to write file index %lld exceeds "
                   u"maximum file size %lld.",
                   traceName(), length, m_writePosition, m_maxFileSize);
    else
        HostTraceF(0, 3,
                   u"RequestSafTask %s writeToFile: data length %lld to be written to write file index %lld exceeds "
                   u"read file index %lld.",
                   traceName(), length, m_writePosition, m_readPosition);
}

bool RequestSafTask::writeToFileLocked(const QByteArray& framed, TakenRecords* taken)
{
    const qint64 length = framed.size();
    const qint64 n = length - kLengthFieldSize;
    const bool rollOver = m_rollOver.load(std::memory_order_relaxed);

    // A record longer than the whole ring never fits: refused before any
    // stored record is taken out for it, and without marking the ring full
    // (it may be empty, and nothing would ever clear the mark).
    if (length > m_maxFileSize) {
        traceSizeRefusalLocked(length);
        return false;
    }

    if (rollOver) {
        if (!retrieveRequestsFromBeingOverwrittenLocked(length, taken)) {
            HostTraceF(0, 3, u"RequestSafTask %s writeToFile: unsuccessful retrieved request.", traceName());
            return false;
        }
        if (freeSpaceLocked() < length) {
            traceSizeRefusalLocked(length);
            return false;
        }
    } else {
        const uint32_t stored = m_storedCount.load(std::memory_order_relaxed);
        if (stored > m_maxStoredRequests) {
            HostTraceF(0, 3,
                       u"RequestSafTask %s writeToFile: added requests number %lu exceeds maximum stored requests "
                       u"number %lu.",
                       traceName(), stored, m_maxStoredRequests);
            m_full.store(true, std::memory_order_release);
            return false;
        }
        if (freeSpaceLocked() < length) {
            traceSizeRefusalLocked(length);
            m_full.store(true, std::memory_order_release);
            return false;
        }
    }

    const char* record = framed.constData();
    // The two traces of every record written are put together from their
    // parts (TraceLine): read from their formats they cost about as much as
    // the record's write. Each names the format its text is.
    if (HostTraceWanted(3)) {
        // u"RequestSafTask %s writeToFile: byte array of length %lld."
        TraceLine line;
        line << u"RequestSafTask ";
        line.append(traceName(), m_nameLength);
        line << u" writeToFile: byte array of length " << static_cast<long long>(n) << u".";
        HostTrace(0, 3, line.text());
    }
    qint64 end = 0; // where the record ends
    if (m_maxFileSize - m_writePosition >= length) {
        const qint64 written = writeAtLocked(m_writePosition, record, length);
        if (written != length) {
            HostTraceF(0, 3, u"RequestSafTask %s writeToFile: write raw data error %u", traceName(),
                       rawResult(written));
            return false;
        }
        end = m_writePosition + length;
        m_fileSize = std::max(m_fileSize, end);
    } else {
        // The record wraps: the length field goes whole, the bytes up to
        // the ring's end and the rest from offset 0.
        const qint64 writtenField = writeAtLocked(m_writePosition, record, kLengthFieldSize);
        if (writtenField != kLengthFieldSize) {
            HostTraceF(0, 3, u"RequestSafTask %s writeToFile: write raw data error %u", traceName(),
                       rawResult(writtenField));
            return false;
        }
        const qint64 afterField = m_writePosition + kLengthFieldSize;
        m_fileSize = std::max(m_fileSize, afterField);
        const qint64 first = afterField < m_maxFileSize ? m_maxFileSize - afterField : 0;
        if (afterField > m_maxFileSize) {
            const qint64 excess = afterField - m_maxFileSize;
            m_lastHeaderExcess = excess;
            m_maxFileSize += excess;
            m_totalHeaderExcess += excess;
            HostTraceF(0, 3,
                       u"RequestSafTask %s writeToFile: writing number of bytes header results write file index %lld "
                       u"exceeding max file size %lld with %lld bytes",
                       traceName(), afterField, m_maxFileSize, excess);
        }
        if (first == 0)
            HostTraceF(0, 3, u"RequestSafTask %s writeToFile: split data first part length is 0", traceName());
        if (first > 0) {
            const qint64 written = writeAtLocked(afterField, record + kLengthFieldSize, first);
            if (written != first) {
                HostTraceF(0, 3, u"RequestSafTask %s writeToFile: split data first part write raw data error %u",
                           traceName(), rawResult(written));
                return false;
            }
            m_fileSize = std::max(m_fileSize, afterField + first);
        }
        const qint64 second = n - first;
        const qint64 written = writeAtLocked(0, record + kLengthFieldSize + first, second);
        if (written != second) {
            HostTraceF(0, 3, u"RequestSafTask %s writeToFile: split data second part write raw data error %u",
                       traceName(), rawResult(written));
            return false;
        }
        end = second;
        // Kept whatever the roll-over setting, so that switching roll-over
        // on while a wrapped record is stored does not make its read look
        // inconsistent.
        m_positionAfterSplitWrite = end;
    }

    m_writePosition = end;
    m_storedBytes += length;
    const uint32_t stored = m_storedCount.load(std::memory_order_relaxed) + 1;
    m_storedCount.store(stored, std::memory_order_release);
    if (HostTraceWanted(3)) {
        // u"RequestSafTask %s writeToFile: added requests incremented to %lu, resulted write file position %lld, "
        // u"file size %lld"
        TraceLine line;
        line << u"RequestSafTask ";
        line.append(traceName(), m_nameLength);
        line << u" writeToFile: added requests incremented to " << stored << u", resulted write file position "
             << static_cast<long long>(m_writePosition) << u", file size " << static_cast<long long>(m_fileSize);
        HostTrace(0, 3, line.text());
    }
    persistStateLocked();
    return true;
}

qint64 RequestSafTask::writeAtLocked(qint64 offset, const char* data, qint64 count)
{
    // What the read-ahead holds from the written bytes on is out of date.
    const qint64 readAheadEnd = m_readAheadOffset + m_readAheadSize;
    if (count > 0 && offset < readAheadEnd && offset + count > m_readAheadOffset)
        m_readAheadSize = offset > m_readAheadOffset ? offset - m_readAheadOffset : 0;
    return writeAt(m_file.handle(), offset, data, count);
}

qint64 RequestSafTask::readAtLocked(qint64 offset, char* into, qint64 count)
{
    if (count <= 0)
        return 0;
    if (offset >= m_readAheadOffset && offset + count <= m_readAheadOffset + m_readAheadSize) {
        std::memcpy(into, m_readAhead.get() + (offset - m_readAheadOffset), static_cast<size_t>(count));
        return count;
    }
    if (count > kReadAheadSize)
        return readAt(m_file.handle(), offset, into, count);
    // One read for the records behind this one too, as far as any are
    // stored (a record never reaches past them): a store read one record at
    // a time makes one system call per record, one read in a row many
    // records per call.
    if (!m_readAhead)
        m_readAhead.reset(new char[kReadAheadSize]);
    const qint64 wanted = std::max(count, std::min<qint64>(kReadAheadSize, m_storedBytes));
    dropReadAheadLocked();
    const qint64 got = readAt(m_file.handle(), offset, m_readAhead.get(), wanted);
    if (got < 0)
        return got;
    m_readAheadOffset = offset;
    m_readAheadSize = got;
    const qint64 done = std::min(got, count);
    std::memcpy(into, m_readAhead.get(), static_cast<size_t>(done));
    return done;
}

void RequestSafTask::dropReadAheadLocked()
{
    m_readAheadOffset = 0;
    m_readAheadSize = 0;
}

bool RequestSafTask::retrieveRequestsFromBeingOverwrittenLocked(qint64 length, TakenRecords* taken)
{
    const qint64 space = m_writePosition <= m_readPosition ? m_readPosition - m_writePosition
                                                           : (m_maxFileSize - m_writePosition) + m_readPosition;
    if (space < length) {
        HostTraceF(0, 3,
                   u"RequestSafTask %s retrieveRequestsFromBeingOverwritten: data length %lld to be written to file "
                   u"position %lld exceeds read file position %lld.",
                   traceName(), length, m_writePosition, m_readPosition);
        if (!overwriteExceedingSizeLocked(length, taken))
            return false;
    }
    const uint32_t stored = m_storedCount.load(std::memory_order_relaxed);
    if (stored > m_maxStoredRequests - 1) {
        HostTraceF(0, 3,
                   u"RequestSafTask %s retrieveRequestsFromBeingOverwritten: added requests number %lu exceeds "
                   u"maximum stored requests number %lu.",
                   traceName(), stored, m_maxStoredRequests);
        if (!overwriteExceedingRequestsNumberLocked(taken))
            return false;
    }
    return true;
}

bool RequestSafTask::overwriteExceedingSizeLocked(qint64 length, TakenRecords* taken)
{
    for (;;) {
        QByteArray bytes;
        bool read = false;
        if (!readLocked(&bytes, &read)) {
            HostTraceF(0, 3, u"RequestSafTask %s overwriteExceedingSize: unsuccessful read.", traceName());
            return false;
        }
        if (!read) {
            HostTraceF(0, 3, u"RequestSafTask %s overwriteExceedingSize: done reading from file (or nothing to read).",
                       traceName());
            return true;
        }
        if (taken)
            taken->push_back({std::move(bytes), TakenBy::ExceedingSize});
        // Read and write position equal after a read: the ring is empty.
        const qint64 space = m_readPosition > m_writePosition ? m_readPosition - m_writePosition
                                                              : (m_maxFileSize - m_writePosition) + m_readPosition;
        if (space >= length)
            return true;
    }
}

bool RequestSafTask::overwriteExceedingRequestsNumberLocked(TakenRecords* taken)
{
    while (m_storedCount.load(std::memory_order_relaxed) > m_maxStoredRequests - 1) {
        QByteArray bytes;
        bool read = false;
        if (!readLocked(&bytes, &read)) {
            HostTraceF(0, 3, u"RequestSafTask %s overwriteExceedingRequestsNumber: unsuccessful read.", traceName());
            return false;
        }
        if (!read) {
            HostTraceF(0, 3,
                       u"RequestSafTask %s overwriteExceedingRequestsNumber: done reading from file (or nothing to "
                       u"read).",
                       traceName());
            return true;
        }
        if (taken)
            taken->push_back({std::move(bytes), TakenBy::ExceedingRequestsNumber});
    }
    return true;
}

bool RequestSafTask::getRequestList(RequestList* list, uint32_t maximum)
{
    std::vector<QByteArray> records;
    bool succeeded = true;
    {
        MutexLocker lock(&s_safLock);
        const uint32_t stored = m_storedCount.load(std::memory_order_relaxed);
        if (stored == 0 || !m_initialised) {
            HostTraceF(0, 3,
                       u"RequestSafTask %s get request list: number of added requests is null, or RequestSafTask "
                       u"instance is not initialized.",
                       traceName());
            return false;
        }
        const uint32_t wanted = std::min(maximum, stored);
        records.reserve(wanted);
        for (uint32_t i = 0; i < wanted; ++i) {
            QByteArray bytes;
            bool read = false;
            if (!readLocked(&bytes, &read)) {
                HostTraceF(0, 3, u"RequestSafTask %s get request list: unsuccessful read.", traceName());
                succeeded = false;
                break;
            }
            if (!read)
                break;
            records.push_back(std::move(bytes));
        }
    }
    // The records are out of the file: each one that makes a request is
    // handed on, in order, whatever happens to the others. Each shares what
    // it has equal to the one made before it.
    std::unique_ptr<IRequest> last; // the one made before, when the caller gave no list
    const IRequest* previous = nullptr;
    for (const QByteArray& record : records) {
        std::unique_ptr<IRequest> request = requestOf(record, previous);
        if (!request) {
            HostTraceF(0, 3, u"RequestSafTask %s get request list: unsuccessful read.", traceName());
            succeeded = false;
            continue;
        }
        previous = request.get();
        if (list)
            list->push_back(std::move(request));
        else
            last = std::move(request);
    }
    return succeeded;
}

bool RequestSafTask::readBytes(QByteArray* record)
{
    MutexLocker lock(&s_safLock);
    record->clear();
    if (m_rollOver.load(std::memory_order_relaxed)) {
        HostTraceF(0, 3, u"RequestSafTask %s readBytes: roll-over is on, records are read as requests only.",
                   traceName());
        return false;
    }
    if (!m_initialised) {
        HostTraceF(0, 3, u"RequestSafTask %s readBytes: RequestSafTask instance not initialized.", traceName());
        return false;
    }
    bool read = false;
    return readLocked(record, &read);
}

bool RequestSafTask::readLocked(QByteArray* bytes, bool* read)
{
    *read = false;
    if (m_storedCount.load(std::memory_order_relaxed) == 0)
        return true; // nothing to read
    if (!readFromFileLocked(bytes)) {
        HostTraceF(0, 3, u"RequestSafTask %s read: read from file unsuccessful.", traceName());
        return false;
    }
    *read = true;
    return true;
}

bool RequestSafTask::readRawLocked(qint64 offset, char* into, qint64 count, const char16_t* errorFormat,
                                   qint64* got)
{
    *got = readAtLocked(offset, into, count);
    if (*got < 0) {
        HostTraceFRuntime(0, 3, errorFormat, traceName(), rawResult(*got));
        return false;
    }
    return *got == count;
}

bool RequestSafTask::readFromFileLocked(QByteArray* bytes)
{
    static const char16_t kReadError[] = u"RequestSafTask %s readFromFile: read raw data error %u";
    static const char16_t kSecondPartError[] =
        u"RequestSafTask %s readFromFile: split data second part read raw data error %u";
    // The stored data is never trusted: whatever does not fit the ring is
    // handled as a length that does not match, and the store is flushed.
    const auto mismatch = [this]() OCT_REQUIRES(s_safLock) {
        HostTraceF(0, 3, u"RequestSafTask %s readFromFile: expected length different than actual read length of byte "
                         u"array.",
                   traceName());
        flushFileLocked();
        return false;
    };

    bytes->clear();
    char field[kLengthFieldSize];
    qint64 got = 0;
    if (!readRawLocked(m_readPosition, field, kLengthFieldSize, kReadError, &got))
        return got < 0 ? false : mismatch(); // the file ends inside the length field
    const qint64 length = qFromBigEndian<qint64>(field);
    HostTraceF(0, 3, u"RequestSafTask %s readFromFile: read file position %lld, expected length %lld of byte array.",
               traceName(), m_readPosition, length);

    // m_fileSize is what this store has written; a file cut behind its back
    // shows as a short read below.
    const qint64 afterField = m_readPosition + kLengthFieldSize;
    if (length < 0 || length > m_maxFileSize || length > kMaxRecordLength ||
        length > m_fileSize - kLengthFieldSize || afterField > m_maxFileSize)
        return mismatch();

    // The first part ends at the ring's end at the latest; only a record
    // that reaches it continues at offset 0. As the length is no larger than
    // the file (which the ring holds), the rest ends before the record's own
    // beginning.
    const qint64 first = std::min(length, m_maxFileSize - afterField);
    const qint64 second = length - first;
    QByteArray data(static_cast<int>(length), Qt::Uninitialized);
    if (!readRawLocked(afterField, data.data(), first, kReadError, &got))
        return got < 0 ? false : mismatch(); // the file ends before the ring does
    qint64 end = afterField + first;
    if (second > 0) {
        if (!readRawLocked(0, data.data() + first, second, kSecondPartError, &got))
            return got < 0 ? false : mismatch();
        end = second;
        if (m_rollOver.load(std::memory_order_relaxed)) {
            m_positionAfterSplitRead = end;
            if (m_positionAfterSplitRead != m_positionAfterSplitWrite) {
                HostTraceF(0, 3,
                           u"RequestSafTask %s readFromFile: rolled over read file position %lld different than "
                           u"rolled over write file position %lld.",
                           traceName(), m_positionAfterSplitRead, m_positionAfterSplitWrite);
                flushFileLocked();
                return false;
            }
        }
    }

    // A record never reaches past what was written: otherwise it would take
    // bytes of the next record, or stale ones, and leave the read position
    // where no record starts.
    const qint64 footprint = kLengthFieldSize + length;
    const bool lastRecord = m_storedCount.load(std::memory_order_relaxed) == 1;
    if (footprint > m_storedBytes || (lastRecord && footprint != m_storedBytes))
        return mismatch();
    m_readPosition = end;
    m_storedBytes -= footprint;
    const uint32_t stored = m_storedCount.load(std::memory_order_relaxed);
    if (stored > 0) {
        m_storedCount.store(stored - 1, std::memory_order_release);
        HostTraceF(0, 3, u"RequestSafTask %s readFromFile: added requests decremented to %lu.", traceName(),
                   stored - 1);
    }
    *bytes = std::move(data);
    HostTraceF(0, 3, u"RequestSafTask %s readFromFile: resulted read file position %lld.", traceName(),
               m_readPosition);
    if (!m_rollOver.load(std::memory_order_relaxed))
        m_full.store(false, std::memory_order_release);
    takeConfiguredSizeWhenEmptyLocked();
    persistStateLocked();
    return true;
}

void RequestSafTask::flushFileLocked()
{
    m_readPosition = 0;
    m_writePosition = 0;
    m_full.store(false, std::memory_order_release);
    m_storedCount.store(0, std::memory_order_release);
    m_storedBytes = 0;
    m_positionAfterSplitRead = 0;
    m_positionAfterSplitWrite = 0;
    dropReadAheadLocked();
    if (!m_file.resize(0))
        HostTraceF(0, 3, u"RequestSafTask %s flushFile: truncating the file unsuccessful.", traceName());
    m_fileSize = 0;
    if (m_totalHeaderExcess != 0) {
        m_maxFileSize -= m_totalHeaderExcess;
        m_lastHeaderExcess = 0;
        m_totalHeaderExcess = 0;
    }
    if (m_adoptedSize) { // a resumed ring of an earlier run's size
        m_maxFileSize = m_configuredMaxFileSize;
        m_adoptedSize = false;
    }
    HostTraceF(0, 3, u"RequestSafTask %s flushFile: File is flushed.", traceName());
    persistStateLocked();
}

std::unique_ptr<IRequest> RequestSafTask::requestOf(const QByteArray& record, const IRequest* previous)
{
    return std::unique_ptr<IRequest>(IRequest::ReadRecord(record, nullptr, previous));
}

void RequestSafTask::handBack(const TakenRecords& taken, RequestList* handedBack) const
{
    std::unique_ptr<IRequest> last; // the one made before, without handedBack
    const IRequest* previous = nullptr;
    for (const TakenRecord& record : taken) {
        std::unique_ptr<IRequest> request = requestOf(record.bytes, previous);
        if (!request) {
            if (record.takenBy == TakenBy::ExceedingSize)
                HostTraceF(0, 3, u"RequestSafTask %s overwriteExceedingSize: unsuccessful read.", traceName());
            else
                HostTraceF(0, 3, u"RequestSafTask %s overwriteExceedingRequestsNumber: unsuccessful read.",
                           traceName());
            continue;
        }
        previous = request.get();
        if (handedBack)
            handedBack->push_back(std::move(request));
        else
            last = std::move(request);
    }
}

RequestSafTask::Positions RequestSafTask::positions() const
{
    MutexLocker lock(&s_safLock);
    return Positions{m_readPosition, m_writePosition, m_maxFileSize, m_totalHeaderExcess};
}

QString RequestSafTask::path() const
{
    MutexLocker lock(&s_safLock);
    return ToQString(m_path);
}
