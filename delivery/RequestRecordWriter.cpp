#include "delivery/RequestRecordWriter.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>

RequestRecordWriter::RequestRecordWriter(QByteArray* into, int expected) : m_into(into), m_at(into->size())
{
    const qint64 wanted = static_cast<qint64>(m_at) + std::max(expected, 0);
    m_into->resize(static_cast<int>(std::min<qint64>(wanted, std::numeric_limits<int>::max() / 2)));
}

RequestRecordWriter::~RequestRecordWriter()
{
    finish();
}

void RequestRecordWriter::finish()
{
    if (m_into->size() != m_at)
        m_into->resize(m_at);
}

char* RequestRecordWriter::reserve(qint64 bytes)
{
    const qint64 end = static_cast<qint64>(m_at) + bytes;
    constexpr qint64 kMaxSize = std::numeric_limits<int>::max() - 64; // what a byte array holds at most
    if (end > kMaxSize)
        qBadAlloc(); // as a byte array that cannot grow
    if (end > m_into->size()) {
        // Grown by at least half again, as a byte array grows when appended to.
        const qint64 grown = std::max(end, static_cast<qint64>(m_into->size()) * 3 / 2);
        m_into->resize(static_cast<int>(std::min(grown, kMaxSize)));
    }
    char* at = m_into->data() + m_at;
    m_at = static_cast<int>(end);
    return at;
}

RequestRecordWriter& RequestRecordWriter::operator<<(qint32 value)
{
    qToBigEndian<qint32>(value, reserve(4));
    return *this;
}

RequestRecordWriter& RequestRecordWriter::operator<<(const QString& text)
{
    if (text.isNull())
        return *this << static_cast<qint32>(-1); // 0xFFFFFFFF
    const int units = text.size();
    char* into = reserve(4 + 2 * static_cast<qint64>(units));
    qToBigEndian<quint32>(static_cast<quint32>(2 * units), into);
    putUnitsBigEndian(reinterpret_cast<const ushort*>(text.constData()), units, into + 4);
    return *this;
}

void RequestRecordWriter::putUnitsBigEndian(const ushort* units, int count, char* into)
{
#if Q_BYTE_ORDER == Q_BIG_ENDIAN
    std::memcpy(into, units, 2 * static_cast<size_t>(count));
#else
    // Four units a step: the two bytes of every unit in a 64-bit word
    // swapped at once (a text is most of a record, and one unit a step is
    // most of the time a record takes to write).
    constexpr quint64 kLowBytes = 0x00FF00FF00FF00FFu;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        quint64 word;
        std::memcpy(&word, units + i, sizeof word);
        word = ((word & kLowBytes) << 8) | ((word >> 8) & kLowBytes);
        std::memcpy(into + 2 * i, &word, sizeof word);
    }
    for (; i < count; ++i)
        qToBigEndian<quint16>(units[i], into + 2 * i);
#endif
}
