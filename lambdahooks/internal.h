// What the two halves of the serverless hook library share: the slot engine
// (lambdahooks/plthook.cc) and the bootstrap (lambdahooks/bootstrap.cc).
#pragma once

#include <link.h>
#include <stdint.h>

#include "lambdahooks/plthook.h"

namespace qel::lambdahooks {

// Opens a handle straight from a link-map entry; a plthook result code.
int open_link_map(plthook_t** out, const struct link_map* lm);

// The mapping of /proc/self/maps that holds addr: its range and protection
// (PROT_* bits); a plthook result code.
int mapping_of(uintptr_t addr, uintptr_t* start, uintptr_t* end, int* prot);

// From hold_mappings to release_mappings, write_slot finds the protection
// of a slot's page in one reading of /proc/self/maps, taken at its first
// write and taken again only for an address that reading does not hold;
// the slots of a whole pass then cost one reading instead of one per module.
// A page whose protection another thread changes during the pass gets back
// the protection of that reading, as it would have got the protection of a
// reading made just before its write.
void hold_mappings();
void release_mappings();

// Writes value into one slot of the module, giving the old value through
// old when it is not null. A page that is not writable is made writable for
// the store only and gets its former protection back; a plthook result code.
int write_slot(plthook_t* h, void** slot, void* value, void** old);

// True when the slot lies in the module's read-only-after-relocation region.
bool slot_in_relro(const plthook_t* h, const void* slot);

}  // namespace qel::lambdahooks
