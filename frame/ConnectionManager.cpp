#include "frame/ConnectionManager.h"

#include "frame/HostCallbacks.h"
#include "frame/PluginFrame.h"

ConnectionManager::ConnectionManager()
{
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kMapOfObjectsByNumber;
    options.bucketCount = 17;
    options.nodesPerBlock = 10;
    m_triggerMap.create(options);

    SetTraceId(NamedTraceId(u"ConnectionManager").c_str());
    HostTraceF(0, 3, u"ConnectionManager: Created [%s] !", GetTraceId());
}

ConnectionManager::~ConnectionManager()
{
    HostTraceF(0, 3, u"ConnectionManager: Destroyed [%s] !", GetTraceId());
}

void ConnectionManager::SetInstanceFolder(const HGCmnString& folder)
{
    m_instanceFolder = folder;
}

void ConnectionManager::SetCertificateSettings(uint32_t kind, const char16_t* const texts[CertificateSettings::kCount])
{
    CertificateSettings& settings = kind == OCT_KIND_REST ? m_restCertificates : m_noSqlCertificates;
    for (int i = 0; i < CertificateSettings::kCount; ++i)
        settings.texts[i] = texts ? texts[i] : nullptr;
}

const CertificateSettings& ConnectionManager::certificateSettings(uint32_t kind) const
{
    return kind == OCT_KIND_REST ? m_restCertificates : m_noSqlCertificates;
}

void ConnectionManager::LoadCertificateLists()
{
    // No certificate list is kept yet: nothing to load.
}

int ConnectionManager::AddTrigger(const OctTriggerRecord& record)
{
    if (record.key == 0)
        return 0;
    // Trigger items and their actions are not built yet: nothing is stored.
    return 0;
}

int ConnectionManager::ExecuteActions(uint32_t taskIndex, uintptr_t triggerKey, const OctTriggerData* data)
{
    (void)data;
    const uint32_t handle = TaskHandleOf(taskIndex);
    HostTrace(handle, 3, u"ExecuteActions");

    HGCmnRef<HGCmnObject> item = HGCmnRef<HGCmnObject>::adopt(
        static_cast<HGCmnObject*>(m_triggerMap.findByKey(HGCmnListKey::numeric(triggerKey))));
    if (!item) {
        HostTraceF(handle, 1, u"ExecuteActions: Invalid trigger key: 0x%zX", triggerKey);
        return 0;
    }
    // AddTrigger stores no trigger item yet, so no key is ever found.
    return 0;
}

int ConnectionManager::GetSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value)
{
    (void)nodeName;
    if (!value)
        return 0;
    switch (itemId) {
    case SystemItemId::kRestPendingRequests:
    case SystemItemId::kRestPendingReplies:
    case SystemItemId::kNoSqlPendingRequests:
    case SystemItemId::kNoSqlPendingReplies:
        // No worker exists yet, and a missing worker contributes 0.
        VariantClear(value);
        value->vt = VT_UI4;
        value->u.ulVal = 0;
        return 1;
    default:
        // Connection and action items: there are no connection tasks yet.
        return 0;
    }
}
