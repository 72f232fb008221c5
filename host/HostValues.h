// Values as the reference host handles them: the type names a user writes
// in a configuration file, texts and JSON values turned into variants of
// those types, numbers of simulated sources turned into variants, and the
// time and duration texts of the configuration language.
//
// Everything here is a pure function of its arguments; any thread may call
// it. Variants filled here own what they hold (BSTRs, arrays): the caller
// clears them with OctVariantClear.
#pragma once

#include "octrestclient.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>

namespace octhost {

// A type name of a configuration file, without regard to letter case:
// "I1" "I2" "I4" "I8" "UI1" "UI2" "UI4" "UI8" "INT" "UINT" "R4" "R8" "CY"
// "BOOL" "BSTR" "DATE", and the aliases "int" (I4), "int64" (I8), "uint"
// (UI4), "uint64" (UI8), "float" (R4), "double" (R8), "text" and "string"
// (BSTR), "bool" and "boolean" (BOOL), "date" (DATE). A trailing "[]" makes
// a one-dimensional array of that type ("R8[]"). False, with the reason in
// `error`, for anything else.
bool ParseValueType(const std::string& name, OctVarType* type, std::string* error);

// The canonical name of a type: "R8", "BSTR[]".
std::string ValueTypeName(OctVarType type);

// A text as a value of `type`:
//  - integers in decimal (or 0x hexadecimal), within the type's range;
//  - R4, R8 and CY decimal numbers ("1.5", "-2e3");
//  - BOOL "true"/"false", "1"/"0", "on"/"off", "yes"/"no" (any case);
//  - DATE a timestamp (ParseTimestamp), stored as an OLE date;
//  - BSTR the text itself (UTF-8 in, UTF-16 out);
//  - arrays "[e1, e2, ...]": elements as above; text elements either in
//    double quotes with JSON escapes or bare (trimmed); "[]" is empty.
// False, with the reason in `error` ("\"abc\" is not a number for R8",
// "40000 is out of range for I2 (-32768 to 32767)"), leaves `value` empty.
// `value` must be initialised: what it held is released first (here and in
// VariantFromJson and VariantFromNumber).
bool ParseValueText(const std::string& text, OctVarType type, OctVariant* value, std::string* error);

// A JSON value (a replay row, a line on standard input) as a value of
// `type`: numbers, booleans and strings convert as ParseValueText does
// (a string for a number type is parsed as a number text); an array for an
// array type element by element. False, with the reason in `error`.
bool VariantFromJson(const nlohmann::json& json, OctVarType type, OctVariant* value, std::string* error);

// A number of a simulated source as a value of a scalar `type`: integer
// types round to the nearest integer and clamp to their range, BOOL is true
// when the number is not 0, BSTR is the number's shortest decimal text, CY
// is scaled by 10 000, DATE takes the number as an OLE date. False for an
// array type.
bool VariantFromNumber(double number, OctVarType type, OctVariant* value);

// JSON text of a value, for status output and what the demo prints:
// numbers, booleans, strings (escaped), DATE as a timestamp string
// (FileTimeToIso), arrays as JSON arrays, EMPTY as null.
std::string VariantToJson(const OctVariant& value);

// Number texts as the host writes them (JSON, metrics, messages): the
// shortest decimal text that reads back as the same number ("0.1", "1e+20"),
// and a currency value (scaled by 10 000) as a decimal number ("12.5").
std::string FormatDouble(double number);
std::string FormatFloat(float number);
std::string FormatCurrency(int64_t scaled);

// True when both have the same type and the same content (arrays element by
// element, texts by their units).
bool SameValue(const OctVariant& a, const OctVariant& b);

// --- times

// The current time as a FILETIME.
OctFileTime FileTimeNow();

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS" with optional
// ".fff" (1 to 7 digits), and an optional zone "Z" or "+HH:MM"/"-HH:MM";
// a space may stand for the "T". Without a zone the time is local time.
// False, with the reason in `error`, for anything else or a date that does
// not exist.
bool ParseTimestamp(const std::string& text, OctFileTime* time, std::string* error);

// UTC text with milliseconds: "2026-12-22T10:00:00.250Z"; "" for 0.
std::string FileTimeToIso(OctFileTime time);

// FILETIME <-> OLE date, as plain arithmetic without a time zone: OLE date
// 0 is 1899-12-30 00:00 of the FILETIME's clock (UTC), before it the whole
// part counts days back and the fraction the time of day forward (-1.25 is
// 1899-12-29 06:00). FileTimeFromOleDate rounds to the millisecond (a
// double holds an OLE date to about a microsecond) and gives 0 for a date
// a FILETIME cannot hold (before 1601, NaN, infinite).
double OleDateFromFileTime(OctFileTime time);
OctFileTime FileTimeFromOleDate(double date);

// A duration: a decimal number followed by "ms", "s", "m" or "h" ("250ms",
// "1.5s", "2m"), or a plain number of milliseconds. It must be at least
// 1 ms and at most 7 days. False, with the reason in `error`.
bool ParseDuration(const std::string& text, std::chrono::milliseconds* duration, std::string* error);

} // namespace octhost
