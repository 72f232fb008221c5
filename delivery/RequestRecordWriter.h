// RequestRecordWriter: appends the values of a request record to a byte
// array in the record's encoding (see RequestRecordReader): a 32-bit integer
// as four bytes big-endian, a text as its byte count (0xFFFFFFFF for a null
// text) and its UTF-16 units big-endian. Byte for byte what QDataStream
// (version Qt 5.9) writes, without a device between the values and the
// array.
//
// The array is grown once by the expected size and written through a
// cursor (grown again when a value does not fit); finish() gives it the
// size of what was written. Appends to `into`, which it does not own and
// which must outlive it. One thread at a time.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class RequestRecordWriter {
public:
    // `expected`: the bytes the values will probably take (any value works).
    RequestRecordWriter(QByteArray* into, int expected);
    // Calls finish().
    ~RequestRecordWriter();
    RequestRecordWriter(const RequestRecordWriter&) = delete;
    RequestRecordWriter& operator=(const RequestRecordWriter&) = delete;

    RequestRecordWriter& operator<<(qint32 value);
    RequestRecordWriter& operator<<(const QString& text);

    // Cuts the array to what was written; the writer may go on after it.
    void finish();

private:
    // Room for `bytes` more at the cursor.
    char* reserve(qint64 bytes);
    // `count` UTF-16 units to `into`, each big-endian.
    static void putUnitsBigEndian(const ushort* units, int count, char* into);

    QByteArray* const m_into;
    int m_at; // where the next value goes
};
