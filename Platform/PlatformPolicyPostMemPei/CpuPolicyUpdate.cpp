/** @file
  The processor's setup-to-policy updaters: "CpuSetup" (and one "Setup"
  byte) into the CPU, power-limit, cTDP, platform-power, VR, SGX, feature
  and C-state blocks.  Power values in "CpuSetup" are milliwatts; the
  blocks keep them in 1/8 W.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/PreMemPolicyBlocks.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/PreMemoryPolicy.h>

#define MSR_PLATFORM_INFO         0xCE
// One unit of 1/8 W is 125 mW, so 15000 mW becomes 120. The division drops any remainder: 15100 mW
// also gives 120.
#define MILLIWATTS_PER_UNIT       125
#define CTDP_CUSTOM_RATIO_FIRST   0x24
#define CTDP_CUSTOM_RATIO_ROOM    40      ///< entries from +0x24 up to the level fields at +0x74
#define CPU_EARLY_SGX             BIT1

namespace {

UINT8  C8 (CONST UINT8 *Setup, UINTN Offset)  { return Setup[Offset]; }
UINT16 C16 (CONST UINT8 *Setup, UINTN Offset) { return ReadUnaligned16 ((CONST UINT16 *)(Setup + Offset)); }
// The variable is a packed byte layout with fields at odd offsets such as 0x4FB and 0x5E3, hence
// the unaligned read.
UINT32 C32 (CONST UINT8 *Setup, UINTN Offset) { return ReadUnaligned32 ((CONST UINT32 *)(Setup + Offset)); }

/// A power value of "CpuSetup" (UINT32 milliwatts) in the blocks' 1/8 W.
UINT16 Power (CONST UINT8 *Setup, UINTN Offset) { return (UINT16)(C32 (Setup, Offset) / MILLIWATTS_PER_UNIT); }

/// Maximum non-turbo ratio, MSR 0xCE bits 40-47.
UINT8
MaxNonTurboRatio (
  VOID
  )
{
  // The cast keeps only the low eight bits of the shifted value, which cuts off everything from
  // MSR bit 48 up.
  return (UINT8)RShiftU64 (AsmReadMsr64 (MSR_PLATFORM_INFO), 40);
}

// Turns a failed lookup into a null pointer, so that the updaters can test the block in the
// condition of an if and pass over one that the table does not hold.
VOID *
PostMemBlock (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      *Guid
  )
{
  VOID  *Block = nullptr;

  return EFI_ERROR (FindPolicyBlock (Table, Guid, &Block)) ? nullptr : Block;
}

/// Option word of CPU_EARLY_BLOCK in the pre-memory table (0 without it).
UINT32
CpuEarlyOptions (
  VOID
  )
{
  POLICY_BLOCK_TABLE  *PreMem = nullptr;
  VOID                *Block  = nullptr;

  // The order matters: the block search uses PreMem, which is valid only once the PPI has been
  // located. Returning 0 makes each option look switched off to the caller.
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, nullptr, (VOID **)&PreMem)) ||
      EFI_ERROR (FindPolicyBlock (PreMem, &gCpuEarlyBlockGuid, &Block)))
  {
    return 0;
  }

  return GetBlock32 (Block, CPU_EARLY_OPTIONS);
}

/// The signature rule: set on the first two processor families, clear on
/// the next two, unchanged on any other.
VOID
ApplySignatureRule (
  IN VOID    *Block,
  IN UINT32  Bit
  )
{
  UINT32  Signature = ReadCpuSignature ();

  // Signatures outside these four fall through both tests, so the bit keeps whatever value the
  // block already had.
  if ((Signature == 0x406E0) || (Signature == 0x506E0)) {
    SetBlockBit (Block, 0x1C, Bit, 1);
  } else if ((Signature == 0x806E0) || (Signature == 0x906E0)) {
    SetBlockBit (Block, 0x1C, Bit, 0);
  }
}

/// A choice of 2 follows the signature rule; any other value is the bit.
VOID
SetBitOrSignatureRule (
  IN VOID   *Block,
  IN UINT32 Bit,
  IN UINT8  Choice
  )
{
  // With choice 2 the signature decides: 0x506E0 sets the bit and 0x906E0 clears it. Choices 0 and
  // 1 are written without looking at the processor.
  if (Choice == 2) {
    ApplySignatureRule (Block, Bit);
  } else {
    SetBlockBit (Block, 0x1C, Bit, Choice);
  }
}

// Writes power limits, their flags and the turbo ratios. Several groups hang on an enable byte of
// their own; when that byte is 0, the group's fields keep the values already in the block instead
// of being overwritten with 0.
VOID
UpdatePowerLimits (
  IN VOID         *Block,
  IN CONST UINT8  *C,
  IN UINT8        Ratio
  )
{
  SetBlockBit (Block, 0x1C, 21, C8 (C, 0x4FA));
  SetBlockBit (Block, 0x1C, 7, C8 (C, 0x501));
  SetBlockBit (Block, 0x1C, 8, C8 (C, 0x514));
  SetBlockBits (Block, 0x1C, 5, 6, C8 (C, 0x52E));
  SetBlockBits (Block, 0x1C, 3, 4, C8 (C, 0x4F6));
  if (C8 (C, 0x4FF) != 0) {
    SetBlock16 (Block, 0x28, Power (C, 0x4FB));
    SetBlock32 (Block, 0x30, C8 (C, 0x500));
  }

  // Unlike its neighbours at +0x28, +0x2C and +0x2E, this limit has no enable byte in front of it
  // and is written on every call, even when the setup value is 0.
  SetBlock16 (Block, 0x2A, Power (C, 0x502));
  if (C8 (C, 0x506) != 0) {
    SetBlock16 (Block, 0x2C, Power (C, 0x507));
    SetBlock32 (Block, 0x34, C8 (C, 0x50B));
    SetBlockBits (Block, 0x1C, 9, 16, C8 (C, 0x50C));
    SetBlockBit (Block, 0x1C, 17, C8 (C, 0x50D));
  }

  if (C8 (C, 0x50E) != 0) {
    SetBlock16 (Block, 0x2E, Power (C, 0x50F));
    SetBlockBit (Block, 0x1C, 18, C8 (C, 0x513));
  }

  //
  // Turbo-ratio bytes below the maximum non-turbo ratio are no choice at
  // all: the defaults stay.
  //
  for (UINTN Index = 0; Index < 4; Index++) {
    // With a maximum non-turbo ratio of 24, a setup byte of 28 is stored, while 0 or 20 leaves the
    // block's own value. The two groups of four are judged byte by byte, so one entry may change
    // while the next keeps its default.
    if (C8 (C, 0x5D1 + Index) >= Ratio) {
      SetBlock8 (Block, 0x20 + Index, C8 (C, 0x5D1 + Index));
    }

    if (C8 (C, 0x6D3 + Index) >= Ratio) {
      SetBlock8 (Block, 0x3C + Index, C8 (C, 0x6D3 + Index));
    }
  }
}

VOID
UpdateCtdp (
  IN VOID         *Block,
  IN CONST UINT8  *C,
  IN CONST UINT8  *T,
  IN UINT8        Ratio
  )
{
  SetBlockBit (Block, 0x8C, 0, C8 (C, 0x529));
  // Bit 1 is forced to 0 when either byte equals 1, whatever 0x52A says. T is null when "Setup"
  // could not be read; then only the "CpuSetup" byte counts, so the null test has to come before
  // the access.
  if ((C8 (C, 0x529) == 1) || ((T != nullptr) && (T[0x2C5] == 1))) {
    SetBlockBit (Block, 0x8C, 1, 0);
  } else {
    SetBlockBit (Block, 0x8C, 1, C8 (C, 0x52A));
  }

  //
  // The three levels: power limits 1 and 2, then two ratio bytes.
  //
  SetBlock16 (Block, 0x78, Power (C, 0x542));
  SetBlock16 (Block, 0x7A, Power (C, 0x546));
  SetBlock8 (Block, 0x74, C8 (C, 0x54A));
  SetBlock8 (Block, 0x75, C8 (C, 0x54B));
  SetBlock16 (Block, 0x80, Power (C, 0x54C));
  SetBlock16 (Block, 0x82, Power (C, 0x550));
  SetBlock8 (Block, 0x7C, C8 (C, 0x554));
  SetBlock8 (Block, 0x7D, C8 (C, 0x555));
  SetBlock16 (Block, 0x88, Power (C, 0x556));
  SetBlock16 (Block, 0x8A, Power (C, 0x55A));
  SetBlock8 (Block, 0x84, C8 (C, 0x55E));
  SetBlock8 (Block, 0x85, C8 (C, 0x55F));

  // The ratio is raised to at least the maximum non-turbo ratio: a setup value of 0 with Ratio 24
  // stores 24. This differs from the turbo bytes, where a low value is ignored instead of raised.
  SetBlock16 (Block, 0x1C, MAX (C16 (C, 0x568), (UINT16)Ratio));
  SetBlock8 (Block, 0x1E, C8 (C, 0x567));

  //
  // The custom ratios fill the array from +0x24; a count beyond its room
  // would run over the level fields and past the block.
  //
  UINTN  Count = MIN ((UINTN)C8 (C, 0x567), (UINTN)CTDP_CUSTOM_RATIO_ROOM);
  for (UINTN Index = 0; Index < Count; Index++) {
    // Entries are two bytes wide on both sides. With the full 40, the last one goes from 0x5B6 to
    // +0x72 and ends right below the first level field at +0x74.
    SetBlock16 (Block, CTDP_CUSTOM_RATIO_FIRST + 2 * Index, MAX (C16 (C, 0x568 + 2 * Index), (UINT16)Ratio));
  }
}

VOID
UpdatePlatformPower (
  IN VOID         *Block,
  IN CONST UINT8  *C
  )
{
  SetBlockBit (Block, 0x1C, 0, C8 (C, 0x515));
  SetBlockBit (Block, 0x1C, 9, C8 (C, 0x51B));
  SetBlockBits (Block, 0x1C, 1, 8, C8 (C, 0x51A));
  SetBlock16 (Block, 0x20, Power (C, 0x516));
  SetBlock16 (Block, 0x22, Power (C, 0x51C));
  // This word is copied as it stands; only the two values above go through the conversion from
  // milliwatts.
  SetBlock16 (Block, 0x24, C16 (C, 0x5FC));
}

VOID
UpdateVoltageRegulators (
  IN VOID         *Block,
  IN CONST UINT8  *C
  )
{
  SetBlock8 (Block, 0x20, C8 (C, 0x5FA));
  SetBlock8 (Block, 0x21, C8 (C, 0x5FB));
  // D selects one of four parallel entries: byte arrays advance by D and word arrays by 2 * D. The
  // byte at 0x5FE + D opens the main group for that entry alone, so one entry can keep its
  // defaults while another is overridden.
  for (UINTN D = 0; D < 4; D++) {
    if (C8 (C, 0x5FE + D) != 0) {
      SetBlock8 (Block, 0x78 + D, C8 (C, 0x5FE + D));
      SetBlock16 (Block, 0x3C + 2 * D, C16 (C, 0x612 + 2 * D));
      SetBlock16 (Block, 0x44 + 2 * D, C16 (C, 0x61A + 2 * D));
      SetBlock16 (Block, 0x4C + 2 * D, C16 (C, 0x622 + 2 * D));
      SetBlock8 (Block, 0x54 + D, C8 (C, 0x62A + D));
      SetBlock8 (Block, 0x58 + D, C8 (C, 0x62E + D));
      SetBlock8 (Block, 0x5C + D, C8 (C, 0x632 + D));
      UINT16  Offset = C16 (C, 0x636 + 2 * D);
      // Setup holds a magnitude and a separate sign byte. A sign of 1 stores the two's complement
      // in 16 bits: an offset of 10 becomes 0xFFF6. Other sign values store the magnitude
      // unchanged.
      SetBlock16 (Block, 0x60 + 2 * D, (C8 (C, 0x63E + D) == 1) ? (UINT16)(0 - Offset) : Offset);
      SetBlock16 (Block, 0x70 + 2 * D, C16 (C, 0x64A + 2 * D));
      // Zero means no override here, so the block's own value survives even though the rest of the
      // group is written.
      if (C16 (C, 0x642 + 2 * D) != 0) {
        SetBlock16 (Block, 0x68 + 2 * D, C16 (C, 0x642 + 2 * D));
      }

      // The word decides for all three fields: if it is 0, the two bytes that go with it are not
      // copied either.
      if (C16 (C, 0x652 + 2 * D) != 0) {
        SetBlock16 (Block, 0x24 + 2 * D, C16 (C, 0x652 + 2 * D));
        SetBlock8 (Block, 0x7C + D, C8 (C, 0x65A + D));
        SetBlock8 (Block, 0x80 + D, C8 (C, 0x65E + D));
      }

      SetBlock8 (Block, 0x84 + D, C8 (C, 0x662 + D));
    }

    // This word and the next stand outside the group's enable byte. Each is judged by its own
    // value, so they apply even when 0x5FE + D is 0.
    if (C16 (C, 0x602 + 2 * D) != 0) {
      SetBlock16 (Block, 0x2C + 2 * D, C16 (C, 0x602 + 2 * D));
    }

    if (C16 (C, 0x60A + 2 * D) != 0) {
      SetBlock16 (Block, 0x34 + 2 * D, C16 (C, 0x60A + 2 * D));
    }
  }

  SetBlockBit (Block, 0x1C, 0, C8 (C, 0x6B3));
  SetBlockBit (Block, 0x1C, 1, C8 (C, 0x6B4));
  SetBlockBit (Block, 0x1C, 2, C8 (C, 0x6B5));
  SetBlockBit (Block, 0x1C, 3, C8 (C, 0x6B6));
  SetBlockBits (Block, 0x1C, 4, 5, C8 (C, 0x6B7));
  SetBlockBits (Block, 0x1C, 6, 7, C8 (C, 0x6B8));
  SetBlockBits (Block, 0x1C, 8, 9, C8 (C, 0x6B9));
  SetBlockBits (Block, 0x1C, 12, 14, C8 (C, 0x6BB));
  SetBlockBits (Block, 0x1C, 15, 16, C8 (C, 0x152E));
}

/// Reads a setup variable into a fresh zeroed buffer; NULL when it cannot.
UINT8 *
ReadSetupCopy (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  OUT EFI_STATUS     *Status
  )
{
  UINT8  *Buffer = AllocateSetupBuffer ();

  if (Buffer == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }

  *Status = ReadSetupVariable (Name, Guid, Buffer);
  // On failure the buffer is released here and the reason stays in Status. On success the caller
  // owns the buffer and must release it with FreePool.
  if (EFI_ERROR (*Status)) {
    FreePool (Buffer);
    return nullptr;
  }

  return Buffer;
}

}  // namespace

// Each block is updated on its own, so a missing one does not stop the others. C stays owned by
// the caller; only the "Setup" copy read here is freed.
EFI_STATUS
EFIAPI
UpdateCpuPowerPolicyFromCpuSetup (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST UINT8         *C
  )
{
  EFI_STATUS  Status = EFI_SUCCESS;
  // A failed read is tolerated: T is then null, which UpdateCtdp tests for, and the status is not
  // passed on.
  UINT8       *T     = ReadSetupCopy (u"Setup", &gSetupVariableGuid, &Status);
  UINT8       Ratio  = MaxNonTurboRatio ();

  if (VOID *Block = PostMemBlock (Table, &gCpuPowerLimitBlockGuid)) {
    UpdatePowerLimits (Block, C, Ratio);
  }

  if (VOID *Block = PostMemBlock (Table, &gCpuCtdpBlockGuid)) {
    UpdateCtdp (Block, C, T, Ratio);
  }

  if (VOID *Block = PostMemBlock (Table, &gCpuPlatformPowerBlockGuid)) {
    UpdatePlatformPower (Block, C);
  }

  if (VOID *Block = PostMemBlock (Table, &gCpuVrBlockGuid)) {
    UpdateVoltageRegulators (Block, C);
  }

  if (T != nullptr) {
    FreePool (T);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
UpdateCpuPolicyFromCpuSetup (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  EFI_STATUS  Status = EFI_SUCCESS;
  UINT8       *C     = ReadSetupCopy (u"CpuSetup", &gCpuSetupVariableGuid, &Status);

  if (C == nullptr) {
    return Status;
  }

  if (VOID *Block = PostMemBlock (Table, &gCpuBlockGuid)) {
    SetBlockBit (Block, 0x1C, 0, C8 (C, 0x5B9));
    SetBlockBits (Block, 0x1C, 4, 5, C8 (C, 0x695));
    SetBlockBit (Block, 0x1C, 15, C8 (C, 0x5C0));
  }

  // These fields and bits are not among those UpdatePowerLimits writes to the same block, so the
  // later call does not undo them.
  if (VOID *Block = PostMemBlock (Table, &gCpuPowerLimitBlockGuid)) {
    SetBlock8 (Block, 0x25, C8 (C, 0x566));
    SetBlock32 (Block, 0x38, C32 (C, 0x666));
    SetBlockBit (Block, 0x1C, 19, C8 (C, 0x66A));
    SetBlockBit (Block, 0x1C, 20, C8 (C, 0x66B));
  }

  (VOID)UpdateCpuPowerPolicyFromCpuSetup (Table, C);

  // The SGX words are copied only if the pre-memory policy had this option on. CpuEarlyOptions
  // gives 0 when that policy or its block cannot be found, which leaves the SGX block as it is.
  if ((CpuEarlyOptions () & CPU_EARLY_SGX) != 0) {
    if (VOID *Block = PostMemBlock (Table, &gCpuSgxBlockGuid)) {
      for (UINTN Index = 0; Index < 4; Index++) {
        SetBlock32 (Block, 0x20 + 4 * Index, C32 (C, 0x5E3 + 4 * Index));
      }
    }
  }

  FreePool (C);
  return Status;
}

EFI_STATUS
EFIAPI
UpdateCpuFeatureAndCstatePolicy (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  EFI_STATUS  Status = EFI_SUCCESS;
  UINT8       *C     = ReadSetupCopy (u"CpuSetup", &gCpuSetupVariableGuid, &Status);

  if (C == nullptr) {
    return Status;
  }

  if (VOID *Block = PostMemBlock (Table, &gCpuFeatureBlockGuid)) {
    SetBlockBits (Block, 0x1C, 10, 11, C8 (C, 0x5F4));
    SetBlockBit (Block, 0x1C, 16, C8 (C, 0x5F5));
    SetBlockBit (Block, 0x1C, 17, C8 (C, 0x5F7));
    SetBlockBit (Block, 0x1C, 6, C8 (C, 0x5D7));
    SetBlockBit (Block, 0x1C, 7, C8 (C, 0x5D8));
    SetBlockBits (Block, 0x1C, 8, 9, C8 (C, 0x5F3));
    SetBlockBits (Block, 0x1C, 18, 25, C8 (C, 0x5F6));
    SetBlockBit (Block, 0x1C, 5, C8 (C, 0x5BA));
    SetBlockBit (Block, 0x1C, 4, C8 (C, 0x5BB));
    SetBlockBit (Block, 0x1C, 2, C8 (C, 0x5BE));
    SetBlockBit (Block, 0x1C, 3, C8 (C, 0x5BF));
    // Publishes bits 8 and 9 of the block's option word, so it must follow the write of those bits
    // from 0x5F3. A word of 0x200 gives a PCD value of 2.
    if (PCD_PPI *Pcd = GetPcdPpiPointer ()) {
      (VOID)Pcd->Set8 (PCD_CPU_FEATURE, (UINT8)((GetBlock32 (Block, 0x1C) >> 8) & 3));
    }

    // Choice 2 means automatic: the bit is set for SKU classes U and Y and cleared for others. Any
    // other choice is handed on directly.
    if (C8 (C, 0x6AF) == 2) {
      UINT8  Class = ClassifyCpuSku ();
      SetBlockBit (Block, 0x1C, 27, ((Class == CPU_SKU_CLASS_U) || (Class == CPU_SKU_CLASS_Y)) ? 1 : 0);
    } else {
      SetBlockBit (Block, 0x1C, 27, C8 (C, 0x6AF));
    }

    SetBlockBit (Block, 0x1C, 26, C8 (C, 0x1567));
  }

  if (VOID *Block = PostMemBlock (Table, &gCpuCstateBlockGuid)) {
    // Pairs each bit of the option word at +0x1C with its "CpuSetup" byte. Bit 10 must be written
    // by this loop before the test further down reads it back.
    static CONST struct { UINT8 Bit; UINT16 Source; } kBits[] = {
      { 21, 0x52C }, { 10, 0x4F8 }, { 0, 0x4F4 }, { 1, 0x520 }, { 19, 0x521 }, { 20, 0x52B },
      { 11, 0x527 }, { 22, 0x564 }, { 4, 0x561 }, { 5, 0x562 }, { 7, 0x563 }, { 6, 0x565 },
      { 8, 0x6B2 }, { 3, 0x560 }, { 9, 0x526 },
    };
    for (CONST auto &B : kBits) {
      SetBlockBit (Block, 0x1C, B.Bit, C8 (C, B.Source));
    }

    // On this little-endian processor +0x1F is the top byte of the word at +0x1C, that is bits 24
    // to 31. The single bits set in this block end at 23, so the two do not collide.
    SetBlock8 (Block, 0x1F, C8 (C, 0x528));
    SetBlockBit (Block, 0x1C, 2, C8 (C, 0x68E));
    SetBlockBit (Block, 0x1C, 23, C8 (C, 0x4F5));
    SetBlock32 (Block, 0x4C, C8 (C, 0x52D));
    SetBlock32 (Block, 0x2C, C8 (C, 0x52F));

    // Everything below applies only with bit 10 set, which came from 0x4F8. Otherwise these bits
    // and the three-entry arrays keep their defaults.
    if ((GetBlock32 (Block, 0x1C) & BIT10) != 0) {
      SetBlockBit (Block, 0x1C, 12, C8 (C, 0x4F9));
      // Both bits are cleared first, since the cases only add bits and an old one would otherwise
      // remain. Choice 1 gives bit 13, 2 gives bit 15, and 3 or more gives both.
      ModifyBlock32 (Block, 0x1C, BIT13 | BIT15, 0);
      switch (C8 (C, 0x522)) {
        case 0:  break;
        case 1:  ModifyBlock32 (Block, 0x1C, 0, BIT13); break;
        case 2:  ModifyBlock32 (Block, 0x1C, 0, BIT15); break;
        default: ModifyBlock32 (Block, 0x1C, 0, BIT13 | BIT15); break;
      }

      ModifyBlock32 (Block, 0x1C, BIT14 | BIT16, 0);
      // Same scheme for bits 14 and 16, except that only 3 sets both: a choice of 4 leaves both
      // clear here, while the switch above would set both of its bits.
      switch (C8 (C, 0x523)) {
        case 1:  ModifyBlock32 (Block, 0x1C, 0, BIT14); break;
        case 2:  ModifyBlock32 (Block, 0x1C, 0, BIT16); break;
        case 3:  ModifyBlock32 (Block, 0x1C, 0, BIT14 | BIT16); break;
        default: break;
      }

      SetBitOrSignatureRule (Block, 17, C8 (C, 0x524));
      SetBitOrSignatureRule (Block, 18, C8 (C, 0x525));
      for (UINTN Index = 0; Index < 3; Index++) {
        // The setup bytes are widened to 32-bit fields here and at +0x3C, while the 16-bit values
        // keep their width. The four arrays thus advance by different steps on the two sides.
        SetBlock32 (Block, 0x30 + 4 * Index, C8 (C, 0x530 + Index));
        SetBlock16 (Block, 0x20 + 2 * Index, C16 (C, 0x536 + 2 * Index));
        SetBlock32 (Block, 0x3C + 4 * Index, C8 (C, 0x533 + Index));
        SetBlock16 (Block, 0x26 + 2 * Index, C16 (C, 0x53C + 2 * Index));
      }
    }
  }

  FreePool (C);
  return Status;
}
