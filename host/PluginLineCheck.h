// PluginLineCheck: checks the plug-in's lines of a host configuration file
// before anything runs, by a dry run of the plug-in's own reader: the task's
// text and each trigger's text go through a ConfigClientParser of the check's
// own in check mode, which creates the connections and actions as a task
// would (nothing is started, no setting reaches a worker) and reports every
// field it rejects as a ConfigFault. The reader decides what is valid; this
// unit only maps its faults and its error traces (levels 0 and 1) back to the
// lines of the file, and adds the warnings about lines that the reader skips
// without a word (unknown keywords, a keyword without a TAB after it).
//
// Messages are one line each: "FILE:LINE: KEYWORD field N (NAME): "VALUE"
// what is wrong; what to write". Errors mean a connection, action or setting
// would not be made as written; warnings do not stop a run.
//
// The reader uses the process-wide host callback table of the internals
// linked into this program (not the loaded plug-in's), so checks run one
// at a time, and never while the host tables of that copy are in use.
#pragma once

#include "host/HostConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace octhost {

struct PluginLineReport {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// Appends the faults of the task's plug-in lines to `report`; true when it
// found no error. Thread-safe (serialised).
bool CheckPluginLines(const TaskConfiguration& task, PluginLineReport* report);

// A connection of the task's lines with what it may hold: its queue (the
// request limit of REST_REQ_PROC or NOSQL_REQ_PROC, 10000 without one) and,
// with store-and-forward active, its stored requests (the line's "maximum
// stored requests"; 0 when store-and-forward is off).
struct ConfiguredConnection {
    std::string kindText; // "REST" or "NoSQL", as the status names kinds
    std::string name;     // the line's connection name
    uint64_t queueLimit = 0;
    uint64_t storedLimit = 0;
};

// The active connection lines of the task, in file order. Lines the check
// refuses give what can be read of them.
std::vector<ConfiguredConnection> ConfiguredConnections(const TaskConfiguration& task);

// The known keyword nearest to `word` when it is close enough to be a slip
// of the pen ("REST_REQ_PROCS" -> "REST_REQ_PROC"); empty when none is.
std::string NearestKeyword(const std::string& word);

} // namespace octhost
