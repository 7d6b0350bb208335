/** @file
  The system-agent and ME setup-to-policy updaters: the system-agent setup
  snapshot and "SaSetup" into the graphics, DMA-remapping, device-8, PEG
  and misc blocks (with the graphics files of this volume), the ME
  variables into the two ME blocks, and the ME report filter HOB.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/PostMemPolicyHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SetupSnapshotLib.h>
#include <Ppi/FirmwareVolume.h>
#include <Ppi/ReadOnlyVariable2.h>

#define RAW_SECTION_TYPE        0x19
#define PMC_CONFIG_A4           0xE00FA0A4U
#define VTD_BASE_0              0xFED90000U
#define VTD_BASE_1              0xFED91000U

namespace {

// Folds the lookup status into a null pointer, so callers can test for a block and skip just that
// one when the table does not hold it.
VOID *
PostMemBlock (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      *Guid
  )
{
  VOID  *Block = nullptr;

  return EFI_ERROR (FindPolicyBlock (Table, Guid, &Block)) ? nullptr : Block;
}

/// A zeroed SA_SETUP_SNAPSHOT built from "Setup"; NULL without memory.
UINT8 *
BuildSaSnapshotCopy (
  VOID
  )
{
  // The copy comes from pool and belongs to the caller, which releases it with FreePool.
  auto  *Snapshot = (SA_SETUP_SNAPSHOT *)AllocateZeroPool (SA_SETUP_SNAPSHOT_SIZE);

  if (Snapshot != nullptr) {
    BuildSaSetupSnapshot (Snapshot);
  }

  return (UINT8 *)Snapshot;
}

// Null stands for both a failed allocation and a failed read, so callers that turn it into
// EFI_NOT_FOUND report either case that way. A non-null result must be freed by the caller.
UINT8 *
ReadSetupCopy (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  )
{
  UINT8  *Buffer = AllocateSetupBuffer ();

  if ((Buffer != nullptr) && EFI_ERROR (ReadSetupVariable (Name, Guid, Buffer))) {
    FreePool (Buffer);
    return nullptr;
  }

  return Buffer;
}

VOID
BuildMeReportFilterHob (
  VOID
  )
{
  // Three 32-bit values make a 12-byte payload. The HOB library copies the data into the HOB, so
  // the array may live on the stack.
  CONST UINT32  Filter[3] = { 0x45, 0x31, 0x32 };

  (VOID)BuildGuidDataHob (&gMeReportFilterHobGuid, (VOID *)Filter, sizeof (Filter));
}

VOID
UpdateGraphics (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST UINT8         *A
  )
{
  VOID  *Block   = PostMemBlock (Table, &gGraphicsBlockGuid);
  VOID  *Silicon = PostMemBlock (Table, &gSiliconBlockGuid);

  if (Block == nullptr) {
    return;
  }

  SetBlockBit (Block, 0x1C, 2, A[0x185]);
  SetBlockBits (Block, 0x1C, 3, 5, A[0xAC]);
  SetBlockBit (Block, 0x1C, 7, A[0x186]);
  SetBlockBit (Block, 0x1C, 6, A[0x184]);
  SetBlock8 (Block, 0x1D, A[0x187]);

  // These zeros are what offsets 0x20 and 0x24 receive when bit 6 is clear; offset 0x28 is not
  // written in that case.
  UINT32  Address = 0;
  UINT32  Size    = 0;
  // Tests the bit just stored from A[0x184], so this check has to follow the bit writes above.
  if ((GetBlock32 (Block, 0x1C) & BIT6) != 0) {
    //
    // The option image is not used on S3 resume, nor when the silicon
    // block says graphics is not initialised in this phase.
    //
    BOOLEAN  SkipOption = (CurrentBootMode () == BOOT_ON_S3_RESUME_MODE) ||
                          ((Silicon != nullptr) && ((GetBlock32 (Silicon, 0x2C) & BIT0) != 0));
    // Kept apart from Size so that the option image's length never reaches offset 0x24, which
    // describes the VBT only.
    UINT32   OptionSize = 0;
    if (SkipOption || EFI_ERROR (FindFirmwareSectionData (&gGraphicsOptionFileGuid, &Address, &OptionSize))) {
      Address = 0;
    }

    // Address serves both lookups in turn; it must be stored here before the VBT search overwrites
    // it.
    SetBlock32 (Block, 0x28, Address);
    if (EFI_ERROR (FindFirmwareSectionData (&gGraphicsVbtFileGuid, &Address, &Size))) {
      Address = 0;
      Size    = 0;
    }
  } else {
    Address = 0;
  }

  SetBlock32 (Block, 0x20, Address);
  SetBlock32 (Block, 0x24, Size);
}

}  // namespace

// Size is passed by value, so the caller does not learn how many bytes were read. A variable
// larger than the buffer fails with EFI_BUFFER_TOO_SMALL; a shorter one succeeds and leaves the
// tail of the buffer as it was.
EFI_STATUS
ReadVariableBytes (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Size,
  OUT VOID           *Buffer
  )
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;

  EFI_STATUS  Status = PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return Variables->GetVariable (Variables, Name, Guid, nullptr, &Size, Buffer);
}

// Walks the firmware volumes in order and stops at the first one holding a usable copy of the
// file. The address returned points into the volume itself, so there is nothing to free, and both
// outputs stay zero on every failure.
EFI_STATUS
EFIAPI
FindFirmwareSectionData (
  IN CONST EFI_GUID  *FileName,
  OUT UINT32         *Address,
  OUT UINT32         *Size
  )
{
  EFI_PEI_FIRMWARE_VOLUME_PPI  *Fv = nullptr;

  *Address = 0;
  *Size    = 0;
  EFI_STATUS  Status = PeiServicesLocatePpi (&gEfiFirmwareFileSystem2PpiGuid, 0, nullptr, (VOID **)&Fv);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // There is no count to test: the loop ends when a volume yields the data or when the volume
  // search runs out. Rejected candidates use continue, so a malformed copy does not hide a good
  // one in a later volume.
  for (UINTN Instance = 0;; Instance++) {
    EFI_PEI_FV_HANDLE  Volume = nullptr;
    if (EFI_ERROR (PeiServicesFfsFindNextVolume (Instance, &Volume))) {
      return EFI_NOT_FOUND;
    }

    EFI_PEI_FILE_HANDLE  File    = nullptr;
    VOID                 *Data   = nullptr;
    EFI_FV_FILE_INFO     Info    = {};
    if (EFI_ERROR (Fv->FindFileByName (Fv, FileName, &Volume, &File)) ||
        EFI_ERROR (Fv->FindSectionByType (Fv, RAW_SECTION_TYPE, File, &Data)) ||
        EFI_ERROR (Fv->GetFileInfo (Fv, File, &Info)))
    {
      continue;
    }

    //
    // The first section of the file: its data follow a 4-byte header, or
    // an 8-byte one when the 24-bit size is all ones.
    //
    if (Info.BufferSize < 4) {
      continue;
    }

    CONST UINT8  *Section     = (CONST UINT8 *)Info.Buffer;
    // The size is little-endian and includes the header. Bytes 04 12 00 give 0x1204, so the caller
    // gets 0x1200 bytes starting at offset 4.
    UINT32       SectionSize  = Section[0] | ((UINT32)Section[1] << 8) | ((UINT32)Section[2] << 16);
    UINT32       HeaderSize   = 4;
    if (SectionSize == 0xFFFFFF) {
      if (Info.BufferSize < 8) {
        continue;
      }

      SectionSize = ReadUnaligned32 ((CONST UINT32 *)(Section + 4));
      HeaderSize  = 8;
    }

    // The lower bound keeps the subtraction below from wrapping, and the upper bound keeps the
    // data inside the file. A section that is all header passes and returns size 0 with success.
    if ((SectionSize < HeaderSize) || (SectionSize > Info.BufferSize)) {
      continue;
    }

    *Address = (UINT32)(UINTN)(Section + HeaderSize);
    *Size    = SectionSize - HeaderSize;
    return EFI_SUCCESS;
  }
}

// Only a failed snapshot allocation is reported. A block absent from the table is skipped and the
// others are still filled.
EFI_STATUS
EFIAPI
UpdateSaPolicyFromSetup (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  UINT8  *A = BuildSaSnapshotCopy ();

  if (A == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  UpdateGraphics (Table, A);

  if (VOID *Block = PostMemBlock (Table, &gSaVtdBlockGuid)) {
    // The sense is inverted: a setup byte of 0 sets bit 0, which UpdateVtdPolicy later reads as
    // "disabled".
    SetBlockBit (Block, 0x1C, 0, (A[0x156] == 0) ? 1 : 0);
    SetBlockBit (Block, 0x1C, 1, A[0x15D]);
    // With remapping disabled both base addresses are cleared. Bit 1 is modified after its copy
    // from A[0x15D], so the outcome here stands whatever that byte held.
    if ((GetBlock32 (Block, 0x1C) & BIT0) != 0) {
      SetBlock32 (Block, 0x20, 0);
      SetBlock32 (Block, 0x24, 0);
      ModifyBlock32 (Block, 0x1C, 0, BIT1);
    }
  }

  if (VOID *Block = PostMemBlock (Table, &gSaDevice8BlockGuid)) {
    SetBlockBit (Block, 0x1C, 0, A[0x158]);
  }

  if (VOID *Block = PostMemBlock (Table, &gPciePegBlockGuid)) {
    SetBlock8 (Block, 0x20, A[0x173]);
    // Each pass fills one entry of four parallel arrays. For K = 2, A[0xD0] goes to 0x23, A[0xAF]
    // to 0x2C, A[0xB2] to 0x29 and the word at A + 0xDE to 0x32. Bytes 0x24 to 0x26 are left for
    // UpdateSaPolicyFromSaSetup.
    for (UINTN K = 0; K < 3; K++) {
      SetBlock8 (Block, 0x21 + K, A[0xCE + K]);
      SetBlock8 (Block, 0x2A + K, A[0xAD + K]);
      SetBlock8 (Block, 0x27 + K, A[0xB0 + K]);
      SetBlock16 (Block, 0x2E + 2 * K, ReadUnaligned16 ((CONST UINT16 *)(A + 0xDA + 2 * K)));
    }
  }

  if (VOID *Block = PostMemBlock (Table, &gSaMiscBlockGuid)) {
    SetBlockBits (Block, 0x1C, 4, 5, A[0x15A]);
    // Two bytes that both equal 1 force bit 0 on; otherwise A[0x155] decides.
    SetBlockBit (Block, 0x1C, 0, ((A[0x272] == 1) && (A[0x271] == 1)) ? 1 : A[0x155]);
    SetBlockBit (Block, 0x1C, 2, A[0x15E]);
  }

  FreePool (A);
  return EFI_SUCCESS;
}

// Complements UpdateSaPolicyFromSetup: in the graphics, PEG and misc blocks it writes other bits
// and bytes than that method does, so neither undoes the other's settings.
EFI_STATUS
EFIAPI
UpdateSaPolicyFromSaSetup (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  UINT8  *V = ReadSetupCopy (u"SaSetup", &gSaSetupVariableGuid);

  if (V == nullptr) {
    return EFI_NOT_FOUND;
  }

  if (VOID *Block = PostMemBlock (Table, &gGraphicsBlockGuid)) {
    SetBlockBit (Block, 0x1C, 0, V[0x740]);
    SetBlockBit (Block, 0x1C, 1, V[0x74D]);
  }

  if (VOID *Block = PostMemBlock (Table, &gSaImagingBlockGuid)) {
    SetBlockBit (Block, 0x1C, 0, V[0x7EF]);
  }

  if (VOID *Block = PostMemBlock (Table, &gPciePegBlockGuid)) {
    SetBlockBit (Block, 0x1C, 0, V[0x80A]);
    SetBlockBit (Block, 0x1C, 1, V[0x7F6]);
    // Fills the lane bytes 0x24 to 0x26, one of which UpdateVtdPolicy may clear afterwards.
    for (UINTN K = 0; K < 3; K++) {
      SetBlock8 (Block, 0x24 + K, V[0x777 + K]);
    }
  }

  if (VOID *Block = PostMemBlock (Table, &gSaMiscBlockGuid)) {
    SetBlockBit (Block, 0x1C, 1, V[0x7EA]);
  }

  FreePool (V);
  return EFI_SUCCESS;
}

// Depends on earlier updaters. Bit 0 of the remapping block must already be set by
// UpdateSaPolicyFromSetup, and the lane bytes by UpdateSaPolicyFromSaSetup, which would otherwise
// overwrite the zero stored here.
EFI_STATUS
EFIAPI
UpdateVtdPolicy (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  UINT8  *A = BuildSaSnapshotCopy ();

  if (A == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  //
  // A PEG port given over to the remapping engine loses its lane byte.
  //
  if ((A[0x25A] == 1) && (A[0x25B] > 0x18) && (A[0x25B] < 0x1C)) {
    if (VOID *Block = PostMemBlock (Table, &gPciePegBlockGuid)) {
      // The range check admits 0x19 to 0x1B, which land on offsets 0x24 to 0x26: 0x0B + 0x1A =
      // 0x25, the second port's byte.
      SetBlock8 (Block, 0x0B + A[0x25B], 0);
    }
  }

  if (VOID *Block = PostMemBlock (Table, &gSaVtdBlockGuid)) {
    BOOLEAN  Disabled = (GetBlock32 (Block, 0x1C) & BIT0) != 0;
    SetBlock32 (Block, 0x20, Disabled ? 0 : VTD_BASE_0);
    SetBlock32 (Block, 0x24, Disabled ? 0 : VTD_BASE_1);
  }

  FreePool (A);
  return EFI_SUCCESS;
}

// Takes its settings from two variables handled independently, so losing one does not stop the
// other. It returns success even when the block or both variables are missing, and the report
// filter HOB is built regardless.
EFI_STATUS
EFIAPI
UpdateMePolicy (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  VOID   *Block = PostMemBlock (Table, &gMeBlockGuid);
  UINT8  *M     = ReadSetupCopy (ME_SETUP_VARIABLE_NAME, &gMeSetupVariableGuid);
  // Starts at zero so that a variable shorter than the buffer yields 0 for the bytes it does not
  // supply.
  UINT8  M2[ME_SETUP_EXTRA_SIZE] = {};

  if ((Block != nullptr) && (M != nullptr)) {
    SetBlockBit (Block, 0x1C, 0, M[0x6F1]);
    SetBlockBit (Block, 0x1C, 1, M[0x6FC]);
    SetBlockBit (Block, 0x1C, 2, M[0x6FB]);
    SetBlockBit (Block, 0x1C, 4, M[0x6FA]);
    // The source offset is odd, hence the unaligned read; the next word at 0x6FF is the same.
    SetBlock16 (Block, 0x20, ReadUnaligned16 ((CONST UINT16 *)(M + 0x6FD)));
    SetBlock16 (Block, 0x22, ReadUnaligned16 ((CONST UINT16 *)(M + 0x6FF)));
  }

  if (Block != nullptr) {
    if (!EFI_ERROR (ReadVariableBytes (ME_SETUP_EXTRA_NAME, &gMeSetupExtraVariableGuid, sizeof (M2), M2))) {
      SetBlockBit (Block, 0x1C, 3, M2[0x08]);
      SetBlockBit (Block, 0x1C, 5, M2[0x0A]);
    } else {
      // Without the extra variable these two bits get a fixed state instead of keeping whatever
      // the block held. The bits fed from M have no such fallback and stay untouched when M is
      // null.
      ModifyBlock32 (Block, 0x1C, BIT3 | BIT5, 0);
    }
  }

  if (M != nullptr) {
    FreePool (M);
  }

  BuildMeReportFilterHob ();
  return EFI_SUCCESS;
}

// The variable is read before the block is looked up, so a missing variable gives EFI_NOT_FOUND
// while a missing block still gives success.
EFI_STATUS
EFIAPI
UpdateMeLatePolicy (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  UINT8  *M = ReadSetupCopy (ME_SETUP_VARIABLE_NAME, &gMeSetupVariableGuid);

  if (M == nullptr) {
    return EFI_NOT_FOUND;
  }

  if (VOID *Block = PostMemBlock (Table, &gMeLateBlockGuid)) {
    SetBlockBits (Block, 0x1C, 0, 1, M[0x6EE]);
    SetBlockBit (Block, 0x1C, 2, M[0x6EF]);
    SetBlockBit (Block, 0x1C, 4, M[0x705]);
    // Bit 5 follows the hardware, not setup: it is modified only when bit 2 of this PMC register
    // reads as set, and otherwise keeps its earlier value.
    if ((MmioRead8 (PMC_CONFIG_A4) & BIT2) != 0) {
      ModifyBlock32 (Block, 0x1C, BIT5, 0);
    }
  }

  FreePool (M);
  return EFI_SUCCESS;
}
