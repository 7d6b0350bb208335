/** @file
  Processor power management after CPU initialisation: the capability word
  later phases read, turbo ratio limits, the P-state table, EIST and HWP,
  C-state control and latencies on every thread, thermal options, the
  configurable-TDP levels, the package power limits PL1-PL4 and the
  platform limit, and the locks.
  Results go to CPU_PM_DATA in ACPI NVS memory, whose address lands in
  CPU_PM_CONFIG_HOB.
**/
#include "CpuPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/PostMemoryPolicy.h>

// Writes a progress byte to I/O port 0x80, the customary PC diagnostic port, so a hang can be
// narrowed down to the stage that wrote last.
#define POST_CODE(Value)            IoWrite8 (0x80, (Value))

#define MSR_CORE_THREAD_COUNT       0x35
#define MSR_THERM_INTERRUPT         0x19B
#define MSR_POWER_CTL               0x1FC
#define MSR_RAPL_POWER_UNIT         0x606
#define MSR_PACKAGE_POWER_LIMIT     0x610
#define MSR_PACKAGE_POWER_SKU       0x614
#define MSR_PL3_CONTROL             0x615
#define MSR_DDR_RAPL_LIMIT          0x618
#define MSR_VR_CURRENT_CONFIG       0x601
#define MSR_PLATFORM_POWER_LIMIT    0x65C
#define MSR_HWP_ENABLE              0x773
#define MSR_CSTATE_LVL2_BASE        0xE4

#define MCHBAR_CSTATE_5418          0x5418
#define MCHBAR_DDR_LIMIT            0x58E0
#define MCHBAR_PACKAGE_LIMIT        0x59A0

// Bytes cleared at the start of the allocated page; fields that a skipped step does not fill
// therefore read as zero.
#define PM_DATA_SIZE                0x6C
#define PM_DATA_REVISION            2
#define PSTATE_FIRST_ENTRY          0x18
// One table slot holds two 12-byte entries side by side: list 0 at offset 0 and list 1 at offset
// 12. Entry 3 of list 1 therefore starts at 0x18 + 24 x 3 + 12 = 0x6C.
#define PSTATE_ENTRY_SIZE           24
#define PSTATE_MAX                  40
// Length of the second, shorter list, and also the entry count above which that list is wanted.
#define PSTATE_SECOND_LIST          16

// CPU_PM_DATA offsets.
#define PM_REVISION                 0x00
#define PM_CAPABILITIES             0x01
#define PM_TCC_ACTIVATION           0x06
#define PM_CPU_ID                   0x09
#define PM_LEVEL_COUNT              0x0E
#define PM_BOOT_LEVEL               0x0F
// Three 8-byte level records fill 0x10 to 0x27, right up to PM_CSTATE_TYPES, so a fourth record
// would overwrite the C-state bytes.
#define PM_LEVELS                   0x10
#define PM_CSTATE_TYPES             0x28
#define PM_CSTATE_LATENCY           0x2C
#define PM_DEEPEST_CODE             0x34
#define PM_DEEPEST_200              0x36

STATIC UINT8    *mPmData;
STATIC UINT8    *mPStates;
STATIC UINT8    *mPowerBlock;
STATIC UINT8    *mCstateBlock;
STATIC UINT8    *mPlatformBlock;
STATIC UINT8    *mCtdpBlock;
STATIC UINT8    *mCpuBlockPm;
STATIC UINT8    *mOcEarlyBlock;
// Starts as what the processor reports, is then masked by policy, and may still lose BIT8 while
// the P-state table is built. The thread callbacks read it, so it must be settled before they run.
STATIC UINT32   mCapabilities;
STATIC UINT32   mUnits;              ///< power units per watt
STATIC UINT32   mTdp;                ///< power units
STATIC UINT32   mMinPower;
STATIC UINT32   mMaxPower;
STATIC UINT8    mMaxNonTurbo;
STATIC UINT8    mMaxEfficiency;
STATIC UINT8    mOneCoreTurbo;
STATIC UINT32   mCtdpLevels;
// Policy power steps per watt: 1 or 8. Set in ReadPmInputs from byte 0x48 of the C-state block,
// and used wherever a policy power becomes power units.
STATIC UINT32   mDivisor;
STATIC UINT16   mHostBridgeId;
// Zero means that no ACPI I/O base was found; ProgramCStateControl then leaves the I/O capture MSR
// alone.
STATIC UINT16   mLvl2Base;

STATIC
UINT32
Options (
  IN CONST UINT8  *Block
  )
{
  return CpuBlockOptions (Block);
}

STATIC
VOID
Put16 (
  IN UINT8   *Block,
  IN UINTN   Offset,
  IN UINT16  Value
  )
{
  CopyMem (Block + Offset, &Value, sizeof (Value));
}

// Copies bytes instead of storing through a UINT32 pointer because some fields are unaligned, such
// as PM_CAPABILITIES at 0x01 and PM_CPU_ID at 0x09.
STATIC
VOID
Put32 (
  IN UINT8   *Block,
  IN UINTN   Offset,
  IN UINT32  Value
  )
{
  CopyMem (Block + Offset, &Value, sizeof (Value));
}

STATIC
UINT64
SetBit (
  IN UINT64   Value,
  IN UINT32   Bit,
  IN BOOLEAN  On
  )
{
  return On ? (Value | LShiftU64 (1, Bit)) : (Value & ~LShiftU64 (1, Bit));
}

// Reads the low half of the host bridge's MCHBAR register and strips its enable bit (bit 0).
// Callers take a result of zero as "not assigned" and skip their MMIO access.
STATIC
UINTN
MchBar (
  VOID
  )
{
  return PciExpressRead32 (PCI_EXPRESS_LIB_ADDRESS (0, 0, 0, 0x48)) & ~1U;
}

/// A policy power value (W or 1/8 W) in power units, clamped to the
/// package's minimum and, when it has one, maximum.
STATIC
UINT32
ConvertPower (
  IN UINT32  Value
  )
{
  // Multiplying before dividing keeps fractions of a watt. With 8 units per watt, a policy value
  // of 15 in whole watts gives 15 x 8 / 1 = 120, and the same power given in eighths, 120, gives
  // 120 x 8 / 8 = 120.
  UINT32  Units = Value * mUnits / mDivisor;
  if (Units < mMinPower) {
    Units = mMinPower;
  }

  if ((mMaxPower != 0) && (Units > mMaxPower)) {
    Units = mMaxPower;
  }

  return Units;
}

/// round (Value x 1.25)
STATIC
UINT32
TimesOneAndAQuarter (
  IN UINT32  Value
  )
{
  // Integer arithmetic in hundredths, rounding halves up: 45 gives 5625, so 56 with remainder 25
  // and no carry; 46 gives 5750, so 57 plus 1 = 58.
  UINT32  Scaled = Value * 125;
  return Scaled / 100 + ((Scaled % 100 >= 50) ? 1 : 0);
}

//
// The desktop rows (host bridges 0x3EC2 and 0x3E1F), hundredths of a watt
// by TDP: the PL2 a zero policy PL2 takes and the PL4 current limit.
//
typedef struct {
  UINT16    Tdp;
  UINT32    Pl2;
  UINT32    Current;
} DESKTOP_POWER_ROW;

STATIC CONST DESKTOP_POWER_ROW  mDesktopPowerRows[] = {
  { 3500, 7900,  10600 },
  { 6500, 12200, 13500 },
  { 8000, 11200, 15400 },
  { 9500, 13100, 16400 },
};

STATIC
BOOLEAN
IsDesktopTableHostBridge (
  VOID
  )
{
  return (mHostBridgeId == 0x3EC2) || (mHostBridgeId == 0x3E1F);
}

/// The desktop row of this part's TDP, or NULL.
STATIC
CONST DESKTOP_POWER_ROW *
FindDesktopPowerRow (
  VOID
  )
{
  // The match on hundredths of a watt is exact. With 8 units per watt a TDP of 520 units gives
  // 6500 and finds the second row; a TDP even slightly off a listed one finds nothing, and callers
  // need a fallback.
  UINT32  TdpHundredths = mTdp * 100 / mUnits;
  for (UINT32 Row = 0; Row < ARRAY_SIZE (mDesktopPowerRows); Row++) {
    if (mDesktopPowerRows[Row].Tdp == TdpHundredths) {
      return &mDesktopPowerRows[Row];
    }
  }

  return NULL;
}

// Host bridges whose default PL1 time window is 28 instead of 8. The last two IDs are the desktop
// ones, which InitCtdpLevels excludes again for the windows in its level records.
STATIC
BOOLEAN
IsLongWindowPart (
  VOID
  )
{
  STATIC CONST UINT16  Ids[] = { 0x1904, 0x190C, 0x1924, 0x5904, 0x5914, 0x590C, 0x1900, 0x1910, 0x1918, 0x5900, 0x5910,
                                 0x3EC2, 0x3E1F };
  for (UINT32 Index = 0; Index < ARRAY_SIZE (Ids); Index++) {
    if (Ids[Index] == mHostBridgeId) {
      return TRUE;
    }
  }

  return FALSE;
}

// Loads the fused limits that the later steps calculate with. mCstateBlock must already be set,
// because the divisor comes from it. Some of these values change later: InitCtdpLevels may lower
// mMaxEfficiency, and ProgramTurboAndRatios may replace mOneCoreTurbo.
STATIC
VOID
ReadPmInputs (
  VOID
  )
{
  Put32 (mPmData, PM_CPU_ID, ReadCpuSignature () | ReadCpuStepping ());
  UINT32  UnitField = (UINT32)AsmReadMsr64 (MSR_RAPL_POWER_UNIT) & 0xF;
  // The unit field is an exponent: 3 means 1 << 3 = 8 units per watt. The result is at least 1, so
  // mUnits can be used as a divisor.
  mUnits = (UnitField == 0) ? 1 : (1U << UnitField);
  UINT64  Sku = AsmReadMsr64 (MSR_PACKAGE_POWER_SKU);
  // The SKU register packs three 15-bit powers, already in power units: TDP at bit 0, minimum at
  // bit 16 and maximum at bit 32. A maximum of zero is treated as "no maximum" by the code that
  // clamps to it.
  mTdp      = (UINT32)Sku & 0x7FFF;
  mMinPower = (UINT32)RShiftU64 (Sku, 16) & 0x7FFF;
  mMaxPower = (UINT32)RShiftU64 (Sku, 32) & 0x7FFF;
  UINT64  Info = AsmReadMsr64 (MSR_PLATFORM_INFO);
  mMaxNonTurbo   = (UINT8)RShiftU64 (Info, 8);
  mMaxEfficiency = (UINT8)RShiftU64 (Info, 40);
  mCtdpLevels    = (UINT32)RShiftU64 (Info, 33) & 3;
  mOneCoreTurbo  = (UINT8)AsmReadMsr64 (MSR_TURBO_RATIO_LIMIT);
  mHostBridgeId  = ReadHostBridgeDeviceId ();
  mDivisor       = ((mCstateBlock != NULL) && (mCstateBlock[0x48] == 1)) ? 8 : 1;
}

// Collects what the hardware supports, before policy has a say. Most C-state bits come from CPUID
// leaf 5, where each nibble of EDX counts the MWAIT sub-states of one state, so a count of N means
// that sub-states 0 to N-1 exist.
STATIC
VOID
DetectPmCapabilities (
  VOID
  )
{
  UINT32  Ecx1, Edx1, Ecx5, Edx5, Eax6;
  AsmCpuid (1, NULL, NULL, &Ecx1, &Edx1);
  AsmCpuid (5, NULL, NULL, &Ecx5, &Edx5);
  AsmCpuid (6, &Eax6, NULL, NULL, NULL);
  UINT32  Caps = BIT10 | BIT12;

  Caps |= ((Ecx1 & BIT7) != 0) ? BIT0 : 0;
  UINT32  C1 = (Edx5 >> 4) & 0xF;
  Caps |= (C1 >= 1) ? BIT1 : 0;
  Caps |= (C1 >= 2) ? BIT2 : 0;
  Caps |= ((((Edx5 >> 8) & 0xF) != 0) && ((Caps & BIT1) != 0)) ? BIT3 : 0;
  UINT32  C3 = (Edx5 >> 12) & 0xF;
  Caps |= (C3 >= 1) ? BIT4 : 0;
  Caps |= (C3 >= 2) ? BIT16 : 0;
  // The count in this nibble decides which sub-states may be used: 1 allows sub-state 0 (BIT5), 2
  // adds sub-state 1 (BIT17), 3 adds sub-state 2 (BIT6) and 4 adds sub-state 3 (BIT18).
  // ProgramCStates turns the same bits into MWAIT hints 0x30 to 0x33.
  UINT32  C6 = (Edx5 >> 16) & 0xF;
  Caps |= (C6 >= 1) ? BIT5 : 0;
  Caps |= (C6 >= 2) ? BIT17 : 0;
  Caps |= (C6 >= 3) ? BIT6 : 0;
  Caps |= (C6 >= 4) ? BIT18 : 0;
  Caps |= ((Edx1 & BIT29) != 0) ? BIT7 : 0;
  // MISC_ENABLE bit 38 disables turbo, and while it is set CPUID stops reporting turbo. A set bit
  // 38 is therefore also taken as proof that the part has it; otherwise a part with turbo switched
  // off would look incapable.
  Caps |= (((Eax6 & BIT1) != 0) || ((AsmReadMsr64 (MSR_IA32_MISC_ENABLE) & LShiftU64 (1, 38)) != 0)) ? BIT8 : 0;
  Caps |= (((UINT32)AsmReadMsr64 (MSR_CORE_THREAD_COUNT) & 0xFFFF) > 1) ? BIT9 : 0;
  Caps |= (((Ecx1 & BIT3) != 0) && ((Ecx5 & BIT0) != 0)) ? BIT11 : 0;
  Caps |= ((Eax6 & BIT5) != 0) ? BIT13 : 0;
  Caps |= ((AsmReadMsr64 (MSR_PLATFORM_INFO) & LShiftU64 (1, 37)) != 0) ? BIT15 : 0;
  Caps |= (((Edx5 >> 20) & 0xF) != 0) ? BIT19 : 0;
  Caps |= (((Edx5 >> 24) & 0xF) != 0) ? BIT20 : 0;
  Caps |= (((Edx5 >> 28) & 0xF) != 0) ? BIT21 : 0;
  // Summary bit: at least one of the three deepest states is present.
  Caps |= ((Caps & (BIT19 | BIT20 | BIT21)) != 0) ? BIT14 : 0;
  Caps |= ((Eax6 & BIT7) != 0) ? BIT22 : 0;
  Caps |= ((Eax6 & BIT8) != 0) ? BIT23 : 0;
  // The field holds the overclocking bins above the fused ratios, and 7 stands for no limit.
  // ProgramTurboAndRatios treats 7 the same way.
  Caps |= ((((UINT32)AsmReadMsr64 (MSR_FLEX_RATIO) >> 17) & 7) == 7) ? BIT24 : 0;
  mCapabilities = Caps;
}

// Builds a mask of what policy permits and ANDs it into mCapabilities, so policy can take a
// capability away but cannot add one the processor lacks.
STATIC
VOID
BuildPmPolicyMask (
  VOID
  )
{
  UINT32  Cstate = Options (mCstateBlock);
  UINT32  Power  = Options (mPowerBlock);
  // Bits set here are not individually switched by policy. The clear ones (0, 1, 2, 7, 8, 10, 12,
  // 13, 15, 22 and 24) must be earned through one of the conditions below.
  UINT32  Mask   = 0xFEBF4A78;

  Mask |= ((Cstate & BIT0) != 0) ? BIT0 : 0;
  Mask |= ((Cstate & BIT10) != 0) ? BIT1 : 0;
  Mask |= (((Cstate & BIT10) != 0) && ((Cstate & BIT12) != 0)) ? BIT2 : 0;
  Mask |= ((Cstate & BIT9) != 0) ? BIT7 : 0;
  Mask |= ((Power & BIT21) != 0) ? BIT8 : 0;
  Mask |= ((Cstate & BIT3) != 0) ? (BIT10 | BIT13) : 0;
  Mask |= ((Cstate & BIT1) != 0) ? BIT12 : 0;
  Mask |= ((Cstate & BIT20) != 0) ? BIT15 : 0;
  Mask |= (((Power >> 3) & 3) != 0) ? BIT22 : 0;
  Mask |= ((Options (mOcEarlyBlock) & BIT0) != 0) ? BIT24 : 0;
  if ((Cstate & BIT10) == 0) {
    // With C-states off by policy this also drops bits 3 to 6, 14 and 16 to 21. Bits 1 and 2 are
    // already clear at this point, so the later tests of Caps & 0x7A see zero and take the
    // disabled path.
    Mask &= 0xFFC0BF87;
  }

  mCapabilities &= Mask;
}

/// Power of one P-state in mW.
STATIC
UINT32
PStatePower (
  IN UINT32  Ratio
  )
{
  UINT32  TdpWatts = mTdp / mUnits;
  INT32   Below    = (INT32)mMaxNonTurbo - (INT32)Ratio;     // negative above the maximum non-turbo ratio
  UINT64  M        = (UINT64)((110000 - 625 * Below) / 11);
  UINT64  Product  = MultU64x32 (MultU64x64 (M, M), TdpWatts * (100 * Ratio / mMaxNonTurbo));
  return (UINT32)DivU64x32 (Product, 10000000);
}

// Fills one 12-byte entry: index, ratio and power in mW. Bytes 6 and 7 are left untouched.
STATIC
VOID
PutPState (
  IN UINT32  List,
  IN UINT32  Index,
  IN UINT32  Ratio,
  IN UINT32  Power
  )
{
  UINT8  *Entry = mPStates + PSTATE_FIRST_ENTRY + PSTATE_ENTRY_SIZE * Index + 12 * List;
  Put32 (Entry, 0, Index);
  Put16 (Entry, 4, (UINT16)Ratio);
  Put32 (Entry, 8, Power);
}

// Lays out ratios in descending order, from one-core turbo (when BIT8 is set) through maximum
// non-turbo down to maximum efficiency. Fails if the efficiency ratio lies above the non-turbo
// one; the caller then writes a two-entry table instead.
STATIC
EFI_STATUS
BuildPStateTable (
  VOID
  )
{
  INT32  N = (INT32)mMaxNonTurbo - (INT32)mMaxEfficiency + 1;
  if (N < 1) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  T      = ((mCapabilities & BIT8) != 0) ? 1 : 0;
  UINT32  Count  = (UINT32)N + T;
  // Keeps the count between 2 and 40. A range longer than the table is not cut off at the bottom:
  // the loop below spreads the available entries across the whole range.
  Count = Count > PSTATE_MAX ? PSTATE_MAX : (Count < 2 ? 2 : Count);
  BOOLEAN Second = (BOOLEAN)(Count + T > PSTATE_SECOND_LIST);
  // Fractions of a watt are dropped before scaling, as in PStatePower, so the top entries carry
  // the value that formula gives at the maximum non-turbo ratio.
  UINT32  TdpMw  = mTdp / mUnits * 1000;

  Put32 (mPStates, 0, BlockRead32 (mPmData, PM_CPU_ID));
  Put16 (mPStates, 4, T != 0 ? mOneCoreTurbo : mMaxNonTurbo);
  Put16 (mPStates, 6, (UINT16)Count);
  for (UINT32 List = 0; List < (Second ? 2U : 1U); List++) {
    // Entries left once the turbo entry is taken out. List 0 uses the full count, while list 1
    // covers the same ratio range in 16 entries.
    UINT32  n = (List == 0) ? Count - T : PSTATE_SECOND_LIST - T;
    if (T != 0) {
      PutPState (List, 0, mOneCoreTurbo, TdpMw);
    }

    PutPState (List, T, mMaxNonTurbo, TdpMw);
    for (UINT32 i = 1; (n > 1) && (i < n); i++) {
      // Spaces the ratios evenly with rounding to the nearest bin. For maximum 24, efficiency 4
      // and n = 15, step 1 gives 24 - (20 + 7) / 14 = 23 and step 14 gives 24 - (280 + 7) / 14 =
      // 4, so the last entry lands exactly on the efficiency ratio. With n = 1 the loop does not
      // run, which keeps n - 1 from being a zero divisor.
      UINT32  Ratio = mMaxNonTurbo - ((mMaxNonTurbo - mMaxEfficiency) * i + (n - 1) / 2) / (n - 1);
      PutPState (List, T + i, Ratio, PStatePower (Ratio));
    }
  }

  return EFI_SUCCESS;
}

// Runs on each thread. Bit 16 turns on Enhanced SpeedStep; when the package reports no more than
// one thread (BIT9 clear), MISC_PWR_MGMT bit 0 is set as well, which disables hardware
// coordination of P-states between threads.
STATIC
VOID
EFIAPI
EnableEist (
  IN VOID  *Argument
  )
{
  AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, AsmReadMsr64 (MSR_IA32_MISC_ENABLE) | BIT16);
  if ((mCapabilities & BIT9) == 0) {
    AsmWriteMsr64 (MSR_MISC_PWR_MGMT, AsmReadMsr64 (MSR_MISC_PWR_MGMT) | BIT0);
  }
}

// Applies the turbo choice, writes the turbo ratio limits, then either builds the P-state table
// and enables EIST or turns both EIST and turbo off. Must follow InitCtdpLevels, which can lower
// the efficiency ratio that the table ends on.
STATIC
VOID
ProgramTurboAndRatios (
  VOID
  )
{
  UINT32  Eax6;
  AsmCpuid (6, &Eax6, NULL, NULL, NULL);
  UINT64  Misc = AsmReadMsr64 (MSR_IA32_MISC_ENABLE);
  // Bit 38 is a disable bit, so its sense is inverted: set when turbo is not wanted and clear when
  // it is. The MSR is written only if the state has to change.
  if ((mCapabilities & BIT8) == 0) {
    if (((Misc & LShiftU64 (1, 38)) == 0) && ((Eax6 & BIT1) != 0)) {
      AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, Misc | LShiftU64 (1, 38));
    }
  } else if ((Misc & LShiftU64 (1, 38)) != 0) {
    AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, Misc & ~LShiftU64 (1, 38));
  }

  UINT64  Flex = AsmReadMsr64 (MSR_FLEX_RATIO);
  // Ratio limits can be changed only if the part says they are programmable (PLATFORM_INFO bit 28)
  // and FLEX_RATIO is not locked (bit 20).
  if (((AsmReadMsr64 (MSR_PLATFORM_INFO) & BIT28) != 0) && ((Flex & BIT20) == 0) && (mPowerBlock != NULL)) {
    UINT32  Bins  = ((UINT32)Flex >> 17) & 7;
    UINT64  Limit = AsmReadMsr64 (MSR_TURBO_RATIO_LIMIT);
    // The eight per-core-count ratios are not contiguous in the policy block: the first four sit
    // at 0x20 and the other four at 0x3C.
    STATIC CONST UINT8  Offsets[8] = { 0x20, 0x21, 0x22, 0x23, 0x3C, 0x3D, 0x3E, 0x3F };
    if (Bins < 7) {
      for (UINT32 k = 0; k < 8; k++) {
        // A requested ratio may exceed the fused one by at most the overclocking bins. With a
        // fused 36 and 2 bins, a request for 45 becomes 38. The reduced value is stored back in
        // the policy block, so later readers see it too.
        UINT32  Cap = (UINT32)(UINT8)RShiftU64 (Limit, 8 * k) + Bins;
        if (mPowerBlock[Offsets[k]] > Cap) {
          mPowerBlock[Offsets[k]] = (UINT8)Cap;
        }
      }

      mOneCoreTurbo = (UINT8)((UINT8)Limit + Bins);
    } else {
      mOneCoreTurbo = 0xFF;
    }

    UINT32   Cores = ((UINT32)AsmReadMsr64 (MSR_CORE_THREAD_COUNT) >> 16) & 0xFFFF;
    Cores = Cores > 8 ? 8 : Cores;
    BOOLEAN  Ordered = TRUE;
    for (UINT32 k = 1; k < Cores; k++) {
      UINT8  Ratio = mPowerBlock[Offsets[k]];
      // The one-core ratio must be at least as high as the others, and those must not fall below
      // maximum non-turbo. The others need not descend among themselves: 40, 36, 38 passes. If the
      // check fails, the MSR keeps its current ratios.
      Ordered = Ordered && (mPowerBlock[Offsets[0]] >= Ratio) && (Ratio >= mMaxNonTurbo);
    }

    if (Ordered && (Cores != 0)) {
      UINT64  New = Limit;
      for (UINT32 k = 0; k < Cores; k++) {
        // Replaces one byte per core present; bytes for higher core counts keep their old value.
        New = (New & ~LShiftU64 (0xFF, 8 * k)) | LShiftU64 (mPowerBlock[Offsets[k]], 8 * k);
      }

      AsmWriteMsr64 (MSR_TURBO_RATIO_LIMIT, New);
    }
  }

  UINT32  Cstate = Options (mCstateBlock);
  UINT64  Power  = AsmReadMsr64 (MSR_POWER_CTL);
  // Bits 19 and 20 have inverted sense: they are set when the matching policy bit is clear.
  Power = SetBit (Power, 19, (Cstate & BIT2) == 0);
  Power = SetBit (Power, 18, (mCapabilities & BIT12) != 0);
  Power = SetBit (Power, 20, (Cstate & BIT23) == 0);
  AsmWriteMsr64 (MSR_POWER_CTL, Power);

  // Without EIST there are no P-states to request, so no table is built. Turbo, which may have
  // been enabled just above, is switched off again.
  if ((mCapabilities & BIT0) == 0) {
    Misc = AsmReadMsr64 (MSR_IA32_MISC_ENABLE) & ~(UINT64)BIT16;
    if ((mCapabilities & BIT8) != 0) {
      Misc |= LShiftU64 (1, 38);
    }

    AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, Misc);
  } else {
    if (EFI_ERROR (BuildPStateTable ())) {
      // Maximum efficiency above maximum non-turbo: two entries, no turbo.
      mCapabilities &= ~BIT8;
      UINT32  TdpMw = mTdp / mUnits * 1000;
      Put32 (mPStates, 0, BlockRead32 (mPmData, PM_CPU_ID));
      Put16 (mPStates, 4, mMaxNonTurbo);
      Put16 (mPStates, 6, 2);
      PutPState (0, 0, mMaxNonTurbo, TdpMw);
      PutPState (0, 1, mMaxEfficiency, PStatePower (mMaxEfficiency));
    }

    // When both ratios are equal there is nothing to switch between, so EIST is left as it was.
    if (mMaxNonTurbo != mMaxEfficiency) {
      RunOnAllThreads (EnableEist, NULL, NULL);
    }
  }

  UINTN  Bar = MchBar ();
  if (Bar != 0) {
    MmioAndThenOr32 (Bar + MCHBAR_CSTATE_5418, ~7U, (mCstateBlock != NULL) ? (mCstateBlock[0x4C] & 7U) : 0);
  }
}

// MSR 0x773 is IA32_HWP_INTERRUPT in the architectural register map, and bit 0 lets a change in
// guaranteed performance raise an interrupt.
STATIC
VOID
EFIAPI
EnableHwpOnThread (
  IN VOID  *Argument
  )
{
  AsmWriteMsr64 (MSR_HWP_ENABLE, AsmReadMsr64 (MSR_HWP_ENABLE) | BIT0);
}

STATIC
VOID
ProgramHwp (
  VOID
  )
{
  UINT64  Value = AsmReadMsr64 (MSR_MISC_PWR_MGMT);
  // The policy field must be exactly 1. BuildPmPolicyMask keeps BIT22 for any non-zero value, so 2
  // or 3 leaves the capability reported but does not turn it on here.
  BOOLEAN Hwp   = (BOOLEAN)((((Options (mPowerBlock) >> 3) & 3) == 1) && ((mCapabilities & BIT22) != 0));
  if (Hwp) {
    Value |= BIT6;
  }

  AsmWriteMsr64 (MSR_MISC_PWR_MGMT, Value);
  // BIT23 mirrors CPUID leaf 6 EAX bit 8, which announces MSR 0x773. Touching that MSR on a part
  // without it would fault.
  if (Hwp && ((mCapabilities & BIT23) != 0)) {
    RunOnAllThreads (EnableHwpOnThread, NULL, NULL);
  }
}

// Sets the package C-state limit, the demotion options and the I/O capture range on one thread.
// Reads mCapabilities and mLvl2Base, so both must be final before it is dispatched, and it has to
// run before LockCStatesOnThread sets bit 15.
STATIC
VOID
EFIAPI
ProgramCStateControl (
  IN VOID  *Argument
  )
{
  UINT64  Value = AsmReadMsr64 (MSR_PMG_CST_CONFIG);
  if ((Value & BIT15) != 0) {
    return;       // locked
  }

  UINT32  Caps   = mCapabilities;
  UINT32  Cstate = Options (mCstateBlock);
  // 0x7A covers capability bits 1, 3, 4, 5 and 6. If none is left, C-states are off: the package
  // limit becomes 0 and the rest of the register stays as found.
  if ((Caps & 0x7A) == 0) {
    AsmWriteMsr64 (MSR_PMG_CST_CONFIG, Value & ~(UINT64)0xF);
    return;
  }

  // Values 0 to 8 are written as the limit directly, 0xFF (also used without a policy block) picks
  // the deepest supported state, and anything from 9 to 0xFE keeps the limit already in the
  // register.
  UINT8  Limit = (mCstateBlock != NULL) ? mCstateBlock[0x2C] : 0xFF;
  if (Limit < 9) {
    Value = (Value & ~(UINT64)0xF) | Limit;
  } else if (Limit == 0xFF) {
    // Takes the deepest capability present. A part with BIT19 but neither BIT20 nor BIT21 gets 6;
    // one whose deepest bit is BIT4 gets 3.
    UINT32  Deepest = ((Caps & BIT21) != 0) ? 8 : ((Caps & BIT20) != 0) ? 7 : ((Caps & BIT19) != 0) ? 6 :
                      ((Caps & BIT6) != 0) ? 5 : ((Caps & BIT5) != 0) ? 4 : ((Caps & BIT4) != 0) ? 3 :
                      ((Caps & BIT3) != 0) ? 2 : 1;
    Value = (Value & ~(UINT64)0xF) | Deepest;
  }

  Value = SetBit (Value, 10, (Cstate & BIT21) != 0);
  Value = SetBit (Value, 31, (Caps & BIT15) != 0);
  Value = SetBit (Value, 25, (Cstate & BIT15) != 0);
  Value = SetBit (Value, 26, (Cstate & BIT13) != 0);
  Value = SetBit (Value, 27, (Cstate & BIT16) != 0);
  Value = SetBit (Value, 28, (Cstate & BIT14) != 0);
  Value = SetBit (Value, 29, (Cstate & BIT17) != 0);
  Value = SetBit (Value, 30, (Cstate & BIT18) != 0);
  AsmWriteMsr64 (MSR_PMG_CST_CONFIG, Value);
  // Bit 18 enables MONITOR/MWAIT, without which the MWAIT hints published in CPU_PM_DATA could not
  // be used.
  AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, AsmReadMsr64 (MSR_IA32_MISC_ENABLE) | BIT18);

  // Without the ACPI I/O base the LVL2 base would point at port 0x14.
  if (mLvl2Base != 0) {
    UINT32  Mwait = ((Caps & BIT21) != 0) ? 5 : ((Caps & BIT20) != 0) ? 4 : ((Caps & BIT19) != 0) ? 3 :
                    ((Caps & BIT5) != 0) ? 2 : ((Caps & BIT4) != 0) ? 1 : 0;
    UINT64  Io = AsmReadMsr64 (MSR_CSTATE_LVL2_BASE);
    // The low 16 bits take the port base and bits 16 to 18 the deepest state that port reads may
    // request, so 19 bits are cleared together. With BIT21 present and a base of 0x1814 the low
    // part becomes 0x51814.
    Io = (Io & ~(UINT64)0x7FFFF) | mLvl2Base | (Mwait << 16);
    AsmWriteMsr64 (MSR_CSTATE_LVL2_BASE, Io);
  }
}

// Programs C-state control on the threads, then the package-wide latency MSRs, and publishes up to
// four states with their latencies in CPU_PM_DATA. The published data has to agree with the
// capability bits, since it is derived from them alone.
STATIC
VOID
ProgramCStates (
  VOID
  )
{
  UINT16  AcpiBase = 0;
  // Must be set before the dispatch below, because the thread callback reads it.
  mLvl2Base = (!EFI_ERROR (ReadAcpiIoBase (&AcpiBase)) && (AcpiBase != 0)) ? (UINT16)(AcpiBase + 0x14) : 0;
  RunOnAllThreads (ProgramCStateControl, NULL, NULL);

  UINT32  Caps  = mCapabilities;
  UINT64  Power = AsmReadMsr64 (MSR_POWER_CTL);
  if ((Caps & 0x7A) == 0) {
    Power &= ~(UINT64)BIT1;
  } else {
    Power = SetBit (Power, 1, (Caps & BIT2) != 0);
    STATIC CONST UINT32  Msrs[6] = { 0x60A, 0x60B, 0x60C, 0x633, 0x634, 0x635 };
    UINT32               Us[6];
    for (UINT32 k = 0; k < 6; k++) {
      UINT32  Latency = BlockRead16 (mCstateBlock, 0x20 + 2 * k) & 0x3FF;
      UINT32  Unit    = BlockRead32 (mCstateBlock, 0x30 + 4 * k) & 7;
      // Builds the latency word: value in bits 0 to 9, unit in bits 10 to 12 and the valid flag in
      // bit 15. Bits 13, 14 and 16 to 31 are preserved.
      UINT64  Value   = (AsmReadMsr64 (Msrs[k]) & 0xFFFF6000ULL) | Latency | (Unit << 10) | 0x8000;
      AsmWriteMsr64 (Msrs[k], Value);
      // A unit step multiplies by 32, starting from 1 ns. A latency of 78 with unit 2 is 78 x 1024
      // = 79872 ns, so 79 microseconds. Results too large for the 16-bit field are held at 0xFFFF.
      UINT64  Micro = DivU64x32 (MultU64x32 (LShiftU64 (1, 5 * Unit), Latency), 1000);
      Us[k] = Micro > 0xFFFF ? 0xFFFF : (UINT32)Micro;
    }

    // The type bytes are MWAIT hints: the high nibble selects the state and the low nibble the
    // sub-state. The first slot is written without testing BIT3.
    mPmData[PM_CSTATE_TYPES] = 0x10;
    Put16 (mPmData, PM_CSTATE_LATENCY, (UINT16)Us[0]);
    if ((Caps & BIT16) != 0) {
      mPmData[PM_CSTATE_TYPES + 1] = 0x21;
      Put16 (mPmData, PM_CSTATE_LATENCY + 2, (UINT16)Us[2]);
    } else {
      mPmData[PM_CSTATE_TYPES + 1] = 0x20;
      Put16 (mPmData, PM_CSTATE_LATENCY + 2, (UINT16)Us[1]);
    }

    // Picks the highest sub-state the capability bits allow, from 0x33 down to 0x30. Sub-states
    // with the top bit of their pair (BIT18 or BIT17) use the third latency, the others the
    // second. If neither BIT6 nor BIT5 is set, the slot stays zero.
    if ((Caps & BIT6) != 0) {
      mPmData[PM_CSTATE_TYPES + 2] = ((Caps & BIT18) != 0) ? 0x33 : 0x32;
      Put16 (mPmData, PM_CSTATE_LATENCY + 4, (UINT16)(((Caps & BIT18) != 0) ? Us[2] : Us[1]));
    } else if ((Caps & BIT5) != 0) {
      mPmData[PM_CSTATE_TYPES + 2] = ((Caps & BIT17) != 0) ? 0x31 : 0x30;
      Put16 (mPmData, PM_CSTATE_LATENCY + 4, (UINT16)(((Caps & BIT17) != 0) ? Us[2] : Us[1]));
    }

    // Deep serves both as the index into the latency array and as the base for the codes. With
    // BIT20 as the deepest bit it is 4: the code is 0x1818, the hint 0x50 and the latency Us[4].
    // Zero leaves the fourth slot empty.
    UINT32  Deep = ((Caps & BIT21) != 0) ? 5 : ((Caps & BIT20) != 0) ? 4 : ((Caps & BIT19) != 0) ? 3 : 0;
    if (Deep != 0) {
      Put16 (mPmData, PM_DEEPEST_CODE, (UINT16)(0x1814 + Deep));
      mPmData[PM_CSTATE_TYPES + 3] = (UINT8)(0x10 * (Deep + 1));
      Put16 (mPmData, PM_CSTATE_LATENCY + 6, (UINT16)Us[Deep]);
      Put16 (mPmData, PM_DEEPEST_200, 200);
    }
  }

  // Inverted sense again: bit 30 is set when the policy bit is clear, whether or not C-states are
  // enabled.
  Power = SetBit (Power, 30, (Options (mCstateBlock) & BIT19) == 0);
  AsmWriteMsr64 (MSR_POWER_CTL, Power);
}

// Per-thread thermal setup. Bit 3 of MISC_ENABLE, automatic thermal control, follows policy; the
// other two bits are set unconditionally.
STATIC
VOID
EFIAPI
ProgramThermalOnThread (
  IN VOID  *Argument
  )
{
  UINT32  Cstate = Options (mCstateBlock);
  AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, SetBit (AsmReadMsr64 (MSR_IA32_MISC_ENABLE), 3, (Cstate & BIT9) != 0));
  AsmWriteMsr64 (MSR_MISC_PWR_MGMT, AsmReadMsr64 (MSR_MISC_PWR_MGMT) | BIT22);
  AsmWriteMsr64 (MSR_THERM_INTERRUPT, AsmReadMsr64 (MSR_THERM_INTERRUPT) | BIT4);
}

STATIC
VOID
ProgramThermal (
  VOID
  )
{
  RunOnAllThreads (ProgramThermalOnThread, NULL, NULL);
  UINT32  Cstate = Options (mCstateBlock);
  if ((Cstate & BIT8) != 0) {
    UINT32  Target = (UINT32)AsmReadMsr64 (MSR_TEMPERATURE_TARGET);
    // Publishes three temperatures derived from the target register. With a target of 100 and an
    // offset of 10 they are 105, 108 and 90. When the policy bit is clear they stay zero.
    mPmData[PM_TCC_ACTIVATION]     = (UINT8)(((Target >> 16) & 0xFF) + 5);
    mPmData[PM_TCC_ACTIVATION + 1] = (UINT8)(mPmData[PM_TCC_ACTIVATION] + 3);
    mPmData[PM_TCC_ACTIVATION + 2] = (UINT8)(((Target >> 16) & 0xFF) - ((Target >> 8) & 0xFF));
  }

  UINT64  Power = AsmReadMsr64 (MSR_POWER_CTL);
  Power = SetBit (Power, 24, (Cstate & BIT7) != 0);
  // Bit 23 locks the PROCHOT settings, so bits 0, 21 and 22 are changed only while it is clear.
  // LockPowerManagement sets it later, which is why this step has to come first.
  if ((Power & BIT23) == 0) {
    Power = SetBit (Power, 0, (Cstate & BIT4) != 0);
    // Needs both policy bits: bit 5 has no effect unless bit 4 is set too.
    Power = SetBit (Power, 21, ((Cstate & BIT4) != 0) && ((Cstate & BIT5) != 0));
    Power = SetBit (Power, 22, (Cstate & BIT6) != 0);
  }

  AsmWriteMsr64 (MSR_POWER_CTL, Power);
}

STATIC
UINT32
DefaultWindow (
  VOID
  )
{
  return IsLongWindowPart () ? 28 : 8;
}

// ---------------------------------------------------------------------------
// Configurable TDP: up to three levels from MSRs 0x648-0x64A and the policy's
// overrides, their ratios made P-states, the package limits from the levels
// and the power override tables, and the boot level selected.
// ---------------------------------------------------------------------------

/// A row of the power override tables (hundredths of a watt; 0 leaves the
/// value alone): MSR 0x610 PL1/PL2, then level 2, level 0 and level 1
/// PL1/PL2 pairs.
typedef struct {
  UINT16  Tdp;
  UINT32  Pl1, Pl2;
  UINT32  Level2[2];
  UINT32  Level0[2];
  UINT32  Level1[2];
  UINT8   Variant;
} POWER_OVERRIDE_ROW;

// Rows for parts that are neither a later stepping nor desktop or halo. The variant matters only
// at 1500, where 5 and 6 are the values PowerVariant returns for signature 0x406E0 below stepping
// 10.
STATIC CONST POWER_OVERRIDE_ROW  mOverrideTableA[] = {
  { 450, 700, 1500, { 0, 1500 }, { 0, 1500 }, { 0, 1500 }, 0 },
  { 1500, 2500, 2500, { 0, 2500 }, { 0, 2500 }, { 0, 2500 }, 5 },
  { 1500, 2500, 3000, { 0, 3000 }, { 0, 3000 }, { 0, 3000 }, 6 },
  { 4500, 0, 6000, { 0, 0 }, { 0, 6000 }, { 0, 6000 }, 0 },
};

// Rows for later steppings. The four 1500 rows differ by variant: 1 and 2 come from the
// platform-information bit, 3 and 4 from the host bridge ID.
STATIC CONST POWER_OVERRIDE_ROW  mOverrideTableB[] = {
  { 450, 700, 1500, { 0, 1500 }, { 0, 1500 }, { 0, 1500 }, 0 },
  { 1500, 1700, 2900, { 0, 2900 }, { 0, 2900 }, { 0, 2900 }, 1 },
  { 1500, 2300, 3300, { 0, 3300 }, { 0, 3300 }, { 0, 3300 }, 2 },
  { 1500, 1700, 2900, { 0, 2900 }, { 0, 2900 }, { 0, 2900 }, 3 },
  { 1500, 2700, 5100, { 0, 5100 }, { 0, 5100 }, { 0, 5100 }, 4 },
  { 4500, 0, 6000, { 0, 0 }, { 0, 6000 }, { 0, 6000 }, 0 },
  { 3500, 0, 5500, { 0, 0 }, { 0, 0 }, { 0, 5500 }, 0 },
};

#define CTDP_OVERRIDES              0x74     ///< three {window, ratio, 2 bytes, PL1, PL2}
#define CTDP_OVERRIDE_SIZE          8
#define CTDP_LOCK_OPTIONS           0x8C

#define MSR_CONFIG_TDP_CONTROL      0x64B
#define MSR_TURBO_ACTIVATION_RATIO  0x64C
#define CTDP_RECORDS                3        ///< level records in CPU_PM_DATA
#define PM_TURBO_ACTIVATION         0x0D
#define PM_LEVEL_SIZE               8
#define LEVEL_PL1                   0
#define LEVEL_PL2                   2
#define LEVEL_WINDOW                4
#define LEVEL_NUMBER                5
#define LEVEL_RATIO                 6
#define LEVEL_TURBO_ACTIVATION      7

STATIC
UINT8 *
CtdpLevel (
  IN UINT32  Level
  )
{
  return mPmData + PM_LEVELS + PM_LEVEL_SIZE * Level;
}

// Fills a level record from its PL1, with PL2 derived as 1.25 times that. The stored number is
// one-based. The turbo activation index is left for AlignCtdpRatios, which needs the finished
// P-state table.
STATIC
VOID
SetCtdpLevel (
  IN UINT32  Level,
  IN UINT32  Pl1,
  IN UINT8   Window,
  IN UINT8   Ratio
  )
{
  UINT8  *Record = CtdpLevel (Level);
  Put16 (Record, LEVEL_PL1, (UINT16)Pl1);
  Put16 (Record, LEVEL_PL2, (UINT16)TimesOneAndAQuarter (Pl1));
  Record[LEVEL_WINDOW] = Window;
  Record[LEVEL_NUMBER] = (UINT8)(Level + 1);
  Record[LEVEL_RATIO]  = Ratio;
}

/// The ratio field (bits 16-23) of a level MSR.
STATIC
UINT8
LevelMsrRatio (
  IN UINT64  Value
  )
{
  return (UINT8)RShiftU64 (Value, 16);
}

// Builds the level records from the MSRs, then applies policy overrides. Returns EFI_UNSUPPORTED
// on parts without extra levels, leaving the records to ProgramPackagePowerLimits. Runs before the
// P-state table is built because it can lower mMaxEfficiency.
STATIC
EFI_STATUS
InitCtdpLevels (
  VOID
  )
{
  if (mCtdpLevels == 0) {
    return EFI_UNSUPPORTED;
  }

  UINT32  Count  = mCtdpLevels + 1;
  UINT8   Window = (IsLongWindowPart () && (mHostBridgeId != 0x3EC2) && (mHostBridgeId != 0x3E1F)) ? 28 : 8;
  mPmData[PM_LEVEL_COUNT] = (UINT8)Count;
  // Level 0 is the nominal TDP. The record keeps the MSR ratio minus one, which SelectCtdpLevel
  // later writes as the turbo activation ratio, so turbo begins above it.
  SetCtdpLevel (0, mTdp, Window, (UINT8)(AsmReadMsr64 (MSR_CONFIG_TDP_NOMINAL) - 1));
  UINT64  Level1 = AsmReadMsr64 (MSR_CONFIG_TDP_LEVEL1);
  UINT32  Next   = 1;
  if (LevelMsrRatio (Level1) != 0) {
    SetCtdpLevel (1, (UINT32)Level1 & 0x7FFF, Window, (UINT8)(LevelMsrRatio (Level1) - 1));
    Next = 2;
  }

  // Level 2 is read if the part has both extra levels, or if level 1 turned out empty. In the
  // latter case it takes record 1, leaving no gap after the nominal record.
  if ((Count == 3) || (Next == 1)) {
    UINT64  Level2 = AsmReadMsr64 (MSR_CONFIG_TDP_LEVEL2);
    SetCtdpLevel (Next, (UINT32)Level2 & 0x7FFF, Window, (UINT8)(LevelMsrRatio (Level2) - 1));
  }

  UINT8  Highest = (mOneCoreTurbo != 0) ? mOneCoreTurbo : mMaxNonTurbo;
  for (UINT32 Level = 0; (mCtdpBlock != NULL) && (Level < 3); Level++) {
    UINT8   *Override = mCtdpBlock + CTDP_OVERRIDES + CTDP_OVERRIDE_SIZE * Level;
    UINT8   *Record   = CtdpLevel (Level);
    for (UINT32 Field = 0; Field < 2; Field++) {
      UINT16  Power = BlockRead16 (Override, 4 + 2 * Field);
      if (Power != 0) {
        Power = (UINT16)ConvertPower (Power);
        // The converted power replaces the policy value, so the override block holds power units
        // from here on. Running this function twice would convert it twice.
        Put16 (Override, 4 + 2 * Field, Power);
        Put16 (Record, LEVEL_PL1 + 2 * Field, Power);
      }
    }

    if (Override[0] != 0) {
      Record[LEVEL_WINDOW] = Override[0];
    }

    if (Override[1] != 0) {
      UINT32  Ratio = (UINT32)Override[1] + 1;
      Ratio = (Ratio < mMaxEfficiency) ? mMaxEfficiency : ((Ratio > Highest) ? Highest : Ratio);
      Record[LEVEL_RATIO] = (UINT8)Ratio;
    }
  }

  for (UINT32 Level = 0; Level < MIN (Count, CTDP_RECORDS); Level++) {
    // A level whose stored ratio sits one below the efficiency ratio would fall off the end of the
    // P-state table. Lowering the minimum by one, for example from 8 to 7, gives it an entry.
    if (mMaxEfficiency == CtdpLevel (Level)[LEVEL_RATIO] + 1) {
      mMaxEfficiency = CtdpLevel (Level)[LEVEL_RATIO];
    }
  }

  return EFI_SUCCESS;
}

/// Makes one list of the P-state table hold Ratio: the entry before the
/// first one below Ratio becomes Ratio, unless it already is.
STATIC
VOID
PutRatioInPStates (
  IN UINT32  List,
  IN UINT32  Entries,
  IN UINT32  Ratio
  )
{
  UINT32  Below = 0;
  // Relies on the list being in descending order. In 24, 22, 20, 16 with Ratio 18 the scan stops
  // at 16, and the entry before it, 20, becomes 18; the order is preserved.
  while ((Below < Entries) && (BlockRead16 (mPStates, PSTATE_FIRST_ENTRY + PSTATE_ENTRY_SIZE * Below + 12 * List + 4) >= Ratio)) {
    Below++;
  }

  // Ratio is higher than the first entry, so there is no earlier entry to replace and the list
  // stays as it is.
  if (Below == 0) {
    return;
  }

  UINT32  At = PSTATE_FIRST_ENTRY + PSTATE_ENTRY_SIZE * (Below - 1) + 12 * List;
  if (BlockRead16 (mPStates, At + 4) != Ratio) {
    PutPState (List, Below - 1, Ratio, PStatePower (Ratio));
  }
}

// Gives each level's ratio, and the ratio one above it, a P-state entry, then records the index of
// the latter. Needs the table from ProgramTurboAndRatios and must precede SelectCtdpLevel, which
// publishes the index.
STATIC
VOID
AlignCtdpRatios (
  VOID
  )
{
  UINT32  Entries = BlockRead16 (mPStates, 6);
  if ((mCtdpLevels == 0) || (Entries == 0)) {
    return;
  }

  for (UINT32 List = 0; List < ((Entries > PSTATE_SECOND_LIST) ? 2U : 1U); List++) {
    UINT32  Size = (List == 0) ? Entries : PSTATE_SECOND_LIST;
    for (UINT32 Level = 0; Level < MIN ((UINT32)mPmData[PM_LEVEL_COUNT], CTDP_RECORDS); Level++) {
      UINT32  Ratio = CtdpLevel (Level)[LEVEL_RATIO];
      PutRatioInPStates (List, Size, Ratio);
      // Has to follow the call for Ratio. From 24, 22, 20, 16 and Ratio 18, the first call gives
      // 24, 22, 18, 16 and this one 24, 19, 18, 16. In the opposite order, the call for 18 would
      // replace the 19 just placed.
      PutRatioInPStates (List, Size, Ratio + 1);
      for (UINT32 Index = 0; Index < Size; Index++) {
        if (BlockRead16 (mPStates, PSTATE_FIRST_ENTRY + PSTATE_ENTRY_SIZE * Index + 12 * List + 4) == Ratio + 1) {
          // Index of the first entry at Ratio + 1. When a second list is processed, its index
          // replaces the one from the first.
          CtdpLevel (Level)[LEVEL_TURBO_ACTIVATION] = (UINT8)Index;
          break;
        }
      }
    }
  }
}

/// The variant of a 15 W part in the override tables.
STATIC
UINT8
PowerVariant (
  VOID
  )
{
  UINT32   Signature = ReadCpuSignature ();
  UINT32   Stepping  = ReadCpuStepping ();
  BOOLEAN  Bit57     = (AsmReadMsr64 (MSR_PLATFORM_INFO) & LShiftU64 (1, 57)) != 0;
  if ((Signature != 0x406E0) && (Signature != 0x806E0)) {
    return 0;
  }

  if (Stepping < 10) {
    return (UINT8)((Signature == 0x406E0) ? (Bit57 ? 6 : 5) : (Bit57 ? 2 : 1));
  }

  return (UINT8)((mHostBridgeId == 0x5904) ? 3 : ((mHostBridgeId == 0x5914) ? 4 : 0));
}

/// The override row for this part, or NULL.
STATIC
CONST POWER_OVERRIDE_ROW *
FindPowerOverride (
  VOID
  )
{
  CONST POWER_OVERRIDE_ROW  *Table = NULL;
  UINT32                    Rows   = 0;
  if (IsLaterCpuStepping ()) {
    Table = mOverrideTableB;
    Rows  = ARRAY_SIZE (mOverrideTableB);
  } else if (!IsDesktopOrHaloCpu (ReadCpuSignature ())) {
    Table = mOverrideTableA;
    Rows  = ARRAY_SIZE (mOverrideTableA);
  }

  UINT32  Tdp = mTdp * 100 / mUnits;
  // Every TDP below 10 W shares the 450 row, so a 6 W part (600) uses it as well.
  Tdp = (Tdp < 1000) ? 450 : Tdp;
  for (UINT32 Row = 0; Row < Rows; Row++) {
    if ((Table[Row].Tdp == Tdp) && ((Tdp != 1500) || (Table[Row].Variant == PowerVariant ()))) {
      return &Table[Row];
    }
  }

  return NULL;
}

// Converts hundredths of a watt to power units: 2500 with 8 units per watt becomes 200. Zero
// leaves the field unchanged.
STATIC
VOID
OverridePower (
  IN OUT UINT32  *Field,
  IN     UINT32  Hundredths
  )
{
  if (Hundredths != 0) {
    *Field = mUnits * Hundredths / 100;
  }
}

// Makes a level current by writing its number and its turbo activation ratio. Both MSRs have a
// lock in bit 31, and a locked one is left alone; if policy asks for it, the lock is set in the
// same write as the value.
STATIC
VOID
SelectCtdpLevel (
  IN UINT32  Level
  )
{
  if (Level >= CTDP_RECORDS) {
    return;
  }

  UINT8    *Record = CtdpLevel (Level);
  BOOLEAN  Lock    = (mCtdpBlock != NULL) && ((mCtdpBlock[CTDP_LOCK_OPTIONS] & BIT0) != 0);
  mPmData[PM_TURBO_ACTIVATION] = Record[LEVEL_TURBO_ACTIVATION];
  UINT64  Control = AsmReadMsr64 (MSR_CONFIG_TDP_CONTROL);
  if ((Control & (BIT31 | 0xFFFFFFFF00000000ULL)) == 0) {
    AsmWriteMsr64 (MSR_CONFIG_TDP_CONTROL, SetBit ((Control & ~3ULL) | Level, 31, Lock));
  }

  UINT64  Activation = AsmReadMsr64 (MSR_TURBO_ACTIVATION_RATIO);
  if ((Activation & BIT31) == 0) {
    AsmWriteMsr64 (MSR_TURBO_ACTIVATION_RATIO, SetBit ((Activation & ~0xFFULL) | Record[LEVEL_RATIO], 31, Lock));
  }
}

// Puts one level's own PL1 and PL2 into the memory-mapped package limit. The remaining bits are
// the OR of the current register and MSR 0x610, so enable bits and the window set in the MSR carry
// over. Skipped if either limit is zero.
STATIC
VOID
MirrorCtdpLimits (
  IN UINT32  Level
  )
{
  if (Level >= CTDP_RECORDS) {
    return;
  }

  UINT8  *Record = CtdpLevel (Level);
  UINTN  Bar     = MchBar ();
  if ((BlockRead16 (Record, LEVEL_PL1) == 0) || (BlockRead16 (Record, LEVEL_PL2) == 0) || (Bar == 0)) {
    return;
  }

  UINT64  Limit = AsmReadMsr64 (MSR_PACKAGE_POWER_LIMIT);
  MmioWrite32 (Bar + MCHBAR_PACKAGE_LIMIT,
               ((MmioRead32 (Bar + MCHBAR_PACKAGE_LIMIT) | (UINT32)Limit) & 0xFFFF8000U) | BlockRead16 (Record, LEVEL_PL1));
  MmioWrite32 (Bar + MCHBAR_PACKAGE_LIMIT + 4,
               ((MmioRead32 (Bar + MCHBAR_PACKAGE_LIMIT + 4) | (UINT32)RShiftU64 (Limit, 32)) & 0xFFFF8000U) |
               BlockRead16 (Record, LEVEL_PL2));
}

// Sets MSR 0x610 high enough for every level in the table, while MirrorCtdpLimits narrows the
// memory-mapped copy to the boot level. Table overrides apply only if policy overrides nothing.
STATIC
VOID
ProgramCtdpPowerLimits (
  VOID
  )
{
  UINT32  Count = mPmData[PM_LEVEL_COUNT];
  UINT32  Pl1   = 0;
  UINT32  Pl2   = 0;
  // With no package maximum, the highest PL1 and PL2 among the levels are used, so the MSR does
  // not hold back a higher level chosen later.
  if (mMaxPower == 0) {
    for (UINT32 Level = 0; Level < MIN (Count, CTDP_RECORDS); Level++) {
      Pl1 = MAX (Pl1, (UINT32)BlockRead16 (CtdpLevel (Level), LEVEL_PL1));
      Pl2 = MAX (Pl2, (UINT32)BlockRead16 (CtdpLevel (Level), LEVEL_PL2));
    }
  } else {
    Pl1 = mMaxPower;
    Pl2 = MIN (TimesOneAndAQuarter (mMaxPower), 0x7FFFU);
  }

  UINT32  Window = (mCtdpBlock != NULL) ? mCtdpBlock[CTDP_OVERRIDES] : 0;
  if (Window == 0) {
    Window = DefaultWindow ();
    if (mPowerBlock != NULL) {
      Put32 (mPowerBlock, 0x30, Window);
    }
  }

  BOOLEAN  Overridden = FALSE;
  for (UINT32 Level = 0; (mCtdpBlock != NULL) && (Level < 3); Level++) {
    CONST UINT8  *Override = mCtdpBlock + CTDP_OVERRIDES + CTDP_OVERRIDE_SIZE * Level;
    // A window or power override in any of the three levels suppresses the built-in table. A ratio
    // override alone does not.
    Overridden = Overridden || (Override[0] != 0) || (BlockRead16 (Override, 4) != 0) || (BlockRead16 (Override, 6) != 0);
  }

  if (!Overridden) {
    CONST POWER_OVERRIDE_ROW  *Row = FindPowerOverride ();
    if (Row != NULL) {
      UINT32  Values[6];
      for (UINT32 Index = 0; Index < 6; Index++) {
        // Index / 2 is the level and Index % 2 picks PL1 or PL2, so Values[3] is level 1's PL2.
        Values[Index] = BlockRead16 (mPmData, PM_LEVELS + PM_LEVEL_SIZE * (Index / 2) + 2 * (Index % 2));
      }

      OverridePower (&Pl1, Row->Pl1);
      OverridePower (&Pl2, Row->Pl2);
      OverridePower (&Values[0], Row->Level0[0]);
      OverridePower (&Values[1], Row->Level0[1]);
      OverridePower (&Values[2], Row->Level1[0]);
      OverridePower (&Values[3], Row->Level1[1]);
      OverridePower (&Values[4], Row->Level2[0]);
      OverridePower (&Values[5], Row->Level2[1]);
      for (UINT32 Index = 0; Index < 6; Index++) {
        Put16 (mPmData, PM_LEVELS + PM_LEVEL_SIZE * (Index / 2) + 2 * (Index % 2), (UINT16)Values[Index]);
      }
    }
  }

  UINTN  Bar = MchBar ();
  if (Bar != 0) {
    MmioOr32 (Bar + MCHBAR_PACKAGE_LIMIT, BIT16);
  }

  UINT64  Limit = AsmReadMsr64 (MSR_PACKAGE_POWER_LIMIT);
  // Bit 63 locks the whole register until reset.
  if ((Limit & LShiftU64 (1, 63)) == 0) {
    // Replaces the power (bits 0 to 14) and the window (bits 17 to 23) and sets the clamp bit 16.
    // PL1's enable bit 15 is kept as found, whereas the high half sets PL2's.
    UINT32  Low  = ((UINT32)Limit & 0xFF018000U) | (EncodePowerTimeWindow (1, Window) << 17) | BIT16 | (Pl1 & 0x7FFF);
    UINT32  High = ((UINT32)RShiftU64 (Limit, 32) & 0xFFFF8000U) | 0x8000 | (Pl2 & 0x7FFF);
    AsmWriteMsr64 (MSR_PACKAGE_POWER_LIMIT, LShiftU64 (High, 32) | Low);
  }

  UINT32  Boot = mPmData[PM_BOOT_LEVEL];
  // 0xFF or a number beyond the level count selects the nominal level.
  Boot = ((Boot == 0xFF) || (Boot >= Count)) ? 0 : Boot;
  if ((mCstateBlock != NULL) && (mCstateBlock[0x1F] == 2)) {
    MirrorCtdpLimits (Boot);
    SelectCtdpLevel (Boot);
  } else {
    SelectCtdpLevel (Boot);
    MirrorCtdpLimits (Boot);
  }
}

// Package limits for parts without configurable TDP. It needs PLATFORM_INFO bit 29, which marks
// the limits as programmable, and an unlocked MSR. The result is published as the single level
// record.
STATIC
VOID
ProgramPackagePowerLimits (
  VOID
  )
{
  if (((AsmReadMsr64 (MSR_PLATFORM_INFO) & BIT29) == 0) || (mPowerBlock == NULL)) {
    return;
  }

  UINT64  Limit = AsmReadMsr64 (MSR_PACKAGE_POWER_LIMIT);
  if ((Limit & LShiftU64 (1, 63)) != 0) {
    return;       // locked
  }

  UINT32  Pl1    = (BlockRead16 (mPowerBlock, 0x28) != 0) ? ConvertPower (BlockRead16 (mPowerBlock, 0x28)) : mTdp;
  UINT32  Window = BlockRead32 (mPowerBlock, 0x30);
  // A window out of range is replaced by the default, which is also written back to the policy
  // block.
  if ((Window == 0) || (Window > 0x7FFF)) {
    Window = DefaultWindow ();
    Put32 (mPowerBlock, 0x30, Window);
  }

  UINT32  Pl2;
  if (BlockRead16 (mPowerBlock, 0x2A) != 0) {
    Pl2 = BlockRead16 (mPowerBlock, 0x2A) * mUnits / mDivisor;
    // Clamped to the package maximum, or to 0xFFFF where there is none, and then raised to the
    // minimum.
    Pl2 = (Pl2 > ((mMaxPower != 0) ? mMaxPower : 0xFFFF)) ? ((mMaxPower != 0) ? mMaxPower : 0xFFFF) : Pl2;
    Pl2 = Pl2 < mMinPower ? mMinPower : Pl2;
  } else {
    //
    // The desktop host bridges take PL2 from their row (whole watts, in
    // 1/8 W); a TDP without a row, and every other part, 1.25 x TDP.
    //
    CONST DESKTOP_POWER_ROW  *Row = IsDesktopTableHostBridge () ? FindDesktopPowerRow () : NULL;
    Pl2 = (Row != NULL) ? (Row->Pl2 / 100) * 8 : TimesOneAndAQuarter (mTdp);
  }

  UINT32  Low  = ((UINT32)Limit & 0xFF018000) | (EncodePowerTimeWindow (1, Window) << 17) | (Pl1 & 0x7FFF) | 0x8000;
  // Clears PL2 together with its enable bit, so PL2 is off unless policy option bit 7 adds it
  // back.
  UINT32  High = (UINT32)RShiftU64 (Limit, 32) & 0xFFFF0000;
  if ((Options (mPowerBlock) & BIT7) != 0) {
    High |= (Pl2 & 0x7FFF) | 0x8000;
  }

  // A 57 W part gets fixed limits of 67 W and 83.75 W whatever policy asked for; with 8 units per
  // watt these are 536 and 670. PL2's enable bit still follows policy.
  if (mTdp == 57 * mUnits) {
    Low  = (Low & ~0x7FFFU) | (67 * mUnits);
    High = (High & ~0x7FFFU) | (8375 * mUnits / 100);
  }

  Low |= BIT16;
  AsmWriteMsr64 (MSR_PACKAGE_POWER_LIMIT, LShiftU64 (High, 32) | Low);
  UINTN  Bar = MchBar ();
  if (Bar != 0) {
    MmioOr32 (Bar + MCHBAR_PACKAGE_LIMIT, BIT16);
  }

  // Published from the final register halves, so the record includes the masking and the 57 W
  // case.
  Put16 (mPmData, PM_LEVELS, (UINT16)(Low & 0x7FFF));
  Put16 (mPmData, PM_LEVELS + 2, (UINT16)(High & 0x7FFF));
  mPmData[PM_LEVELS + 4] = (UINT8)Window;
  mPmData[PM_LEVELS + 5] = 1;
  mPmData[PM_LEVELS + 6] = mOneCoreTurbo;
  mPmData[PM_LEVEL_COUNT] = 1;
  mPmData[PM_BOOT_LEVEL]  = 0;
}

// Programs PL3 from three independent policy values: power, time window and duty cycle. Any
// non-zero one sets the enable bit 15; if all three are zero, the power field and the enable bit
// are cleared.
STATIC
VOID
ProgramPl3 (
  VOID
  )
{
  if (mPowerBlock == NULL) {
    return;
  }

  UINT64  Value = AsmReadMsr64 (MSR_PL3_CONTROL);
  if ((Value & BIT31) != 0) {
    return;       // locked
  }

  UINT32  Low    = (UINT32)Value;
  UINT32  Pl3    = BlockRead16 (mPowerBlock, 0x2C);
  UINT32  Window = BlockRead32 (mPowerBlock, 0x34);
  UINT32  Duty   = (Options (mPowerBlock) >> 9) & 0xFF;
  if (Pl3 != 0) {
    Low = (Low & ~0x7FFFU) | (ConvertPower (Pl3) & 0x7FFF) | BIT15;
  }

  if (Window != 0) {
    STATIC CONST UINT8  Allowed[] = { 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 55, 56, 64 };
    BOOLEAN             Found     = FALSE;
    for (UINT32 Index = 0; Index < ARRAY_SIZE (Allowed); Index++) {
      Found = Found || (Allowed[Index] == Window);
    }

    // A window outside the list abandons the whole update: no write has happened yet, so the power
    // change and the lock request are dropped too.
    if (!Found) {
      return;
    }

    Low = (Low & ~(0x7FU << 17)) | (EncodePowerTimeWindow (2, Window) << 17) | BIT15;
  }

  if (Duty != 0) {
    Low = (Low & ~(0x7FU << 24)) | ((Duty & 0x7F) << 24) | BIT15;
  }

  Low = (UINT32)SetBit (Low, 31, (Options (mPowerBlock) & BIT17) != 0);
  if ((Duty == 0) && (Window == 0) && (Pl3 == 0)) {
    Low &= ~0xFFFFU;
  }

  AsmWriteMsr64 (MSR_PL3_CONTROL, Low);
}

// Programs the 13-bit PL4 field, keeping the upper half of the MSR. A zero policy value takes the
// desktop row where there is one: for a 65 W part with 8 units per watt, 8 x 13500 / 100 = 1080.
// Otherwise the field is written as zero.
STATIC
VOID
ProgramPl4 (
  VOID
  )
{
  if (mPowerBlock == NULL) {
    return;
  }

  UINT64  Value = AsmReadMsr64 (MSR_VR_CURRENT_CONFIG);
  if ((Value & BIT31) != 0) {
    return;       // locked
  }

  UINT32  Low = (UINT32)Value & ~0x1FFFU;
  if (BlockRead16 (mPowerBlock, 0x2E) != 0) {
    Low |= (BlockRead16 (mPowerBlock, 0x2E) * mUnits / mDivisor) & 0x1FFF;
  } else if (IsDesktopOrHaloCpu (ReadCpuSignature ()) && IsDesktopTableHostBridge ()) {
    CONST DESKTOP_POWER_ROW  *Row = FindDesktopPowerRow ();
    if (Row != NULL) {
      Low |= (mUnits * Row->Current / 100) & 0x1FFF;
    }
  }

  Low = (UINT32)SetBit (Low, 31, (Options (mPowerBlock) & BIT18) != 0);
  AsmWriteMsr64 (MSR_VR_CURRENT_CONFIG, Low | (Value & 0xFFFFFFFF00000000ULL));
}

// Copies the memory-mapped DDR limit into its MSR counterpart, unless that is locked. Runs before
// LockPowerManagement, which may lock the MSR.
STATIC
VOID
ProgramDdrLimit (
  VOID
  )
{
  UINTN  Bar = MchBar ();
  if ((Bar == 0) || ((AsmReadMsr64 (MSR_DDR_RAPL_LIMIT) & LShiftU64 (1, 63)) != 0)) {
    return;
  }

  UINT64  Value = LShiftU64 (MmioRead32 (Bar + MCHBAR_DDR_LIMIT + 4), 32) | MmioRead32 (Bar + MCHBAR_DDR_LIMIT);
  AsmWriteMsr64 (MSR_DDR_RAPL_LIMIT, Value);
}

STATIC
VOID
ProgramPlatformPowerLimit (
  VOID
  )
{
  UINT64  Value = AsmReadMsr64 (MSR_PLATFORM_POWER_LIMIT);
  if ((mPlatformBlock == NULL) || ((Value & LShiftU64 (1, 63)) != 0)) {
    return;
  }

  UINT32  Options = CpuBlockOptions (mPlatformBlock);
  UINT32  Limit   = (BlockRead16 (mPlatformBlock, 0x20) != 0) ? ConvertPower (BlockRead16 (mPlatformBlock, 0x20)) : mTdp;
  UINT32  Low     = (UINT32)Value;
  if ((Options & BIT0) == 0) {
    // With the first limit disabled, its power and enable bit are cleared and just the clamp bit
    // 16 is set; the other branch sets both the enable and the clamp bit.
    Low = (Low & 0xFFFF0000) | 0x10000;
  } else {
    Low = (Low & 0xFFFF8000) | (Limit & 0x7FFF) | 0x18000;
  }

  UINT32  Window = (Options >> 1) & 0xFF;
  if (Window == 0) {
    Window = DefaultWindow ();
    // The window lives in option bits 1 to 8, so the default is merged back there without
    // disturbing the other options.
    Put32 (mPlatformBlock, POLICY_OPTIONS, (Options & ~(0xFFU << 1)) | (Window << 1));
  }

  Low = (Low & ~(0x7FU << 17)) | (EncodePowerTimeWindow (1, Window) << 17);
  UINT32  High = (UINT32)RShiftU64 (Value, 32) & 0xFFFF0000;
  if ((Options & BIT9) != 0) {
    UINT32  Second = (BlockRead16 (mPlatformBlock, 0x22) != 0) ? BlockRead16 (mPlatformBlock, 0x22) * mUnits / mDivisor
                                                          : TimesOneAndAQuarter (mTdp);
    UINT32  Max = (mMaxPower != 0) ? mMaxPower : 0xFFFF;
    Second = Second > Max ? Max : (Second < mMinPower ? mMinPower : Second);
    High  |= (Second & 0x7FFF) | 0x8000;
  }

  AsmWriteMsr64 (MSR_PLATFORM_POWER_LIMIT, LShiftU64 (High, 32) | Low);
}

STATIC
VOID
EFIAPI
LockCStatesOnThread (
  IN VOID  *Argument
  )
{
  // With no policy block the register is locked by default.
  BOOLEAN  Lock  = (mCstateBlock == NULL) || ((Options (mCstateBlock) & BIT11) != 0);
  UINT64   Value = AsmReadMsr64 (MSR_PMG_CST_CONFIG);
  if (((Value & BIT15) == 0) && Lock) {
    AsmWriteMsr64 (MSR_PMG_CST_CONFIG, Value | BIT15);
  }
}

// Sets the locks last: once they are in place, the programming steps above would find their
// registers read-only until reset. Policy option bit 8 governs both the package and the DDR limit.
STATIC
VOID
LockPowerManagement (
  VOID
  )
{
  RunOnAllThreads (LockCStatesOnThread, NULL, NULL);
  BOOLEAN  Lock  = (BOOLEAN)((Options (mPowerBlock) & BIT8) != 0);
  UINT64   Value = AsmReadMsr64 (MSR_PACKAGE_POWER_LIMIT);
  if (((Value & LShiftU64 (1, 63)) == 0) && Lock) {
    AsmWriteMsr64 (MSR_PACKAGE_POWER_LIMIT, Value | LShiftU64 (1, 63));
  }

  AsmWriteMsr64 (MSR_POWER_CTL, SetBit (AsmReadMsr64 (MSR_POWER_CTL), 23, (Options (mCstateBlock) & BIT22) != 0));
  Value = AsmReadMsr64 (MSR_DDR_RAPL_LIMIT);
  if (((Value & LShiftU64 (1, 63)) == 0) && Lock) {
    AsmWriteMsr64 (MSR_DDR_RAPL_LIMIT, Value | LShiftU64 (1, 63));
  }
}

// Entry point for the whole sequence. The policy pointers and the output buffers are set first,
// then the capability word is settled, and the programming steps follow in an order that matters:
// levels, P-states, C-states, alignment, power limits, locks.
VOID
EFIAPI
RunCpuPowerManagement (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  POST_CODE (0x6A);
  VOID  *Table = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPostMemoryPolicyPpiGuid, 0, NULL, &Table))) {
    Table = NULL;
  }

  VOID  *PreMem = LocatePreMemPolicy ();
  mPowerBlock    = CpuPolicyBlock (Table, &gCpuPowerLimitBlockGuid);
  mCtdpBlock     = CpuPolicyBlock (Table, &gCpuCtdpBlockGuid);
  mPlatformBlock = CpuPolicyBlock (Table, &gCpuPlatformPowerBlockGuid);
  mCstateBlock   = CpuPolicyBlock (Table, &gCpuCstateBlockGuid);
  mCpuBlockPm    = CpuPolicyBlock (Table, &gCpuBlockGuid);
  mOcEarlyBlock  = CpuPolicyBlock (PreMem, &gCpuOverclockingEarlyBlockGuid);

  UINT8  *Hob = (UINT8 *)GetFirstGuidHob (&gCpuPmConfigHobGuid);
  if (Hob == NULL) {
    return;       // EFI_NOT_FOUND: nothing programmed
  }

  UINT8                 *Config = (UINT8 *)GET_GUID_HOB_DATA (Hob);
  EFI_PHYSICAL_ADDRESS  Page    = 0;
  if (EFI_ERROR (PeiServicesAllocatePages (EfiACPIMemoryNVS, 1, &Page))) {
    return;
  }

  mPmData = (UINT8 *)(UINTN)Page;
  ZeroMem (mPmData, PM_DATA_SIZE);
  mPmData[PM_REVISION] = PM_DATA_REVISION;
  // The address is stored in 32 bits with a zero upper half, which relies on the page lying below
  // 4 GB.
  Put32 (Config, CPU_PM_CONFIG_PM_DATA, (UINT32)Page);
  Put32 (Config, CPU_PM_CONFIG_PM_DATA + 4, 0);
  // The P-state buffer is not allocated here; its address must already be in the HOB.
  mPStates = (UINT8 *)(UINTN)BlockRead32 (Config, CPU_PM_CONFIG_PSTATES);

  ReadPmInputs ();
  DetectPmCapabilities ();
  BuildPmPolicyMask ();

  POST_CODE (0x71);
  mPmData[PM_LEVEL_COUNT] = 1;
  mPmData[PM_BOOT_LEVEL]  = (mCstateBlock != NULL) ? mCstateBlock[0x1F] : 0;
  (VOID)InitCtdpLevels ();
  ProgramTurboAndRatios ();
  ProgramHwp ();
  ProgramCStates ();
  // Needs the table from ProgramTurboAndRatios and the records from InitCtdpLevels, and fills the
  // activation index that ProgramCtdpPowerLimits then publishes.
  AlignCtdpRatios ();
  ProgramThermal ();
  if (mCtdpLevels == 0) {
    ProgramPackagePowerLimits ();
  } else {
    ProgramCtdpPowerLimits ();
  }

  ProgramPl3 ();
  ProgramPl4 ();
  ProgramDdrLimit ();
  ProgramPlatformPowerLimit ();
  LockPowerManagement ();
  // Stored at the end because ProgramTurboAndRatios may have cleared the turbo bit in the
  // meantime.
  Put32 (mPmData, PM_CAPABILITIES, mCapabilities);
  POST_CODE (0x7F);
}
