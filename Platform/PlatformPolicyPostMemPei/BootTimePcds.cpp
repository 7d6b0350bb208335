/** @file
  SetBootTimePcds: platform choices that later phases read as dynamic PCDs
  (from "Setup", "CpuSetup", "PchSetup" and "BootTime").
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/ReadOnlyVariable2.h>

#define SETUP_BYTE7               7
#define CPU_SETUP_BYTE696         0x696
#define PCH_SETUP_ROOT_PORT_BYTES 0xAC3

// The three setup reads form a chain: the first failure skips the later reads and every PCD write,
// and its status is returned once the buffers are freed. A null PCD PPI skips the writes too but
// leaves the status alone, so success means only that the setup variables were read.
EFI_STATUS
EFIAPI
SetBootTimePcds (
  VOID
  )
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;

  EFI_STATUS  Status = PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT8  *Setup    = AllocateSetupBuffer ();
  UINT8  *CpuSetup = AllocateSetupBuffer ();
  UINT8  *PchSetup = AllocateSetupBuffer ();
  if ((Setup == nullptr) || (CpuSetup == nullptr) || (PchSetup == nullptr)) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = ReadSetupVariable (u"Setup", &gSetupVariableGuid, Setup);
  if (!EFI_ERROR (Status)) {
    Status = ReadSetupVariable (u"CpuSetup", &gCpuSetupVariableGuid, CpuSetup);
  }

  if (!EFI_ERROR (Status)) {
    Status = ReadSetupVariable (u"PchSetup", &gPchSetupVariableGuid, PchSetup);
  }

  PCD_PPI  *Pcd = GetPcdPpiPointer ();
  if (!EFI_ERROR (Status) && (Pcd != nullptr)) {
    (VOID)Pcd->SetBool (PCD_SETUP_BYTE7, Setup[SETUP_BYTE7] != 0);
    (VOID)Pcd->SetBool (PCD_CPU_SETUP_BYTE696, CpuSetup[CPU_SETUP_BYTE696] != 0);
    (VOID)Pcd->Set8 (PCD_PCH_SERIES_VALUE, (QueryPchSeries () == PCH_SERIES_H) ? 8 : 3);

    UINT32  Mask  = 0;
    UINT8   Ports = CountPchRootPorts ();
    for (UINT32 Port = 0; Port < Ports; Port++) {
      // Each port's byte is shifted to its own bit: bytes 1, 0, 1 for ports 0 to 2 give mask 5.
      // This relies on bytes of 0 or 1, as a larger one reaches the bits of higher ports.
      Mask |= (UINT32)PchSetup[PCH_SETUP_ROOT_PORT_BYTES + Port] << Port;
    }

    (VOID)Pcd->Set32 (PCD_ROOT_PORT_MASK, Mask);

    UINT8  BootTime = 0;
    UINTN  Size     = sizeof (BootTime);
    // "BootTime" is optional: a failed read leaves its PCD untouched and Status unchanged. Size
    // limits the read to one byte.
    if (!EFI_ERROR (Variables->GetVariable (Variables, u"BootTime", &gSetupVariableGuid, nullptr, &Size, &BootTime))) {
      (VOID)Pcd->SetBool (PCD_BOOT_TIME, BootTime == 1);
    }
  }

  FreePool (Setup);
  FreePool (CpuSetup);
  FreePool (PchSetup);
  return Status;
}
