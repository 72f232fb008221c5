// HGCmnObject: the reference-counted base of the system's configuration
// classes, and HGCmnRef, the holder of one reference.
//
// The creator holds the first reference (the count is 1 after construction);
// containers take their own; lookups by key hand out a new reference that
// the caller releases; Release at zero destroys. Counts change atomically, so
// objects may be passed between threads; every other field belongs to the
// owner's lock.
#pragma once

#include "HGCmnString.h"

#include <atomic>
#include <cstdint>
#include <utility>

class HGCmnObject {
public:
    // The object type every class of this system passes.
    static constexpr uint32_t kTypeOther = 0x8000000u;

    // Key kinds of HasKeyKind.
    static constexpr int kKeyKindNumeric = 1;
    static constexpr int kKeyKindText = 2;

    explicit HGCmnObject(uint32_t objectType = kTypeOther);
    HGCmnObject(const HGCmnObject&) = delete;
    HGCmnObject& operator=(const HGCmnObject&) = delete;

    // Slot order of the virtual operations is that of the runtime's design.
    virtual int32_t AddRef();                              // returns the new count
    virtual int32_t Release();                             // 0 when destroyed
    virtual int GetNumericKey(uintptr_t* key) const;       // the full address; 1 (0 for null)
    // The address in upper-case hex, at least eight digits ("%8.8zX": all
    // of a 64-bit address, so text keys stay unique); 1 (0 for null).
    virtual int GetTextKey(HGCmnString* key) const;
    virtual bool HasNumericKey(uintptr_t key) const;
    virtual bool HasTextKey(const char16_t* key) const;    // case-sensitive
    virtual bool HasKeyKind(int kind) const;               // 1 numeric, 2 text
    virtual void GetTypeName(HGCmnString* name) const;     // "OTH", or "???"
    virtual int SetTraceId(const char16_t* text);          // null clears; 1
    virtual bool HasTraceId() const;
    // Builds "[%s|%8.8lX|]" from type name and address when no trace id is
    // set; returns TraceIdText(). "%8.8lX" takes 32 bits (HGCmnFormat.h), so
    // the id shows the low 32 bits of the address.
    virtual const char16_t* GetTraceId();
    virtual uint8_t GetObjectState() const;
    virtual void SetObjectState(uint8_t state);            // then OnObjectStateSet
    virtual uint8_t GetTargetState() const;
    virtual void SetTargetState(uint8_t state);            // then OnTargetStateSet
    virtual uint8_t GetUserFlags() const;
    virtual void SetUserFlags(uint8_t flags);

    int32_t referenceCount() const { return m_refCount.load(std::memory_order_acquire); }
    uint32_t objectType() const { return m_objectType; }

protected:
    virtual ~HGCmnObject();
    virtual void OnObjectStateSet() {}
    virtual void OnTargetStateSet() {}
    // The trace id text, never null.
    virtual const char16_t* TraceIdText() const;
    // "[type|address| name]": the trace id the system's classes give
    // themselves, from the type name, the low 32 bits of the address and
    // the class name.
    HGCmnString NamedTraceId(const char16_t* className) const;

private:
    // The trace id, or the id GetTraceId would build, without storing it:
    // the text the bookkeeping trace names the object by.
    HGCmnString bookkeepingId() const;

    std::atomic<int32_t> m_refCount{1};
    const uint32_t m_objectType;
    HGCmnString m_traceId;
    uint8_t m_objectState = 0;
    uint8_t m_targetState = 0;
    uint8_t m_userFlags = 0;
};

// Holds one reference to an HGCmnObject (or derived) and releases it.
template <class T>
class HGCmnRef {
public:
    HGCmnRef() = default;
    // Takes over a reference the caller already holds (a new object, or one
    // handed out by a lookup).
    static HGCmnRef adopt(T* object) { HGCmnRef ref; ref.m_object = object; return ref; }
    // Takes a reference of its own.
    static HGCmnRef share(T* object) { if (object) object->AddRef(); return adopt(object); }

    HGCmnRef(const HGCmnRef& other) : m_object(other.m_object) { if (m_object) m_object->AddRef(); }
    HGCmnRef(HGCmnRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    HGCmnRef& operator=(HGCmnRef other) noexcept { std::swap(m_object, other.m_object); return *this; }
    ~HGCmnRef() { reset(); }

    void reset() { if (T* object = std::exchange(m_object, nullptr)) object->Release(); }
    // Gives the reference to the caller.
    T* release() { return std::exchange(m_object, nullptr); }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};
