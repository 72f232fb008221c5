#include "actions/ITriggerAction.h"

#include "tasks/IConfigTask.h"

ITriggerAction::ITriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText,
                               const HGCmnString& actionName)
    : ConfigTriggerAction(taskId, type, conditionText), m_actionName(actionName)
{
}

ITriggerAction::~ITriggerAction() = default;

void ITriggerAction::AttachFormatter()
{
    IConfigTask* connection = GetConnection();
    m_formatter = HGCmnRef<ConfigDateTimeFormater>::share(connection ? connection->timestampFormatter() : nullptr);
    m_formatterAttached = 1;
}

void ITriggerAction::MarkValid()
{
    setValid(1);
}
