/** @file
  MTRR library: fixed-range bytes below 1 MB, variable MTRRs above, kept in
  an MTRR_SETTINGS image until MtrrSetAllMtrrs writes it.
**/
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MtrrLib.h>

namespace {

/// The fixed-range MTRRs: MSR, start, size of one of its eight units.
struct FIXED_MTRR {
  UINT32  Msr;
  UINT32  Base;
  UINT32  Unit;
};

// The entries cover 0 to 0x100000 without gaps, in ascending order. A position here is also the
// index into Fixed.Mtrr, so the table and the image must keep the same order.
CONST FIXED_MTRR  mFixedMtrrs[MTRR_NUMBER_OF_FIXED_MTRR] = {
  { 0x250, 0x00000, 0x10000 },
  { 0x258, 0x80000, 0x04000 },
  { 0x259, 0xA0000, 0x04000 },
  { 0x268, 0xC0000, 0x01000 },
  { 0x269, 0xC8000, 0x01000 },
  { 0x26A, 0xD0000, 0x01000 },
  { 0x26B, 0xD8000, 0x01000 },
  { 0x26C, 0xE0000, 0x01000 },
  { 0x26D, 0xE8000, 0x01000 },
  { 0x26E, 0xF0000, 0x01000 },
  { 0x26F, 0xF8000, 0x01000 },
};

#define FIXED_LIMIT      0x100000ULL
// With N variable MTRRs, decoding yields at most 2N + 1 ranges from its 2N + 2 boundaries, and
// Overlay can add two by splitting one range, making 2N + 3.
#define MAX_RANGES       (2 * MTRR_NUMBER_OF_VARIABLE_MTRR + 4)

// A half-open stretch [Base, End) with one memory type. Maps are arrays of these, sorted and
// without gaps, from 0 to the address limit.
struct RANGE {
  UINT64  Base;
  UINT64  End;
  UINT8   Type;
};

// Returns the first address past the physical address space. It is a power of two, so callers use
// Limit - 1 as a mask of the valid address bits. Processors without CPUID leaf 0x80000008 are
// taken to have 36 bits; a reported width of 39 gives 0x8000000000.
UINT64
PhysicalAddressLimit (
  VOID
  )
{
  UINT32  MaxExtended = 0;
  UINT32  Sizes       = 0;

  AsmCpuid (0x80000000, &MaxExtended, nullptr, nullptr, nullptr);
  if (MaxExtended < 0x80000008) {
    return 1ULL << 36;
  }

  AsmCpuid (0x80000008, &Sizes, nullptr, nullptr, nullptr);
  return 1ULL << (Sizes & 0xFF);
}

BOOLEAN
IsKnownType (
  IN UINT32  Type
  )
{
  return (Type == CacheUncacheable) || (Type == CacheWriteCombining) || (Type == CacheWriteThrough) ||
         (Type == CacheWriteProtected) || (Type == CacheWriteBack);
}

/// The type where several variable MTRRs overlap.
UINT8
Combine (
  IN UINT8  A,
  IN UINT8  B
  )
{
  // Uncacheable wins over everything, which lets an uncacheable hole be cut into a larger
  // write-back block.
  if ((A == CacheUncacheable) || (B == CacheUncacheable)) {
    return CacheUncacheable;
  }

  if (((A == CacheWriteThrough) && (B == CacheWriteBack)) || ((A == CacheWriteBack) && (B == CacheWriteThrough))) {
    return CacheWriteThrough;
  }

  return A;
}

// Each fixed MTRR holds eight type bytes, byte n for unit n. The first pass only checks, so a
// range that cuts through a unit is refused before the image is touched: 0xA0000 to 0xA2000 covers
// just half of a 0x4000 unit.
RETURN_STATUS
SetFixed (
  IN OUT MTRR_SETTINGS  *Settings,
  IN UINT64             Base,
  IN UINT64             End,
  IN UINT8              Type
  )
{
  for (UINT32 Index = 0; Index < MTRR_NUMBER_OF_FIXED_MTRR; Index++) {
    CONST FIXED_MTRR  &F = mFixedMtrrs[Index];
    for (UINT32 Unit = 0; Unit < 8; Unit++) {
      UINT64  UnitBase = F.Base + (UINT64)Unit * F.Unit;
      UINT64  UnitEnd  = UnitBase + F.Unit;
      if ((UnitEnd <= Base) || (UnitBase >= End)) {
        continue;
      }

      if ((UnitBase < Base) || (UnitEnd > End)) {
        return RETURN_UNSUPPORTED;      // only part of a unit
      }
    }
  }

  for (UINT32 Index = 0; Index < MTRR_NUMBER_OF_FIXED_MTRR; Index++) {
    CONST FIXED_MTRR  &F = mFixedMtrrs[Index];
    for (UINT32 Unit = 0; Unit < 8; Unit++) {
      UINT64  UnitBase = F.Base + (UINT64)Unit * F.Unit;
      if ((UnitBase >= Base) && (UnitBase + F.Unit <= End)) {
        // Clears the unit's old byte, then puts in the new one: 0xC2000 is unit 2 of MSR 0x268, so
        // bits 16 to 23 change.
        Settings->Fixed.Mtrr[Index] = (Settings->Fixed.Mtrr[Index] & ~(0xFFULL << (Unit * 8))) |
                                      ((UINT64)Type << (Unit * 8));
      }
    }
  }

  Settings->MtrrDefType |= MTRR_DEF_TYPE_FIXED_ENABLE | MTRR_DEF_TYPE_ENABLE;
  return RETURN_SUCCESS;
}

/// The memory map the image's variable MTRRs describe over [0, Limit).
UINT32
DecodeVariables (
  IN  CONST MTRR_SETTINGS  *Settings,
  IN  UINT32               Count,
  IN  UINT64               Limit,
  OUT RANGE                *Map
  )
{
  // Room for 0, Limit and two edges per MTRR, so Count must not exceed
  // MTRR_NUMBER_OF_VARIABLE_MTRR.
  UINT64  Points[2 * MTRR_NUMBER_OF_VARIABLE_MTRR + 2];
  UINT32  PointCount = 0;
  UINT8   Default    = (UINT8)(Settings->MtrrDefType & 7);

  Points[PointCount++] = 0;
  Points[PointCount++] = Limit;
  for (UINT32 Index = 0; Index < Count; Index++) {
    CONST MTRR_VARIABLE_SETTING  &V = Settings->Variables.Mtrr[Index];
    if ((V.Mask & MTRR_PHYSMASK_VALID) == 0) {
      continue;
    }

    UINT64  Base = V.Base & ~0xFFFULL & (Limit - 1);
    // Turns the mask back into a size; OR-ing in 0xFFF swallows the valid flag in bit 11. With a
    // 36-bit limit, mask 0xFC0000800 gives 0x3FFFFFFF + 1, or 1 GB.
    UINT64  Size = ((~V.Mask & (Limit - 1)) | 0xFFF) + 1;
    Points[PointCount++] = Base;
    Points[PointCount++] = (Base + Size > Limit) ? Limit : Base + Size;
  }

  // Sort the boundaries (a handful: insertion sort).
  for (UINT32 i = 1; i < PointCount; i++) {
    for (UINT32 j = i; (j > 0) && (Points[j - 1] > Points[j]); j--) {
      UINT64  T = Points[j];
      Points[j]     = Points[j - 1];
      Points[j - 1] = T;
    }
  }

  UINT32  Ranges = 0;
  // No MTRR starts or ends inside a segment between neighbouring boundaries, so testing its first
  // address settles the type of the whole segment.
  for (UINT32 i = 0; i + 1 < PointCount; i++) {
    if (Points[i] == Points[i + 1]) {
      continue;
    }

    UINT8    Type  = Default;
    BOOLEAN  Found = FALSE;
    for (UINT32 Index = 0; Index < Count; Index++) {
      CONST MTRR_VARIABLE_SETTING  &V = Settings->Variables.Mtrr[Index];
      UINT64  Base = V.Base & ~0xFFFULL & (Limit - 1);
      UINT64  Size = ((~V.Mask & (Limit - 1)) | 0xFFF) + 1;
      if (((V.Mask & MTRR_PHYSMASK_VALID) != 0) && (Points[i] >= Base) && (Points[i] < Base + Size)) {
        Type  = Found ? Combine (Type, (UINT8)(V.Base & 7)) : (UINT8)(V.Base & 7);
        Found = TRUE;
      }
    }

    if ((Ranges > 0) && (Map[Ranges - 1].Type == Type)) {
      Map[Ranges - 1].End = Points[i + 1];
    } else {
      Map[Ranges++] = { Points[i], Points[i + 1], Type };
    }
  }

  return Ranges;
}

/// Lays [Base, End) with Type over the map.
UINT32
Overlay (
  IN OUT RANGE   *Map,
  IN     UINT32  Count,
  IN     UINT64  Base,
  IN     UINT64  End,
  IN     UINT8   Type
  )
{
  RANGE   Out[MAX_RANGES];
  UINT32  OutCount = 0;
  // Drops empty pieces and joins touching ones of equal type, so the loop below can push without
  // testing and the later encoding gets fewer, larger ranges.
  auto    Push = [&] (UINT64 B, UINT64 E, UINT8 T) {
    if (B >= E) {
      return;
    }

    if ((OutCount > 0) && (Out[OutCount - 1].Type == T) && (Out[OutCount - 1].End == B)) {
      Out[OutCount - 1].End = E;
    } else {
      Out[OutCount++] = { B, E, T };
    }
  };

  BOOLEAN  Placed = FALSE;
  for (UINT32 Index = 0; Index < Count; Index++) {
    CONST RANGE  &R = Map[Index];
    Push (R.Base, (R.End < Base) ? R.End : Base, R.Type);
    // Placed once, at the first range reaching past Base, which keeps Out sorted. Write-back over
    // [0, 2 GB) on an uncacheable [0, 64 GB) gives write-back [0, 2 GB) and uncacheable [2 GB, 64
    // GB).
    if (!Placed && (R.End > Base)) {
      Push (Base, End, Type);
      Placed = TRUE;
    }

    Push ((R.Base > End) ? R.Base : End, R.End, R.Type);
  }

  CopyMem (Map, Out, OutCount * sizeof (RANGE));
  return OutCount;
}

}  // namespace

UINT32
EFIAPI
GetVariableMtrrCount (
  VOID
  )
{
  UINT32  Count = (UINT32)(AsmReadMsr64 (MSR_IA32_MTRRCAP) & 0xFF);

  // The settings image has room for only this many pairs; the clamp keeps loops over it in bounds.
  return (Count > MTRR_NUMBER_OF_VARIABLE_MTRR) ? MTRR_NUMBER_OF_VARIABLE_MTRR : Count;
}

RETURN_STATUS
EFIAPI
MtrrSetMemoryAttributeInMtrrSettings (
  IN OUT MTRR_SETTINGS           *MtrrSetting,
  IN     PHYSICAL_ADDRESS        BaseAddress,
  IN     UINT64                  Length,
  IN     MTRR_MEMORY_CACHE_TYPE  Attribute
  )
{
  UINT64  Limit = PhysicalAddressLimit ();

  // BaseAddress is tested against Limit first, so the subtraction cannot wrap and the sum for End
  // below cannot overflow.
  if ((MtrrSetting == nullptr) || (Length == 0) || !IsKnownType (Attribute) ||
      (BaseAddress >= Limit) || (Length > Limit - BaseAddress)) {
    return RETURN_INVALID_PARAMETER;
  }

  if (((BaseAddress | Length) & 0xFFF) != 0) {
    return RETURN_UNSUPPORTED;
  }

  UINT64  End = BaseAddress + Length;
  if (BaseAddress < FIXED_LIMIT) {
    RETURN_STATUS  Status = SetFixed (MtrrSetting, BaseAddress, (End < FIXED_LIMIT) ? End : FIXED_LIMIT, (UINT8)Attribute);
    if (RETURN_ERROR (Status)) {
      return Status;
    }

    if (End <= FIXED_LIMIT) {
      return RETURN_SUCCESS;
    }
  }

  //
  // Variable MTRRs: decode, lay the range over, encode again as aligned
  // power-of-two blocks for every range whose type is not the default.
  //
  UINT32  Available = GetVariableMtrrCount ();
  RANGE   Map[MAX_RANGES];
  UINT32  Count   = DecodeVariables (MtrrSetting, Available, Limit, Map);
  // The overlay starts at BaseAddress even when that lies below 1 MB: enabled fixed MTRRs take
  // precedence there, and starting low permits larger aligned blocks.
  Count = Overlay (Map, Count, BaseAddress, End, (UINT8)Attribute);

  MTRR_VARIABLE_SETTINGS  New;
  UINT32                  Used    = 0;
  UINT8                   Default = (UINT8)(MtrrSetting->MtrrDefType & 7);
  ZeroMem (&New, sizeof (New));
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Map[Index].Type == Default) {
      continue;
    }

    for (UINT64 At = Map[Index].Base; At < Map[Index].End; ) {
      // A block must be a power of two in size and aligned to that size: the lowest set bit of At
      // is the largest size allowed there, while 0 is aligned to any size. For [0, 3 GB) this
      // gives 2 GB at 0, then 2 GB halved to 1 GB at 2 GB.
      UINT64  Size = (At == 0) ? (1ULL << HighBitSet64 (Map[Index].End)) : (At & (0 - At));
      while (At + Size > Map[Index].End) {
        Size >>= 1;
      }

      if (Used == Available) {
        return RETURN_OUT_OF_RESOURCES;
      }

      New.Mtrr[Used].Base = At | Map[Index].Type;
      New.Mtrr[Used].Mask = (~(Size - 1) & (Limit - 1)) | MTRR_PHYSMASK_VALID;
      Used++;
      At += Size;
    }
  }

  // The new set replaces the old one as a whole, and only once every block has found a register,
  // so Variables keeps its old contents when registers run out.
  CopyMem (&MtrrSetting->Variables, &New, sizeof (New));
  MtrrSetting->MtrrDefType |= MTRR_DEF_TYPE_ENABLE;
  return RETURN_SUCCESS;
}

MTRR_SETTINGS *
EFIAPI
MtrrSetAllMtrrs (
  IN MTRR_SETTINGS  *MtrrSetting
  )
{
  UINTN  Cr0 = AsmReadCr0 ();

  AsmWriteCr0 ((Cr0 | BIT30) & ~(UINTN)BIT29);     // caching off while the MTRRs change
  AsmWbinvd ();
  // Clearing the enable bits keeps a half-written set of MTRRs from being in force during the
  // loops below.
  AsmWriteMsr64 (MSR_IA32_MTRR_DEF_TYPE, 0);
  for (UINT32 Index = 0; Index < MTRR_NUMBER_OF_FIXED_MTRR; Index++) {
    AsmWriteMsr64 (mFixedMtrrs[Index].Msr, MtrrSetting->Fixed.Mtrr[Index]);
  }

  UINT32  Count = GetVariableMtrrCount ();
  for (UINT32 Index = 0; Index < Count; Index++) {
    // Base and mask registers alternate: pair 3 sits at offsets 6 and 7.
    AsmWriteMsr64 (MSR_IA32_MTRR_PHYSBASE0 + 2 * Index, MtrrSetting->Variables.Mtrr[Index].Base);
    AsmWriteMsr64 (MSR_IA32_MTRR_PHYSBASE0 + 2 * Index + 1, MtrrSetting->Variables.Mtrr[Index].Mask);
  }

  // Comes after all the ranges because it can turn the MTRRs back on; only then is the old CR0
  // restored.
  AsmWriteMsr64 (MSR_IA32_MTRR_DEF_TYPE, MtrrSetting->MtrrDefType);
  AsmWriteCr0 (Cr0);
  return MtrrSetting;
}

MTRR_SETTINGS *
EFIAPI
MtrrGetAllMtrrs (
  OUT MTRR_SETTINGS  *MtrrSetting
  )
{
  // Variable entries past the count read below stay zero, so their valid flag is clear.
  ZeroMem (MtrrSetting, sizeof (*MtrrSetting));
  for (UINT32 Index = 0; Index < MTRR_NUMBER_OF_FIXED_MTRR; Index++) {
    MtrrSetting->Fixed.Mtrr[Index] = AsmReadMsr64 (mFixedMtrrs[Index].Msr);
  }

  UINT32  Count = GetVariableMtrrCount ();
  for (UINT32 Index = 0; Index < Count; Index++) {
    MtrrSetting->Variables.Mtrr[Index].Base = AsmReadMsr64 (MSR_IA32_MTRR_PHYSBASE0 + 2 * Index);
    MtrrSetting->Variables.Mtrr[Index].Mask = AsmReadMsr64 (MSR_IA32_MTRR_PHYSBASE0 + 2 * Index + 1);
  }

  MtrrSetting->MtrrDefType = AsmReadMsr64 (MSR_IA32_MTRR_DEF_TYPE);
  return MtrrSetting;
}

RETURN_STATUS
EFIAPI
MtrrSetMemoryAttribute (
  IN PHYSICAL_ADDRESS        BaseAddress,
  IN UINT64                  Length,
  IN MTRR_MEMORY_CACHE_TYPE  Attribute
  )
{
  MTRR_SETTINGS  Settings;

  // Works on a copy of the live registers, so a refused request leaves the hardware as it was.
  MtrrGetAllMtrrs (&Settings);
  RETURN_STATUS  Status = MtrrSetMemoryAttributeInMtrrSettings (&Settings, BaseAddress, Length, Attribute);
  if (!RETURN_ERROR (Status)) {
    MtrrSetAllMtrrs (&Settings);
  }

  return Status;
}
