#include "delivery/RequestRecordReader.h"

#include <QtEndian>

#include <cstring>

bool RequestRecordReader::readInt32(qint32* value)
{
    *value = 0;
    if (m_status != Status::Ok)
        return false;
    if (remaining() < 4) {
        m_at = m_end;
        m_status = Status::ReadPastEnd;
        return false;
    }
    *value = qFromBigEndian<qint32>(m_at);
    m_at += 4;
    return true;
}

bool RequestRecordReader::readText(QString* text, const QString& like)
{
    text->clear();
    qint32 field = 0;
    if (!readInt32(&field))
        return false;
    const quint32 bytes = static_cast<quint32>(field);
    if (bytes == 0xFFFFFFFFu) { // a null text
        *text = QString();
        return true;
    }
    // The length is bounded by the bytes that are really there, so the
    // text's allocation is never larger than the record.
    if ((bytes & 1u) != 0 || static_cast<qint64>(bytes) > remaining()) {
        m_status = Status::ReadCorruptData;
        return false;
    }
    const int units = static_cast<int>(bytes / 2);
    const char* source = m_at;
    m_at += bytes;
    if (!like.isNull() && like.size() == units) {
        const QChar* known = like.constData();
        int i = 0;
        while (i < units && qFromBigEndian<quint16>(source + 2 * i) == known[i].unicode())
            ++i;
        if (i == units) {
            *text = like;
            return true;
        }
    }
    // An empty text that is not null keeps its own (empty) buffer, so that
    // it is written back as an empty text.
    QString result(units, Qt::Uninitialized);
    qFromBigEndian<quint16>(source, units, result.data());
    *text = std::move(result);
    return true;
}
