// The constructors raise HGCmnException(1, "Out of memory") when a copy or
// a BSTR cannot be allocated; copyFrom and copyTo return every failure,
// E_OUTOFMEMORY included.
#include "HGCmnVariant.h"

#include "HGCmnException.h"

#include <utility>

namespace {

// Turns just E_OUTOFMEMORY into an exception. Any other failure passes silently, because copyFrom
// has by then left the value as VT_EMPTY, which is what a constructor gives for a source that
// cannot be copied.
void throwWhenOutOfMemory(HRESULT result)
{
    if (result == E_OUTOFMEMORY)
        HGCmnException::throwOutOfMemory();
}

} // namespace

HGCmnVariant::HGCmnVariant()
{
    VariantInit(&m_value);
}

// Delegating to the default constructor matters twice: VariantCopy clears its destination and so
// needs an initialised one, and the destructor runs if the body throws.
HGCmnVariant::HGCmnVariant(const VARIANT& source) : HGCmnVariant()
{
    throwWhenOutOfMemory(copyFrom(source));
}

HGCmnVariant::HGCmnVariant(const char16_t* text) : HGCmnVariant()
{
    BSTR copy = SysAllocString(text);
    if (copy == nullptr)
        HGCmnException::throwOutOfMemory();
    // Filled in only after the allocation has succeeded, so a throw above leaves VT_EMPTY for the
    // destructor.
    m_value.vt = VT_BSTR;
    m_value.u.bstrVal = copy;
}

HGCmnVariant::HGCmnVariant(uint16_t value) : HGCmnVariant()
{
    m_value.vt = VT_UI2;
    m_value.u.uiVal = value;
}

HGCmnVariant::HGCmnVariant(uint32_t value) : HGCmnVariant()
{
    m_value.vt = VT_UI4;
    m_value.u.ulVal = value;
}

HGCmnVariant::HGCmnVariant(const HGCmnVariant& other) : HGCmnVariant()
{
    throwWhenOutOfMemory(copyFrom(other.m_value));
}

HGCmnVariant::HGCmnVariant(HGCmnVariant&& other) noexcept : m_value(other.m_value)
{
    // Reset, not cleared: VariantClear would free the string or array that this object has just
    // taken over.
    VariantInit(&other.m_value);
}

HGCmnVariant& HGCmnVariant::operator=(const HGCmnVariant& other)
{
    if (this != &other) {
        HGCmnVariant copy(other); // may throw; this one stays as it was
        *this = std::move(copy);
    }
    return *this;
}

HGCmnVariant& HGCmnVariant::operator=(HGCmnVariant&& other) noexcept
{
    // Moving a value onto itself would free it and then keep the freed pointers.
    if (this != &other) {
        VariantClear(&m_value);
        m_value = other.m_value;
        VariantInit(&other.m_value);
    }
    return *this;
}

HGCmnVariant::~HGCmnVariant()
{
    VariantClear(&m_value);
}

HRESULT HGCmnVariant::clear()
{
    const HRESULT result = VariantClear(&m_value);
    // Forces VT_EMPTY even when VariantClear fails; the caller still gets that failure.
    VariantInit(&m_value);
    return result;
}

HRESULT HGCmnVariant::copyFrom(const VARIANT& source)
{
    if (&source == &m_value)
        return S_OK;
    const HRESULT result = VariantCopy(&m_value, &source);
    if (result != S_OK) {
        VariantClear(&m_value);
        VariantInit(&m_value);
    }
    return result;
}

HRESULT HGCmnVariant::copyTo(VARIANT* destination) const
{
    if (destination == nullptr)
        return E_INVALIDARG;
    if (destination == &m_value)
        return S_OK;
    // VariantCopy frees what the destination held, so the caller must pass an initialised VARIANT.
    return VariantCopy(destination, &m_value);
}
