// HGCmnObject: reference counting, keys and trace id of the runtime's base
// object.
//
// The object's address is its key. A numeric key is the full address. A text
// key is the address in upper-case hex, at least eight digits ("%8.8zX"), so
// that it is unique on 64-bit builds too. The trace id shows only the low
// 32 bits of the address ("%8.8lX", whose 'l' is 32-bit in HGCmnFormat): it
// names the object for a reader of the trace and need not be unique.
//
// Bookkeeping trace (group HGCmnTrace::kGroupObject): creation and
// destruction at level 2, AddRef and Release at level 3. The masks switch it
// off by default; the mask is tested before anything is built.
#include "HGCmnObject.h"

#include "HGCmnFormatCheck.h"
#include "HGCmnTrace.h"

namespace {

constexpr int kLevelLifeCycle = 2;
constexpr int kLevelReference = 3;

} // namespace

HGCmnObject::HGCmnObject(uint32_t objectType) : m_objectType(objectType)
{
    if (HGCmnTraceEnabled(kLevelLifeCycle, HGCmnTrace::kGroupObject)) {
        const HGCmnString id = bookkeepingId();
        HGCmnTraceWrite(kLevelLifeCycle, HGCmnTrace::kGroupObject, id.c_str(), u"Object created");
    }
}

HGCmnObject::~HGCmnObject() = default;

HGCmnString HGCmnObject::bookkeepingId() const
{
    if (HasTraceId())
        return HGCmnString(TraceIdText());
    // Not stored: a derived class may still set its own trace id.
    HGCmnString typeName;
    GetTypeName(&typeName);
    HGCmnString id;
    HGCMN_STRING_FORMAT(id, u"[%s|%8.8lX|]", typeName.c_str(),
                        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
    return id;
}

int32_t HGCmnObject::AddRef()
{
    const int32_t count = m_refCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (HGCmnTraceEnabled(kLevelReference, HGCmnTrace::kGroupObject)) {
        const HGCmnString id = bookkeepingId();
        HGCmnTraceWrite(kLevelReference, HGCmnTrace::kGroupObject, id.c_str(), u"AddRef: %ld", count);
    }
    return count;
}

int32_t HGCmnObject::Release()
{
    // The id is taken before the count drops: afterwards another thread may
    // already have destroyed the object.
    const bool traceReference = HGCmnTraceEnabled(kLevelReference, HGCmnTrace::kGroupObject);
    HGCmnString id;
    if (traceReference)
        id = bookkeepingId();

    const int32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (traceReference)
        HGCmnTraceWrite(kLevelReference, HGCmnTrace::kGroupObject, id.c_str(), u"Release: %ld", count);
    if (count > 0)
        return count;

    if (HGCmnTraceEnabled(kLevelLifeCycle, HGCmnTrace::kGroupObject)) {
        if (!traceReference)
            id = bookkeepingId();
        HGCmnTraceWrite(kLevelLifeCycle, HGCmnTrace::kGroupObject, id.c_str(), u"Object destroyed");
    }
    delete this;
    return 0;
}

int HGCmnObject::GetNumericKey(uintptr_t* key) const
{
    if (key == nullptr)
        return 0;
    *key = reinterpret_cast<uintptr_t>(this);
    return 1;
}

int HGCmnObject::GetTextKey(HGCmnString* key) const
{
    if (key == nullptr)
        return 0;
    HGCMN_STRING_FORMAT(*key, u"%8.8zX", reinterpret_cast<uintptr_t>(this));
    return 1;
}

bool HGCmnObject::HasNumericKey(uintptr_t key) const
{
    return key == reinterpret_cast<uintptr_t>(this);
}

bool HGCmnObject::HasTextKey(const char16_t* key) const
{
    HGCmnString own;
    GetTextKey(&own);
    return !own.isEmpty() && HGCmnString::equals(own.c_str(), key);
}

bool HGCmnObject::HasKeyKind(int kind) const
{
    return kind == kKeyKindNumeric || kind == kKeyKindText;
}

void HGCmnObject::GetTypeName(HGCmnString* name) const
{
    if (name == nullptr)
        return;
    *name = m_objectType == kTypeOther ? u"OTH" : u"???";
}

int HGCmnObject::SetTraceId(const char16_t* text)
{
    m_traceId = text; // null gives empty, which clears it
    return 1;
}

bool HGCmnObject::HasTraceId() const
{
    return !m_traceId.isEmpty();
}

const char16_t* HGCmnObject::GetTraceId()
{
    if (!HasTraceId())
        SetTraceId(bookkeepingId().c_str());
    return TraceIdText();
}

HGCmnString HGCmnObject::NamedTraceId(const char16_t* className) const
{
    HGCmnString typeName;
    GetTypeName(&typeName);
    HGCmnString id;
    HGCMN_STRING_FORMAT(id, u"[%s|%8.8lX| %s]", typeName.c_str(),
                        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)), className ? className : u"");
    return id;
}

uint8_t HGCmnObject::GetObjectState() const
{
    return m_objectState;
}

void HGCmnObject::SetObjectState(uint8_t state)
{
    m_objectState = state;
    OnObjectStateSet();
}

uint8_t HGCmnObject::GetTargetState() const
{
    return m_targetState;
}

void HGCmnObject::SetTargetState(uint8_t state)
{
    m_targetState = state;
    OnTargetStateSet();
}

uint8_t HGCmnObject::GetUserFlags() const
{
    return m_userFlags;
}

void HGCmnObject::SetUserFlags(uint8_t flags)
{
    m_userFlags = flags;
}

const char16_t* HGCmnObject::TraceIdText() const
{
    return m_traceId.c_str();
}
