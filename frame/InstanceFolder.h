// The instance folder: where a gateway instance keeps its certificate
// folders and files. It is the common application-data folder, "Halvern",
// "Tessaro Gateway" and the instance name given on the process command line
// as "-instance NAME" (or "/instance NAME").
#pragma once

#include "runtime/HGCmnString.h"

// Reads the instance name from a command line. The line is trimmed on its
// left and split at every space into pieces (each trimmed, empty ones kept;
// a line without a space has no pieces). The first piece that is "-instance"
// or "/instance" in any letter case and has a successor selects that
// successor, which is the name unless it is empty or begins with '-' or '/'.
// Returns false when there is no instance.
bool ReadInstanceOption(const char16_t* commandLine, HGCmnString* instanceName);

// Builds the instance folder from the process command line and the common
// application-data folder, joined with the native separator. False when
// either is missing.
bool BuildInstanceFolder(HGCmnString* folder);
// The instance folder of a given instance name; false when the name is
// empty or there is no common application-data folder. For tools that
// work on an instance's files from outside the gateway process.
bool BuildInstanceFolderOf(const HGCmnString& instanceName, HGCmnString* folder);
