// ConfiguratorPlugin: the plug-in library loaded with dlopen for its six
// configurator exports. Owns the library handle; the entry points are valid
// while the object lives. Main thread only (the exports run nested event
// loops on the thread that calls them).
#pragma once

#include "octconfigurator.h"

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

    OctConfiguratorOperationFn testConnection = nullptr;
    OctConfiguratorCancelFn cancelTestConnection = nullptr;
    OctConfiguratorOperationFn importFromWeb = nullptr;
    OctConfiguratorOperationFn getRestServerCertificate = nullptr;
    OctConfiguratorGetDatabasesFn getDatabases = nullptr;
    OctConfiguratorGetDocumentsFn getDocuments = nullptr;

private:
    void* m_handle = nullptr;
};
