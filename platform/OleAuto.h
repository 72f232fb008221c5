// OLE automation stand-ins: VARIANT, BSTR and one-dimensional SAFEARRAY in
// the layouts of the public header, with clear, copy and change-to-text.
//
// Every function here is thread-safe in the sense of the C library: it
// touches only the memory it is given. Memory comes from malloc/free, so that
// host and plug-in may free each other's variants.
#pragma once

#include "octrestclient.h"

#include <cstdint>

using HRESULT = uint32_t;
using VARTYPE = OctVarType;
using BSTR = OctBstr;
using DATE = double;
using LCID = uint32_t;
using VARIANT = OctVariant;
using SAFEARRAY = OctSafeArray;

constexpr HRESULT S_OK = 0u;
constexpr HRESULT E_FAIL = 0x80004005u;
constexpr HRESULT E_OUTOFMEMORY = 0x8007000Eu;
constexpr HRESULT E_INVALIDARG = 0x80070057u;
constexpr HRESULT DISP_E_BADVARTYPE = 0x80020008u;
constexpr HRESULT DISP_E_TYPEMISMATCH = 0x80020005u;
constexpr HRESULT DISP_E_BADINDEX = 0x8002000Bu;

enum : VARTYPE {
    VT_EMPTY = OCT_VT_EMPTY,
    VT_I2 = OCT_VT_I2,
    VT_I4 = OCT_VT_I4,
    VT_R4 = OCT_VT_R4,
    VT_R8 = OCT_VT_R8,
    VT_CY = OCT_VT_CY,
    VT_DATE = OCT_VT_DATE,
    VT_BSTR = OCT_VT_BSTR,
    VT_BOOL = OCT_VT_BOOL,
    VT_VARIANT = OCT_VT_VARIANT,
    VT_I1 = OCT_VT_I1,
    VT_UI1 = OCT_VT_UI1,
    VT_UI2 = OCT_VT_UI2,
    VT_UI4 = OCT_VT_UI4,
    VT_I8 = OCT_VT_I8,
    VT_UI8 = OCT_VT_UI8,
    VT_INT = OCT_VT_INT,
    VT_UINT = OCT_VT_UINT,
    VT_ARRAY = OCT_VT_ARRAY,
};

constexpr int16_t VARIANT_TRUE = OCT_VARIANT_TRUE;
constexpr int16_t VARIANT_FALSE = OCT_VARIANT_FALSE;

// Locale ids the system knows by number.
constexpr LCID LCID_ENGLISH_US = 1033;
constexpr LCID LCID_GERMAN = 1031;
constexpr LCID LCID_FRENCH = 1036;
constexpr LCID LCID_ITALIAN = 1040;
constexpr LCID LCID_JAPANESE = 1041;
constexpr LCID LCID_SWEDISH = 1053;
constexpr LCID LCID_CHINESE = 2052;

// --- BSTR -----------------------------------------------------------------

// A copy of a zero-terminated text (null gives an empty BSTR); null when out
// of memory.
BSTR SysAllocString(const char16_t* text);
// A BSTR of exactly `length` units copied from `text`.
BSTR SysAllocStringLen(const char16_t* text, uint32_t length);
// Length in UTF-16 units; 0 for null.
uint32_t SysStringLen(const char16_t* bstr);
void SysFreeString(BSTR bstr);

// --- SAFEARRAY --------------------------------------------------------------

// A zero-filled one-dimensional array of `count` elements of type vt.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count);
// Frees the array and what its elements own.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// A deep copy (BSTR and VARIANT elements copied).
HRESULT SafeArrayCopy(const SAFEARRAY* source, SAFEARRAY** copy);
HRESULT SafeArrayGetLBound(const SAFEARRAY* array, int32_t* lowerBound);
HRESULT SafeArrayGetUBound(const SAFEARRAY* array, int32_t* upperBound);
// Address of the element at `index` (lower bound based); null when out of
// bounds.
void* SafeArrayElement(const SAFEARRAY* array, int32_t index);

// --- VARIANT ----------------------------------------------------------------

void VariantInit(VARIANT* variant);
// Frees what the variant owns; the variant becomes VT_EMPTY. Handles every
// type of the public header, 64-bit integers and their arrays included.
HRESULT VariantClear(VARIANT* variant);
// Clears `destination`, then makes it a deep copy of `source`.
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);
// Converts `source` to type `vt` into `destination` (cleared first). Only
// VT_BSTR is supported as target: the text of the value for the locale id
// (decimal separator ',' for 1031, 1036, 1040 and 1053, '.' otherwise, no
// group separators, at most 15 significant digits for doubles and 7 for
// floats). Other targets give DISP_E_TYPEMISMATCH.
HRESULT VariantChangeTypeEx(VARIANT* destination, const VARIANT* source, LCID locale,
                            uint16_t flags, VARTYPE vt);

// The decimal separator of a locale id.
char16_t DecimalSeparatorOf(LCID locale);
