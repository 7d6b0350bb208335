/** @file
  The module's post-memory policy hooks, run last by RunPostMemPolicyHooks:
  the processor's power data into PLATFORM_POWER_INFO_HOB and values of
  the earlier phase's HOBs into the CPU and SGX blocks, and the SGX epoch
  taken from "Setup" or, when none is given, from the build's default.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/PostMemPolicyHobs.h>
#include <Library/HobLib.h>
#include <Library/PlatformPolicyLib.h>

#ifndef PLATFORM_SGX_DEFAULT_EPOCH
#error "PLATFORM_SGX_DEFAULT_EPOCH (16 bytes) is a build setting"
#endif

// Makes the last adjustments to the post-memory policy table, after the setup updaters and just
// before installation. BuildPostMemPolicy passes mPostMemPolicyHooks to its runner only when the
// mode is not the default, so in default mode this code builds no power HOB and changes no block.
// The hooks look up their blocks by GUID, skip a missing one and still return success. They share
// the caller's Setup buffer, which may be null and which the epoch hook also writes.
#define MSR_TURBO_RATIO_LIMIT     0x1AD
#define MSR_VR_CURRENT_CONFIG     0x601
#define MSR_PACKAGE_POWER_LIMIT   0x610
#define MSR_PACKAGE_POWER_SKU     0x614

#define SETUP_GRAPHICS_IN_PEI     0x1302
#define SETUP_SGX_EPOCH_CHOICE    0x5DC
#define SETUP_SGX_EPOCH0_TEXT     0x1320
#define SETUP_SGX_EPOCH1_TEXT     0x1330
#define SETUP_SGX_EPOCH0          0x5E3
#define SETUP_SGX_EPOCH1          0x5EB

namespace {

CONST UINT8  mDefaultSgxEpoch[16] = { PLATFORM_SGX_DEFAULT_EPOCH };

VOID *
PostMemBlock (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      *Guid
  )
{
  VOID  *Block = nullptr;

  return EFI_ERROR (FindPolicyBlock (Table, Guid, &Block)) ? nullptr : Block;
}

/// Data of the first GUID HOB named Guid, or NULL.
CONST UINT8 *
GuidHobData (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           MinimumSize
  )
{
  // Only the first HOB with this GUID is tried. One shorter than MinimumSize counts as absent, so
  // callers can read that many bytes without another check.
  EFI_HOB_GUID_TYPE  *Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (Guid);

  if ((Hob == nullptr) || (GET_GUID_HOB_DATA_SIZE (Hob) < MinimumSize)) {
    return nullptr;
  }

  return (CONST UINT8 *)GET_GUID_HOB_DATA (Hob);
}

VOID
BuildPlatformPowerInfoHob (
  VOID
  )
{
  UINT8   Data[PLATFORM_POWER_INFO_HOB_DATA_SIZE] = {};
  UINT64  Sku    = AsmReadMsr64 (MSR_PACKAGE_POWER_SKU);
  UINT64  Limit  = AsmReadMsr64 (MSR_PACKAGE_POWER_LIMIT);
  UINT64  Turbo  = AsmReadMsr64 (MSR_TURBO_RATIO_LIMIT);
  UINT64  Vr     = AsmReadMsr64 (MSR_VR_CURRENT_CONFIG);
  UINT32  Ecx    = 0;

  AsmCpuid (1, nullptr, nullptr, &Ecx, nullptr);
  Data[0x00] = 1;
  Data[0x01] = (UINT8)(1U << ((UINT32)Sku & 0xF));
  Data[0x02] = (UINT8)(RShiftU64 (Sku, 16) & 0xF);
  // The two power limits are the 15-bit fields at bits 46:32 and 14:0, copied in the register's
  // own units.
  WriteUnaligned16 ((UINT16 *)&Data[0x03], (UINT16)(RShiftU64 (Limit, 32) & 0x7FFF));
  WriteUnaligned16 ((UINT16 *)&Data[0x05], (UINT16)(Limit & 0x7FFF));
  Data[0x07] = (UINT8)(RShiftU64 (Limit, 17) & 0x7F);
  for (UINTN Index = 0; Index < 6; Index++) {
    Data[0x08 + Index] = (UINT8)RShiftU64 (Turbo, 8 * Index);
  }

  WriteUnaligned16 ((UINT16 *)&Data[0x0E], (UINT16)(Vr & 0xFFF));
  Data[0x16] = (UINT8)((Ecx >> 25) & 1);
  (VOID)BuildGuidDataHob (&gPlatformPowerInfoHobGuid, Data, sizeof (Data));
}

EFI_STATUS
EFIAPI
ApplyPlatformCpuHook (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN OUT UINT8               *Setup OPTIONAL,
  IN POLICY_BLOCK_TABLE      *Table
  )
{
  BuildPlatformPowerInfoHob ();

  if (VOID *Cpu = PostMemBlock (Table, &gCpuBlockGuid)) {
    if (CONST UINT8 *Override = GuidHobData (&gCpuRatioOverrideHobGuid, sizeof (UINT32))) {
      UINT32  Value = ReadUnaligned32 ((CONST UINT32 *)Override);
      // Both 0 and 0xFFFF are stored as 0; a value such as 0x28 goes in unchanged.
      SetBlock32 (Cpu, 0x20, ((Value == 0) || (Value == 0xFFFF)) ? 0 : Value);
    }

    SetBlock32 (Cpu, 0x24, 0);
    // 0x1540 sets bits 6, 8, 10 and 12. Bits 0 and 3, which LoadCpuDefaults also sets, are in
    // neither mask, so an updater's choice for them survives while the other eight are forced
    // back.
    ModifyBlock32 (Cpu, 0x1C, BIT7 | BIT9 | BIT11 | BIT13, 0x1540);
  }

  if (CONST UINT8 *Sgx = GuidHobData (&gSgxLaunchHobGuid, 1)) {
    if (VOID *Block = PostMemBlock (Table, &gCpuSgxBlockGuid)) {
      SetBlock8 (Block, 0x1D, Sgx[0]);
    }
  }

  if (VOID *Silicon = PostMemBlock (Table, &gSiliconBlockGuid)) {
    // The bit is written in either case, so a null Setup buffer clears it.
    SetBlockBit (Silicon, 0x2C, 0, ((Setup != nullptr) && (Setup[SETUP_GRAPHICS_IN_PEI] != 0)) ? 1 : 0);
  }

  return EFI_SUCCESS;
}

// The parsed halves always go back into the Setup buffer, which must therefore reach at least
// offset 0x133F. The SGX block takes the build's default only when both halves are zero; one
// non-zero half is enough to leave the block alone.
EFI_STATUS
EFIAPI
ApplySgxEpochHook (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN OUT UINT8               *Setup OPTIONAL,
  IN POLICY_BLOCK_TABLE      *Table
  )
{
  if ((Setup == nullptr) || (Setup[SETUP_SGX_EPOCH_CHOICE] == 0)) {
    return EFI_SUCCESS;
  }

  UINT64  Epoch0 = ParseHex64 ((CONST CHAR8 *)&Setup[SETUP_SGX_EPOCH0_TEXT]);
  UINT64  Epoch1 = ParseHex64 ((CONST CHAR8 *)&Setup[SETUP_SGX_EPOCH1_TEXT]);
  WriteUnaligned64 ((UINT64 *)&Setup[SETUP_SGX_EPOCH0], Epoch0);
  WriteUnaligned64 ((UINT64 *)&Setup[SETUP_SGX_EPOCH1], Epoch1);
  if ((Epoch0 == 0) && (Epoch1 == 0)) {
    if (VOID *Block = PostMemBlock (Table, &gCpuSgxBlockGuid)) {
      CopyMem (BlockAt (Block, 0x20), mDefaultSgxEpoch, sizeof (mDefaultSgxEpoch));
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
NoPostMemPolicyHook (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN OUT UINT8               *Setup OPTIONAL,
  IN POLICY_BLOCK_TABLE      *Table
  )
{
  return EFI_SUCCESS;
}

}  // namespace

// The header declares this array without a length, so the null entry must stay last.
CONST POST_MEMORY_POLICY_HOOK  mPostMemPolicyHooks[] = {
  ApplyPlatformCpuHook,
  ApplySgxEpochHook,
  NoPostMemPolicyHook,
  nullptr
};

// Reads exactly 16 characters and does not stop at a NUL, so the text field must be that long.
// Characters that are not hex digits are skipped: "1A-2" padded with NULs gives 0x1A2. Sixteen
// digits fill 64 bits, so nothing overflows.
UINT64
EFIAPI
ParseHex64 (
  IN CONST CHAR8  *Text
  )
{
  UINT64  Value = 0;

  for (UINTN Index = 0; Index < 16; Index++) {
    CHAR8  C = Text[Index];
    UINT8  Digit;
    if ((C >= '0') && (C <= '9')) {
      Digit = (UINT8)(C - '0');
    } else if ((C >= 'A') && (C <= 'F')) {
      Digit = (UINT8)(C - 'A' + 10);
    } else if ((C >= 'a') && (C <= 'f')) {
      Digit = (UINT8)(C - 'a' + 10);
    } else {
      continue;
    }

    Value = LShiftU64 (Value, 4) | Digit;
  }

  return Value;
}
