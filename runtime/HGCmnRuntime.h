// Start and stop of the common runtime: the library starts it when it loads
// and stops it when it unloads; tests start it around the code they drive.
//
// Calls nest: every HGCmnRuntimeStart needs one HGCmnRuntimeStop, and only
// the first start creates, and the last stop destroys, the runtime's global
// objects (the process-wide HGCmnTrace). Both may be called from any thread;
// the last stop must come when no other thread traces any more.
#pragma once

// Creates the global objects on the first call. Throws HGCmnException(1,
// "Out of memory") when they cannot be created (the runtime then stays
// stopped and the call needs no stop).
void HGCmnRuntimeStart();
// Destroys the global objects on the call that balances the first start.
// A stop without a start does nothing.
void HGCmnRuntimeStop();
// True between the first start and the last stop.
bool HGCmnRuntimeIsStarted();
