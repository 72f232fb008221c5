// INoSqlRequest: the marker base of the database requests. It stores
// nothing of its own.
#pragma once

class QDataStream;

class INoSqlRequest {
public:
    virtual ~INoSqlRequest();
    // Nothing to write.
    virtual void writeNoSqlPart(QDataStream& out) const;
    // Nothing to read: true.
    virtual bool readNoSqlPart(QDataStream& in);
};
