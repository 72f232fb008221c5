/*
 * Default hooks that leave the stream untouched.
 */
#include "delivery/INoSqlRequest.h"

INoSqlRequest::~INoSqlRequest() = default;

void INoSqlRequest::writeNoSqlPart(QDataStream& out) const
{
    (void)out;
}

bool INoSqlRequest::readNoSqlPart(QDataStream& in)
{
    (void)in;
    // True even for a failed stream.
    return true;
}
