// Value blocks in host memory: the blocks the host hands out from its
// item-value service, and the block an action collects from several of them.
// A block, its three arrays and every VARIANT its value records point at
// come from the host's alloc service and go back through its free service.
//
// The host's blocks are never trusted: a negative count, missing arrays or
// missing VARIANTs are read as fewer values, never past what is there.
#pragma once

#include "octrestclient.h"

#include <cstdint>

// The number of entries that can be read: 0 for a null block, a count of 0
// or less, or missing item or value arrays.
int32_t ReadableValueCount(const OctValueBlock* block);

// Clears and frees every VARIANT of the block's value records, then the
// three arrays and the block itself. Null does nothing.
void FreeHostValueBlock(OctValueBlock* block);

// Appends the readable entries of `from` to `*collected`, creating it on
// first use: item records copied, each value copied into a new VARIANT,
// quality and time copied. False (and *collected unchanged) when the host
// has no memory for the new arrays; false as well when a VARIANT could not
// be allocated (that entry then carries none). A value of a type that
// cannot be copied is kept with its type and no content.
bool AppendHostValues(OctValueBlock** collected, const OctValueBlock& from);
