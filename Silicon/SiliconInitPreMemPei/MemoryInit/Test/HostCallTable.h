/** @file
  What the memory-init rigs give the module's code on the host before their
  own registers and clocks: a zeroed record wired to its status record and
  call table, as the main leaves them, and the call table's 64-bit
  arithmetic and memory routines as the host's own.
**/
#pragma once

#include "../MemoryInit.h"

#include <cstring>

namespace memtest {

inline UINT64 EFIAPI HostMultiply (UINT64 Value, UINT32 Multiplier) { return Value * Multiplier; }
inline UINT64 EFIAPI HostDivide (UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder)
{
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
inline UINT64 EFIAPI HostShiftLeft (UINT64 Value, UINT32 Count) { return Value << Count; }
inline UINT64 EFIAPI HostShiftRight (UINT64 Value, UINT32 Count) { return Value >> Count; }
inline VOID   EFIAPI HostCopy (VOID *Destination, CONST VOID *Source, UINT32 Count) { std::memmove (Destination, Source, Count); }
inline VOID   EFIAPI HostFill (VOID *Buffer, UINT32 Count, UINT8 Value) { std::memset (Buffer, Value, Count); }

/// Zeroes the record, its status record and call table, wires them
/// together with the controller's base, and fills the arithmetic and
/// memory slots; the rig adds its register accesses, clock and hooks.
inline void
InitHostRecord (
  MEMORY_INIT_DATA        *Data,
  MEMORY_INIT_STATUS      *Status,
  MEMORY_INIT_CALL_TABLE  *Calls,
  UINT32                  MchBar
  )
{
  std::memset (Data, 0, sizeof (*Data));
  std::memset (Status, 0, sizeof (*Status));
  std::memset (Calls, 0, sizeof (*Calls));
  Data->Signature        = MEMORY_INIT_DATA_SIGNATURE;
  Data->Size             = MEMORY_INIT_DATA_SIZE;
  Status->Size           = MEMORY_INIT_STATUS_SIZE;
  Data->Status           = (UINT32)(uintptr_t)Status;
  Data->Inputs.CallTable = (UINT32)(uintptr_t)Calls;
  Data->Inputs.MchBar    = MchBar;
  auto  &P = Calls->Platform;
  P.Multiply64   = HostMultiply;
  P.Divide64     = HostDivide;
  P.LeftShift64  = HostShiftLeft;
  P.RightShift64 = HostShiftRight;
  P.CopyMemory   = HostCopy;
  P.SetMemory8   = HostFill;
}

}  // namespace memtest
