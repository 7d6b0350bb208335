/** @file
  PLATFORM_WATCHDOG_PPI stand-in: the six operations on the watchdog
  control register at ACPI I/O base + 0x54, as the silicon module offers
  them.
**/
#include <PeiStandIns.h>

#include <Machine/Machine.h>

namespace emu {

namespace {

// The PPI functions take no context argument, so this pointer is how they reach the object that
// records them. Install must set it first, and a later Install redirects all six functions.
WatchdogStandIn  *gWatchdog;

Machine &M ()
{
  return *PeiCore::Current ()->GetMachine ();
}

uint32_t Port ()
{
  return (uint32_t)M ().AcpiIoBase () + 0x54;
}

uint32_t ReadWdt ()
{
  return (uint32_t)M ().IoRead (Port (), 4);
}

void WriteWdt (uint32_t Value)
{
  M ().IoWrite (Port (), 4, Value);
}

EFI_STATUS EFIAPI Arm (UINT32 Timeout)
{
  gWatchdog->Calls.push_back ("Arm(" + std::to_string (Timeout) + ")");
  // The call is recorded before this check, so a refused timeout still shows in Calls.
  if (Timeout == 0 || Timeout > 1023) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t  Value = ReadWdt () | WDT_ARM_BITS;
  if (!gWatchdog->ResetExpected) {
    Value |= WDT_RESET_UNEXPECTED;
  }
  // The field holds Timeout minus one: 30 is stored as 29, and 1023 as 1022. The old count is
  // masked out first, because OR alone would mix the two.
  Value = (Value & ~WDT_TIMEOUT_MASK) | (Timeout - 1);
  WriteWdt (Value);
  WriteWdt (Value | WDT_RELOAD);
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI ReadExpiry ()
{
  gWatchdog->Calls.push_back ("ReadExpiry");
  return (ReadWdt () & WDT_EXPIRED) != 0;
}

VOID EFIAPI Disable ()
{
  gWatchdog->Calls.push_back ("Disable");
  WriteWdt (ReadWdt () & 0xFFBF3FFFU);
}

VOID EFIAPI ExpectReset ()
{
  gWatchdog->Calls.push_back ("ExpectReset");
  // Later Arm calls see this flag and stop adding WDT_RESET_UNEXPECTED.
  gWatchdog->ResetExpected = true;
  WriteWdt (ReadWdt () & 0xFFBF7FFFU);
}

BOOLEAN EFIAPI IsRequested ()
{
  gWatchdog->Calls.push_back ("IsRequested");
  return (ReadWdt () & WDT_REQUEST_MASK) != 0;
}

BOOLEAN EFIAPI IsRunning ()
{
  gWatchdog->Calls.push_back ("IsRunning");
  return (ReadWdt () & WDT_RUNNING) != 0;
}

}  // namespace

void WatchdogStandIn::Install (PeiCore &Core)
{
  gWatchdog   = this;
  Ppi         = { Arm, ReadExpiry, Disable, ExpectReset, IsRequested, IsRunning };
  // Descriptor and table are members, so this object must outlive the core's use of them.
  mDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPlatformWatchdogPpiGuid, &Ppi };
  Core.InstallPpi (&mDescriptor);
}

}  // namespace emu
