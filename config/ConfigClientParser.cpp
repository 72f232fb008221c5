#include "config/ConfigClientParser.h"

ConfigClientParser::ConfigClientParser()
{
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kListOfObjects;
    m_taskList.create(options);
}

ConfigClientParser::~ConfigClientParser() = default;

int ConfigClientParser::Parse(const char16_t* text, ConfigTriggerItem* triggerItem)
{
    // The line reader is not built yet: every text is accepted unread.
    (void)text;
    (void)triggerItem;
    return 1;
}
