#include "delivery/RequestRecordWriter.h"

#include <QtEndian>

RequestRecordWriter& RequestRecordWriter::operator<<(qint32 value)
{
    const int at = m_into->size();
    m_into->resize(at + 4);
    qToBigEndian<qint32>(value, m_into->data() + at);
    return *this;
}

RequestRecordWriter& RequestRecordWriter::operator<<(const QString& text)
{
    if (text.isNull())
        return *this << static_cast<qint32>(-1); // 0xFFFFFFFF
    const int units = text.size();
    const int at = m_into->size();
    m_into->resize(at + 4 + 2 * units);
    char* into = m_into->data() + at;
    qToBigEndian<quint32>(static_cast<quint32>(2 * units), into);
    qToBigEndian<quint16>(text.constData(), units, into + 4);
    return *this;
}
