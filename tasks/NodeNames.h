// NodeNames: the parts of the node names the host addresses connection and
// action system items with, "_System.Data_Destination.<kind>.<connection>"
// and "...<connection>.<action>". A name is split at every "." (empty
// parts kept, case-sensitive); names with a "." inside cannot be addressed.
#pragma once

#include <QString>

namespace NodeNames {

// The connection name (position 3) and the action name (position 4) of a
// node name; empty when the name has too few parts (or is null).
QString connectionName(const char16_t* nodeName);
QString actionName(const char16_t* nodeName);

} // namespace NodeNames
