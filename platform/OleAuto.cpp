// OLE automation stand-ins: BSTR, one-dimensional SAFEARRAY and VARIANT in
// the shared memory layout of octrestclient.h.
//
// The layout itself (length prefix, array record, what an element owns) is
// implemented once, by the inline helpers of the public header; this file
// only adds validation, deep copies and the conversion to text.
//
// Text of values (VariantChangeTypeEx to VT_BSTR):
//  - integers: decimal;
//  - VT_R8: at most 15 significant digits, VT_R4: at most 7, in the
//    shortest of fixed and exponent notation ("3.5", "0.0001", "1E-05",
//    "1E+20"); NaN gives "NaN", infinities "Infinity" and "-Infinity";
//    negative zero gives "0";
//  - VT_CY: the value / 10 000 with up to four decimals, trailing zeros
//    removed ("1.5", "12", "-0.0001");
//  - VT_BOOL: "-1" for true (any nonzero value), "0" for false;
//  - VT_DATE: "YYYY-MM-DD hh:mm:ss", independent of the locale id, rounded
//    to the second like VariantTimeToSystemTime;
//  - VT_EMPTY: the empty text; VT_BSTR: a copy.
// The decimal separator comes from DecimalSeparatorOf(locale); no group
// separators. Nothing here depends on the C library's locale.
#include "platform/OleAuto.h"

#include "platform/WinTime.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The validity rules of the shared layout are the public header's.
bool IsValidVariantType(VARTYPE vt)
{
    return OctVariantTypeIsValid(vt) != 0;
}

bool IsWellFormedArray(const SAFEARRAY* array)
{
    return OctArrayIsWellFormed(array) != 0;
}

// Decimal digits of an unsigned magnitude, with a leading '-' when asked.
std::string DecimalText(uint64_t magnitude, bool negative)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
    std::string text;
    if (negative)
        text.push_back('-');
    text.append(buffer, result.ptr);
    return text;
}

// Decimal text of a signed value (INT64_MIN included).
std::string SignedText(int64_t value)
{
    uint64_t magnitude = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return DecimalText(magnitude, value < 0);
}

// A floating-point value with at most `digits` significant digits, as
// printf's "%.<digits>G" would write it in the C locale; '.' as separator.
std::string FloatingText(double value, int digits)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-Infinity" : "Infinity";
    if (value == 0.0)
        return "0"; // negative zero as well
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general,
                                digits);
    if (result.ec != std::errc())
        return std::string(); // cannot happen with 64 characters for 15 digits
    std::string text(buffer, result.ptr);
    for (char& c : text)
        if (c == 'e')
            c = 'E';
    return text;
}

// A currency value (scaled by 10 000): integral part, then up to four
// decimals without trailing zeros.
std::string CurrencyText(int64_t value)
{
    bool negative = value < 0;
    uint64_t magnitude = negative ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string text = DecimalText(magnitude / 10000u, negative);
    unsigned fraction = static_cast<unsigned>(magnitude % 10000u);
    if (fraction != 0u) {
        char decimals[5];
        std::snprintf(decimals, sizeof decimals, "%04u", fraction);
        size_t used = 4;
        while (used > 0 && decimals[used - 1] == '0')
            --used;
        text.push_back('.');
        text.append(decimals, used);
    }
    return text;
}

// "YYYY-MM-DD hh:mm:ss" of an automation date; false when the date is out
// of range.
bool DateText(DATE date, std::string* text)
{
    SYSTEMTIME st;
    if (!VariantTimeToSystemTime(date, &st))
        return false;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(st.wYear),
                  unsigned(st.wMonth), unsigned(st.wDay), unsigned(st.wHour), unsigned(st.wMinute),
                  unsigned(st.wSecond));
    *text = buffer;
    return true;
}

// A BSTR of an ASCII text; '.' replaced by `separator`.
BSTR BstrFromAscii(const std::string& text, char16_t separator)
{
    std::u16string units;
    units.reserve(text.size());
    for (char c : text)
        units.push_back(c == '.' ? separator : static_cast<char16_t>(static_cast<unsigned char>(c)));
    return OctBstrAllocLen(units.data(), static_cast<uint32_t>(units.size()));
}

} // namespace

// --- BSTR -----------------------------------------------------------------

BSTR SysAllocString(const char16_t* text)
{
    return OctBstrAlloc(text);
}

BSTR SysAllocStringLen(const char16_t* text, uint32_t length)
{
    return OctBstrAllocLen(text, length);
}

uint32_t SysStringLen(const char16_t* bstr)
{
    return OctBstrLen(bstr);
}

void SysFreeString(BSTR bstr)
{
    OctBstrFree(bstr);
}

// --- SAFEARRAY --------------------------------------------------------------

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count)
{
    return OctArrayCreate(vt, lowerBound, count);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array)
{
    OctArrayDestroy(array);
    return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* source, SAFEARRAY** copy)
{
    if (!copy)
        return E_INVALIDARG;
    *copy = nullptr;
    if (!source)
        return S_OK;
    if (!IsWellFormedArray(source))
        return E_INVALIDARG;
    // The copy itself is the public header's, so host and plug-in share one
    // implementation of the layout.
    return OctArrayCopy(source, copy) == OCT_S_OK ? S_OK : E_OUTOFMEMORY;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* array, int32_t* lowerBound)
{
    if (!array || !lowerBound)
        return E_INVALIDARG;
    *lowerBound = array->lowerBound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* array, int32_t* upperBound)
{
    if (!array || !upperBound)
        return E_INVALIDARG;
    int64_t upper = static_cast<int64_t>(array->lowerBound) + array->elementCount - 1;
    if (upper < INT32_MIN || upper > INT32_MAX)
        return DISP_E_BADINDEX;
    *upperBound = static_cast<int32_t>(upper);
    return S_OK;
}

void* SafeArrayElement(const SAFEARRAY* array, int32_t index)
{
    if (!array || !array->data)
        return nullptr;
    int64_t offset = static_cast<int64_t>(index) - array->lowerBound;
    if (offset < 0 || offset >= static_cast<int64_t>(array->elementCount))
        return nullptr;
    return static_cast<unsigned char*>(array->data) + static_cast<size_t>(offset) * array->elementSize;
}

// --- VARIANT ----------------------------------------------------------------

void VariantInit(VARIANT* variant)
{
    if (variant)
        std::memset(variant, 0, sizeof *variant);
}

HRESULT VariantClear(VARIANT* variant)
{
    if (!variant)
        return E_INVALIDARG;
    // A type we do not know may own memory we cannot name: leave it alone.
    if (!IsValidVariantType(variant->vt))
        return DISP_E_BADVARTYPE;
    OctVariantClear(variant);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source)
{
    if (!destination || !source)
        return E_INVALIDARG;
    if (destination == source)
        return S_OK;
    if (!IsValidVariantType(source->vt) || !IsValidVariantType(destination->vt))
        return DISP_E_BADVARTYPE;
    if ((source->vt & VT_ARRAY) != 0 && source->u.parray && !IsWellFormedArray(source->u.parray))
        return E_INVALIDARG;
    return OctVariantCopy(destination, source) == OCT_S_OK ? S_OK : E_OUTOFMEMORY;
}

HRESULT VariantChangeTypeEx(VARIANT* destination, const VARIANT* source, LCID locale,
                            uint16_t /*flags*/, VARTYPE vt)
{
    if (!destination || !source)
        return E_INVALIDARG;
    if (!IsValidVariantType(source->vt))
        return DISP_E_BADVARTYPE;
    if (vt != VT_BSTR || (source->vt & VT_ARRAY) != 0)
        return DISP_E_TYPEMISMATCH;

    const char16_t separator = DecimalSeparatorOf(locale);
    const auto& u = source->u;
    BSTR text = nullptr;
    std::string ascii;
    switch (source->vt) {
    case VT_EMPTY: break;
    case VT_I1: ascii = SignedText(u.cVal); break;
    case VT_UI1: ascii = DecimalText(u.bVal, false); break;
    case VT_I2: ascii = SignedText(u.iVal); break;
    case VT_UI2: ascii = DecimalText(u.uiVal, false); break;
    case VT_I4: ascii = SignedText(u.lVal); break;
    case VT_UI4: ascii = DecimalText(u.ulVal, false); break;
    case VT_INT: ascii = SignedText(u.intVal); break;
    case VT_UINT: ascii = DecimalText(u.uintVal, false); break;
    case VT_I8: ascii = SignedText(u.llVal); break;
    case VT_UI8: ascii = DecimalText(u.ullVal, false); break;
    case VT_R4: ascii = FloatingText(static_cast<double>(u.fltVal), 7); break;
    case VT_R8: ascii = FloatingText(u.dblVal, 15); break;
    case VT_CY: ascii = CurrencyText(u.cyVal); break;
    case VT_BOOL: ascii = u.boolVal != 0 ? "-1" : "0"; break;
    case VT_DATE:
        if (!DateText(u.date, &ascii))
            return E_INVALIDARG;
        break;
    case VT_BSTR:
        text = OctBstrAllocLen(u.bstrVal, OctBstrLen(u.bstrVal));
        if (!text)
            return E_OUTOFMEMORY;
        break;
    default:
        return DISP_E_BADVARTYPE;
    }
    if (!text) {
        // The texts built above contain '.' only as the decimal separator
        // (the date text has none).
        text = BstrFromAscii(ascii, separator);
        if (!text)
            return E_OUTOFMEMORY;
    }
    // The text is complete before the destination is cleared, so the
    // destination may be the source itself.
    HRESULT hr = VariantClear(destination);
    if (hr != S_OK) {
        OctBstrFree(text);
        return hr;
    }
    destination->vt = VT_BSTR;
    destination->u.bstrVal = text;
    return S_OK;
}

char16_t DecimalSeparatorOf(LCID locale)
{
    switch (locale) {
    case LCID_GERMAN:
    case LCID_FRENCH:
    case LCID_ITALIAN:
    case LCID_SWEDISH:
        return u',';
    default:
        return u'.';
    }
}
