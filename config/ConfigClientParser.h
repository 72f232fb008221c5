// ConfigClientParser: the process-wide reader of the REST and NoSQL
// configuration lines. It owns the task list, the connection tasks of every
// host task added so far, in the order their lines were read.
//
// Obtained only through GetClientParser(); used on host threads under
// apiLock.
#pragma once

#include "runtime/HGCmnList.h"
#include "runtime/HGCmnObject.h"

class ConfigTriggerItem;

class ConfigClientParser : public HGCmnObject {
public:
    ConfigClientParser();

    // Reads a configuration text. Without a trigger item the text is a
    // task's connection text; with one, its request lines create the item's
    // actions. Returns 1 when the text was read.
    int Parse(const char16_t* text, ConfigTriggerItem* triggerItem);

    // The connection tasks (an object list). Guarded by apiLock.
    HGCmnList& taskList() { return m_taskList; }
    const HGCmnList& taskList() const { return m_taskList; }

protected:
    ~ConfigClientParser() override;

private:
    HGCmnList m_taskList; // owned; type 0x4014
};
