/*
 * Opens the plug-in library and fills the public function pointers from its exports, so that
 * callers reach the plug-in without linking to it. load() has to succeed before a call through any
 * pointer; if one export is missing, it empties all the slots again.
 */
#include "tools/octconfig/ConfiguratorPlugin.h"

#include <dlfcn.h>

ConfiguratorPlugin::~ConfiguratorPlugin()
{
    // The library stays loaded until the process ends: the exports' tester
    // object and the threads of abandoned MongoDB operations live in it.
    m_handle = nullptr;
}

bool ConfiguratorPlugin::load(const QString& path, QString* error)
{
    // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails the
    // load with a dlerror() text instead of ending a later call.
    void* handle = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *error = QString::fromLocal8Bit(dlerror());
        return false;
    }
    struct Entry {
        const char* name;
        void** slot;
    } entries[] = {
        {"HGF_AO_Client_TestConnection", reinterpret_cast<void**>(&testConnection)},
        {"HGF_AO_Client_CancelTestConnection", reinterpret_cast<void**>(&cancelTestConnection)},
        {"HGF_AO_Client_ImportFromWeb", reinterpret_cast<void**>(&importFromWeb)},
        {"HGF_AO_Client_GetRestServerCertificate", reinterpret_cast<void**>(&getRestServerCertificate)},
        {"HGF_AO_NoSQLClient_GetDatabases", reinterpret_cast<void**>(&getDatabases)},
        {"HGF_AO_NoSQLClient_GetDocuments", reinterpret_cast<void**>(&getDocuments)},
    };
    for (const Entry& entry : entries) {
        *entry.slot = dlsym(handle, entry.name);
        if (!*entry.slot) {
            *error = QStringLiteral("%1: missing export %2").arg(path, QLatin1String(entry.name));
            dlclose(handle);
            // Slots filled before the missing one are cleared too: their addresses may be unmapped
            // after dlclose().
            for (const Entry& clear : entries)
                *clear.slot = nullptr;
            return false;
        }
    }
    m_handle = handle;
    return true;
}
