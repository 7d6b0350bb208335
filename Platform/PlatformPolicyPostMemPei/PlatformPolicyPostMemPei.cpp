/** @file
  PlatformPolicyPostMemPei: the entry and its main sequence, the clearing of
  stale wake and SMI status, and the CPU-setup pad output.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/PreMemPolicyBlocks.h>
#include <Library/GpioPadLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/ReadOnlyVariable2.h>

namespace {

//
// ACPI I/O block (offsets from the ACPI I/O base) and the TCO block.
//
constexpr UINT16  kPm1Status          = 0x00;
constexpr UINT16  kSmiStatus          = 0x34;
constexpr UINT16  kDeviceActivity     = 0x44;
constexpr UINT16  kGpe0Status         = 0x8C;
constexpr UINT16  kTco1Status         = 0x04;
constexpr UINT16  kTco2Status         = 0x06;
constexpr UINT8   kTcoBasePort        = 0xEF;
constexpr UINT16  kTcoBaseRegister    = 0x2778;

constexpr UINT16  kPm1ClearBits       = 0x8D21;
constexpr UINT32  kGpe0ClearBits      = 0x12BC2;
constexpr UINT32  kGpe0GbePme         = BIT13;
constexpr UINT32  kGpe0Bit10          = BIT10;
constexpr UINT32  kSmiClearBits       = 0x16874;
constexpr UINT16  kTco1ClearBits      = 0x178E;
constexpr UINT16  kTco2ClearValue     = 0xFFFE;
constexpr UINT16  kDeviceActivityBits = 0x13C0;

constexpr UINTN   kGbePmStatus        = 0xE00FE0CC;    ///< 00:1F.6 register 0xCC
constexpr UINT16  kGbePmeStatus       = BIT15;
constexpr UINTN   kLpcDeviceId        = 0xE00F8002;

/// LPC device ids whose GPE0 bit 10 is cleared with the others.
constexpr UINT16  kGpe0Bit10Parts[] = {
  0xA14D, 0xA14E, 0xA151, 0xA152, 0xA153, 0xA154, 0xA141, 0xA156, 0x9D41, 0x9D42, 0x9D43,
  0x9D46, 0x9D48, 0x9D51, 0x9D52, 0x9D53, 0x9D56, 0x9D58, 0x9D4B, 0x9D4E, 0x9D50
};

EFI_PEI_NOTIFY_DESCRIPTOR  mEndOfPeiNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiEndOfPeiSignalPpiGuid,
  OnPostMemEndOfPei
};

BOOLEAN
ClearsGpe0Bit10 (
  IN UINT16  LpcDeviceId
  )
{
  for (UINT16 Id : kGpe0Bit10Parts) {
    if (Id == LpcDeviceId) {
      return TRUE;
    }
  }

  return FALSE;
}

/// CPU_EARLY_BLOCK of the pre-memory table, or NULL.
VOID *
FindCpuEarlyBlock (
  VOID
  )
{
  POLICY_BLOCK_TABLE  *PreMem = nullptr;
  VOID                *Block  = nullptr;

  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, nullptr, (VOID **)&PreMem)) ||
      EFI_ERROR (FindPolicyBlock (PreMem, &gCpuEarlyBlockGuid, &Block)))
  {
    return nullptr;
  }

  return Block;
}

}  // namespace

PCD_PPI *
GetPcdPpiPointer (
  VOID
  )
{
  VOID  *Pcd = nullptr;

  if (EFI_ERROR (PeiServicesLocatePpi (&gPcdPpiGuid, 0, nullptr, &Pcd))) {
    return nullptr;
  }

  return (PCD_PPI *)Pcd;
}

EFI_BOOT_MODE
CurrentBootMode (
  VOID
  )
{
  EFI_BOOT_MODE  Mode = BOOT_WITH_FULL_CONFIGURATION;

  (VOID)PeiServicesGetBootMode (&Mode);
  return Mode;
}

EFI_STATUS
EFIAPI
ClearWakeAndSmiStatus (
  VOID
  )
{
  if (CurrentBootMode () == BOOT_ON_S3_RESUME_MODE) {
    return EFI_SUCCESS;
  }

  //
  // Nothing is touched at a base that could not be read: without the ACPI
  // base neither the ACPI registers nor the GbE step (which needs GPE0) run;
  // without the TCO base the TCO registers stay alone.
  //
  UINT16   AcpiBase = 0;
  BOOLEAN  HaveAcpi = !EFI_ERROR (ReadAcpiIoBase (&AcpiBase)) && (AcpiBase != 0);
  UINT16   TcoBase  = 0;
  BOOLEAN  HaveTco  = !EFI_ERROR (ReadPchSidebandReg (kTcoBasePort, kTcoBaseRegister, sizeof (TcoBase), &TcoBase));
  TcoBase &= ~(UINT16)0x1F;
  HaveTco  = HaveTco && (TcoBase != 0);

  if (HaveAcpi) {
    UINT16  Pm1  = IoRead16 (AcpiBase + kPm1Status);
    UINT32  Gpe0 = IoRead32 (AcpiBase + kGpe0Status);
    UINT32  Smi  = IoRead32 (AcpiBase + kSmiStatus);

    if ((Gpe0 & kGpe0GbePme) != 0) {
      UINT16  Pm = MmioRead16 (kGbePmStatus);
      if ((Pm & kGbePmeStatus) != 0) {
        MmioWrite16 (kGbePmStatus, Pm | kGbePmeStatus);
      }
    }

    Gpe0 |= kGpe0ClearBits;
    if (ClearsGpe0Bit10 (MmioRead16 (kLpcDeviceId))) {
      Gpe0 |= kGpe0Bit10;
    }

    IoWrite16 (AcpiBase + kPm1Status, Pm1 | kPm1ClearBits);
    IoWrite32 (AcpiBase + kGpe0Status, Gpe0);
    IoWrite32 (AcpiBase + kSmiStatus, Smi | kSmiClearBits);
  }

  UINT16  Activity = HaveAcpi ? IoRead16 (AcpiBase + kDeviceActivity) : 0;
  UINT16  Tco1     = HaveTco ? IoRead16 (TcoBase + kTco1Status) : 0;
  (VOID)GpioClearAllGpiStatus ();
  if (HaveTco) {
    IoWrite16 (TcoBase + kTco1Status, Tco1 | kTco1ClearBits);
    IoWrite16 (TcoBase + kTco2Status, kTco2ClearValue);
  }

  if (HaveAcpi) {
    IoWrite16 (AcpiBase + kDeviceActivity, Activity | kDeviceActivityBits);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ApplyCpuSetupPadOutput (
  VOID
  )
{
  UINT8  *CpuSetup = AllocateSetupBuffer ();

  if (CpuSetup == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS  Status = ReadSetupVariable (u"CpuSetup", &gCpuSetupVariableGuid, CpuSetup);
  if (!EFI_ERROR (Status)) {
    PCD_PPI  *Pcd = GetPcdPpiPointer ();
    if ((Pcd != nullptr) && Pcd->GetBool (PCD_CPU_SETUP_PAD) && (CpuSetup[CPU_SETUP_PAD_OUTPUT] == 1)) {
      (VOID)GpioSetOutputValue (CPU_SETUP_OUTPUT_PAD, 1);
    }
  }

  FreePool (CpuSetup);
  return Status;
}

EFI_STATUS
EFIAPI
PlatformPolicyPostMemMain (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  EFI_BOOT_MODE  BootMode = CurrentBootMode ();
  VOID           *CpuEarly = FindCpuEarlyBlock ();

  BuildPostMemBoardPolicy ();

  UINT8  Mode  = POLICY_MODE_DEFAULTS;
  UINT8  *Setup = AllocateSetupBuffer ();
  if (Setup != nullptr) {
    if (!EFI_ERROR (ReadSetupVariable (u"Setup", &gSetupVariableGuid, Setup))) {
      Mode = Setup[SETUP_POLICY_MODE];
    }

    FreePool (Setup);
  }

  (VOID)SetBootTimePcds ();

  //
  // Without the pre-memory table or its CPU block there is no flash
  // protection choice to follow: the platform data are not built.
  //
  if ((CpuEarly != nullptr) && ((GetBlock32 (CpuEarly, CPU_EARLY_OPTIONS) & CPU_EARLY_FLASH_PROTECTION) != 0)) {
    (VOID)BuildFlashProtectionHob (BootMode);
  }

  BuildPostMemPolicy (Mode);
  (VOID)ClearWakeAndSmiStatus ();
  ProgramSubsystemIds (PeiServices);
  (VOID)ApplyCpuSetupPadOutput ();
  return PeiServicesNotifyPpi (&mEndOfPeiNotify);
}

EFI_STATUS
EFIAPI
PlatformPolicyPostMemEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  return PlatformPolicyPostMemMain (PeiServices);
}
