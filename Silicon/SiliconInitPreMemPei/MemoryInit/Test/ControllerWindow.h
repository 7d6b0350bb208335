/** @file
  The MMIO routines of a memory-init rig's call table: the controller model
  behind MCHBAR, the HPET's 24 MHz counter over the virtual clock (each read
  takes 1 us) and the millisecond clock (each read takes 1 ms).  Everything
  else in the 32-bit space reads 0 and ignores writes.
**/
#pragma once

#include "HostCallTable.h"

#include <Devices/McRegisters.h>
#include <VirtualClock.h>

namespace memtest {

constexpr uint32_t  kMchBar = 0xFED10000;
constexpr uint32_t  kHpet   = 0xFED000F0;

/// The controller the routines reach (the rig's, from ReachController).
inline emu::McRegisters  *gController = nullptr;

inline bool
InController (
  UINT32  Address
  )
{
  return (gController != nullptr) && (Address >= kMchBar) && (Address < kMchBar + emu::HostBridgeWindows::kMchBarSize);
}

inline UINT32 EFIAPI ControllerRead32 (UINT32 Address)
{
  if (Address == kHpet) {
    fw::VirtualClock::Instance ().Advance (1000);
    return (UINT32)(fw::VirtualClock::Instance ().NowNs () * 24 / 1000);
  }
  return InController (Address) ? (UINT32)gController->Read (Address - kMchBar, 4) : 0;
}
inline UINT64 EFIAPI ControllerRead64 (UINT32 Address) { return InController (Address) ? gController->Read (Address - kMchBar, 8) : 0; }
inline VOID   EFIAPI ControllerWrite32 (UINT32 Address, UINT32 Value)
{
  if (InController (Address)) {
    gController->Write (Address - kMchBar, 4, Value);
  }
}
inline VOID   EFIAPI ControllerWrite64 (UINT32 Address, UINT64 Value)
{
  if (InController (Address)) {
    gController->Write (Address - kMchBar, 8, Value);
  }
}
inline VOID   EFIAPI ControllerWrite8 (UINT32 Address, UINT8 Value)
{
  if (InController (Address)) {
    gController->Write (Address - kMchBar, 1, Value);
  }
}
inline UINT64 EFIAPI VirtualTimeMs (VOID *)
{
  fw::VirtualClock::Instance ().Advance (1000000);
  return fw::VirtualClock::Instance ().NowNs () / 1000000;
}

/// Points the call table's MMIO routines and millisecond clock at Mc.
inline void
ReachController (
  MEMORY_INIT_CALL_TABLE  *Calls,
  emu::McRegisters        &Mc
  )
{
  gController = &Mc;
  auto  &P = Calls->Platform;
  P.MmioRead32  = ControllerRead32;
  P.MmioRead64  = ControllerRead64;
  P.MmioWrite32 = ControllerWrite32;
  P.MmioWrite64 = ControllerWrite64;
  P.MmioWrite8  = ControllerWrite8;
  P.GetTimeMs   = VirtualTimeMs;
}

}  // namespace memtest
