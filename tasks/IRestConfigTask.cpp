/*
 * Turns configuration fields into complete HTTP actions and answers the two HTTP items about them.
 * A derived task creates the action, reads its path and names, and passes it to
 * CompleteHttpAction, which prepares it and lets the file-local reader consume the remaining
 * fields in their fixed order. Item queries run the other way, from node name to action to text,
 * and ids not handled here go on to the base class.
 */
#include "tasks/IRestConfigTask.h"

#include "actions/IRestTriggerAction.h"
#include "config/ConfigFieldNames.h"
#include "config/ConfigFieldQueue.h"
#include "runtime/HGCmnConvert.h"

namespace {

// The HTTP fields of an action: method (POST or PUT), header text, payload
// template, content type (not empty) and the last text (not empty).
bool ReadHttpActionFields(IRestTriggerAction& action, ConfigFieldQueue& fields)
{
    bool ok = fields.remaining() >= 4;
    if (!ok)
        fields.lineFault("ends too early: method, headers, payload template, content type and last text follow "
                         "the path");
    // The result is the position in the list: POST gives 0 and PUT gives 1. A negative result
    // leaves the action's method as it was and fails the line.
    const int method = fields.named(ConfigFieldNames::kMethod).takeKeyword({u"POST", u"PUT"});
    if (method == 0)
        action.setMethod(HttpMethod::kPost);
    else if (method == 1)
        action.setMethod(HttpMethod::kPut);
    ok = method >= 0 && ok;

    HGCmnString text;
    // The take stands to the left of && so that it runs even after an earlier failure. With ok
    // first, the field would stay in the queue and the next take would read the wrong one.
    ok = fields.named(ConfigFieldNames::kHeaders).take(&text) && ok;
    action.setHeaders(text);
    ok = fields.named(ConfigFieldNames::kPayload).take(&text) && ok;
    action.PrepareTemplate(text);
    ok = fields.named(ConfigFieldNames::kContentType).takeNonEmpty(&text) && ok;
    action.setContentType(text);
    ok = fields.named(ConfigFieldNames::kLastText).takeNonEmpty(&text) && ok;
    action.setLastField(text);
    return ok;
}

} // namespace

IRestConfigTask::IRestConfigTask(const ConnectionContext& context, uint32_t kind, const HGCmnString& taskId,
                                 const HGCmnString& connectionName, const HGCmnString& serverUri)
    : IConfigTask(context, kind, taskId, connectionName, serverUri)
{
}

IRestConfigTask::~IRestConfigTask() = default;

const char16_t* IRestConfigTask::MethodText(uint32_t method)
{
    switch (method) {
    case HttpMethod::kUnknown: return u"Unknown Operation";
    case HttpMethod::kHead: return u"Head Operation";
    case HttpMethod::kGet: return u"Get Operation";
    case HttpMethod::kPut: return u"Put Operation";
    case HttpMethod::kPost: return u"Post Operation";
    case HttpMethod::kDelete: return u"Delete Operation";
    case HttpMethod::kCustom: return u"Custom Operation";
    // A code outside the list reads as Get, not as Unknown.
    default: return u"Get Operation";
    }
}

CertificateList IRestConfigTask::getCertificateList()
{
    return context().certificateList(kKindRest);
}

int IRestConfigTask::getSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value)
{
    // Two ids lead to each answer: 36 and 51 give the method text, 42 and 57 the content type.
    const bool requestType = itemId == 36 || itemId == 51;
    const bool payloadFormat = itemId == 42 || itemId == 57;
    if (!requestType && !payloadFormat)
        return IConfigTask::getSystemItemValue(itemId, nodeName, value);
    if (!value)
        return 0;
    // Every action of an HTTP connection is an HTTP action.
    auto* action = static_cast<IRestTriggerAction*>(ActionOfNodeName(nodeName));
    if (!action)
        return 0;
    if (requestType)
        return StoreText(value, QString::fromUtf16(MethodText(action->method())));
    return StoreText(value, ToQString(action->contentType()));
}

ITriggerAction* IRestConfigTask::CompleteHttpAction(HGCmnRef<IRestTriggerAction> action, bool namesOk,
                                                    ConfigFieldQueue& fields)
{
    action->ComposeUrl();
    // Marked before the fields are read, so that isValid() below still shows an invalidation made
    // while reading them; marking afterwards would hide it.
    action->MarkValid();
    const bool fieldsOk = ReadHttpActionFields(*action, fields);
    if (!namesOk || !fieldsOk || !action->isValid())
        return nullptr;
    return action.release();
}
