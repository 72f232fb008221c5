/*
 * Grows and releases value blocks that live in the host's memory. AppendHostValues does not extend
 * a block in place: it allocates a larger one, moves the kept entries into it, copies the new ones
 * behind them and then frees the old arrays and record. Both inputs are measured with
 * ReadableValueCount, so a block without item or value arrays counts as empty. The collected block
 * is finally released with FreeHostValueBlock.
 */
#include "frame/HostValueBlock.h"

#include "frame/HostCallbacks.h"
#include "platform/OleAuto.h"

#include <cstring>

namespace {

// Host memory for `count` elements of `size` bytes; null when the size
// cannot be expressed or the host has none.
void* allocateArray(int64_t count, size_t size)
{
    const int64_t bytes = count * static_cast<int64_t>(size);
    if (count < 0 || bytes > static_cast<int64_t>(UINT32_MAX))
        return nullptr;
    // Asks for at least one byte, so that a null result does not depend on how the host treats a
    // size of zero.
    return HostAlloc(static_cast<uint32_t>(bytes > 0 ? bytes : 1));
}

} // namespace

int32_t ReadableValueCount(const OctValueBlock* block)
{
    if (!block || block->count <= 0 || !block->items || !block->values)
        return 0;
    return block->count;
}

void FreeHostValueBlock(OctValueBlock* block)
{
    if (!block)
        return;
    // The host's free service, looked up once for the whole block.
    const OctHostFreeFn release = HostCallbacks::snapshot().free;
    auto hostFree = [release](void* memory) {
        if (release && memory)
            release(memory);
    };
    if (block->values) {
        for (int32_t i = 0; i < block->count; ++i) {
            if (VARIANT* value = block->values[i].value) {
                // Has to come before the free, because it releases what the VARIANT owns, such as
                // a BSTR.
                VariantClear(value);
                hostFree(value);
            }
        }
    }
    hostFree(block->items);
    hostFree(block->values);
    hostFree(block->words);
    hostFree(block);
}

bool AppendHostValues(OctValueBlock** collected, const OctValueBlock& from)
{
    const int32_t added = ReadableValueCount(&from);
    if (added == 0)
        return true;
    OctValueBlock* old = *collected;
    const int32_t kept = ReadableValueCount(old);
    // Added in 64 bits so that the sum cannot overflow before the check: 2,000,000,000 kept and
    // 200,000,000 added give 2,200,000,000, which is above INT32_MAX and refused.
    const int64_t total = static_cast<int64_t>(kept) + added;
    if (total > INT32_MAX)
        return false;

    auto* block = static_cast<OctValueBlock*>(HostAlloc(sizeof(OctValueBlock)));
    auto* items = static_cast<OctItemRecord*>(allocateArray(total, sizeof(OctItemRecord)));
    auto* values = static_cast<OctValueRecord*>(allocateArray(total, sizeof(OctValueRecord)));
    auto* words = static_cast<uint32_t*>(allocateArray(total, sizeof(uint32_t)));
    // The four allocations are checked together. HostFree ignores null, so whichever succeeded are
    // given back, and the old block has not been touched yet.
    if (!block || !items || !values || !words) {
        HostFree(block);
        HostFree(items);
        HostFree(values);
        HostFree(words);
        return false;
    }
    // Either source may lack a words array; its entries then stay 0.
    std::memset(words, 0, static_cast<size_t>(total) * sizeof(uint32_t));
    if (kept > 0) {
        // The kept entries move over, VARIANTs included.
        std::memcpy(items, old->items, static_cast<size_t>(kept) * sizeof(OctItemRecord));
        std::memcpy(values, old->values, static_cast<size_t>(kept) * sizeof(OctValueRecord));
        if (old->words)
            std::memcpy(words, old->words, static_cast<size_t>(kept) * sizeof(uint32_t));
    }
    bool complete = true;
    for (int32_t i = 0; i < added; ++i) {
        OctItemRecord& item = items[kept + i];
        OctValueRecord& value = values[kept + i];
        item = from.items[i];
        // This also copies the source's VARIANT pointer, which is replaced below by a new
        // allocation or null, so the two blocks never share a VARIANT that both would free.
        value = from.values[i];
        if (from.words)
            words[kept + i] = from.words[i];
        value.value = static_cast<VARIANT*>(HostAlloc(sizeof(VARIANT)));
        if (!value.value) {
            complete = false;
            continue;
        }
        // VariantCopy clears its destination first, so the fresh memory must already be a valid
        // empty VARIANT.
        VariantInit(value.value);
        const VARIANT* source = from.values[i].value;
        if (source && VariantCopy(value.value, source) != S_OK)
            value.value->vt = source->vt; // the type tells the renderer what it was
    }
    block->count = static_cast<int32_t>(total);
    block->items = items;
    block->values = values;
    block->words = words;
    if (old) {
        // Only the old arrays and record go: their VARIANTs moved.
        HostFree(old->items);
        HostFree(old->values);
        HostFree(old->words);
        HostFree(old);
    }
    *collected = block;
    // Even when this is false, the new block has replaced the old one and still has to be freed by
    // its owner.
    return complete;
}
