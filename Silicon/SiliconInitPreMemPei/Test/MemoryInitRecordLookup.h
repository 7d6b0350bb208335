/** @file
  Finds the module's memory-init record through the PEI core: a pool
  allocation that starts with "MRCI" and holds, 4 bytes in, a registered
  callback notification.  Only the pool allocations' own bytes are read.
**/
#pragma once

#include <PeiCore.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace SiliconPreMemTest {

/// The 24-byte memory-init record, or null while none is registered.
inline const uint8_t *FindMemoryInitRecord (const emu::PeiCore &Core)
{
  constexpr size_t  kRecordSize = 24;
  const auto        Notifies    = Core.CallbackNotifications ();

  for (const EFI_HOB_GENERIC_HEADER *Hob : Core.Hobs (EFI_HOB_TYPE_MEMORY_POOL)) {
    const uint8_t  *Data = reinterpret_cast<const uint8_t *> (Hob) + sizeof (EFI_HOB_MEMORY_POOL);
    if (Hob->HobLength < sizeof (EFI_HOB_MEMORY_POOL) + kRecordSize || std::memcmp (Data, "MRCI", 4) != 0) {
      continue;
    }
    auto  *Notify = reinterpret_cast<const EFI_PEI_NOTIFY_DESCRIPTOR *> (Data + 4);
    if (std::find (Notifies.begin (), Notifies.end (), Notify) != Notifies.end ()) {
      return Data;
    }
  }
  return nullptr;
}

}  // namespace SiliconPreMemTest
