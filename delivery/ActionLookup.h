// ActionLookup: how a request read back from a store-and-forward file finds
// the action it was built for. The record names the action, its connection's
// task id and kind; the connection manager answers (it implements
// IActionLookup and installs itself for its whole life).
//
// The stored records belong to the process-wide store-and-forward registry,
// which rebuilds requests without an owner to hand anything to; so the
// look-up is installed here, in the room that uses it, by the layer above.
#pragma once

#include <QString>

#include <cstdint>

class IRequestAction;

class IActionLookup {
public:
    // The action of that name in the connection with that task id and kind
    // (all exact), not referenced; null when none matches. Any thread.
    virtual IRequestAction* FindAction(const QString& actionName, const QString& taskId, uint32_t kind) const = 0;

protected:
    ~IActionLookup() = default;
};

// Installs the look-up stored requests use (null: none; every stored request
// then finds no action). The installed object stays alive until it is
// replaced: its owner clears it once no worker thread runs any more.
void InstallActionLookup(const IActionLookup* lookup);
// The action for a stored request; null when no look-up is installed or
// none matches.
IRequestAction* FindStoredRequestAction(const QString& actionName, const QString& taskId, uint32_t kind);
