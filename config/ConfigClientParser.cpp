/*
 * Turns client configuration text into connection tasks, trigger actions and the settings of the
 * REST and NoSQL sides. Parse has the text split into lines, and handleLine sends each to the
 * reader for its type, which takes the fields from the front of a ConfigFieldQueue. A connection
 * line gives a task in m_taskList, and a request line finds that task by id and adds an action to
 * it and to the trigger, so connections must be read before their requests. A line with errors is
 * traced and the next one read. With a check sink set, faults are also reported and the settings
 * are not passed on.
 */
#include "config/ConfigClientParser.h"

#include "actions/ConfigTriggerItem.h"
#include "actions/ITriggerAction.h"
#include "config/ConfigFieldNames.h"
#include "config/ConfigFieldQueue.h"
#include "config/Encryptor.h"
#include "frame/HostCallbacks.h"
#include "runtime/HGCmnConvert.h"
#include "tasks/CouchDbConfigTask.h"
#include "tasks/MongoDbConfigTask.h"
#include "tasks/RestConfigTask.h"

#include <cwctype>
#include <memory>

namespace {

// The constructor gives both sides this mask and the locale below, so timestamps can be formatted
// before a LOCALE or TIMESTAMPFORMAT line has been read.
constexpr const char16_t* kDefaultTimestampMask = u"YYYY-mm-ddTHH:MM:SS.FFFZ";
constexpr int32_t kDefaultFormatterLocale = 1031;

// The trace texts of the lines that have a REST and a NoSQL form, each with
// the line's text as its one argument.
enum class LineText {
    // The number of each enumerator is the index of its row in kLineTexts: ProxyError is 0 and
    // ConnectionDisabled is 6, the seventh row. Insert a new one at the same place in both lists.
    ProxyError,
    ProcessError,
    TimeFormatError,
    TimestampFormatError,
    ConnectionStatusError,
    ConnectionCreationError,
    ConnectionDisabled,
    RequestStatusError,
    RequestDisabled,
    RequestOutsideTrigger,
    RequestCreationError,
};

// Each text must take exactly one %s argument, the line's text, because traceLine passes nothing
// else.
struct LineTextForms {
    LineText text;
    const char16_t* rest;
    const char16_t* noSql;
};

constexpr LineTextForms kLineTexts[] = {
    {LineText::ProxyError,
     u"ConfigClientParser: Config REST_PROXY line contains error: [%s]!",
     u"ConfigClientParser: Config NOSQL_PROXY line contains error: [%s]!"},
    {LineText::ProcessError,
     u"ConfigClientParser: Config REST_REQ_PROCESS line contains error: [%s]!",
     u"ConfigClientParser: Config NSOQL_REQ_PROCESS line contains error: [%s]!"},
    {LineText::TimeFormatError,
     u"ConfigClientParser: Config REST_TIMEFORMAT line contains error: [%s]!",
     u"ConfigClientParser: Config NOSQL_TIMEFORMAT line contains error: [%s]!"},
    {LineText::TimestampFormatError,
     u"ConfigClientParser: Config REST_TIMESTAMPFORMAT line contains error: [%s]!",
     u"ConfigClientParser: Config NOSQL_TIMESTAMPFORMAT line contains error: [%s]!"},
    {LineText::ConnectionStatusError,
     u"ConfigClientParser: Config REST line contains error (finding status): [%s]!",
     u"ConfigClientParser: Config NoSQL line contains error (finding status): [%s]!"},
    {LineText::ConnectionCreationError,
     u"ConfigClientParser: Config REST line contains error (task creation): [%s]!",
     u"ConfigClientParser: Config NoSQL line contains error (task creation): [%s]!"},
    {LineText::ConnectionDisabled,
     u"ConfigClientParser: Config REST line is disabled: [%s]!",
     u"ConfigClientParser: Config NoSQL line is disabled: [%s]!"},
    {LineText::RequestStatusError,
     u"ConfigClientParser: Config REST_REQ line contains error (finding status): [%s]!",
     u"ConfigClientParser: Config NOSQL_REQ line contains error (finding status): [%s]!"},
    {LineText::RequestDisabled,
     u"ConfigClientParser: Config REST_REQ line is disabled: [%s]!",
     u"ConfigClientParser: Config NOSQL_REQ line is disabled: [%s]!"},
    {LineText::RequestOutsideTrigger,
     u"ConfigClientParser: Config REST_REQ line outside of a trigger is ignored: [%s]!",
     u"ConfigClientParser: Config NOSQL_REQ line outside of a trigger is ignored: [%s]!"},
    {LineText::RequestCreationError,
     u"ConfigClientParser: Config REST_REQ line contains error, or its trigger is disabled (trigger action creation): [%s]!",
     u"ConfigClientParser: Config NOSQL_REQ line contains error, or its trigger is disabled (trigger action creation): [%s]!"},
};

constexpr bool LineTextsInOrder()
{
    // The index must start at 0 and rise by one per row, since traceLine uses the enumerator
    // directly as the array index and would otherwise trace another line's text.
    int index = 0;
    for (const LineTextForms& forms : kLineTexts) {
        if (static_cast<int>(forms.text) != index++ || !HGCmnFormatCheck::Accepts<const char16_t*>(forms.rest) ||
            !HGCmnFormatCheck::Accepts<const char16_t*>(forms.noSql))
            return false;
    }
    return true;
}
static_assert(LineTextsInOrder(), "kLineTexts: one row per LineText, in order, each text taking one %s");

// The REST or NoSQL form of `text`, checked when compiling (above).
void traceLine(uint32_t level, LineText text, bool restSide, const HGCmnString& rest)
{
    const LineTextForms& forms = kLineTexts[static_cast<int>(text)];
    // The format is chosen at run time, so it cannot be checked at this call; the static_assert
    // above has already tested both forms of each row.
    HostTraceFUnchecked(0, level, restSide ? forms.rest : forms.noSql, rest.c_str());
}

HGCmnString lowerCase(const HGCmnString& text)
{
    // lower() works in place, so a copy is lowered and the caller's text keeps its case.
    HGCmnString lowered = text;
    lowered.lower();
    return lowered;
}

namespace F = ConfigFieldNames;

// A stored password field, deciphered (UTF-8). In check mode a stored form
// that does not decipher is a fault of the field just taken.
HGCmnString decryptPassword(const HGCmnString& stored, const ConfigFieldQueue* queue = nullptr)
{
    HGCmnString password = Encryptor().Decrypt(stored);
    // Outside a check the deciphered text is returned as it is. An empty stored field is not a
    // fault here; callers that need a password take the field with takeNonEmpty.
    if (!queue || !queue->checking() || stored.isEmpty())
        return password;
    // The cipher has no check of its own: a stored form written with another
    // key deciphers to bytes that are seldom readable text.
    bool readable = !password.isEmpty();
    // Control characters, DEL and U+FFFD, the character that stands for undecodable bytes, mark
    // the result as unreadable.
    for (const char16_t* unit = password.c_str(); readable && *unit; ++unit)
        readable = *unit >= 0x20 && *unit != 0x7F && *unit != 0xFFFD;
    // The stored form itself must be hexadecimal digits only, in either case; one other character
    // is enough for the fault.
    for (const char16_t* unit = stored.c_str(); readable && *unit; ++unit)
        readable = (*unit >= u'0' && *unit <= u'9') || (*unit >= u'A' && *unit <= u'F') ||
                   (*unit >= u'a' && *unit <= u'f');
    if (!readable)
        queue->fault("cannot be deciphered: it is not a stored password, or it was written with another key",
                     "write the stored form that `octhost encrypt-password` prints, with the key the plug-in "
                     "runs with (OCT_DECRYPTION_KEY)");
    // The password is returned even after a fault, so the caller goes on to the next fields and
    // one check can report several faults.
    return password;
}

// An address written with its scheme would give a URL with two of them.
void checkAddress(const HGCmnString& address, const ConfigFieldQueue& queue)
{
    // This only reports. It returns nothing to the caller, so a scheme found here does not by
    // itself make the line invalid.
    if (address.find(u"://") >= 0)
        queue.fault("must not carry a scheme: the protocol field gives it",
                    "the address has no scheme: write host:port/path");
}

// --- Field rules of the connection lines. Each takes its fields from the
// front and says whether they were valid; all of them run, even after one
// has failed.

bool readAuthentication(IConfigTask& task, ConfigFieldQueue& fields)
{
    HGCmnString type;
    // The type decides how many more fields belong to this rule: none for Anonymous, two for
    // UsernameAndPassword, three for Certificate. The rules that follow read from wherever this
    // one stops.
    if (!fields.named(F::kAuthentication).takeNonEmpty(&type))
        return false;
    if (ConfigFieldQueue::EqualsNoCase(type.c_str(), u"Anonymous")) {
        task.setAuthentication(AuthenticationType::Anonymous, nullptr);
        return true;
    }
    if (ConfigFieldQueue::EqualsNoCase(type.c_str(), u"UsernameAndPassword")) {
        // Counted before anything is taken, so that a short line gives one fault for the missing
        // pair and not one for each field.
        if (fields.remaining() < 2) {
            fields.fault("needs two more fields, user name and password");
            return false;
        }
        auto credentials = std::make_unique<ConnectionCredentials>();
        HGCmnString storedPassword;
        // Both results are stored before they are combined. Written as one && expression, an empty
        // user would leave the password in the queue and shift the fields after it.
        const bool userOk = fields.named(F::kUser).takeNonEmpty(&credentials->user);
        const bool passwordOk = fields.named(F::kPassword).takeNonEmpty(&storedPassword);
        credentials->password = decryptPassword(storedPassword, &fields);
        // The credentials are handed over even if a field was empty; the false result then makes
        // keepIfValid drop the whole task.
        task.setAuthentication(AuthenticationType::UsernameAndPassword, std::move(credentials));
        return userOk && passwordOk;
    }
    if (ConfigFieldQueue::EqualsNoCase(type.c_str(), u"Certificate")) {
        if (fields.remaining() < 3) {
            fields.fault("needs three more fields: certificate file, key password and private key file");
            return false;
        }
        auto credentials = std::make_unique<ConnectionCredentials>();
        HGCmnString storedPassword;
        const bool certificateOk = fields.named(F::kCertificateFile).takeNonEmpty(&credentials->certificateFile);
        // The key password may be empty, for a key file without one, so the result of take is not
        // used.
        fields.named(F::kKeyPassword).take(&storedPassword);
        credentials->keyPassword = decryptPassword(storedPassword, &fields);
        fields.named(F::kPrivateKeyFile).take(&credentials->privateKeyFile);
        // An empty private key file is reported in a check but does not fail the rule; only the
        // certificate file decides the result.
        if (fields.checking() && credentials->privateKeyFile.isEmpty())
            fields.fault("is empty");
        task.setAuthentication(AuthenticationType::Certificate, std::move(credentials));
        return certificateOk;
    }
    fields.fault("is not known; write Anonymous, UsernameAndPassword or Certificate");
    return false;
}

bool readTextMode(IRestConfigTask& task, ConfigFieldQueue& fields)
{
    HGCmnString sendText;
    HGCmnString sendQuotes;
    const bool textOk = fields.named(F::kSendText).takeNonEmpty(&sendText);
    const bool quotesOk = fields.named(F::kSendQuotes).takeNonEmpty(&sendQuotes);
    // Only the exact words SendText and SendQuotes, in any letter case, switch something on.
    // Another non-empty word is valid and leaves the task as it was created.
    if (ConfigFieldQueue::EqualsNoCase(sendText.c_str(), u"SendText"))
        task.setSendText();
    if (ConfigFieldQueue::EqualsNoCase(sendQuotes.c_str(), u"SendQuotes"))
        task.setSendQuotes();
    return textOk && quotesOk;
}

bool readTimeout(IConfigTask& task, ConfigFieldQueue& fields)
{
    uint32_t seconds = 0;
    // A field that is not a number leaves the task's own timeout in place and fails the line.
    if (!fields.named(F::kTimeout).takeDecimal(&seconds))
        return false;
    task.setTimeoutSeconds(seconds);
    return true;
}

bool readStoreAndForward(IConfigTask& task, ConfigFieldQueue& fields)
{
    // The settings are written straight into the task. Seven fields are taken here whatever their
    // values, so the time zone that follows is found at the right place even after a fault.
    StoreAndForwardSettings& settings = task.storeAndForward();
    bool ok = true;

    // takeKeyword gives the index of the matching word or a negative number, so 0 means Active. An
    // unknown word counts as inactive and also fails the line.
    const int active = fields.named(F::kStoreAndForward).takeKeyword({u"Active", u"Inactive"});
    ok = active >= 0 && ok;
    settings.active = active == 0;

    // The take stands to the left of && ok on purpose: with the operands swapped, an earlier
    // failure would skip the take and the later fields would be read one place too early. The
    // folder is needed even when the store is Inactive.
    ok = fields.named(F::kStoreFolder).takeNonEmpty(&settings.folder) && ok;

    uint32_t number = 0;
    bool sizeOk = fields.named(F::kMaxFileSize).takeDecimal(&number);
    // Zero is a valid decimal for takeDecimal, so it is refused here separately; the task then
    // keeps its earlier file size.
    if (sizeOk && number == 0)
        fields.fault("must not be 0");
    sizeOk = sizeOk && number != 0;
    if (sizeOk)
        settings.maxFileSizeMiB = number;
    ok = sizeOk && ok;

    // Unlike the file size and the number of packed changes, 0 is accepted here.
    const bool storedOk = fields.named(F::kMaxStoredRequests).takeDecimal(&number);
    if (storedOk)
        settings.maxStoredRequests = number;
    ok = storedOk && ok;

    const int rollOver = fields.named(F::kRollOver).takeKeyword({u"On", u"Off"});
    ok = rollOver >= 0 && ok;
    settings.rollOver = rollOver == 0;

    const int pack = fields.named(F::kPackDataChanges).takeKeyword({u"TRUE", u"FALSE"});
    ok = pack >= 0 && ok;
    settings.packDataChanges = pack == 0;

    bool packedOk = fields.named(F::kMaxPackedChanges).takeDecimal(&number);
    if (packedOk && number == 0)
        fields.fault("must not be 0");
    packedOk = packedOk && number != 0;
    if (packedOk)
        settings.maxPackedChanges = number;
    return packedOk && ok;
}

// A mask of the connection's own formats in the configuration's locale.
bool readTimeFormat(IConfigTask& task, ConfigFieldQueue& fields, int32_t localeId)
{
    if (fields.remaining() < 2) {
        // The rule has already failed, but both fields are still taken so that the queue moves
        // past them before the next rule runs.
        fields.named(F::kTimeZone).take();
        fields.named(F::kTimestampMask).take();
        return false;
    }
    HGCmnString zone;
    HGCmnString mask;
    fields.named(F::kTimeZone).take(&zone);
    // An empty zone counts as UTC. Both flags are false only for an unknown word.
    const bool utc = zone.isEmpty() || ConfigFieldQueue::EqualsNoCase(zone.c_str(), u"utc");
    const bool local = ConfigFieldQueue::EqualsNoCase(zone.c_str(), u"local");
    if (!utc && !local)
        fields.fault("is not known; write utc, local or leave it empty");
    // The mask is taken before an unknown zone ends the rule, because the certificate switch must
    // be the next field in the queue.
    fields.named(F::kTimestampMask).take(&mask);
    if (!utc && !local)
        return false;
    // The zone matters only together with a mask. With "utc" and an empty mask the rule holds but
    // changes nothing, and the connection uses the formatter and UTC setting of its protocol side.
    if (!mask.isEmpty()) {
        task.setOwnTimestampMask(mask);
        task.timestampFormatter()->SetLocale(localeId);
        if (utc)
            task.setUtc(true);
    }
    return true;
}

// The TRUE/FALSE switch; it needs one more field after it.
bool readCertificateCheckSwitch(IConfigTask& task, ConfigFieldQueue& fields)
{
    // The interval field must be present even though this rule leaves it in the queue; a line that
    // ends with the switch is invalid.
    if (fields.remaining() < 2) {
        fields.named(F::kCertificateCheckOff).take();
        fields.named(F::kCertificateCheckInterval).take();
        return false;
    }
    // TRUE turns the certificate check off. An unknown word gives a negative index, which leaves
    // the check on and fails the line.
    const int value = fields.named(F::kCertificateCheckOff).takeKeyword({u"TRUE", u"FALSE"});
    task.setCertificateCheckDisabled(value == 0);
    return value >= 0;
}

// The check interval: always taken, read only when it applies.
bool readCertificateCheckInterval(IConfigTask& task, ConfigFieldQueue& fields, bool applies)
{
    HGCmnString text;
    // Taken as plain text and not with takeDecimal, so that a connection without TLS may have
    // anything in this field, or nothing at all, without a fault.
    const bool present = fields.named(F::kCertificateCheckInterval).take(&text);
    if (!applies)
        return true;
    uint32_t seconds = 0;
    if (!present || !ConfigFieldQueue::ParseDecimal(text, &seconds)) {
        if (present)
            fields.fault(text.isEmpty() ? "is empty; a number of seconds is needed"
                                        : "is not a number of seconds");
        return false;
    }
    task.setCertificateCheckInterval(seconds);
    return true;
}

bool beginsWithHttps(const HGCmnString& url)
{
    return url.length() >= 5 && ConfigFieldQueue::EqualsNoCase(url.left(5).c_str(), u"HTTPS");
}

// Keeps a created task only when every rule held and it validates.
IConfigTask* keepIfValid(IConfigTask* task, bool ok)
{
    // validate runs only when the fields were valid. A rejected task loses its one reference here,
    // so callers must not touch it after a null result.
    if (ok && task->validate())
        return task;
    task->Release();
    return nullptr;
}

} // namespace

ConfigClientParser::ConfigClientParser(const IConnectionServices* services, IProtocolSettingsSink* settingsSink)
    : ConfigParser(u"ConfigRESTClientParser"),
      m_connectionContext(services, this),
      m_settingsSink(settingsSink)
{
    // Tasks are kept as objects under a text key, their task id, which is what FindTask looks up.
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kListOfObjectsByText;
    m_taskList.create(options);

    // Each side gets a formatter of its own, so a REST_TIMESTAMPFORMAT line does not change the
    // NoSQL mask. The adopt call takes over the reference that new created.
    for (ProtocolSettings* settings : {&m_restSettings, &m_noSqlSettings}) {
        settings->formatter = HGCmnRef<ConfigDateTimeFormater>::adopt(new ConfigDateTimeFormater());
        settings->formatter->SetLocale(kDefaultFormatterLocale);
        settings->formatter->SetMask(kDefaultTimestampMask);
    }
    HostTraceF(0, 3, u"ConfigClientParser: Created %s !", GetTraceId());
}

ConfigClientParser::~ConfigClientParser()
{
    HostTraceF(0, 3, u"ConfigClientParser: Destroyed [%s]!", GetTraceId());
    // The tasks go with the list; each releases its actions.
    SharedMutexLocker lookup(&m_lookupMutex);
    // Emptied under the write lock because FindAction walks the same list under the read lock.
    m_taskList.removeAll();
}

const ProtocolSettings& ConfigClientParser::protocolSettings(uint32_t kind) const
{
    return kind == IConfigTask::kKindNoSql ? m_noSqlSettings : m_restSettings;
}

IConfigTask* ConfigClientParser::FindTask(const HGCmnString& taskId) const
{
    // The key is compared as text, so the id must have the same letter case as in the connection
    // line. No lock is taken: readRequestLine calls this while parsing, and tasks are added in the
    // course of parsing too.
    return static_cast<IConfigTask*>(m_taskList.findByKey(HGCmnListKey::textual(taskId.c_str())));
}

ITriggerAction* ConfigClientParser::FindAction(const QString& actionName, const QString& taskId, uint32_t kind) const
{
    SharedMutexReadLocker lookup(&m_lookupMutex);
    // Walks the whole list instead of using the key, because a REST and a NoSQL task, or two tasks
    // of one kind, may share an id. When a matching task lacks the action, the search goes on to
    // the next.
    for (HGCmnListPosition position = m_taskList.startPosition(); position;) {
        auto* task = static_cast<const IConfigTask*>(m_taskList.next(position));
        if (task && task->kind() == kind && ToQString(task->taskId()) == taskId) {
            if (ITriggerAction* action = task->findAction(actionName))
                return action;
        }
    }
    return nullptr;
}

int ConfigClientParser::Parse(const char16_t* text, ConfigTriggerItem* triggerItem)
{
    // triggerItem is null when the text belongs to a connection and not to a trigger; only request
    // lines use it. Errors in lines are traced by their readers and do not change the result,
    // which is 1 in every case.
    const int lines = ReadLines(text, [this, triggerItem](ConfigLineType type, const HGCmnString& rest,
                                                          HGCmnList& fields) {
        handleLine(type, rest, fields, triggerItem);
    });
    HostTraceF(0, 3, u"ConfigRESTClientParser: Lines parsed: [%d]!", lines);
    // Called once after the last line, so the sink gets the settings as the whole text leaves them
    // and not each step in between.
    applySettings();
    return 1;
}

void ConfigClientParser::handleLine(ConfigLineType type, const HGCmnString& rest, HGCmnList& fields,
                                    ConfigTriggerItem* triggerItem)
{
    // Lines take effect in the order of the text. A connection copies the current locale into its
    // own timestamp format when it is created, so a LOCALE line further down does not reach it.
    switch (type) {
    case ConfigLineType::Locale: readLocaleLine(rest); break;
    case ConfigLineType::Rest: readConnectionLine(true, rest, fields); break;
    case ConfigLineType::NoSql: readConnectionLine(false, rest, fields); break;
    case ConfigLineType::RestProxy: readProxyLine(true, rest, fields); break;
    case ConfigLineType::NoSqlProxy: readProxyLine(false, rest, fields); break;
    case ConfigLineType::RestReqProc: readRequestProcessingLine(true, rest, fields); break;
    case ConfigLineType::NoSqlReqProc: readRequestProcessingLine(false, rest, fields); break;
    case ConfigLineType::RestTimeFormat: readTimeFormatLine(true, rest, fields); break;
    case ConfigLineType::NoSqlTimeFormat: readTimeFormatLine(false, rest, fields); break;
    case ConfigLineType::RestTimestampFormat: readTimestampFormatLine(true, rest, fields); break;
    case ConfigLineType::NoSqlTimestampFormat: readTimestampFormatLine(false, rest, fields); break;
    case ConfigLineType::RestReq: readRequestLine(true, rest, fields, triggerItem); break;
    case ConfigLineType::NoSqlReq: readRequestLine(false, rest, fields, triggerItem); break;
    default: break; // the host's shared keywords and unknown lines
    }
}

void ConfigClientParser::readLocaleLine(const HGCmnString& rest)
{
    if (ReadLocaleLine(rest.c_str()) != 1)
        HostTraceF(0, 0, u"ConfigClientParser: Config LOCALE line contains error: [%s]!", rest.c_str());
    // Only a check splits the line again and looks the value up a second time, to name the field
    // at fault; the locale itself has been read above.
    if (m_checkSink) {
        HGCmnList fields;
        fields.create(HGCmnListOptions{HGCmnListType::kListOfStrings});
        const char16_t* cursor = rest.c_str();
        SplitFields(cursor, fields);
        ConfigFieldQueue queue(fields);
        attachSink(queue, "LOCALE");
        HGCmnString value;
        queue.named(ConfigFieldNames::kLocale).take(&value);
        if (!LookupLocaleId(value.c_str(), nullptr))
            queue.fault("is not a known locale; en-US is used",
                        "write en-US, de-DE, sv-SE, fr-FR, it-IT, zh-CN, ja-JP or a locale number such as 1031");
    }
    // Done after a faulty line as well, so both formatters stay in step with the locale that
    // GetLocaleId reports to new tasks.
    m_restSettings.formatter->SetLocale(GetLocaleId());
    m_noSqlSettings.formatter->SetLocale(GetLocaleId());
}

void ConfigClientParser::readProxyLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields)
{
    QNetworkProxy& proxy = settingsOf(restSide).proxy;
    ConfigFieldQueue queue(fields);
    attachSink(queue, restSide ? "REST_PROXY" : "NOSQL_PROXY");
    // The lambda lets the first bad field end the reading with a plain return, while the error is
    // still traced in one place below.
    const bool ok = [&] {
        const int type = queue.named(F::kProxyType).takeKeyword({u"NoProxy", u"Socks5Proxy", u"HttpProxy", u"HttpCachingProxy",
                                            u"FtpCachingProxy"});
        // Must keep the order of the keywords above, since the keyword's index selects the type.
        static const QNetworkProxy::ProxyType kTypes[] = {QNetworkProxy::NoProxy, QNetworkProxy::Socks5Proxy,
                                                          QNetworkProxy::HttpProxy, QNetworkProxy::HttpCachingProxy,
                                                          QNetworkProxy::FtpCachingProxy};
        if (type < 0)
            return false;
        proxy.setType(kTypes[type]);
        // NoProxy needs no further fields, and any that follow are ignored.
        if (type == 0)
            return true;
        if (queue.remaining() < 3) {
            queue.lineFault("a proxy needs host, port and authentication after its type",
                            "write TYPE<TAB>HOST<TAB>PORT<TAB>None, or UsingProxyAuth<TAB>USER<TAB>PASSWORD last");
            return false;
        }
        HGCmnString host;
        if (!queue.named(F::kProxyHost).takeNonEmpty(&host))
            return false;
        proxy.setHostName(ToQString(host));
        // A port must be a number the network can use; anything else would
        // leave a proxy that can never be reached.
        uint32_t port = 0;
        if (!queue.named(F::kProxyPort).takeDecimal(&port))
            return false;
        // This test must come before the cast to quint16, which keeps only the low 16 bits: 65537
        // would otherwise become port 1.
        if (port > 65535) {
            queue.fault("is not a port (1 to 65535)");
            return false;
        }
        proxy.setPort(static_cast<quint16>(port));
        HGCmnString authentication;
        if (!queue.named(F::kProxyAuthentication).takeNonEmpty(&authentication))
            return false;
        // Any other non-empty word, such as None, means a proxy without a login and ends the line
        // here.
        if (!ConfigFieldQueue::EqualsNoCase(authentication.c_str(), u"UsingProxyAuth"))
            return true;
        HGCmnString user;
        HGCmnString storedPassword;
        if (!queue.named(F::kProxyUser).takeNonEmpty(&user) ||
            !queue.named(F::kProxyPassword).takeNonEmpty(&storedPassword))
            return false;
        proxy.setUser(ToQString(user));
        proxy.setPassword(ToQString(decryptPassword(storedPassword, &queue)));
        return true;
    }();
    if (!ok)
        traceLine(0, LineText::ProxyError, restSide, rest);
}

void ConfigClientParser::readRequestProcessingLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields)
{
    ProtocolSettings& settings = settingsOf(restSide);
    ConfigFieldQueue queue(fields);
    attachSink(queue, restSide ? "REST_REQ_PROC" : "NOSQL_REQ_PROC");
    // With fewer than two fields neither setting is changed.
    bool ok = queue.remaining() >= 2;
    if (!ok)
        queue.lineFault("needs two fields, request limit and processing mode",
                        "write LIMIT<TAB>Sequential or LIMIT<TAB>Parallel");
    if (ok) {
        uint32_t limit = 0;
        // The two fields are judged separately: a valid limit is kept even when the mode is
        // missing, and the other way round.
        const bool limitOk = queue.named(F::kRequestLimit).takeDecimal(&limit);
        if (limitOk)
            settings.requestLimit = limit;
        HGCmnString mode;
        const bool modeOk = queue.named(F::kProcessingMode).takeNonEmpty(&mode);
        // Only Sequential selects sequential processing; every other non-empty word means
        // parallel.
        if (modeOk)
            settings.sequential = ConfigFieldQueue::EqualsNoCase(mode.c_str(), u"Sequential");
        ok = limitOk && modeOk;
    }
    if (!ok)
        traceLine(0, LineText::ProcessError, restSide, rest);
}

void ConfigClientParser::readTimeFormatLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields)
{
    ProtocolSettings& settings = settingsOf(restSide);
    ConfigFieldQueue queue(fields);
    attachSink(queue, restSide ? "REST_TIMEFORMAT" : "NOSQL_TIMEFORMAT");
    bool ok = queue.remaining() >= 1;
    if (ok) {
        // UTC is the value for a line with an empty zone; only "local" resets it to 0 below. A
        // line without fields does not get here and leaves the setting alone.
        settings.utc = 1;
        HGCmnString zone;
        queue.named(F::kTimeZone).take(&zone);
        if (ConfigFieldQueue::EqualsNoCase(zone.c_str(), u"local")) {
            settings.utc = 0;
        } else if (!zone.isEmpty()) {
            const bool isUtc = ConfigFieldQueue::EqualsNoCase(zone.c_str(), u"utc");
            // The zone has already been taken, so 0 remaining means that utc stood alone. "utc"
            // with another field after it fails, whereas "local" may be followed by more.
            ok = queue.remaining() == 0 && isUtc;
            if (!isUtc)
                queue.fault("is not known", "write utc or local");
            else if (!ok)
                queue.fault("must be the last field of the line", "write utc alone, or local");
        }
    }
    if (!ok)
        traceLine(0, LineText::TimeFormatError, restSide, rest);
}

void ConfigClientParser::readTimestampFormatLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields)
{
    ConfigFieldQueue queue(fields);
    attachSink(queue, restSide ? "REST_TIMESTAMPFORMAT" : "NOSQL_TIMESTAMPFORMAT");
    HGCmnString mask;
    if (queue.named(F::kTimestampMask).takeNonEmpty(&mask)) {
        // Changes the formatter shared by the connections of this side that have no mask of their
        // own.
        settingsOf(restSide).formatter->SetMask(mask.c_str());
        return;
    }
    traceLine(0, LineText::TimestampFormatError, restSide, rest);
}

void ConfigClientParser::readConnectionLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields)
{
    // Works on a queue of its own, so the report takes nothing from the queues that read the line.
    const auto reportShortLine = [&] {
        if (fields.count() >= 6)
            return;
        ConfigFieldQueue queue(fields);
        attachSink(queue, restSide ? "REST" : "NOSQL");
        queue.lineFault("has " + std::to_string(fields.count()) + " fields; a connection line has at least 6",
                        "separate the fields by TABs, not spaces; doc/configuration.md lists them");
    };
    if (fields.count() < 4) {
        reportShortLine();
        traceLine(0, LineText::ConnectionStatusError, restSide, rest);
        // Too few fields to create anything.
        traceLine(0, LineText::ConnectionCreationError, restSide, rest);
        return;
    }
    ConfigFieldQueue status(fields);
    status.take();
    status.take();
    // The third field is the status. This queue has no fault sink, so a word other than Active
    // only disables the line and is not reported as a fault.
    if (status.takeKeyword({u"Active"}) != 0) {
        traceLine(2, LineText::ConnectionDisabled, restSide, rest);
        return;
    }
    // Reported only for active lines. With 4 or 5 fields the create methods below return null, and
    // the line is then traced as a creation error.
    reportShortLine();
    IConfigTask* task = restSide ? createRestTask(fields) : createNoSqlTask(fields);
    if (!task) {
        traceLine(0, LineText::ConnectionCreationError, restSide, rest);
        return;
    }
    {
        // The task is built before the lock is taken, so lookups from other threads wait only for
        // the insertion.
        SharedMutexLocker lookup(&m_lookupMutex);
        m_taskList.add(task, HGCmnListKey::textual(task->taskId().c_str()));
    }
    // Gives up the reference from creation; from here on the list keeps the task alive.
    task->Release();
}

IConfigTask* ConfigClientParser::createRestTask(const HGCmnList& fields)
{
    ConfigFieldQueue queue(fields);
    // No fault is raised here, because readConnectionLine has already reported a line this short.
    if (queue.remaining() < 6)
        return nullptr;
    attachSink(queue, "REST");
    HGCmnString taskId;
    HGCmnString connectionName;
    HGCmnString protocol;
    HGCmnString address;
    bool ok = queue.named(F::kTaskId).takeNonEmpty(&taskId);
    ok = queue.named(F::kConnectionName).takeNonEmpty(&connectionName) && ok;
    queue.take(); // the status, tested before
    ok = queue.named(F::kProtocol).takeKeyword({u"TCP", u"HTTP", u"HTTPS"}, &protocol) >= 0 && ok;
    ok = queue.named(F::kAddress).takeNonEmpty(&address) && ok;
    checkAddress(address, queue);

    const HGCmnString url = lowerCase(protocol) + u"://" + address;
    // Created even when a field above was bad, so that the remaining rules still run and a check
    // can report their faults too; keepIfValid drops the task at the end.
    auto* task = new RestConfigTask(m_connectionContext, taskId, connectionName, url);
    // The calls below follow the order of the fields in the line and cannot be rearranged. An
    // Anonymous line has 20 fields: 5 up to the address, then 1, 2, 1, 7, 2, 1 and 1.
    ok = readAuthentication(*task, queue) && ok;
    ok = readTextMode(*task, queue) && ok;
    ok = readTimeout(*task, queue) && ok;
    ok = readStoreAndForward(*task, queue) && ok;
    ok = readTimeFormat(*task, queue, GetLocaleId()) && ok;
    ok = readCertificateCheckSwitch(*task, queue) && ok;
    ok = readCertificateCheckInterval(*task, queue, beginsWithHttps(url)) && ok;
    return keepIfValid(task, ok);
}

IConfigTask* ConfigClientParser::createNoSqlTask(const HGCmnList& fields)
{
    ConfigFieldQueue queue(fields);
    if (queue.remaining() < 6)
        return nullptr;
    attachSink(queue, "NOSQL");
    HGCmnString taskId;
    HGCmnString connectionName;
    HGCmnString protocol;
    HGCmnString address;
    bool ok = queue.named(F::kTaskId).takeNonEmpty(&taskId);
    ok = queue.named(F::kConnectionName).takeNonEmpty(&connectionName) && ok;
    queue.take(); // the status, tested before
    // The database kind decides how the rest of the line is read, so an unknown one ends the
    // method at once, before a task exists that would need releasing.
    const int databaseKind = queue.named(F::kDatabaseKind).takeKeyword({u"CouchDB", u"MongoDB"});
    if (databaseKind < 0)
        return nullptr;

    if (databaseKind == 0) {
        ok = queue.named(F::kProtocol).takeKeyword({u"TCP", u"HTTP", u"HTTPS"}, &protocol) >= 0 && ok;
        ok = queue.named(F::kAddress).takeNonEmpty(&address) && ok;
        checkAddress(address, queue);
        auto* task = new CouchDbConfigTask(m_connectionContext, taskId, connectionName, lowerCase(protocol) + u"://" + address);
        ok = readAuthentication(*task, queue) && ok;
        ok = readTimeout(*task, queue) && ok;
        ok = readStoreAndForward(*task, queue) && ok;
        ok = readTimeFormat(*task, queue, GetLocaleId()) && ok;
        // The interval is not read for CouchDB, but the switch rule still needs a field after it,
        // so the line must have one.
        ok = readCertificateCheckSwitch(*task, queue) && ok;
        return keepIfValid(task, ok);
    }

    const int tls = queue.named(F::kProtocol).takeKeyword({u"MONGODB", u"MONGODB_SSL"}, &protocol);
    ok = tls >= 0 && ok;
    ok = queue.named(F::kAddress).takeNonEmpty(&address) && ok;
    // An address that already carries the scheme keeps it as it stands.
    auto* task = new MongoDbConfigTask(m_connectionContext, taskId, connectionName, MongoDbConfigTask::UriTextOf(address));
    if (tls == 1) {
        task->setUseTls(true);
        task->setWeakCertificateValidation(true);
    }
    ok = readAuthentication(*task, queue) && ok;
    ok = readTimeout(*task, queue) && ok;
    ok = readStoreAndForward(*task, queue) && ok;
    ok = readTimeFormat(*task, queue, GetLocaleId()) && ok;
    ok = readCertificateCheckSwitch(*task, queue) && ok;
    // The interval is read only for MONGODB_SSL; for MONGODB, or an unknown protocol, its content
    // does not matter.
    ok = readCertificateCheckInterval(*task, queue, tls == 1) && ok;
    return keepIfValid(task, ok);
}

void ConfigClientParser::readRequestLine(bool restSide, const HGCmnString& rest, const HGCmnList& fields,
                                         ConfigTriggerItem* triggerItem)
{
    if (fields.count() < 5) {
        traceLine(0, LineText::RequestStatusError, restSide, rest);
        // Too few fields for any kind of action.
        traceLine(0, LineText::RequestCreationError, restSide, rest);
        return;
    }
    ConfigFieldQueue status(fields);
    status.take();
    status.take();
    status.take();
    // The status is the fourth field here, after condition, task id and action name. As with
    // connections, any word but Active just disables the line.
    if (status.takeKeyword({u"Active"}) != 0) {
        traceLine(2, LineText::RequestDisabled, restSide, rest);
        return;
    }
    if (!triggerItem) {
        // A request line belongs in a trigger's text; in a connection text it
        // has no trigger to run it.
        traceLine(0, LineText::RequestOutsideTrigger, restSide, rest);
        return;
    }

    ConfigFieldQueue queue(fields);
    attachSink(queue, restSide ? "REST_REQ" : "NOSQL_REQ");
    HGCmnString condition;
    HGCmnString taskId;
    HGCmnString actionName;
    queue.named(F::kCondition).take(&condition);
    // An unknown condition is remembered but does not end the method, so that the task id and the
    // action's own fields are checked as well.
    bool ok = condition.isEmpty() ||
              ConfigFieldQueue::EqualsNoCase(condition.c_str(), u"Default") ||
              ConfigFieldQueue::EqualsNoCase(condition.c_str(), u"Always") ||
              ConfigFieldQueue::EqualsNoCase(condition.c_str(), u"AllGoodQuality") ||
              ConfigFieldQueue::EqualsNoCase(condition.c_str(), u"OneBadQuality") ||
              ConfigFieldQueue::EqualsNoCase(condition.c_str(), u"ItemQualityChanged");
    if (!ok)
        queue.fault("is not known",
                    "write Default, Always, AllGoodQuality, OneBadQuality, ItemQualityChanged or leave it empty");
    ok = queue.named(F::kTaskId).takeNonEmpty(&taskId) && ok;
    // adopt takes over the reference from FindTask without adding another, so it is released on
    // every way out. An empty id has failed its own rule and is not looked up.
    HGCmnRef<IConfigTask> task = HGCmnRef<IConfigTask>::adopt(taskId.isEmpty() ? nullptr : FindTask(taskId));
    if (!taskId.isEmpty() && !task)
        queue.fault(std::string("names no connection: no ") + (restSide ? "REST" : "NOSQL") +
                        " line above has this task id",
                    "write the task id (first field) of a REST or NOSQL line of the task, in the same letter case");
    ok = queue.named(F::kActionName).takeNonEmpty(&actionName) && ok;
    queue.take(); // the status, tested before

    ITriggerAction* action = nullptr;
    if (task) {
        // The queue now stands at the first field after the status, and the task reads the rest by
        // its own rules. This runs even when ok is false, for the sake of the faults it may find,
        // and the action is then released.
        action = task->createAction(condition, actionName, queue);
        if (action && !ok) {
            action->Release();
            action = nullptr;
        }
    }
    if (!action) {
        traceLine(0, LineText::RequestCreationError, restSide, rest);
        return;
    }
    triggerItem->AddAction(action);
    {
        // FindAction searches the task's actions under the read lock, so adding one needs the
        // write lock.
        SharedMutexLocker lookup(&m_lookupMutex);
        task->addAction(action);
    }
    // Trigger and task have both been given the action by now, so the reference from createAction
    // is no longer needed.
    action->Release();
}

void ConfigClientParser::attachSink(ConfigFieldQueue& queue, const char* keyword) const
{
    // Called before the first field is taken, so that its faults are reported too. The queue gets
    // a pointer to the member, so it must not outlive the parser; the readers keep their queues as
    // locals.
    if (m_checkSink)
        queue.setFaultSink(&m_checkSink, currentLine(), keyword);
}

void ConfigClientParser::applySettings()
{
    if (m_checkSink || !m_settingsSink)
        return; // a check changes nothing that runs
    // Both sides are passed each time, even if the text changed just one of them or neither.
    m_settingsSink->ApplyProtocolSettings(m_restSettings, m_noSqlSettings);
}
