/** @file
  The PCH before memory: the early set-up of the module entry (fabric
  routing of the root ports, functions the silicon fuses off, the RTC after
  power loss, the port-0x80 decode) and the PCH step of the policy
  notification (ACPI and PWRM bases, watchdog policy, root ports hidden by
  policy, trace hub, SMBus, fabric grant counts, HPET).

  While DMI is locked (sideband port 0xEF, 0x2234 bit 31) the PCH's
  decode ranges can not change: the ACPI base, PWRM base, LPC decode and
  trace-hub firmware BAR steps then change nothing.  A PWRM base that
  could not be read (PMC hidden) skips every access at that base.
**/
#include "PchPreMem.h"
#include "Smbus.h"

#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SiliconSupportLib.h>
#include <Guid/PreMemPolicyBlocks.h>

#define LPC_CONFIG(Register)        PCI_EXPRESS_LIB_ADDRESS (0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, Register)
#define P2SB_CONFIG(Register)       PCI_EXPRESS_LIB_ADDRESS (0, PCH_P2SB_DEVICE, PCH_P2SB_FUNCTION, Register)
#define PMC_CONFIG(Register)        PCI_EXPRESS_LIB_ADDRESS (0, PCH_PMC_DEVICE, PCH_PMC_FUNCTION, Register)
#define TRACE_HUB_CONFIG(Register)  PCI_EXPRESS_LIB_ADDRESS (0, 31, 7, Register)
#define DEVICE23_CONFIG(Register)   PCI_EXPRESS_LIB_ADDRESS (0, 23, 0, Register)

// Sideband ports.
#define PID_PSF1                    0xBA
#define PID_PSF2                    0xBB
#define PID_PSF3                    0xBC
#define PID_PSF4                    0xBD
#define PID_CSME_PSF                0xCB
#define PID_RTC                     0xC4
#define PID_DMI                     0xEF
#define PID_FIA                     0xCF
#define PID_ITSS                    0xC4
#define PID_TRACE_HUB               0xE6
#define PID_PSTH                    0xB8

#define DMI_LOCK_OFFSET             0x2234
#define DMI_LOCK                    BIT31
#define DMI_LPC_DECODE(Slot)        (0x2730 + 4 * (Slot))
#define DMI_ACPI_RANGE              0x27B4
#define DMI_ACPI_ROUTE              0x27B8
#define DMI_PWRM_RANGE              0x27AC
#define DMI_PWRM_ROUTE              0x27B0

#define LPC_GENERIC_DECODE(Slot)    (0x84 + 4 * (Slot))
#define LPC_DECODE_SLOTS            4

#define PMC_ACPI_BASE_REGISTER      0x40
#define PMC_ACPI_CONTROL            0x44
#define PMC_ACPI_ENABLE             BIT7
#define PMC_PWRM_ENABLE             BIT8
#define PMC_PWRM_BASE_REGISTER      0x48
#define PMC_GEN_PMCON_B             0xA4
#define PMC_RTC_POWER_LOST          BIT2
#define PMC_GEN_PMCON_B_HIGH        0xA6
#define PMC_ETR3_REGISTER           0xAC

#define PWRM_FIXED_BASE             0xFE000000U
#define PWRM_CFG                    0x10
#define PWRM_TRACE_HUB_STATE        0x5D0
#define PWRM_H_ME_FUNCTIONS         0x624
#define PWRM_FUSE_DISABLES          0x644

#define TRACE_HUB_BAR0              0xFE100000U
#define TRACE_HUB_BAR2              0xFE200000U
#define TRACE_HUB_FW_BAR            0xFE0C0000U
#define TRACE_HUB_MODE_DISABLED     0
#define MSR_TRACE_HUB_FW_BAR        0x80

#define HPET_DEFAULT_BASE           0xFED00000U

#define RTC_INDEX_PORT              0x74
#define RTC_DATA_PORT               0x75

// Policy fields.
#define WDT_POLICY_DISABLE          BIT0
#define HPET_POLICY_ENABLE          BIT0
#define HPET_POLICY_OVERRIDE_BDF    BIT1
#define LPC_POLICY_KEEP_PORT80      BIT0

/// The six fixed ranges a generic LPC decode may cover.
typedef struct {
  UINT16  Base;
  UINT16  Length;
} IO_RANGE;

STATIC CONST IO_RANGE  mDecodableRanges[] = {
  { 0x00, 0x20 }, { 0x44, 0x08 }, { 0x54, 0x0C }, { 0x68, 0x08 }, { 0x80, 0x10 }, { 0xC0, 0x40 },
};

/// Fabric grant-count channel indices of each root port {a, b, c}: the
/// first two are counted from the first grant register, the third from
/// the second.  These are placeholders of the fabric layout; the PCH's
/// real channel map replaces them.
STATIC CONST UINT8  mGrantChannelsLp[12][3] = {
  { 0, 1, 0 },   { 2, 3, 1 },   { 4, 5, 2 },   { 6, 7, 3 },
  { 8, 9, 4 },   { 10, 11, 5 }, { 12, 13, 6 }, { 14, 15, 7 },
  { 16, 17, 8 }, { 18, 19, 9 }, { 20, 21, 10 }, { 22, 23, 11 },
};
STATIC CONST UINT8  mGrantChannelsH[24][3] = {
  { 0, 1, 0 },   { 2, 3, 1 },   { 4, 5, 2 },   { 6, 7, 3 },   { 8, 9, 4 },   { 10, 11, 5 },
  { 12, 13, 6 }, { 14, 15, 7 }, { 16, 17, 8 }, { 18, 19, 9 }, { 20, 21, 10 }, { 22, 23, 11 },
  { 24, 25, 12 }, { 26, 27, 13 }, { 28, 29, 14 }, { 30, 31, 15 }, { 32, 33, 16 }, { 34, 35, 17 },
  { 36, 37, 18 }, { 38, 39, 19 }, { 40, 41, 20 }, { 42, 43, 21 }, { 44, 45, 22 }, { 46, 47, 23 },
};

/// Sideband port of each root-port controller (four ports each).
STATIC CONST UINT8  mRootPortControllerPorts[6] = { 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xC9 };

STATIC
BOOLEAN
IsLp (
  VOID
  )
{
  return QueryPchSeries () == PCH_SERIES_LP;
}

STATIC
BOOLEAN
IsHGeneration2 (
  VOID
  )
{
  return (QueryPchSeries () == PCH_SERIES_H) && (QueryPchGeneration () == PCH_GENERATION_2);
}

STATIC
BOOLEAN
IsDmiLocked (
  VOID
  )
{
  UINT32  Value = 0;
  return !EFI_ERROR (ReadPchSidebandReg (PID_DMI, DMI_LOCK_OFFSET, 4, &Value)) && ((Value & DMI_LOCK) != 0);
}

STATIC
BOOLEAN
IsPmcPresent (
  VOID
  )
{
  return PciExpressRead16 (PMC_CONFIG (0)) != 0xFFFF;
}

STATIC
BOOLEAN
IsTraceHubPresent (
  VOID
  )
{
  return PciExpressRead16 (TRACE_HUB_CONFIG (0)) != 0xFFFF;
}

STATIC
UINT32
PwrmBaseOrZero (
  VOID
  )
{
  UINT32  Base = 0;
  return EFI_ERROR (ReadPwrmBase (&Base)) ? 0 : Base;
}

STATIC
VOID
FabricSetBit8 (
  IN UINT8   Port,
  IN UINT16  Offset
  )
{
  ModifyPchSidebandReg32 (Port, Offset, MAX_UINT32, BIT8);
}

/// Root-port controllers: 3 on LP, 5 on H generation 1, 6 on generation 2.
STATIC
UINT32
RootPortControllerCount (
  VOID
  )
{
  return CountPchRootPorts () / 4;
}

// ---------------------------------------------------------------------------
// Entry: fabric map, fuse hides, RTC, port 0x80.
// ---------------------------------------------------------------------------

VOID
EFIAPI
ProgramRootPortFabricMap (
  VOID
  )
{
  UINT32  Base;
  switch (QueryPchSeries ()) {
    case PCH_SERIES_LP:
      Base = 0x4198;
      break;
    case PCH_SERIES_H:
      Base = IsHGeneration2 () ? 0x4274 : 0x41C0;
      break;
    default:
      return;
  }

  UINT32  Count = MAX (CountPchRootPorts (), (UINT8)8);
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT32  Value;
    if (Index < 8) {
      Value = 0x1C0 + 2 * (Index & 7);
    } else if (Index < 16) {
      Value = 0x1D0 + 2 * (Index & 7);
    } else {
      Value = 0x1B0 + 2 * (Index & 7);
    }

    WritePchSidebandReg (PID_PSF1, (UINT16)(Base + 4 * Index), 4, Value);
  }
}

VOID
EFIAPI
HideDisabledPchFunctions (
  IN UINT32  PwrmBase
  )
{
  // Without a PWRM base the fuse word is unknown: nothing is taken as fused off.
  UINT32  Fuses      = (PwrmBase != 0) ? MmioRead32 (PwrmBase + PWRM_FUSE_DISABLES) : 0;
  UINT32  Controller;
  UINT32  Controllers = RootPortControllerCount ();

  for (Controller = 0; Controller < Controllers; Controller++) {
    UINT32  Value = 0;
    if (EFI_ERROR (ReadPchSidebandReg (mRootPortControllerPorts[Controller], 0, 4, &Value))) {
      continue;
    }

    for (UINT32 Port = 0; Port < 4; Port++) {
      if ((Value & (BIT16 << Port)) != 0) {
        FabricHideRootPort (Controller * 4 + Port);
      }
    }
  }

  for (Controller = 0; Controller < Controllers; Controller++) {
    UINT32  Config = 0;
    if (EFI_ERROR (ReadRootPortConfigSideband (Controller * 4, 0xFC, &Config))) {
      continue;
    }

    switch ((Config >> 14) & 3) {
      case 3:
        FabricHideRootPort (4 * Controller + 2);
        [[fallthrough]];    // ports 3 and 1 as well
      case 2:
        FabricHideRootPort (4 * Controller + 3);
        [[fallthrough]];    // port 1 as well
      case 1:
        FabricHideRootPort (4 * Controller + 1);
        break;
      default:
        break;
    }
  }

  if ((Fuses & BIT19) != 0) {
    FabricSetBit8 (PID_PSF2, IsLp () ? 0x61C : 0x21C);
  }

  if ((Fuses & BIT15) != 0) {
    FabricHideSata ();
  }

  ModifyPchSidebandReg32 (PID_PSF3, 0x238, MAX_UINT32, BIT0);

  if ((Fuses & BIT6) != 0) {
    STATIC CONST UINT8  Order[] = { 7, 6, 10, 9, 8, 5, 4, 3, 2, 1, 0 };
    for (UINTN Index = 0; Index < ARRAY_SIZE (Order); Index++) {
      if (!IsLp () && ((Order[Index] == 5) || (Order[Index] == 4))) {
        continue;
      }

      FabricHideSerialIo (Order[Index]);
    }
  }

  if (QueryPchSeries () == PCH_SERIES_H) {
    STATIC CONST UINT8  Functions[] = { 0xCA, 0xC9 };
    for (UINTN Index = 0; Index < ARRAY_SIZE (Functions); Index++) {
      UINT32  Data     = 0x70000;
      UINT8   Response = 0;
      PchSbiExecute (PID_CSME_PSF, 0xA0, P2SB_OPCODE_CONFIG_WRITE, Functions[Index], 0, &Data, &Response);
      Data = 3;
      PchSbiExecute (PID_CSME_PSF, 0x84, P2SB_OPCODE_CONFIG_WRITE, Functions[Index], 0, &Data, &Response);
      PchSbiExecute (PID_CSME_PSF, 0x84, P2SB_OPCODE_CONFIG_READ, Functions[Index], 0, &Data, &Response);
    }

    if (PwrmBase != 0) {
      MmioOr32 (PwrmBase + PWRM_H_ME_FUNCTIONS, 0x30);
    }
  }

  if (IsLp ()) {
    if ((Fuses & BIT4) != 0) {
      FabricSetBit8 (PID_PSF2, 0x31C);
      FabricSetBit8 (PID_PSF2, 0x41C);
      FabricSetBit8 (PID_PSF2, 0x51C);
    }

    FabricSetBit8 (PID_PSF2, 0x21C);
    if ((Fuses & BIT2) != 0) {
      FabricSetBit8 (PID_PSF1, 0x31C);
    }
  }

  if ((Fuses & BIT1) != 0) {
    FabricSetBit8 (PID_PSF3, 0x81C);
  }

  if ((Fuses & BIT0) != 0) {
    if (IsLp ()) {
      FabricSetBit8 (PID_PSF1, 0x21C);
    } else {
      FabricSetBit8 (PID_PSF3, 0x171C);
    }
  }
}

VOID
EFIAPI
ReadLpcDecodeRanges (
  OUT UINT32  Ranges[LPC_DECODE_SLOTS]
  )
{
  for (UINT32 Slot = 0; Slot < LPC_DECODE_SLOTS; Slot++) {
    UINT32  Value = PciExpressRead32 (LPC_CONFIG (LPC_GENERIC_DECODE (Slot)));
    Ranges[Slot]  = (Value & 0xFFFC) | (((((Value >> 16) & 0xFC) + 4) & 0x7FFF) << 16) | ((Value & BIT0) << 31);
  }
}

STATIC
VOID
WriteLpcDecode (
  IN UINT32  Slot,
  IN UINT32  Value
  )
{
  PciExpressWrite32 (LPC_CONFIG (LPC_GENERIC_DECODE (Slot)), Value);
  WritePchSidebandReg (PID_DMI, (UINT16)DMI_LPC_DECODE (Slot), 4, Value);
}

EFI_STATUS
EFIAPI
OpenPortDecode80 (
  VOID
  )
{
  CONST UINT32  Wanted = 0x80;
  CONST UINT32  WantedEnd = 0x90;
  BOOLEAN       Decodable = FALSE;
  for (UINTN Index = 0; Index < ARRAY_SIZE (mDecodableRanges); Index++) {
    if ((Wanted >= mDecodableRanges[Index].Base) &&
        (WantedEnd <= (UINT32)mDecodableRanges[Index].Base + mDecodableRanges[Index].Length))
    {
      Decodable = TRUE;
    }
  }

  if (!Decodable) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  Ranges[LPC_DECODE_SLOTS];
  ReadLpcDecodeRanges (Ranges);

  UINT32  Slot  = LPC_DECODE_SLOTS;
  UINT32  Base  = Wanted;
  UINT32  Length = WantedEnd - Wanted;
  for (UINT32 Index = 0; Index < LPC_DECODE_SLOTS; Index++) {
    UINT32  RangeBase = Ranges[Index] & 0xFFFF;
    UINT32  RangeEnd  = RangeBase + ((Ranges[Index] >> 16) & 0x7FFF);
    if (RangeBase == 0) {
      continue;
    }

    if (((RangeBase <= Wanted) && (RangeEnd > Wanted)) || ((RangeBase < WantedEnd) && (RangeEnd >= WantedEnd))) {
      if ((RangeBase <= Wanted) && (RangeEnd - RangeBase >= 0x10)) {
        return EFI_SUCCESS;
      }

      Slot   = Index;
      Base   = MIN (Wanted, RangeBase);
      Length = MAX (WantedEnd, RangeEnd) - Base;
      break;
    }
  }

  if (Slot == LPC_DECODE_SLOTS) {
    for (UINT32 Index = 0; Index < LPC_DECODE_SLOTS; Index++) {
      if ((Ranges[Index] & 0xFFFF) == 0) {
        Slot = Index;
        break;
      }
    }

    if (Slot == LPC_DECODE_SLOTS) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  if (IsDmiLocked ()) {
    return EFI_UNSUPPORTED;
  }

  WriteLpcDecode (Slot, (((Length - 1) & 0xFC) << 16) | Base | BIT0);
  return EFI_SUCCESS;
}

VOID
EFIAPI
ClosePortDecode80 (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  PCH_LPC_EARLY_BLOCK  *Lpc = NULL;
  if ((PolicyTable != NULL) && !EFI_ERROR (FindPolicyBlock (PolicyTable, &gPchLpcEarlyBlockGuid, (VOID **)&Lpc)) &&
      ((Lpc->Options & LPC_POLICY_KEEP_PORT80) != 0))
  {
    return;
  }

  UINT32  Ranges[LPC_DECODE_SLOTS];
  ReadLpcDecodeRanges (Ranges);
  for (UINT32 Slot = 0; Slot < LPC_DECODE_SLOTS; Slot++) {
    if (((Ranges[Slot] & 0xFFFF) == 0x80) && (((Ranges[Slot] >> 16) & 0x7FFF) == 0x10)) {
      WriteLpcDecode (Slot, 0);
      return;
    }
  }
}

VOID
EFIAPI
InitPchAtEntry (
  IN UINT32  PwrmBase
  )
{
  ProgramRootPortFabricMap ();

  if (PciExpressRead16 (DEVICE23_CONFIG (0)) != 0xFFFF) {
    for (UINT8 Index = 0; Index < 3; Index++) {
      PciExpressWrite8 (DEVICE23_CONFIG (0xFC0), Index);
      PciExpressOr32 (DEVICE23_CONFIG (0x304), BIT31);
      PciExpressOr8 (DEVICE23_CONFIG (0x300), BIT0);
      PciExpressOr32 (DEVICE23_CONFIG (0xFC0), (UINT32)(PciExpressRead8 (DEVICE23_CONFIG (0x300)) & BIT0) << (16 + Index));
      PciExpressAnd8 (DEVICE23_CONFIG (0x300), 0xFE);
      PciExpressAnd32 (DEVICE23_CONFIG (0x304), (UINT32) ~BIT31);
    }
  }

  WritePchSidebandReg (PID_RTC, 0x3334, 2, 1);
  ModifyPchSidebandReg8 (PID_DMI, 0x2236, 0xFF, 3);
  ModifyPchSidebandReg32 (PID_DMI, 0x2748, (UINT32) ~BIT0, 0);

  for (UINT32 Offset = 0x80; Offset <= 0x90; Offset += 4) {
    PciExpressWrite32 (P2SB_CONFIG (Offset), 0);
  }

  PciExpressWrite32 (P2SB_CONFIG (0x94), 0xF000);
  PciExpressWrite32 (P2SB_CONFIG (0x98), 0x10);
  PciExpressWrite32 (P2SB_CONFIG (0x9C), 0);
  PciExpressOr8 (P2SB_CONFIG (0xF4), BIT0);

  if ((PciExpressRead8 (PMC_CONFIG (PMC_GEN_PMCON_B)) & PMC_RTC_POWER_LOST) != 0) {
    // The RTC lost power: restart its divider chain with update cycles held.
    IoWrite8 (RTC_INDEX_PORT, 0x0A);
    IoWrite8 (RTC_DATA_PORT, (UINT8)((IoRead8 (RTC_DATA_PORT) & 0xEF) | 0x60));
    IoWrite8 (RTC_INDEX_PORT, 0x0B);
    IoWrite8 (RTC_DATA_PORT, (UINT8)(IoRead8 (RTC_DATA_PORT) | 0x80));
    IoWrite8 (RTC_INDEX_PORT, 0x0A);
    IoWrite8 (RTC_DATA_PORT, (UINT8)((IoRead8 (RTC_DATA_PORT) & 0xAF) | 0x20));
    IoWrite8 (RTC_INDEX_PORT, 0x0B);
    IoWrite8 (RTC_DATA_PORT, (UINT8)(IoRead8 (RTC_DATA_PORT) & 0x7F));
  }

  if (PwrmBase != 0) {
    MmioWrite32 (PwrmBase + PWRM_CFG, 0x10);
  }

  PciExpressAnd32 (PMC_CONFIG (PMC_ETR3_REGISTER), (UINT32) ~BIT20);
  OpenPortDecode80 ();
  HideDisabledPchFunctions (PwrmBase);
  if (IsLp ()) {
    ModifyPchSidebandReg8 (PID_PSF1, 0x403C, 0xDF, 0);
  } else {
    ModifyPchSidebandReg8 (PID_PSF3, 0x4020, 0xDF, 0);
  }
}

// ---------------------------------------------------------------------------
// Policy step.
// ---------------------------------------------------------------------------

EFI_STATUS
EFIAPI
ProgramAcpiBase (
  IN UINT16  Base
  )
{
  if ((Base == 0) || ((Base & 0xFF) != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  if (IsDmiLocked () || !IsPmcPresent ()) {
    return EFI_UNSUPPORTED;
  }

  PciExpressAnd8 (PMC_CONFIG (PMC_ACPI_CONTROL), 0x7F);
  PciExpressWrite16 (PMC_CONFIG (PMC_ACPI_BASE_REGISTER),
                     (UINT16)((PciExpressRead16 (PMC_CONFIG (PMC_ACPI_BASE_REGISTER)) & 3) | Base));
  PciExpressOr8 (PMC_CONFIG (PMC_ACPI_CONTROL), PMC_ACPI_ENABLE);
  WritePchSidebandReg (PID_DMI, DMI_ACPI_RANGE, 4, Base + 0xFC0001U);
  WritePchSidebandReg (PID_DMI, DMI_ACPI_ROUTE, 4, IsLp () ? 0x23A0 : 0x23A8);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ProgramPwrmBase (
  VOID
  )
{
  if (IsDmiLocked () || !IsPmcPresent ()) {
    return EFI_UNSUPPORTED;
  }

  PciExpressAnd16 (PMC_CONFIG (PMC_ACPI_CONTROL), (UINT16) ~PMC_PWRM_ENABLE);
  PciExpressWrite32 (PMC_CONFIG (PMC_PWRM_BASE_REGISTER),
                     (PciExpressRead32 (PMC_CONFIG (PMC_PWRM_BASE_REGISTER)) & 0xFFFF) | PWRM_FIXED_BASE);
  PciExpressOr16 (PMC_CONFIG (PMC_ACPI_CONTROL), PMC_PWRM_ENABLE);
  WritePchSidebandReg (PID_DMI, DMI_PWRM_RANGE, 4, 0xFE00FE00);
  WritePchSidebandReg (PID_DMI, DMI_PWRM_ROUTE, 4, IsLp () ? 0x800023A0 : 0x800023A8);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SetRootPortGrantCounts (
  IN UINT8  Controller,
  IN UINT8  LaneConfig
  )
{
  STATIC CONST UINT8  Counts[4][4] = {
    { 1, 1, 1, 1 }, { 2, 4, 1, 1 }, { 2, 4, 2, 4 }, { 4, 4, 4, 4 },
  };
  if (LaneConfig > 3) {
    return EFI_INVALID_PARAMETER;
  }

  UINT16           Base1;
  UINT16           Base2;
  CONST UINT8      (*Channels)[3];
  UINT32           PortCount;
  if (IsLp ()) {
    Base1     = 0x41CC;
    Base2     = 0x45D0;
    Channels  = mGrantChannelsLp;
    PortCount = ARRAY_SIZE (mGrantChannelsLp);
  } else {
    Base1     = IsHGeneration2 () ? 0x42D8 : 0x4214;
    Base2     = IsHGeneration2 () ? 0x4834 : 0x46DC;
    Channels  = mGrantChannelsH;
    PortCount = ARRAY_SIZE (mGrantChannelsH);
  }

  for (UINT32 Port = 0; Port < 4; Port++) {
    UINT32  RootPort = Controller * 4U + Port;
    if (RootPort >= PortCount) {
      return EFI_INVALID_PARAMETER;
    }

    UINT8  Count = Counts[LaneConfig][Port];
    ModifyPchSidebandReg32 (PID_PSF1, (UINT16)(Base1 + 4 * Channels[RootPort][0]), (UINT32) ~0x1FU, Count);
    ModifyPchSidebandReg32 (PID_PSF1, (UINT16)(Base1 + 4 * Channels[RootPort][1]), (UINT32) ~0x1FU, Count);
    ModifyPchSidebandReg32 (PID_PSF1, (UINT16)(Base2 + 4 * Channels[RootPort][2]), (UINT32) ~0x1FU, Count);
  }

  return EFI_SUCCESS;
}

VOID
EFIAPI
InitHpet (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  PCH_HPET_EARLY_BLOCK  *Hpet = NULL;
  if ((PolicyTable == NULL) || EFI_ERROR (FindPolicyBlock (PolicyTable, &gPchHpetEarlyBlockGuid, (VOID **)&Hpet))) {
    return;
  }

  CONST UINT8  *Bytes = (CONST UINT8 *)Hpet;
  if ((Hpet->Options & HPET_POLICY_OVERRIDE_BDF) != 0) {
    PciExpressWrite16 (P2SB_CONFIG (0x70), (UINT16)((Bytes[0x1D] << 8) | ((Bytes[0x1E] & 0x1F) << 3) | (Bytes[0x1E] >> 5)));
  }

  UINT32  Base = (Hpet->Base != 0) ? Hpet->Base : HPET_DEFAULT_BASE;
  PciExpressWrite8 (P2SB_CONFIG (0x60),
                    (UINT8)((PciExpressRead8 (P2SB_CONFIG (0x60)) & 0xFC) | ((Base >> 12) & 3) | BIT7));
  if ((Hpet->Options & HPET_POLICY_ENABLE) != 0) {
    MmioOr32 (Base + 0x10, BIT0);
  }

  BuildResourceDescriptorHob (EFI_RESOURCE_MEMORY_MAPPED_IO, SIDEBAND_WINDOW_ATTRIBUTES, Base, SIZE_4KB);
  BuildMemoryAllocationHob (Base, SIZE_4KB, EfiMemoryMappedIO);
}

STATIC
VOID
TraceHubSidebandSetUp (
  VOID
  )
{
  if ((PciExpressRead16 (TRACE_HUB_CONFIG (PCI_COMMAND_REGISTER)) & PCI_COMMAND_MEMORY_SPACE) == 0) {
    PciExpressOr16 (TRACE_HUB_CONFIG (PCI_COMMAND_REGISTER), PCI_COMMAND_MEMORY_SPACE);
  }

  UINT32  Bar     = PciExpressRead32 (TRACE_HUB_CONFIG (0x10)) & 0xFFF00000U;
  UINT32  BarHigh = PciExpressRead32 (TRACE_HUB_CONFIG (0x14));
  UINT32  Route   = IsLp () ? 0x23B800 : 0x23C000;
  STATIC CONST struct {
    UINT16  Offset;
    UINT8   Kind;    ///< 0: m + Add, 1: BAR0 high half, 2: route
    UINT32  Add;
  } Writes[] = {
    { 0x50, 0, 0x80000 }, { 0x60, 0, 0xA1008 }, { 0x54, 1, 0 }, { 0x64, 1, 0 }, { 0x58, 2, 0 }, { 0x68, 2, 0 },
  };
  for (UINTN Index = 0; Index < ARRAY_SIZE (Writes); Index++) {
    UINT32  Data = (Writes[Index].Kind == 0) ? Bar + Writes[Index].Add : ((Writes[Index].Kind == 1) ? BarHigh : Route);
    UINT8   Response = 0;
    PchSbiExecute (PID_TRACE_HUB, Writes[Index].Offset, P2SB_OPCODE_MEMORY_WRITE, 0xA0, 5, &Data, &Response);
  }
}

STATIC
EFI_STATUS
ProgramTraceHubFirmwareBar (
  VOID
  )
{
  if (IsDmiLocked () || !IsTraceHubPresent ()) {
    return EFI_UNSUPPORTED;
  }

  PciExpressWrite32 (TRACE_HUB_CONFIG (0x70), TRACE_HUB_FW_BAR);
  PciExpressWrite32 (TRACE_HUB_CONFIG (0x74), 0);
  WritePchSidebandReg (PID_PSF3, 0x200, 4, TRACE_HUB_FW_BAR);
  WritePchSidebandReg (PID_PSF3, 0x204, 4, 0);
  ModifyPchSidebandReg8 (PID_PSF3, 0x21C, 0xFF, BIT1);
  return EFI_SUCCESS;
}

STATIC
VOID
MapTraceHubBar0 (
  VOID
  )
{
  PciExpressWrite32 (TRACE_HUB_CONFIG (0x10), TRACE_HUB_BAR0);
  PciExpressWrite32 (TRACE_HUB_CONFIG (0x14), 0);
  PciExpressOr16 (TRACE_HUB_CONFIG (PCI_COMMAND_REGISTER), PCI_COMMAND_MEMORY_SPACE);
}

STATIC
VOID
UnmapTraceHubBar0 (
  VOID
  )
{
  PciExpressWrite8 (TRACE_HUB_CONFIG (PCI_COMMAND_REGISTER), 0);
  PciExpressWrite32 (TRACE_HUB_CONFIG (0x10), 0);
}

VOID
EFIAPI
ConfigureTraceHub (
  IN UINT8  Mode
  )
{
  UINT32  PwrmBase = PwrmBaseOrZero ();
  if (PwrmBase != 0) {
    MmioWrite8 (PwrmBase + PWRM_TRACE_HUB_STATE, 0);
  }

  if (!IsTraceHubPresent () ||
      ((PciExpressRead16 (TRACE_HUB_CONFIG (PCI_COMMAND_REGISTER)) & PCI_COMMAND_MEMORY_SPACE) != 0))
  {
    return;
  }

  MapTraceHubBar0 ();
  if (((MmioRead32 (TRACE_HUB_BAR0 + 0xE0) & BIT24) == 0) && (Mode == TRACE_HUB_MODE_DISABLED)) {
    UnmapTraceHubBar0 ();
    return;
  }

  TraceHubSidebandSetUp ();
  MmioWrite32 (TRACE_HUB_BAR0 + 0xCC, 357000000);
  PciExpressWrite8 (TRACE_HUB_CONFIG (PCI_COMMAND_REGISTER), 0);
  PciExpressWrite32 (TRACE_HUB_CONFIG (0x18), TRACE_HUB_BAR2);
  PciExpressWrite32 (TRACE_HUB_CONFIG (0x1C), 0);
  ProgramTraceHubFirmwareBar ();
  AsmWriteMsr64 (MSR_TRACE_HUB_FW_BAR, TRACE_HUB_FW_BAR | BIT0);
  PciExpressOr16 (TRACE_HUB_CONFIG (PCI_COMMAND_REGISTER), 6);
  MmioWrite32 (TRACE_HUB_BAR0 + 0x18, 0x88888888);
}

VOID
EFIAPI
FinishTraceHub (
  VOID
  )
{
  if (!IsTraceHubPresent ()) {
    return;
  }

  UINT32  PwrmBase = PwrmBaseOrZero ();
  if ((PciExpressRead16 (TRACE_HUB_CONFIG (PCI_COMMAND_REGISTER)) & PCI_COMMAND_MEMORY_SPACE) == 0) {
    // Not in use: park it and hide it from the OS.
    MapTraceHubBar0 ();
    MmioOr32 (TRACE_HUB_BAR0 + 0x2000, BIT0);
    UnmapTraceHubBar0 ();
    ModifyPchSidebandReg32 (PID_PSF3, 0x338, MAX_UINT32, BIT0);
    ModifyPchSidebandReg32 (PID_PSF3, 0x31C, MAX_UINT32, BIT8);
    if ((PwrmBase != 0) && ((MmioRead32 (PwrmBase + PWRM_TRACE_HUB_STATE) & BIT31) == 0)) {
      IoWrite8 (POST_CODE_PORT, 0x50);
      MmioOr32 (PwrmBase + PWRM_TRACE_HUB_STATE, 0x80000001);
    }
  } else {
    MmioOr32 (TRACE_HUB_BAR0 + 0x2000, BIT0);
    if ((PwrmBase != 0) && ((MmioRead32 (PwrmBase + PWRM_TRACE_HUB_STATE) & BIT31) == 0)) {
      IoWrite8 (POST_CODE_PORT, 0x51);
      MmioWrite32 (PwrmBase + PWRM_TRACE_HUB_STATE, 0x80000000);
    }
  }
}

STATIC
VOID
ApplyWatchdogPolicy (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  PCH_WDT_EARLY_BLOCK  *Wdt = NULL;
  if ((PolicyTable == NULL) || EFI_ERROR (FindPolicyBlock (PolicyTable, &gPchWdtEarlyBlockGuid, (VOID **)&Wdt)) ||
      ((Wdt->Options & WDT_POLICY_DISABLE) == 0) || !WatchdogIsRunning ())
  {
    return;
  }

  WatchdogDisable ();
  UINT16  Port = GetWatchdogControlPort ();
  IoWrite32 (Port, WDT_ENTRY_BITS);
  IoWrite32 (Port, WDT_POLICY_STOP);
}

VOID
EFIAPI
RunPchEarlySteps (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  IoWrite8 (POST_CODE_PORT, 0x48);
  PCH_GENERAL_EARLY_BLOCK    *General   = NULL;
  PCH_TRACE_HUB_EARLY_BLOCK  *TraceHub  = NULL;
  PCH_PCIE_RP_EARLY_BLOCK    *RootPorts = NULL;
  if (PolicyTable != NULL) {
    FindPolicyBlock (PolicyTable, &gPchGeneralEarlyBlockGuid, (VOID **)&General);
    FindPolicyBlock (PolicyTable, &gPchTraceHubEarlyBlockGuid, (VOID **)&TraceHub);
    FindPolicyBlock (PolicyTable, &gPchPcieRpEarlyBlockGuid, (VOID **)&RootPorts);
  }

  if (General != NULL) {
    ProgramAcpiBase (General->AcpiIoBase);
  }

  PciExpressOr8 (PMC_CONFIG (PMC_GEN_PMCON_B_HIGH), BIT1);
  ProgramPwrmBase ();
  ApplyWatchdogPolicy (PolicyTable);

  IoWrite8 (POST_CODE_PORT, 0x49);
  RunHsioSteps (PolicyTable);

  if (RootPorts != NULL) {
    for (UINT32 Port = 0; Port < CountPchRootPorts (); Port++) {
      if ((RootPorts->EnabledPorts & (1U << Port)) == 0) {
        FabricHideRootPort (Port);
      }
    }
  }

  IoWrite8 (POST_CODE_PORT, 0x4A);
  ModifyPchSidebandReg32 (PID_PSTH, 4, (UINT32) ~BIT4, 0);
  ModifyPchSidebandReg32 (PID_PSTH, 4, MAX_UINT32, BIT0);

  IoWrite8 (POST_CODE_PORT, 0x4D);
  ConfigureTraceHub ((TraceHub != NULL) ? (UINT8)(TraceHub->Config[0] & 3) : TRACE_HUB_MODE_DISABLED);
  FinishTraceHub ();

  IoWrite8 (POST_CODE_PORT, 0x15);
  InstallSmbus2Ppi (PolicyTable);

  UINT32  Controllers = IsLp () ? 3 : (IsHGeneration2 () ? 6 : 5);
  if (QueryPchSeries () == PCH_SERIES_UNKNOWN) {
    Controllers = 0;
  }

  for (UINT32 Controller = 0; Controller < Controllers; Controller++) {
    SetRootPortGrantCounts ((UINT8)Controller, (UINT8)ReadControllerLaneConfig (Controller));
  }

  if ((General != NULL) && ((General->Reserved1E[2] & BIT0) != 0)) {
    ModifyPchSidebandReg8 (PID_DMI, 0x274D, 0xFF, BIT3);
  } else {
    ModifyPchSidebandReg8 (PID_DMI, 0x274D, (UINT8) ~BIT3, 0);
  }

  ModifyPchSidebandReg32 (PID_FIA, 0x20, MAX_UINT32, BIT31);

  IoWrite8 (POST_CODE_PORT, 0x52);
  InitHpet (PolicyTable);
  ClosePortDecode80 (PolicyTable);
  IoWrite8 (POST_CODE_PORT, 0x55);
}
