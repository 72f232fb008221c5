// HGCmnVariant: owns one VARIANT (platform/OleAuto.h) and frees what it
// holds when it goes. Copies are deep (through VariantCopy), clearing goes
// through VariantClear; both handle every type of the public header, 64-bit
// integers and their arrays included. Copy assignment leaves the target
// unchanged when the copy throws.
//
// Not synchronised: the owner decides which lock protects it.
#pragma once

#include "platform/OleAuto.h"

#include <cstdint>

class HGCmnVariant {
public:
    // VT_EMPTY.
    HGCmnVariant();
    // A deep copy of `source`. A source the platform cannot copy (an unknown
    // type) gives VT_EMPTY; copyFrom tells why. The constructors throw
    // HGCmnException(1, "Out of memory") when memory runs out.
    explicit HGCmnVariant(const VARIANT& source);
    // VT_BSTR holding a copy of `text` (null gives an empty BSTR).
    explicit HGCmnVariant(const char16_t* text);
    // VT_UI2 and VT_UI4. Pass exactly uint16_t or uint32_t: a plain int
    // literal is ambiguous on purpose.
    explicit HGCmnVariant(uint16_t value);
    explicit HGCmnVariant(uint32_t value);

    HGCmnVariant(const HGCmnVariant& other);
    HGCmnVariant(HGCmnVariant&& other) noexcept;   // `other` becomes VT_EMPTY
    HGCmnVariant& operator=(const HGCmnVariant& other);
    HGCmnVariant& operator=(HGCmnVariant&& other) noexcept;
    ~HGCmnVariant();

    // Frees what the value owns; the value becomes VT_EMPTY.
    HRESULT clear();
    // Replaces the value by a deep copy of `source`; on failure (out of
    // memory included, which is returned as E_OUTOFMEMORY, not thrown) the
    // value is VT_EMPTY and the platform's result is returned.
    HRESULT copyFrom(const VARIANT& source);
    // Clears `destination` and makes it a deep copy of the value (the
    // caller owns it then). E_INVALIDARG for null.
    HRESULT copyTo(VARIANT* destination) const;

    VARTYPE type() const { return m_value.vt; }
    const VARIANT& value() const { return m_value; }
    // For filling in place (the old contents must be cleared first, e.g.
    // through clear()); the wrapper frees whatever is left there.
    VARIANT* data() { return &m_value; }

private:
    VARIANT m_value;
};
