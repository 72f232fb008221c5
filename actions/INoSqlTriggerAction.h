// INoSqlTriggerAction: the two names a database action addresses: the
// database, and the collection (MongoDB) or the document id (CouchDB). Set
// while the request line is read; read-only afterwards.
#pragma once

#include "runtime/HGCmnString.h"

class INoSqlTriggerAction {
public:
    virtual ~INoSqlTriggerAction();

    const HGCmnString& databaseName() const { return m_databaseName; }
    void setDatabaseName(const HGCmnString& name) { m_databaseName = name; }
    // The collection of a MongoDB action, the document id of a CouchDB one.
    const HGCmnString& collectionName() const { return m_collectionName; }
    void setCollectionName(const HGCmnString& name) { m_collectionName = name; }

protected:
    INoSqlTriggerAction() = default;

private:
    HGCmnString m_databaseName;
    HGCmnString m_collectionName;
};
