#include "delivery/RequestRecordWriter.h"

#include <QtEndian>

#include <algorithm>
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
    qToBigEndian<quint16>(text.constData(), units, into + 4);
    return *this;
}
