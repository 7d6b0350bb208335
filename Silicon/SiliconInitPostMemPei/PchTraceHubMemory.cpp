/** @file
  The trace hub's memory at the end of PEI: the two trace regions the
  pre-memory policy sizes are reserved in one naturally aligned block,
  made uncacheable, and given to the hub's destination windows.
**/
#include "PchPostMem.h"

#include <Guid/PreMemPolicyBlocks.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/MtrrLib.h>
#include <Library/PeiServicesLib.h>

#define TRACE_HUB_CONFIG(Register)  PCH_CONFIG (31, 7, Register)

// The hub's fixed registers.
#define TRACE_HUB_REGION0_IN_USE    0xFE1A0100U
#define TRACE_HUB_REGION0_BASE      0xFE1A0108U
#define TRACE_HUB_REGION0_SIZE      0xFE1A010CU
#define TRACE_HUB_REGION1_BASE      0xFE1A0208U
#define TRACE_HUB_REGION1_SIZE      0xFE1A020CU

#define TRACE_HUB_EARLY_REGION0     0x20
#define TRACE_HUB_EARLY_REGION1     0x24

/// The smallest power of two not below Value (Value at most 2 GB).
STATIC
UINT32
RoundUpToPowerOfTwo (
  IN UINT32  Value
  )
{
  UINT32  Power = 1;
  while (Power < Value) {
    Power <<= 1;
  }

  return Power;
}

EFI_STATUS
EFIAPI
SetupTraceHubMemory (
  IN POLICY_BLOCK_TABLE  *Pre
  )
{
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  (VOID)PeiServicesGetBootMode (&BootMode);

  if ((PciExpressRead16 (TRACE_HUB_CONFIG (0)) == 0xFFFF) || (BootMode == BOOT_ON_S3_RESUME) ||
      ((PciExpressRead16 (TRACE_HUB_CONFIG (0x04)) & BIT1) == 0))
  {
    return EFI_SUCCESS;
  }

  EFI_STATUS  Status    = EFI_SUCCESS;
  BOOLEAN     Programme = (BootMode == BOOT_ON_S4_RESUME) ? (MmioRead32 (TRACE_HUB_REGION0_SIZE) != 0)
                                                          : ((MmioRead32 (TRACE_HUB_REGION0_IN_USE) & BIT0) == 0);
  CONST UINT8  *Early   = FindPchBlock (Pre, &gPchTraceHubEarlyBlockGuid);
  if (Programme && (Early != NULL)) {
    UINT32  Size0 = BlockRead32 (Early, TRACE_HUB_EARLY_REGION0);
    UINT32  Size1 = BlockRead32 (Early, TRACE_HUB_EARLY_REGION1);
    UINT64  Sum   = (UINT64)Size0 + Size1;
    if ((Size0 != 0) && (Size1 != 0) && (Size0 != Size1)) {
      Sum = 2 * (UINT64)MAX (Size0, Size1);
    }

    if (Sum > BIT31) {
      return EFI_OUT_OF_RESOURCES;
    }

    if (Sum != 0) {
      // The block is aligned to its own size, so a size that is not a
      // power of two is taken up to the next one.
      UINT32  Total = RoundUpToPowerOfTwo ((UINT32)Sum);
      VOID    *Base = AllocateAlignedPages (EFI_SIZE_TO_PAGES (Total), Total);
      if (Base == NULL) {
        return EFI_OUT_OF_RESOURCES;
      }

      UINT32  Address = (UINT32)(UINTN)Base;
      Status = MtrrSetMemoryAttribute (Address, Total, CacheUncacheable);
      if (EFI_ERROR (Status)) {
        return Status;
      }

      if (Size0 != 0) {
        PchProgress (0x4E);
        MmioWrite32 (TRACE_HUB_REGION0_BASE, Address >> 12);
        MmioWrite32 (TRACE_HUB_REGION0_SIZE, Size0 >> 12);
      }

      if (Size1 != 0) {
        PchProgress (0x4F);
        MmioWrite32 (TRACE_HUB_REGION1_BASE, (Address + Size0) >> 12);
        MmioWrite32 (TRACE_HUB_REGION1_SIZE, Size1 >> 12);
      }
    }
  }

  FabricHideTraceHubAcpi ();
  return Status;
}
