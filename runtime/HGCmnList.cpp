// HGCmnList: linked list and hash map of typed elements.
//
// Layout: one HGCmnListData per list. A linked list chains its nodes from
// head to tail; a map keeps one such chain per bucket, and each node
// remembers its bucket so that iteration can cross to the next non-empty
// one. Maps, and linked lists whose type word has all of 0x700, take their
// nodes from a pool that grows by nodesPerBlock nodes at a time; freed nodes
// go back to the pool and the blocks are freed with the list. Other linked
// lists allocate and free nodes one by one.
//
// The count is cached in 16 bits up to 65 534; beyond that the cache says
// "unknown" and count() walks the nodes (and caches again once the list is
// small enough).
//
// Element ownership by kind: pointers are stored as given; blocks, strings
// and VARIANTs are copied into the list's own memory and freed with the
// node; objects and interfaces (both HGCmnObject here) hold one reference
// per node. A text key stored per node is an HGCmnString the node owns.
#include "HGCmnList.h"

#include "HGCmnException.h"
#include "HGCmnMutex.h"
#include "HGCmnObject.h"
#include "platform/OleAuto.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kOwnerBit = 0x80;
constexpr uint8_t kStateMask = 0x03;
constexpr uint8_t kStateIdleAlias = 1;
constexpr uint8_t kStateAliasLocked = 2;
constexpr uint8_t kStateOwner = 3;

constexpr uint16_t kCountUnknown = 0xFFFF; // cache value beyond 65 534

} // namespace

struct HGCmnListNode {
    void* element;
    HGCmnListNode* next;
    union {
        uintptr_t number;  // key kind 0x20
        HGCmnString* text; // key kind 0x30, owned by the node
    } key;
    uint32_t bucket; // maps: index of the node's bucket
};

// A block of pooled nodes; blocks are chained for freeing.
struct HGCmnListBlock {
    HGCmnListBlock* next;
    // followed by nodesPerBlock HGCmnListNode
};

struct HGCmnListBucket {
    HGCmnListNode* head;
    HGCmnListNode* tail;
};

// Every field but `mutex` (set at creation) is guarded by whoever guards the
// list: the owner's lock, or, on a synchronised list, the list's mutex held
// by an alias or through lock().
struct HGCmnListData {
    uint16_t typeWord;
    uint8_t nodesPerBlock;
    bool pooled;
    uint32_t bucketCount;       // 1 for a linked list
    HGCmnListBucket* buckets;   // bucketCount chains; a linked list uses [0]
    uint16_t cachedCount;       // exact up to 65 534, else kCountUnknown
    HGCmnListNode* freeNodes;   // the pool
    HGCmnListBlock* blocks;     // all pool blocks, for freeing
    HGCmnMutex* mutex;          // synchronised lists only; owned
};

using namespace HGCmnListType;

namespace {

uint16_t elementKind(const HGCmnListData* list)
{
    return list->typeWord & kElementMask;
}

uint16_t keyKind(const HGCmnListData* list)
{
    return list->typeWord & kKeyMask;
}

bool isObjectKind(uint16_t kind)
{
    return kind == kElementObject || kind == kElementInterface;
}

bool keyFromElementIsText(const HGCmnListData* list)
{
    return (list->typeWord & kKeyFromElementText) != 0;
}

uint32_t textHash(const char16_t* text)
{
    uint32_t hash = 0;
    if (text != nullptr) {
        for (; *text != 0; ++text)
            hash = hash * 33u + *text;
    }
    return hash;
}

// --- nodes ------------------------------------------------------------------

HGCmnListNode* takeNode(HGCmnListData* list)
{
    HGCmnListNode* node = nullptr;
    if (list->pooled) {
        if (list->freeNodes == nullptr) {
            const size_t count = list->nodesPerBlock;
            void* memory = std::malloc(sizeof(HGCmnListBlock) + count * sizeof(HGCmnListNode));
            if (memory == nullptr)
                HGCmnException::throwOutOfMemory();
            HGCmnListBlock* block = static_cast<HGCmnListBlock*>(memory);
            block->next = list->blocks;
            list->blocks = block;
            HGCmnListNode* nodes = reinterpret_cast<HGCmnListNode*>(block + 1);
            for (size_t i = 0; i < count; ++i) {
                nodes[i].next = list->freeNodes;
                list->freeNodes = &nodes[i];
            }
        }
        node = list->freeNodes;
        list->freeNodes = node->next;
    } else {
        node = static_cast<HGCmnListNode*>(std::malloc(sizeof(HGCmnListNode)));
        if (node == nullptr)
            HGCmnException::throwOutOfMemory();
    }
    node->element = nullptr;
    node->next = nullptr;
    node->key.number = 0;
    node->bucket = 0;
    return node;
}

void giveNode(HGCmnListData* list, HGCmnListNode* node)
{
    if (list->pooled) {
        node->next = list->freeNodes;
        list->freeNodes = node;
    } else {
        std::free(node);
    }
}

// --- elements ---------------------------------------------------------------

// The element as the list stores it: a copy, a new reference or the pointer.
// Throws on out of memory. Sets `rejected` when a VARIANT cannot be copied
// for another reason.
void* storeElement(const HGCmnListData* list, const void* element, size_t blockSize, bool* rejected)
{
    *rejected = false;
    switch (elementKind(list)) {
    case kElementBlock: {
        if (element == nullptr)
            return nullptr;
        void* copy = std::malloc(blockSize != 0 ? blockSize : 1);
        if (copy == nullptr)
            HGCmnException::throwOutOfMemory();
        if (blockSize != 0)
            std::memcpy(copy, element, blockSize);
        return copy;
    }
    case kElementString: {
        HGCmnString* copy = new (std::nothrow) HGCmnString(static_cast<const char16_t*>(element));
        if (copy == nullptr)
            HGCmnException::throwOutOfMemory();
        const char16_t* text = static_cast<const char16_t*>(element);
        if (text != nullptr && text[0] != 0 && copy->isEmpty()) {
            delete copy; // HGCmnString swallowed the failure; the list may not
            HGCmnException::throwOutOfMemory();
        }
        return copy;
    }
    case kElementObject:
    case kElementInterface: {
        HGCmnObject* object = static_cast<HGCmnObject*>(const_cast<void*>(element));
        if (object != nullptr)
            object->AddRef();
        return object;
    }
    case kElementVariant: {
        if (element == nullptr)
            return nullptr;
        VARIANT* copy = static_cast<VARIANT*>(std::malloc(sizeof(VARIANT)));
        if (copy == nullptr)
            HGCmnException::throwOutOfMemory();
        VariantInit(copy);
        const HRESULT result = VariantCopy(copy, static_cast<const VARIANT*>(element));
        if (result != S_OK) {
            VariantClear(copy);
            std::free(copy);
            if (result == E_OUTOFMEMORY)
                HGCmnException::throwOutOfMemory();
            *rejected = true;
            return nullptr;
        }
        return copy;
    }
    default: // kElementPointer
        return const_cast<void*>(element);
    }
}

void releaseElement(const HGCmnListData* list, void* element)
{
    if (element == nullptr)
        return;
    switch (elementKind(list)) {
    case kElementBlock:
        std::free(element);
        break;
    case kElementString:
        delete static_cast<HGCmnString*>(element);
        break;
    case kElementObject:
    case kElementInterface:
        static_cast<HGCmnObject*>(element)->Release();
        break;
    case kElementVariant:
        VariantClear(static_cast<VARIANT*>(element));
        std::free(element);
        break;
    default:
        break;
    }
}

// --- keys -------------------------------------------------------------------

// Numeric key of a node whose key is taken from its element.
uintptr_t elementNumericKey(const HGCmnListData* list, const void* element)
{
    if (isObjectKind(elementKind(list)) && element != nullptr) {
        uintptr_t key = 0;
        static_cast<const HGCmnObject*>(element)->GetNumericKey(&key);
        return key;
    }
    return reinterpret_cast<uintptr_t>(element);
}

// Hash of a node's key (for the bucket).
uint32_t nodeHash(const HGCmnListData* list, const HGCmnListNode* node)
{
    switch (keyKind(list)) {
    case kKeyNumeric:
        return static_cast<uint32_t>(node->key.number % list->bucketCount);
    case kKeyText:
        return textHash(node->key.text->c_str());
    case kKeyFromElement:
        if (keyFromElementIsText(list)) {
            if (elementKind(list) == kElementString && node->element != nullptr)
                return textHash(static_cast<const HGCmnString*>(node->element)->c_str());
            if (isObjectKind(elementKind(list)) && node->element != nullptr) {
                HGCmnString text;
                static_cast<const HGCmnObject*>(node->element)->GetTextKey(&text);
                return textHash(text.c_str());
            }
            return 0;
        }
        return static_cast<uint32_t>(elementNumericKey(list, node->element) % list->bucketCount);
    default:
        return 0;
    }
}

// Hash of a key given to add or findByKey, consistent with nodeHash.
uint32_t keyHash(const HGCmnListData* list, const HGCmnListKey& key)
{
    const uint16_t kind = keyKind(list);
    if (kind == kKeyText || (kind == kKeyFromElement && keyFromElementIsText(list)))
        return textHash(key.text);
    if (kind == kKeyNumeric || kind == kKeyFromElement)
        return static_cast<uint32_t>(key.number % list->bucketCount);
    return 0;
}

bool nodeMatches(const HGCmnListData* list, const HGCmnListNode* node, const HGCmnListKey& key)
{
    switch (keyKind(list)) {
    case kKeyNumeric:
        return node->key.number == key.number;
    case kKeyText:
        return HGCmnString::equals(node->key.text->c_str(), key.text);
    case kKeyFromElement:
        if (keyFromElementIsText(list)) {
            if (elementKind(list) == kElementString && node->element != nullptr)
                return HGCmnString::equals(static_cast<const HGCmnString*>(node->element)->c_str(), key.text);
            if (isObjectKind(elementKind(list)) && node->element != nullptr)
                return static_cast<const HGCmnObject*>(node->element)->HasTextKey(key.text);
            return false;
        }
        if (isObjectKind(elementKind(list)) && node->element != nullptr)
            return static_cast<const HGCmnObject*>(node->element)->HasNumericKey(key.number);
        return reinterpret_cast<uintptr_t>(node->element) == key.number;
    default:
        return false; // the list has no keys
    }
}

// --- the list -----------------------------------------------------------------

// Unlinks and frees every node with its element and key.
void clearNodes(HGCmnListData* list)
{
    for (uint32_t b = 0; b < list->bucketCount; ++b) {
        HGCmnListNode* node = list->buckets[b].head;
        list->buckets[b].head = nullptr;
        list->buckets[b].tail = nullptr;
        while (node != nullptr) {
            HGCmnListNode* next = node->next;
            releaseElement(list, node->element);
            if (keyKind(list) == kKeyText)
                delete node->key.text;
            giveNode(list, node);
            node = next;
        }
    }
    list->cachedCount = 0;
}

void freeList(HGCmnListData* list)
{
    clearNodes(list);
    for (HGCmnListBlock* block = list->blocks; block != nullptr;) {
        HGCmnListBlock* next = block->next;
        std::free(block);
        block = next;
    }
    delete list->mutex;
    std::free(list->buckets);
    std::free(list);
}

HGCmnListNode* firstNodeFrom(const HGCmnListData* list, uint32_t bucket)
{
    for (; bucket < list->bucketCount; ++bucket) {
        if (list->buckets[bucket].head != nullptr)
            return list->buckets[bucket].head;
    }
    return nullptr;
}

bool validTypeWord(uint16_t typeWord)
{
    const bool map = (typeWord & kHashMap) != 0;
    const bool linked = (typeWord & kLinkedList) != 0;
    const uint16_t kind = typeWord & kElementMask;
    return map != linked && (typeWord & kNoList) == 0 && kind >= kElementPointer && kind <= kElementInterface;
}

} // namespace

HGCmnList::HGCmnList() = default;

HGCmnList::~HGCmnList()
{
    destroy();
}

bool HGCmnList::create(const HGCmnListOptions& options)
{
    if (m_list != nullptr || !validTypeWord(options.typeWord))
        return false;

    const bool map = (options.typeWord & kHashMap) != 0;
    HGCmnListData* list = static_cast<HGCmnListData*>(std::calloc(1, sizeof(HGCmnListData)));
    if (list == nullptr)
        HGCmnException::throwOutOfMemory();
    list->typeWord = options.typeWord;
    list->nodesPerBlock = options.nodesPerBlock != 0 ? options.nodesPerBlock : 10;
    list->pooled = map || (options.typeWord & kCountAndPool) == kCountAndPool;
    list->bucketCount = map ? (options.bucketCount != 0 ? options.bucketCount : 17) : 1;
    list->buckets = static_cast<HGCmnListBucket*>(std::calloc(list->bucketCount, sizeof(HGCmnListBucket)));
    if (list->buckets == nullptr) {
        std::free(list);
        HGCmnException::throwOutOfMemory();
    }
    if ((options.typeWord & kSynchronised) != 0) {
        list->mutex = new (std::nothrow) HGCmnMutex();
        if (list->mutex == nullptr) {
            std::free(list->buckets);
            std::free(list);
            HGCmnException::throwOutOfMemory();
        }
    }

    m_list = list;
    m_typeWord = options.typeWord;
    m_state = kOwnerBit | kStateOwner;
    return true;
}

void HGCmnList::attach(const HGCmnList& other)
{
    // Attaching to the list this handle already refers to changes nothing;
    // giving it up first would destroy the list the handle is to refer to.
    if (other.m_list == m_list) {
        return;
    }
    destroy();
    if (other.m_list == nullptr)
        return;
    m_list = other.m_list;
    m_typeWord = other.m_typeWord;
    m_state = kStateIdleAlias;
}

void HGCmnList::destroy()
{
    if (m_list == nullptr)
        return;
    if ((m_state & kOwnerBit) != 0) {
        freeList(m_list);
    } else {
        // An alias only lets go: the list belongs to its owner.
        releaseAliasLock();
    }
    m_list = nullptr;
    m_typeWord = kNoList;
    m_state = 0;
}

uint16_t HGCmnList::typeWord() const
{
    return m_typeWord;
}

bool HGCmnList::hasList() const
{
    return m_list != nullptr;
}

HGCmnListPosition HGCmnList::add(const void* element, const HGCmnListKey& key, size_t blockSize)
{
    if (m_list == nullptr)
        return nullptr;
    acquireAliasLock();
    HGCmnListData* list = m_list;

    HGCmnListNode* node = takeNode(list);
    if (keyKind(list) == kKeyText) {
        node->key.text = new (std::nothrow) HGCmnString(key.text);
        if (node->key.text == nullptr || (key.text != nullptr && key.text[0] != 0 && node->key.text->isEmpty())) {
            delete node->key.text;
            giveNode(list, node);
            HGCmnException::throwOutOfMemory();
        }
    } else if (keyKind(list) == kKeyNumeric) {
        node->key.number = key.number;
    }

    bool rejected = false;
    try {
        node->element = storeElement(list, element, blockSize, &rejected);
    } catch (...) {
        if (keyKind(list) == kKeyText)
            delete node->key.text;
        giveNode(list, node);
        throw;
    }
    if (rejected) {
        if (keyKind(list) == kKeyText)
            delete node->key.text;
        giveNode(list, node);
        return nullptr;
    }

    const uint32_t bucket = list->bucketCount > 1 ? nodeHash(list, node) % list->bucketCount : 0;
    node->bucket = bucket;
    HGCmnListBucket& chain = list->buckets[bucket];
    if (chain.tail != nullptr)
        chain.tail->next = node;
    else
        chain.head = node;
    chain.tail = node;

    if (list->cachedCount != kCountUnknown)
        ++list->cachedCount; // reaching 0xFFFF means "unknown" from now on
    return node;
}

HGCmnListPosition HGCmnList::startPosition() const
{
    if (m_list == nullptr)
        return nullptr;
    acquireAliasLock();
    return firstNodeFrom(m_list, 0);
}

void* HGCmnList::next(HGCmnListPosition& position, HGCmnListKey* key) const
{
    if (position == nullptr || m_list == nullptr)
        return nullptr;
    acquireAliasLock();
    const HGCmnListData* list = m_list;
    HGCmnListNode* node = position;

    if (key != nullptr) {
        *key = HGCmnListKey();
        switch (keyKind(list)) {
        case kKeyNumeric:
            key->number = node->key.number;
            break;
        case kKeyText:
            key->text = node->key.text->c_str();
            break;
        case kKeyFromElement:
            if (keyFromElementIsText(list) && elementKind(list) == kElementString && node->element != nullptr)
                key->text = static_cast<const HGCmnString*>(node->element)->c_str();
            else
                key->number = elementNumericKey(list, node->element);
            break;
        default:
            break;
        }
    }

    position = node->next != nullptr ? node->next : firstNodeFrom(list, node->bucket + 1);
    return node->element;
}

void* HGCmnList::findByKey(const HGCmnListKey& key, bool* found) const
{
    if (found != nullptr)
        *found = false;
    if (m_list == nullptr)
        return nullptr;
    acquireAliasLock();
    const HGCmnListData* list = m_list;
    if (keyKind(list) == 0)
        return nullptr;

    const uint32_t bucket = list->bucketCount > 1 ? keyHash(list, key) % list->bucketCount : 0;
    for (HGCmnListNode* node = list->buckets[bucket].head; node != nullptr; node = node->next) {
        if (!nodeMatches(list, node, key))
            continue;
        if (found != nullptr)
            *found = true;
        if (isObjectKind(elementKind(list)) && node->element != nullptr)
            static_cast<HGCmnObject*>(node->element)->AddRef();
        return node->element;
    }
    return nullptr;
}

HGCmnListPosition HGCmnList::findElement(const void* element) const
{
    if (m_list == nullptr)
        return nullptr;
    acquireAliasLock();
    const HGCmnListData* list = m_list;
    const bool strings = elementKind(list) == kElementString;
    for (HGCmnListNode* node = firstNodeFrom(list, 0); node != nullptr;
         node = node->next != nullptr ? node->next : firstNodeFrom(list, node->bucket + 1)) {
        if (node->element == element)
            return node;
        if (strings && node->element != nullptr && element != nullptr &&
            HGCmnString::equals(static_cast<const HGCmnString*>(node->element)->c_str(),
                                static_cast<const char16_t*>(element)))
            return node;
    }
    return nullptr;
}

size_t HGCmnList::count() const
{
    if (m_list == nullptr)
        return 0;
    acquireAliasLock();
    HGCmnListData* list = m_list;
    if (list->cachedCount != kCountUnknown)
        return list->cachedCount;
    size_t counted = 0;
    for (uint32_t b = 0; b < list->bucketCount; ++b) {
        for (const HGCmnListNode* node = list->buckets[b].head; node != nullptr; node = node->next)
            ++counted;
    }
    if (counted < kCountUnknown)
        list->cachedCount = static_cast<uint16_t>(counted);
    return counted;
}

bool HGCmnList::isEmpty() const
{
    return startPosition() == nullptr;
}

bool HGCmnList::removeHead()
{
    if (m_list == nullptr)
        return false;
    acquireAliasLock();
    HGCmnListData* list = m_list;
    HGCmnListNode* node = firstNodeFrom(list, 0);
    if (node == nullptr)
        return false;
    HGCmnListBucket& chain = list->buckets[node->bucket];
    chain.head = node->next;
    if (chain.head == nullptr)
        chain.tail = nullptr;
    if (list->cachedCount != kCountUnknown)
        --list->cachedCount;

    // Unlinked before the release: a destructor that looks at the list sees
    // it without this element.
    releaseElement(list, node->element);
    if (keyKind(list) == kKeyText)
        delete node->key.text;
    giveNode(list, node);
    return true;
}

void HGCmnList::removeAll()
{
    if (m_list == nullptr)
        return;
    acquireAliasLock();
    clearNodes(m_list);
}

bool HGCmnList::lock(uint32_t timeoutMs) const
{
    if (m_list == nullptr || m_list->mutex == nullptr)
        return true;
    return m_list->mutex->lock(timeoutMs);
}

void HGCmnList::unlock() const
{
    if (m_list != nullptr && m_list->mutex != nullptr)
        m_list->mutex->unlock();
}

void HGCmnList::acquireAliasLock() const
{
    if ((m_state & kStateMask) != kStateIdleAlias || m_list->mutex == nullptr)
        return;
    m_list->mutex->lock(HGCmnMutex::kInfinite);
    m_state = static_cast<uint8_t>((m_state & ~kStateMask) | kStateAliasLocked);
}

void HGCmnList::releaseAliasLock() const
{
    if ((m_state & kStateMask) != kStateAliasLocked)
        return;
    m_list->mutex->unlock();
    m_state = static_cast<uint8_t>((m_state & ~kStateMask) | kStateIdleAlias);
}
