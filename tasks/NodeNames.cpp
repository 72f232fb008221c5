#include "tasks/NodeNames.h"

#include <QStringList>

namespace {

// The part of a node name at `position` when it is split at every ".".
QString nodeNamePart(const char16_t* nodeName, int position)
{
    if (!nodeName)
        return QString();
    const QStringList parts = QString::fromUtf16(nodeName).split(QLatin1Char('.'), Qt::KeepEmptyParts);
    return position < parts.size() ? parts.at(position) : QString();
}

// Positions of the connection and the action name in the node names
// "_System%cData_Destination%c%t%c%s" and "...%c%s%c%a".
constexpr int kConnectionNamePosition = 3;
constexpr int kActionNamePosition = 4;

} // namespace

namespace NodeNames {

QString connectionName(const char16_t* nodeName)
{
    return nodeNamePart(nodeName, kConnectionNamePosition);
}

QString actionName(const char16_t* nodeName)
{
    return nodeNamePart(nodeName, kActionNamePosition);
}

} // namespace NodeNames
