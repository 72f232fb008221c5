// ClientSettings: the settings the client configuration lines set for the
// whole plug-in, as connection tasks and actions read them: the locale and,
// per protocol side (REST or NoSQL), the proxy, the queue's mode and bound
// and the default timestamp formatting.
#pragma once

#include "config/ConfigDateTimeFormater.h"
#include "runtime/HGCmnObject.h"

#include <QNetworkProxy>

#include <cstdint>

// The settings of one protocol side (REST or NoSQL).
struct ProtocolSettings {
    QNetworkProxy proxy{QNetworkProxy::NoProxy};
    uint32_t requestLimit = 10000;
    bool sequential = false;
    // For connections without a mask of their own; locale 1031 and mask
    // "YYYY-mm-ddTHH:MM:SS.FFFZ" until a line changes them.
    HGCmnRef<ConfigDateTimeFormater> formatter;
    uint32_t utc = 0; // 1: those connections convert timestamps as UTC
};

// Read access to the settings, implemented by the configuration reader that
// created a connection. Read on host threads under apiLock (the reader
// changes them there too).
class IClientSettings {
public:
    // The locale id of the last LOCALE line; 0 before any.
    virtual int32_t localeId() const = 0;
    // The settings block of a kind: NoSQL for 0x40, REST otherwise.
    virtual const ProtocolSettings& protocolSettings(uint32_t kind) const = 0;

protected:
    ~IClientSettings() = default;
};

// Where the configuration reader hands the settings of both sides after
// every text it reads: the connection manager, for its workers. Host
// threads, under apiLock.
class IProtocolSettingsSink {
public:
    virtual void ApplyProtocolSettings(const ProtocolSettings& rest, const ProtocolSettings& noSql) = 0;

protected:
    ~IProtocolSettingsSink() = default;
};
