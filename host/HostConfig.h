// The reference host's configuration files: one file per host task, in the
// plug-in's own line language (TAB-separated fields, one setting per line,
// "#" comment lines, keywords without regard to letter case).
//
// Top-level lines whose keyword is one of the host's (below) declare the
// task's items, variables, triggers and certificate settings. Every other
// top-level line (LOCALE, REST..., NOSQL..., anything else) is the plug-in's
// and goes, in order, into the task's configuration text. A line that
// starts with one TAB right after a TRIGGER line (or after another such
// line) belongs to that trigger: without that TAB it goes into the
// trigger's configuration text.
//
// Host lines (fields after the keyword; NAME=VALUE options in any order):
//
//   ITEM      NAME TYPE SOURCE [OPTION...]   a process item of the task
//   VARIABLE  NAME TYPE SOURCE [OPTION...]   a host variable
//   TRIGGER   NAME ITEM ITEM_NAME
//   TRIGGER   NAME VARIABLE VARIABLE_NAME
//   TRIGGER   NAME DATACHANGE [ITEM_NAME...] (none: every item of the task)
//   TRIGGER   NAME TIMER INTERVAL ENTRY...   entries joined form a duration
//   TRIGGER   NAME TIMER SCHEDULE ENTRY...   each entry a time of day HH:MM[:SS]
//   CERTIFICATES KIND [OPTION...]            KIND "REST" or "NoSQL"; options
//             trusted=FOLDER rejected=FOLDER certificate=FILE key=FILE
//
// TYPE is a type name of ParseValueType. SOURCE and its options:
//
//   constant  value=TEXT (required; parsed as TYPE)
//   ramp      every=DURATION min=N max=N step=N       min, min+step, ... max, min, ...
//   sine      every=DURATION min=N max=N period=DURATION
//   random    every=DURATION min=N max=N seed=N
//   counter   every=DURATION start=N step=N
//   replay    file=PATH [format=csv|jsonl] [loop=yes|no] [stamp=file|now]
//   stdin     (values arrive as lines on standard input)
//
// Options every source takes: quality=Q (good, bad, uncertain, or a
// number; default good), toggle=DURATION with toggle-quality=Q (default
// bad): the quality alternates between the two every DURATION, and
// subscription=ID (the item record's subscription item id; default NAME).
// Defaults: every=1s, min=0, max=100, step=1, start=0, period=60s,
// seed=1, loop=no, stamp=file. The simulated number sources need a scalar
// type; for an array type take constant, replay or stdin.
//
// Replay files (PATH relative to the configuration file's folder), read in
// full when the file is read:
//   csv:   TIMESTAMP,VALUE[,QUALITY] per row; a first row whose first field
//          is "timestamp" is a header; a field may be in double quotes ("" for
//          a quote inside), which an array or a text with commas needs.
//   jsonl: one object per line: {"timestamp": ..., "value": ..., "quality": Q}
//          ("t", "v", "q" for short; quality optional).
// TIMESTAMP is a ParseTimestamp text or a number of milliseconds from the
// start of the replay; timestamps never go back. Empty lines are skipped.
// The format follows the file name (".csv"; ".jsonl", ".ndjson", ".json")
// unless format= says it.
#pragma once

#include "octrestclient.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace octhost {

// A quality text of the configuration language: "good" (0xC0), "bad"
// (0x00), "uncertain" (0x40), or a number 0..65535 (decimal or 0x...).
bool ParseQuality(const std::string& text, uint16_t* quality, std::string* error);

// One row of a replay file. `value` is owned by the row (ReplayRow frees it;
// copies are deep).
struct ReplayRow {
    ReplayRow() = default;
    ReplayRow(const ReplayRow& other);
    ReplayRow& operator=(const ReplayRow& other);
    ~ReplayRow();

    int line = 0;               // line in the replay file, for messages
    OctVariant value{};
    uint16_t quality = 0xC0;
    // Absolute timestamps: the FILETIME written; 0 for an offset row.
    OctFileTime timestamp = 0;
    // Milliseconds from the first row (absolute rows: from the first
    // row's timestamp), never decreasing.
    int64_t offsetMs = 0;
};

enum class SourceKind { Constant, Ramp, Sine, Random, Counter, Replay, Stdin };

// Where the values of an item or variable come from.
struct SourceSettings {
    SourceKind kind = SourceKind::Constant;
    std::chrono::milliseconds every{1000};
    double min = 0;
    double max = 100;
    double step = 1;
    double start = 0;
    std::chrono::milliseconds period{60000};
    uint64_t seed = 1;
    std::string constantText;      // constant: the value= text as written
    uint16_t quality = 0xC0;
    std::chrono::milliseconds toggle{0}; // 0: the quality does not toggle
    uint16_t toggleQuality = 0x00;
    // replay
    std::string replayPath;        // resolved against the configuration file's folder
    bool loop = false;
    bool stampNow = false;         // stamp=now: values carry the time they are sent
    std::vector<ReplayRow> rows;
};

// An ITEM or VARIABLE line.
struct ValueDeclaration {
    enum class Role { Item, Variable };
    Role role = Role::Item;
    std::string name;
    std::string subscriptionId;    // = name unless subscription= says otherwise
    OctVarType type = OCT_VT_R8;
    SourceSettings source;
    int line = 0;
};

// A TRIGGER line with the lines indented below it.
struct TriggerDeclaration {
    std::string name;
    uint8_t kind = OCT_TRIGGER_ITEM;  // OCT_TRIGGER_*
    std::string itemName;             // ITEM
    std::string variableName;         // VARIABLE
    std::vector<std::string> items;   // DATACHANGE; empty: every item of the task
    uint32_t timerMode = 0;           // TIMER: 0 interval, 1 schedule
    std::vector<std::string> timerEntries; // as written; handed to the plug-in
    std::chrono::milliseconds interval{0}; // TIMER INTERVAL
    std::vector<int> scheduleSeconds;      // TIMER SCHEDULE: seconds after local midnight, sorted
    std::string configText;           // the indented lines, one TAB removed, LF-terminated
    std::vector<int> configLines;     // the file line of each line of configText
    int line = 0;
};

// One configuration file: one host task.
struct TaskConfiguration {
    std::string path;
    std::string pluginText;           // the plug-in's top-level lines, LF-terminated
    std::vector<int> pluginLines;     // the file line of each line of pluginText
    std::vector<ValueDeclaration> values;   // items and variables, in file order
    std::vector<TriggerDeclaration> triggers;
    // Kind name ("REST", "NoSQL") -> the five texts the plug-in asks for:
    // 0 unused, 1 trusted folder, 2 default client certificate file,
    // 3 default client key file, 4 rejected folder.
    std::map<std::string, std::array<std::string, 5>> certificates;
};

// Reads and checks one configuration file, replay files included. On
// failure `error` is one line "PATH:LINE: what is wrong" (or "PATH: ..."
// when the file cannot be read; "REPLAY_PATH:LINE: ..." for a bad replay
// row) and `configuration` is left as it was.
//
// Checked: every host line's fields and options (unknown option names too),
// names unique among the file's items and variables, triggers naming items
// and variables the file declares, trigger names unique, an indented line
// with no TRIGGER line above it, a TRIGGER with no indented line (warning-
// free: allowed, it has no actions), replay files readable with at least
// one row and every row valid. The plug-in's lines are checked by
// CheckPluginLines (PluginLineCheck.h), which runs the plug-in's reader.
bool ReadTaskConfiguration(const std::string& path, TaskConfiguration* configuration, std::string* error);

// Environment variables in a configuration file, replaced when the file is
// read (ReadTaskConfiguration; not in texts given to ParseTaskConfiguration):
// "${NAME}" is the variable's value, "${NAME:-DEFAULT}" the value or DEFAULT
// when the variable is unset or empty, "$$" one "$". Any other "$" stays as
// it is, and so does every comment line (first character other than blanks
// "#"). NAME is letters, digits and "_", not starting with a digit; the
// value is inserted as it is (not read again for variables). An unset
// variable without default, a "${" without "}" on its line or a bad name is
// an error "PATH:LINE: ..."; false then.
bool SubstituteEnvironment(const std::string& text, const std::string& path, std::string* result,
                           std::string* error);

// The same for a text already in memory; `path` names it in messages and
// is the base of relative replay paths.
bool ParseTaskConfiguration(const std::string& text, const std::string& path, TaskConfiguration* configuration,
                            std::string* error);

} // namespace octhost
