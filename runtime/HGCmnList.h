// HGCmnList: the runtime's one container, a linked list or a hash map of
// typed elements, addressed through a handle.
//
// The handle's type word says what the elements are and how they are keyed:
//   bits 0-2  element kind: 1 plain pointer, 2 memory block (copied),
//             3 HGCmnString (copied), 4 HGCmnObject (one reference held per
//             element), 5 VARIANT (copied), 6 interface (one reference held;
//             here an HGCmnObject as well)
//   bits 4-5  key kind: 0x10 key taken from the element object (numeric, or
//             text when 0x40 is set), 0x20 numeric key stored per element,
//             0x30 text key stored per element
//   0x100     synchronised: the list owns an HGCmnMutex
//   0x700     on a linked list, all three bits: nodes come from a pool
//             (maps always pool; every list caches its count)
//   0x2000    hash map; 0x4000 linked list; 0x8000 no list (empty handle)
//
// What add takes and next/findByKey hand back, by element kind:
//   1 pointer    the pointer itself
//   2 block      add copies blockSize bytes; the element is the list's copy
//   3 string     add takes a const char16_t* text (null gives an empty
//                string); the element is the list's HGCmnString*
//   4, 6 object  add takes an HGCmnObject* and AddRefs it; the element is
//                that pointer (Release when the node goes)
//   5 VARIANT    add takes a const VARIANT* and deep-copies it; the element
//                is the list's VARIANT*
// A null element is stored as null, without copy or reference. Elements the
// list owns stay valid until their node is removed.
//
// Keys taken from the element (0x10): an object's GetNumericKey /
// HasNumericKey (GetTextKey / HasTextKey with 0x40); a string's text with
// 0x40; otherwise the element pointer as a number. The bucket of a map is
// the number modulo the bucket count, or, for texts, h = h * 33 + unit from
// h = 0 (32-bit), modulo the bucket count.
//
// The owning handle destroys the list with itself and must outlive every
// alias; an alias (attach) refers to another handle's list and never frees
// it. Lists are not synchronised unless the type word says so: the owner's
// lock protects them. On a synchronised list an alias takes the list's mutex
// on its first access and keeps it until it is destroyed or attached
// elsewhere (so it must be destroyed on the thread that used it); the owner
// never takes it implicitly, only through lock/unlock.
//
// Running out of memory while creating the structure, a node, a key or an
// element copy throws HGCmnException(1, "Out of memory"); the list is then
// as it was before the call.
#pragma once

#include "HGCmnString.h"
#include "platform/ThreadAnnotations.h"

#include <cstddef>
#include <cstdint>

class HGCmnMutex;
struct HGCmnListData;
struct HGCmnListNode;

namespace HGCmnListType {
constexpr uint16_t kElementPointer = 1;
constexpr uint16_t kElementBlock = 2;
constexpr uint16_t kElementString = 3;
constexpr uint16_t kElementObject = 4;
constexpr uint16_t kElementVariant = 5;
constexpr uint16_t kElementInterface = 6;
constexpr uint16_t kElementMask = 0x7;
constexpr uint16_t kKeyFromElement = 0x10;
constexpr uint16_t kKeyNumeric = 0x20;
constexpr uint16_t kKeyText = 0x30;
constexpr uint16_t kKeyMask = 0x30;
constexpr uint16_t kKeyFromElementText = 0x40;
constexpr uint16_t kSynchronised = 0x100;
constexpr uint16_t kCountAndPool = 0x700;
constexpr uint16_t kHashMap = 0x2000;
constexpr uint16_t kLinkedList = 0x4000;
constexpr uint16_t kNoList = 0x8000;

// Type words used by this system.
constexpr uint16_t kDefault = 0x4011;
constexpr uint16_t kListOfStrings = 0x4013;
constexpr uint16_t kListOfObjects = 0x4014;
constexpr uint16_t kListOfObjectsByText = 0x4034;
constexpr uint16_t kMapOfObjectsByNumber = 0x2024;
constexpr uint16_t kMapOfObjectsByText = 0x2034;
constexpr uint16_t kSynchronisedListOfPointers = 0x4111;
} // namespace HGCmnListType

struct HGCmnListOptions {
    uint16_t typeWord = HGCmnListType::kDefault;
    uint8_t nodesPerBlock = 10;
    uint32_t bucketCount = 17;
};

// A key for add and find: a number, or a text.
struct HGCmnListKey {
    uintptr_t number = 0;
    const char16_t* text = nullptr;

    static HGCmnListKey numeric(uintptr_t value) { HGCmnListKey k; k.number = value; return k; }
    static HGCmnListKey textual(const char16_t* value) { HGCmnListKey k; k.text = value; return k; }
};

// Where an iteration stands; null at the end.
using HGCmnListPosition = HGCmnListNode*;

class HGCmnList {
public:
    HGCmnList();  // empty handle, type 0x8000
    ~HGCmnList(); // destroys the list when this handle owns it
    HGCmnList(const HGCmnList&) = delete;
    HGCmnList& operator=(const HGCmnList&) = delete;

    // Only on an empty handle: creates a list, this handle becomes the
    // owner. False (and nothing done) when the handle already has a list,
    // or when the type word names neither or both of linked list and map,
    // or element kind 0 or 7. nodesPerBlock 0 and bucketCount 0 take the
    // defaults (10, 17).
    bool create(const HGCmnListOptions& options);
    // Gives up this handle's list (destroying it when owned), then refers to
    // the other handle's list as an alias. Attaching to the list the handle
    // already refers to (its own, or one it is an alias of) changes nothing;
    // attaching to an empty handle leaves this one empty.
    void attach(const HGCmnList& other);
    // Owner: removes all elements, frees the structure. Alias: lets go of
    // the list (and of its mutex). Either way the handle becomes empty.
    void destroy();

    uint16_t typeWord() const;
    bool hasList() const;

    // Appends at the tail (of the key's bucket in a map). Takes a reference
    // (objects) or a copy (strings, blocks of `blockSize` bytes, VARIANTs).
    // `key` is read for key kinds 0x20 (number) and 0x30 (text, copied).
    // Duplicates are allowed. Returns the node; null when there is no list
    // or when a VARIANT of a type the platform cannot copy is given.
    HGCmnListPosition add(const void* element, const HGCmnListKey& key = {}, size_t blockSize = 0);

    // First node of the list, or of the first non-empty bucket.
    HGCmnListPosition startPosition() const;
    // The element at `position`; advances it (crossing buckets in a map).
    // Null, position unchanged, when `position` is null. Writes the node's
    // key when `key` is not null: the number, or the text (valid while the
    // node lives); for keys taken from an object only the numeric key.
    // Takes no reference.
    void* next(HGCmnListPosition& position, HGCmnListKey* key = nullptr) const;

    // Element of the first node whose key matches (numbers by value, texts
    // exactly). For objects the caller receives a new reference and must
    // release it. Null when not found; `found` tells a stored null apart.
    void* findByKey(const HGCmnListKey& key, bool* found = nullptr) const;
    // Node whose element is `element`, or, in a string list, whose text
    // equals the text `element` points at (const char16_t*).
    HGCmnListPosition findElement(const void* element) const;

    // Number of elements (cached up to 65 534, counted beyond).
    size_t count() const;
    bool isEmpty() const;
    // Removes and releases the first element; false when empty.
    bool removeHead();
    // Removes and releases every element.
    void removeAll();

    // Take or release the list's mutex; no effect (lock gives true) without
    // the synchronised bit.
    //
    // These four are not checked by the lock analysis: the list's mutex is
    // held from one call to another (an alias keeps it from its first access
    // to its destruction), and only on a synchronised list, which the type
    // word decides at run time. The fields it guards are in HGCmnList.cpp,
    // out of the callers' sight, so no caller's check depends on them.
    bool lock(uint32_t timeoutMs = 0xFFFFFFFFu) const OCT_NO_THREAD_SAFETY_ANALYSIS;
    void unlock() const OCT_NO_THREAD_SAFETY_ANALYSIS;

private:
    void acquireAliasLock() const OCT_NO_THREAD_SAFETY_ANALYSIS;
    void releaseAliasLock() const OCT_NO_THREAD_SAFETY_ANALYSIS;

    HGCmnListData* m_list = nullptr; // owned when m_state has kOwnerBit
    uint16_t m_typeWord = HGCmnListType::kNoList;
    mutable uint8_t m_state = 0;     // bit 7 owner; low bits 1 idle alias, 2 alias holding the mutex, 3 owner
};
