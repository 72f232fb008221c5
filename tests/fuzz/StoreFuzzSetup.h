// The set-up the store-and-forward fuzz targets (fuzz_ring, fuzz_resume)
// share: the plug-in configured as for the record target
// (RecordFuzzSetup.h), its REST action Rest1 (connection r1), and a new
// folder for the store's files.
#pragma once

#include "actions/RestTriggerAction.h"
#include "tasks/IConfigTask.h"
#include "tests/fuzz/RecordFuzzSetup.h"

#include <QByteArray>
#include <QDir>
#include <QString>

#include <cstdlib>

namespace storefuzz {

struct Setup {
    RestTriggerAction* action; // owned by the configured connection, kept for the whole run
    QString folder;            // below the temporary folder, made for this run
};

// Configures the plug-in, finds the action and makes the folder
// "<temporary folder>/<folderPrefix>_XXXXXX"; a fuzz target calls it once,
// from LLVMFuzzerInitialize. Traps when any of it fails.
inline Setup configure(const char* folderPrefix)
{
    recordfuzz::configurePlugin();
    IConfigTask* connection = GetClientParser()->FindTask(u"r1");
    if (!connection)
        __builtin_trap();
    Setup setup;
    setup.action = dynamic_cast<RestTriggerAction*>(connection->findAction(QStringLiteral("Rest1")));
    connection->Release();
    if (!setup.action)
        __builtin_trap();
    QByteArray folder = QDir::tempPath().toUtf8() + "/" + folderPrefix + "_XXXXXX";
    if (!mkdtemp(folder.data()))
        __builtin_trap();
    setup.folder = QString::fromUtf8(folder);
    return setup;
}

} // namespace storefuzz
