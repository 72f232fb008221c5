// ConfiguratorPlugin: the plug-in library loaded with dlopen for its six
// configurator exports. Owns the library handle; the entry points are valid
// while the object lives. Main thread only (the exports run nested event
// loops on the thread that calls them).
#pragma once

#include "tools/octconfig/ConfiguratorAbi.h"

#include <QString>

class ConfiguratorPlugin {
public:
    ConfiguratorPlugin() = default;
    ~ConfiguratorPlugin();
    ConfiguratorPlugin(const ConfiguratorPlugin&) = delete;
    ConfiguratorPlugin& operator=(const ConfiguratorPlugin&) = delete;

    // Loads the library and resolves all six exports; false with a one-line
    // `error` when the library cannot be loaded or lacks one of them.
    bool load(const QString& path, QString* error);

    OctTestConnectionFn testConnection = nullptr;
    OctCancelTestConnectionFn cancelTestConnection = nullptr;
    OctTestConnectionFn importFromWeb = nullptr;
    OctTestConnectionFn getRestServerCertificate = nullptr;
    OctGetDatabasesFn getDatabases = nullptr;
    OctGetDocumentsFn getDocuments = nullptr;

private:
    void* m_handle = nullptr;
};
