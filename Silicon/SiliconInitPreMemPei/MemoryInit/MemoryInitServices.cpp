/** @file
  MEMORY_INIT_SERVICES: the nine services memory initialisation leaves in
  the memory platform block for the platform and later phases.
**/
#include "MemoryInit.h"

/// The fourth slot: a service with nothing to do.
STATIC
UINT32
EFIAPI
ServiceReturnsZero (
  VOID
  )
{
  return 0;
}

UINT32
EFIAPI
ExportMemoryServices (
  IN  MEMORY_INIT_DATA  *Data,
  OUT UINT32            *Slots
  )
{
  Slots[0] = (UINT32)(UINTN)AddressDecode;
  Slots[1] = (UINT32)(UINTN)AddressEncode;
  Slots[2] = (UINT32)(UINTN)IsChannelPresent;
  Slots[3] = (UINT32)(UINTN)ServiceReturnsZero;
  Slots[4] = (UINT32)(UINTN)SetMarginParameter;
  Slots[5] = (UINT32)(UINTN)SignExtendField;
  Slots[6] = (UINT32)(UINTN)SetCommandTiming;
  Slots[7] = (UINT32)(UINTN)SetVrefOffset;
  Slots[8] = (UINT32)(UINTN)ApplyThermalPowerOptions;
  return 0;
}
