// ConfigFault: one fault of a configuration line in a form a checking tool
// can show: the line, the field, its name, its value, what is wrong with it
// and what to write instead. The reader emits faults only when a sink is
// set (ConfigClientParser::setCheckSink); the traces the host sees are the
// same with and without one.
//
// The field names are those of ConfigFieldNames, the one table the line
// reference (doc/configuration.md) is written from.
#pragma once

#include <functional>
#include <string>

struct ConfigFault {
    int line = 0;          // line of the text, from 1
    int field = 0;         // field after the keyword, from 1; 0: the line as a whole
    std::string keyword;   // the line's keyword as written
    std::string name;      // the field's name (ConfigFieldNames), or empty
    std::string value;     // the field as written (UTF-8)
    std::string reason;    // what is wrong
    std::string hint;      // what to write instead; may be empty
};

// Receives the faults of a reader in check mode, on the reader's thread.
using ConfigFaultSink = std::function<void(const ConfigFault& fault)>;
