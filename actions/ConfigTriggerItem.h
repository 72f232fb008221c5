// ConfigTriggerItem: one host trigger as the plug-in keeps it: the actions
// its configuration text created (in line order), its name, and the kinds
// of those actions.
//
// Reference counted. Created by the connection manager for every trigger
// record of OCTAddTask and kept in its trigger map; used on host threads
// under apiLock.
#pragma once

#include "runtime/HGCmnList.h"
#include "runtime/HGCmnObject.h"
#include "runtime/HGCmnString.h"

#include <cstdint>

class ITriggerAction;

class ConfigTriggerItem : public HGCmnObject {
public:
    ConfigTriggerItem();

    // Appends an action (the list takes a reference). Before that the
    // action records this item as its trigger item and the action kinds get
    // its type. 1 when appended; 0 for a null action.
    int AddAction(ITriggerAction* action);

    // The actions, an object list (type 0x4014).
    const HGCmnList& actions() const { return m_actions; }
    const HGCmnString& name() const { return m_name; }
    void setName(const char16_t* name) { m_name = name; }
    // OR of the types of the actions: 0x20 REST, 0x40 NoSQL.
    uint32_t actionKinds() const { return m_actionKinds; }

protected:
    ~ConfigTriggerItem() override;

private:
    HGCmnList m_actions; // owned; one reference per action
    HGCmnString m_name;
    uint32_t m_actionKinds = 0;
};
