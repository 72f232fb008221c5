// ConfigClientParser: the process-wide reader of the configuration lines
// this plug-in acts on: LOCALE, and the REST and NOSQL lines. Connection
// lines create connection tasks in its task list; request lines create
// actions and attach them to the trigger item of the text; the other lines
// set the settings of the REST side and of the NoSQL side, which go to the
// connection manager's workers after every text.
//
// Every message goes to the host's trace with task handle 0, quoting the
// rest of the line. A faulty line is reported and skipped; a connection or
// action that breaks any field rule is not created at all.
//
// The plug-in's own reader is one per process, created by the plug-in
// frame with the connection manager's services, which it hands to every
// connection it creates, and the sink its settings go to. Used on host
// threads under apiLock, which guards the task list and the settings.
// FindAction may be called from any thread (a stored request finding its
// action); the system-item answers read the task list under the frame's
// systemItems lock instead of apiLock.
#pragma once

#include "config/ClientSettings.h"
#include "config/ConfigDateTimeFormater.h"
#include "config/ConfigFault.h"
#include "config/ConfigParser.h"
#include "platform/Mutex.h"
#include "runtime/HGCmnList.h"
#include "runtime/HGCmnObject.h"
#include "delivery/ConnectionContext.h"

#include <QNetworkProxy>

#include <cstdint>

class ConfigFieldQueue;
class ConfigTriggerItem;
class IConfigTask;
class ITriggerAction;

class ConfigClientParser : public ConfigParser, public IClientSettings {
public:
    // `services` go to every connection this reader creates, its settings
    // to `settingsSink` after every text; both borrowed, both may be null
    // (a reader that only checks lines: its connections get no worker and
    // its settings go nowhere).
    ConfigClientParser(const IConnectionServices* services, IProtocolSettingsSink* settingsSink);
    ConfigClientParser() : ConfigClientParser(nullptr, nullptr) {}

    // Reads a configuration text. Without a trigger item the text is a
    // task's connection text; with one, its request lines create the item's
    // actions. Then hands the settings to the settings sink.
    // Returns 1.
    int Parse(const char16_t* text, ConfigTriggerItem* triggerItem) override;

    // Check mode, for a reader of its own that is never the process-wide
    // one: every fault of a field rule also goes to `sink` as a ConfigFault,
    // and the settings are not handed to the settings sink. The traces
    // stay as they are. An empty sink ends check mode.
    void setCheckSink(ConfigFaultSink sink) { m_checkSink = std::move(sink); }

    // The connection tasks, keyed by task id, in order of creation (an
    // object list, type 0x4034).
    HGCmnList& taskList() { return m_taskList; }
    const HGCmnList& taskList() const { return m_taskList; }
    // The task with this task id (case-sensitive), with a new reference for
    // the caller; null when absent.
    IConfigTask* FindTask(const HGCmnString& taskId) const;
    // The action of that name in the connection with that task id and kind
    // (all exact), not referenced; null when none matches. Any thread: the
    // workers' threads look actions up while they rebuild stored requests,
    // also while a host thread parses.
    ITriggerAction* FindAction(const QString& actionName, const QString& taskId, uint32_t kind) const;

    // The settings block of a kind: NoSQL for 0x40, REST otherwise.
    const ProtocolSettings& protocolSettings(uint32_t kind) const override;
    int32_t localeId() const override { return GetLocaleId(); }

protected:
    ~ConfigClientParser() override;

private:
    void handleLine(ConfigLineType type, const HGCmnString& rest, HGCmnList& fields, ConfigTriggerItem* triggerItem);
    void readLocaleLine(const HGCmnString& rest);
    void readProxyLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields);
    void readRequestProcessingLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields);
    void readTimeFormatLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields);
    void readTimestampFormatLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields);
    void readConnectionLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields);
    void readRequestLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields,
                         ConfigTriggerItem* triggerItem);
    // The connection of a line, or null when a field rule failed.
    IConfigTask* createRestTask(const HGCmnList& fields);
    IConfigTask* createNoSqlTask(const HGCmnList& fields);
    // Hands the settings of both sides to the settings sink (none in check
    // mode).
    void applySettings();

    // Attaches the check sink (if any) to a line's field queue.
    void attachSink(ConfigFieldQueue& queue, const char* keyword) const;

    ProtocolSettings& settingsOf(bool restSide) { return restSide ? m_restSettings : m_noSqlSettings; }

    // Changed under apiLock and, exclusively, m_lookupMutex; read under
    // apiLock or m_lookupMutex shared. The connections' action maps are
    // changed the same way. Not annotated: the analysis guards a field by
    // one lock, not by "both to write, either to read", and apiLock is the
    // frame's, above this room.
    HGCmnList m_taskList; // owned
    mutable SharedMutex m_lookupMutex;
    ProtocolSettings m_restSettings;
    ProtocolSettings m_noSqlSettings;
    ConfigFaultSink m_checkSink; // empty unless in check mode
    const ConnectionContext m_connectionContext; // handed to every connection created here
    IProtocolSettingsSink* const m_settingsSink;  // borrowed; may be null
};
