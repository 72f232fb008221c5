/*
 * Defines out of line the destructor that frees both names.
 */
#include "actions/INoSqlTriggerAction.h"

INoSqlTriggerAction::~INoSqlTriggerAction() = default;
