// RequestRecordReader: reads the values of a stored request record straight
// from its bytes, in the encoding the record has always had (that of
// QDataStream, version Qt 5.9, big-endian): a 32-bit integer as four bytes,
// a text as its byte count (uint32; 0xFFFFFFFF for a null text) followed by
// its UTF-16 units. No device and no copy of the record stand between the
// bytes and the values read.
//
// It never trusts the record: every value is checked against the bytes left
// before it is read, and a value that is not all there leaves the reader at
// ReadPastEnd (cut short) or ReadCorruptData (a length that cannot be).
// Once the status is not Ok, every later read fails and the first status is
// kept. No allocation is larger than the record.
//
// Requests read one after the other (a batch taken out of a store) often
// repeat each other's texts: a reader may be given the request read just
// before (`previous`), whose equal texts and parts the new request then
// shares instead of making its own.
//
// Owns nothing: the record's bytes and `previous` must outlive the reader.
// One thread at a time.
#pragma once

#include <QString>
#include <QtGlobal>

class IRequest;

class RequestRecordReader {
public:
    enum class Status { Ok, ReadPastEnd, ReadCorruptData };

    RequestRecordReader(const char* data, qint64 size, const IRequest* previous = nullptr)
        : m_at(data), m_end(data + size), m_previous(previous)
    {
    }
    RequestRecordReader(const RequestRecordReader&) = delete;
    RequestRecordReader& operator=(const RequestRecordReader&) = delete;

    Status status() const { return m_status; }
    bool ok() const { return m_status == Status::Ok; }
    // Sets the status when it is still Ok (the first fault is kept).
    void setStatus(Status status)
    {
        if (m_status == Status::Ok)
            m_status = status;
    }

    // True when the value was read; *value is 0 otherwise.
    bool readInt32(qint32* value);
    // True when the text was read; *text is empty otherwise. When `like`
    // holds the same units, *text becomes `like` (sharing its buffer).
    bool readText(QString* text, const QString& like = QString());

    // The bytes not read yet.
    qint64 remaining() const { return m_end - m_at; }
    bool atEnd() const { return m_at == m_end; }
    // The request read just before this record, or null (not owned).
    const IRequest* previous() const { return m_previous; }

private:
    const char* m_at;
    const char* const m_end;
    const IRequest* const m_previous;
    Status m_status = Status::Ok;
};
