/** @file
  The end-of-PEI callback: the boot processor's MTRRs for the memory map
  memory initialisation produced, the Thunderbolt host router, and the
  board's I2C script when the board asks for it.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/PostMemPolicyHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/HobLib.h>
#include <Library/MtrrLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/PreMemoryPolicy.h>

#define PCD_I2C_SCRIPT_ENABLE       0xBD
#define PCD_I2C_SCRIPT_CONTROLLER   0xBE

#define SA_MISC_EARLY_GAP           0x40
#define SMRAM_HOB_REGION_COUNT      0x18
#define SMRAM_HOB_FIRST_REGION      0x20
#define SMRAM_REGION_SIZE           32
#define FOUR_GB                     0x100000000ULL
#define MSR_IA32_MTRRCAP_INDEX      0xFE

// Reported when the cache plan cannot be built (the SMRAM reserve HOB gives
// no region above 1 MB, or the ranges need more MTRRs than the processor
// has): the MTRRs are left as they are (memory, non-specific error).
#define CACHE_PLAN_ERROR_CODE       (EFI_COMPUTING_UNIT_MEMORY | 0x00000000)

namespace {

/// Below 1 MB: memory, the legacy video window, the option-ROM and BIOS area.
struct LEGACY_RANGE {
  UINT64                  Base;
  UINT64                  Length;
  MTRR_MEMORY_CACHE_TYPE  Type;
};

CONST LEGACY_RANGE  mLegacyRanges[] = {
  { 0, 0xA0000, CacheWriteBack }, { 0xA0000, 0x20000, CacheUncacheable }, { 0xC0000, 0x40000, CacheWriteProtected },
};

/// The PCI function (bus 0) of a serial-I/O controller index.
CONST UINT8  mSerialIoFunctions[][2] = {
  { 21, 0 }, { 21, 1 }, { 21, 2 }, { 21, 3 }, { 25, 2 }, { 25, 1 }, { 30, 2 }, { 30, 3 }, { 30, 0 }, { 30, 1 }, { 25, 0 },
};

/// The gap above SMRAM: UINT32 at SA_MISC_EARLY_BLOCK +0x40 (0 without it).
UINT32
MemoryGapAboveSmram (
  VOID
  )
{
  POLICY_BLOCK_TABLE  *PreMem = nullptr;
  VOID                *Block  = nullptr;

  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, nullptr, (VOID **)&PreMem)) ||
      EFI_ERROR (FindPolicyBlock (PreMem, &gSaMiscEarlyBlockGuid, &Block)))
  {
    return 0;
  }

  return GetBlock32 (Block, SA_MISC_EARLY_GAP);
}

BOOLEAN
ProcessorHasMtrrs (
  VOID
  )
{
  UINT32  Edx = 0;

  AsmCpuid (1, nullptr, nullptr, nullptr, &Edx);
  if ((Edx & BIT12) == 0) {
    return FALSE;
  }

  UINT64  Capability = AsmReadMsr64 (MSR_IA32_MTRRCAP_INDEX);
  return ((Capability & 0xFF) != 0) && ((Capability & BIT8) != 0);
}

/// A cache plan that cannot be built leaves the MTRRs as they are: says so and gives the reason back.
EFI_STATUS
RefuseCachePlan (
  IN EFI_STATUS  Status
  )
{
  (VOID)PeiServicesReportStatusCode (EFI_ERROR_CODE | EFI_ERROR_MINOR, CACHE_PLAN_ERROR_CODE, 0, nullptr, nullptr);
  return Status;
}

}  // namespace

EFI_STATUS
EFIAPI
ProgramEndOfPeiMtrrs (
  VOID
  )
{
  if (CurrentBootMode () == BOOT_ON_S3_RESUME_MODE) {
    return EFI_SUCCESS;
  }

  UINT32         Gap = MemoryGapAboveSmram ();
  MTRR_SETTINGS  Settings;
  ZeroMem (&Settings, sizeof (Settings));
  Settings.MtrrDefType = CacheWriteBack;

  //
  // Every range must make it into the settings: a plan with one missing
  // (out of MTRRs) would leave that range write-back, the default type.
  //
  EFI_STATUS  Status = EFI_SUCCESS;
  for (CONST LEGACY_RANGE &Range : mLegacyRanges) {
    Status = MtrrSetMemoryAttributeInMtrrSettings (&Settings, Range.Base, Range.Length, Range.Type);
    if (EFI_ERROR (Status)) {
      return RefuseCachePlan (Status);
    }
  }

  VOID  *HobList = nullptr;
  EFI_STATUS  HobStatus = PeiServicesGetHobList (&HobList);
  if (EFI_ERROR (HobStatus)) {
    return HobStatus;
  }

  //
  // SMRAM: the regions above 1 MB of the reserve HOB, their lowest start
  // and their total size.  Without them the top of usable memory is not
  // known: the cache plan stays as the earlier phases left it (rather than
  // everything above the gap uncached) and the gap is reported.
  //
  UINT64  SmramBase = 0;
  UINT64  SmramSize = 0;
  EFI_HOB_GUID_TYPE  *Hob = (EFI_HOB_GUID_TYPE *)GetNextGuidHob (&gEfiSmmPeiSmramMemoryReserveGuid, HobList);
  if ((Hob != nullptr) && (Hob->Header.HobLength >= SMRAM_HOB_FIRST_REGION)) {
    CONST UINT8  *Bytes = (CONST UINT8 *)Hob;
    UINT32       Count  = ReadUnaligned32 ((CONST UINT32 *)(Bytes + SMRAM_HOB_REGION_COUNT));
    UINT32       Room   = (Hob->Header.HobLength - SMRAM_HOB_FIRST_REGION) / SMRAM_REGION_SIZE;
    Count = MIN (Count, Room);
    for (UINT32 Index = 0; Index < Count; Index++) {
      CONST UINT8  *Region = Bytes + SMRAM_HOB_FIRST_REGION + Index * SMRAM_REGION_SIZE;
      UINT64       Start   = ReadUnaligned64 ((CONST UINT64 *)Region);
      if (Start <= 0x100000) {
        continue;
      }

      SmramSize += ReadUnaligned64 ((CONST UINT64 *)(Region + 16));
      SmramBase  = ((SmramBase == 0) || (Start < SmramBase)) ? Start : SmramBase;
    }
  }

  if (SmramBase == 0) {
    return RefuseCachePlan (EFI_NOT_FOUND);
  }

  //
  // Uncacheable from the end of SMRAM plus the gap up to 4 GB, in falling
  // powers of two taken from the top.  A map that already reaches 4 GB
  // leaves nothing to mark.
  //
  UINT64  Used      = SmramBase + SmramSize + Gap;
  UINT64  Remaining = (Used < FOUR_GB) ? FOUR_GB - Used : 0;
  UINT64  Top       = FOUR_GB;
  while (Remaining != 0) {
    UINT64  Size = LShiftU64 (1, (UINTN)HighBitSet64 (Remaining));
    Top       -= Size;
    Status     = MtrrSetMemoryAttributeInMtrrSettings (&Settings, Top, Size, CacheUncacheable);
    if (EFI_ERROR (Status)) {
      return RefuseCachePlan (Status);
    }

    Remaining -= Size;
  }

  if (ProcessorHasMtrrs ()) {
    (VOID)MtrrSetAllMtrrs (&Settings);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
OnPostMemEndOfPei (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  (VOID)ProgramEndOfPeiMtrrs ();
  (VOID)RunThunderboltEndOfPei ();

  VOID        *BoardInfo = nullptr;
  EFI_STATUS  Status     = FindBoardInfoHob (&BoardInfo);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  PCD_PPI  *Pcd = GetPcdPpiPointer ();
  if ((Pcd == nullptr) || !Pcd->GetBool (PCD_I2C_SCRIPT_ENABLE)) {
    return Status;
  }

  UINT32  Controller = (Pcd->Get8 (PCD_I2C_SCRIPT_CONTROLLER) == 4) ? 4 : 0;
  UINTN   Function   = PCI_EXPRESS_LIB_ADDRESS (0, mSerialIoFunctions[Controller][0], mSerialIoFunctions[Controller][1], 0);
  PciExpressOr32 (Function + 0x04, BIT1 | BIT2);
  PciExpressAnd32 (Function + 0x84, ~(UINT32)3);
  return RunI2cScript (Controller);
}
