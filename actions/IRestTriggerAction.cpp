#include "actions/IRestTriggerAction.h"

#include "runtime/HGCmnConvert.h"
#include "tasks/IConfigTask.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

IRestTriggerAction::IRestTriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText,
                                       const HGCmnString& actionName)
    : ITriggerAction(taskId, type, conditionText, actionName)
{
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kListOfStrings;
    m_headerPlaceholders.create(options);
}

IRestTriggerAction::~IRestTriggerAction() = default;

void IRestTriggerAction::MarkValid()
{
    setValid(1);
}

void IRestTriggerAction::ComposeUrl()
{
    IConfigTask* connection = GetConnection();
    setUrlText(connection ? connection->serverUri() : HGCmnString());
}

void IRestTriggerAction::JoinToUrl(const HGCmnString& name)
{
    HGCmnString url = urlText();
    const int length = url.length();
    const bool endsWithSlash = length > 0 && url.c_str()[length - 1] == u'/';
    const bool beginsWithSlash = !name.isEmpty() && name.c_str()[0] == u'/';
    if (!endsWithSlash && !beginsWithSlash)
        url.append(u'/');
    url.append(name);
    setUrlText(url);
}

void IRestTriggerAction::setHeaders(const HGCmnString& text)
{
    m_headerText = ReplaceSpecialCharacterPlaceholders(text);
    parseHeaders();
}

void IRestTriggerAction::parseHeaders()
{
    if (!isValid())
        return;
    m_headers.clear();
    m_headerPlaceholders.removeAll();
    if (m_headerText.isEmpty())
        return;

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(ToQString(m_headerText).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject object = document.object();
    const QStringList keys = object.keys(); // ascending
    for (const QString& key : keys) {
        const QString valueText = object.value(key).toVariant().toString();
        if (valueText.startsWith(QLatin1String("#%-")) && valueText.endsWith(QLatin1String("-%#"))) {
            const HGCmnString placeholder = ToHGCmnString(valueText);
            if (!m_headerPlaceholders.findElement(placeholder.c_str()))
                m_headerPlaceholders.add(placeholder.c_str());
        }
        m_headers.append(HeaderEntry{valueText, key, valueText});
    }
}
