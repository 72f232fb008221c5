// RequestRecordWriter: appends the values of a request record to a byte
// array in the record's encoding (see RequestRecordReader): a 32-bit integer
// as four bytes big-endian, a text as its byte count (0xFFFFFFFF for a null
// text) and its UTF-16 units big-endian. Byte for byte what QDataStream
// (version Qt 5.9) writes, without a device between the values and the
// array.
//
// Appends to `into`, which it does not own and which must outlive it. One
// thread at a time.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class RequestRecordWriter {
public:
    explicit RequestRecordWriter(QByteArray* into) : m_into(into) {}
    RequestRecordWriter(const RequestRecordWriter&) = delete;
    RequestRecordWriter& operator=(const RequestRecordWriter&) = delete;

    RequestRecordWriter& operator<<(qint32 value);
    RequestRecordWriter& operator<<(const QString& text);

private:
    QByteArray* const m_into;
};
