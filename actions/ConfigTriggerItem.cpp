/*
 * Builds a trigger's action list and ties added actions back to their trigger item.
 */
#include "actions/ConfigTriggerItem.h"

#include "actions/ITriggerAction.h"

ConfigTriggerItem::ConfigTriggerItem()
{
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kListOfObjects;
    m_actions.create(options);
}

ConfigTriggerItem::~ConfigTriggerItem() = default;

int ConfigTriggerItem::AddAction(ITriggerAction* action)
{
    if (!action)
        return 0;
    action->setTriggerItem(this);
    // Combined with OR, so types 0x20 and 0x40 together give 0x60.
    m_actionKinds |= action->type();
    return m_actions.add(action) ? 1 : 0;
}
