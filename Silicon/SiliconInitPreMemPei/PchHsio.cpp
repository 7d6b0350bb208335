/** @file
  The HSIO lanes of the PCH step: the lane lookups, the version check of
  the chipset HSIO table against the ME, writing that table to the lane
  PHYs, the SATA and PCI Express lane tuning from the policy, and the
  global PCI Express PHY setting.

  GetSataLane and GetPcieLane stay private to this module: unlike the
  lookups of the silicon support library they take lanes 30-33 of the
  generation-2 PCH-H without looking at their owner.
**/
#include "PchHsio.h"
#include "Heci.h"

#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>
#include <Guid/HsioVersionHob.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/PreMemoryPolicy.h>

// PHY registers of a lane, from its block base.
#define HSIO_LANE_CONTROL           0x000
#define HSIO_LANE_PCIE_04           0x004
#define HSIO_LANE_SATA_98           0x098
#define HSIO_LANE_PCIE_94           0x094
#define HSIO_LANE_A0                0x0A0
#define HSIO_LANE_SATA_150          0x150
#define HSIO_LANE_SATA_154          0x154
#define HSIO_LANE_PCIE_164          0x164
#define HSIO_LANE_SATA_168          0x168
#define HSIO_LANE_PCIE_DC           0x0DC
#define HSIO_LANE_13C               0x13C

// Common PHY registers.
#define HSIO_A8_STATUS              0x0038
#define HSIO_A8_GENERATION2         0x8238
#define HSIO_E9_PCIE_TUNING         0x8108
#define HSIO_E9_PCIE_TUNING_ENABLE  BIT10
#define HSIO_E9_PCIE_TUNING_LOAD    0x810C

#define HSIO_MAX_LANE               33
#define HSIO_NO_GLOBAL_TUNING       0xFF
#define HSIO_GLOBAL_TUNING_MAX      20

// Root-port registers.
#define ROOT_PORT_LINK_CONTROL      0x50
#define ROOT_PORT_LINK_DISABLE      BIT4
#define ROOT_PORT_LINK_STATUS       0x52
#define ROOT_PORT_DATA_LINK_ACTIVE  BIT13
#define LINK_WAIT_PASSES            100
#define LINK_WAIT_PASS_US           1000

// The PCIE_PEG_EARLY_BLOCK dword whose DMI link speed (bits 2-3) a table
// the ME does not know forces down to the first generation.
#define PEG_DMI_OPTIONS_OFFSET      0x1C
#define PEG_DMI_SPEED_GEN1          BIT2
#define PEG_DMI_SPEED_HIGH          BIT3

#define SATA_ENTRY_SIZE             12
#define PCIE_ENTRY_SIZE             8

/// First lane of each PHY group; a group's PHY port is mGroupPorts of the same index.
STATIC CONST UINT8  mLpGroupStart[] = { 0, 6, 10, 16 };
// The last value of each start table is an end bound, not a group: Lane < Start[Group + 1] needs
// it for the final group. PCH-LP uses three groups, generation-1 PCH-H four, and lanes 30-33 exist
// as a fifth group on generation-2 PCH-H alone.
STATIC CONST UINT8  mHGroupStart[]  = { 0, 6, 14, 22, 30, 34 };
STATIC CONST UINT8  mGroupPorts[]   = { PID_HSIO_PHY_EA, PID_HSIO_PHY_E9, PID_HSIO_PHY_A9, PID_HSIO_PHY_A8, PID_HSIO_PHY_B0 };

/// LPC device ids of the PCHs whose PCI Express lanes need the extra PHY settings.
STATIC CONST UINT16  mPcieLaneFixIds[] = { 0xA152, 0xA153, 0xA154, 0xA156, 0x9D4B, 0x9D4E, 0x9D50 };

/// The global PCI Express PHY setting by policy index.
STATIC CONST UINT8  mPcieTuningValues[HSIO_GLOBAL_TUNING_MAX + 1] = {
  0x00, 0x06, 0x0D, 0x14, 0x1A, 0x21, 0x28, 0x2E, 0x35, 0x3C, 0x42,
  0x49, 0x50, 0x56, 0x5D, 0x64, 0x6A, 0x71, 0x78, 0x7E, 0x85,
};

STATIC
BOOLEAN
IsGeneration2 (
  VOID
  )
{
  return QueryPchGeneration () == PCH_GENERATION_2;
}

STATIC
CONST HSIO_CHIPSET_TABLE *
SelectedChipsetTable (
  VOID
  )
{
  return FindHsioChipsetTable (QueryPchGeneration (), QueryPchStepping ());
}

// Each owner register packs eight 4-bit owner codes, lowest lane in the lowest nibble, so Register
// 0 covers lanes 0-7 and Register 3 covers lanes 24-31.
STATIC
UINT32
ReadLaneOwners (
  IN UINT32  Register
  )
{
  UINT32  Value = 0;
  ReadPchSidebandReg (PID_HSIO_FIA, (UINT16)FIA_LANE_OWNER (Register), 4, &Value);
  return Value;
}

/// Bits First..First+Width-1 of Value, at bit To.
STATIC
UINT32
Field (
  IN UINT32  Value,
  IN UINT32  First,
  IN UINT32  Width,
  IN UINT32  To
  )
{
  // Width has to stay below 32, since a shift by the full width of the type is undefined. Field
  // (0x15, 1, 6, 8) drops bit 0, keeps 0x0A and returns 0xA00.
  return ((Value >> First) & ((1U << Width) - 1)) << To;
}

/// Read-modify-write of a PHY register, then a read-back.
STATIC
VOID
ModifyPhy (
  IN UINT8   Port,
  IN UINT32  Offset,
  IN UINT32  AndMask,
  IN UINT32  OrMask
  )
{
  UINT32  Value = 0;
  ModifyPchSidebandReg32 (Port, (UINT16)Offset, AndMask, OrMask);
  ReadPchSidebandReg (Port, (UINT16)Offset, 4, &Value);
}

// ---------------------------------------------------------------------------
// Lane lookups.
// ---------------------------------------------------------------------------

EFI_STATUS
EFIAPI
GetHsioLaneOwner (
  IN UINT32  Lane,
  OUT UINT8  *Owner,
  OUT UINT8  *Port
  )
{
  // The last valid lane depends on series and generation: 15 on PCH-LP, 29 on generation-1 PCH-H,
  // 33 on generation-2 PCH-H. An unknown series is reported before the arguments are checked, and
  // the outputs are written on success only.
  UINT32  Series = QueryPchSeries ();
  UINT32  LastLane;
  if (Series == PCH_SERIES_LP) {
    LastLane = 15;
  } else if (Series == PCH_SERIES_H) {
    LastLane = IsGeneration2 () ? HSIO_MAX_LANE : 29;
  } else {
    return EFI_UNSUPPORTED;
  }

  if ((Owner == NULL) || (Port == NULL) || (Lane > LastLane)) {
    return EFI_INVALID_PARAMETER;
  }

  // Just generation-2 PCH-H gets here with such a lane, because the range check has stopped the
  // others. These lanes are answered without reading the FIA.
  if (Lane >= 30) {
    *Owner = HSIO_OWNER_PCIE;
    *Port  = PID_HSIO_PHY_B0;
    return EFI_SUCCESS;
  }

  // Lane has passed the range check, which ends where the group tables end, so this lookup finds a
  // group. For lane 13 the owner comes from register 13 / 8 = 1, bits 20-23, as 13 % 8 = 5 and 4 *
  // 5 = 20.
  HSIO_LANE_INFO  Info;
  GetHsioLaneInfo (Lane, &Info);
  *Owner = (UINT8)((ReadLaneOwners (Lane / 8) >> (4 * (Lane % 8))) & 0xF);
  *Port  = Info.PhyPort;
  return EFI_SUCCESS;
}

// Finds the PHY port and register block of a lane by walking the group start table of the series.
// A block is 0x200 bytes and is counted from the first lane of the group: lane 15 of a PCH-H lies
// in the group starting at 14, so it gets PID_HSIO_PHY_A9 and base 0x200. On PCH-LP the same lane
// is in the group starting at 10 and gets base 0xA00. A lane past the last group returns
// EFI_INVALID_PARAMETER and leaves Record untouched.
EFI_STATUS
EFIAPI
GetHsioLaneInfo (
  IN UINT32           Lane,
  OUT HSIO_LANE_INFO  *Record
  )
{
  CONST UINT8  *Start;
  UINT32       Groups;
  switch (QueryPchSeries ()) {
    case PCH_SERIES_LP:
      Start  = mLpGroupStart;
      Groups = 3;
      break;
    case PCH_SERIES_H:
      Start  = mHGroupStart;
      Groups = IsGeneration2 () ? 5 : 4;
      break;
    default:
      return EFI_UNSUPPORTED;
  }

  if (Record == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  for (UINT32 Group = 0; Group < Groups; Group++) {
    if (Lane < Start[Group + 1]) {
      Record->Lane    = (UINT8)Lane;
      Record->PhyPort = mGroupPorts[Group];
      Record->Base    = (UINT16)((Lane - Start[Group]) * 0x200);
      return EFI_SUCCESS;
    }
  }

  return EFI_INVALID_PARAMETER;
}

/// Lane when its FIA owner is Owner.
STATIC
BOOLEAN
LaneOwnedBy (
  IN UINT8  Lane,
  IN UINT8  Owner
  )
{
  // The preset lies outside the 4-bit range of owner codes. A lane the PCH does not have makes the
  // lookup fail and gives FALSE, so callers may probe lanes beyond the end.
  UINT8  Code = 0xFF;
  UINT8  Port;
  return !EFI_ERROR (GetHsioLaneOwner (Lane, &Code, &Port)) && (Code == Owner);
}

// Finds the lane that serves a SATA port by asking the FIA about each candidate in order. On PCH-H
// port 0 takes lane 18 if SATA owns it, otherwise lane 22. If SATA owns neither, the result is
// EFI_UNSUPPORTED and Lane is not written; ProgramHsioLaneSettings then skips the port.
EFI_STATUS
EFIAPI
GetSataLane (
  IN UINT32  Port,
  OUT UINT8  *Lane
  )
{
  // Candidate lanes of each SATA port; the first owned by SATA serves it.
  STATIC CONST UINT8  LpLanes[3][2] = { { 10, 0xFF }, { 11, 14 }, { 15, 0xFF } };
  STATIC CONST UINT8  HLanes[8][2]  = {
    { 18, 22 }, { 19, 23 }, { 24, 0xFF }, { 25, 0xFF }, { 26, 0xFF }, { 27, 0xFF }, { 28, 0xFF }, { 29, 0xFF },
  };

  CONST UINT8  *Candidates;
  switch (QueryPchSeries ()) {
    case PCH_SERIES_LP:
      if (Port >= ARRAY_SIZE (LpLanes)) {
        return EFI_INVALID_PARAMETER;
      }

      Candidates = LpLanes[Port];
      break;
    case PCH_SERIES_H:
      if (Port >= ARRAY_SIZE (HLanes)) {
        return EFI_INVALID_PARAMETER;
      }

      Candidates = HLanes[Port];
      break;
    default:
      return EFI_UNSUPPORTED;
  }

  if (Lane == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // 0xFF marks a port without a second candidate and has to be filtered before the owner lookup.
  // When SATA owns both lanes, the first one wins.
  for (UINT32 Index = 0; Index < 2; Index++) {
    if ((Candidates[Index] != 0xFF) && LaneOwnedBy (Candidates[Index], HSIO_OWNER_SATA)) {
      *Lane = Candidates[Index];
      return EFI_SUCCESS;
    }
  }

  return EFI_UNSUPPORTED;
}

// Maps a zero-based root port to its lane by a fixed offset, then confirms the owner. On PCH-LP
// ports 0-11 are lanes 4-15. On PCH-H ports 0-7 are lanes 6-13, ports 8-19 are lanes 18-29, and
// generation 2 adds ports 20-23 on lanes 30-33. Lanes 14-17 of a PCH-H are never returned.
EFI_STATUS
EFIAPI
GetPcieLane (
  IN UINT32  Port,
  OUT UINT8  *Lane
  )
{
  if (Lane == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8  Candidate;
  switch (QueryPchSeries ()) {
    case PCH_SERIES_LP:
      if (Port >= 12) {
        return EFI_UNSUPPORTED;
      }

      Candidate = (UINT8)(Port + 4);
      break;
    case PCH_SERIES_H:
      if (Port < 8) {
        Candidate = (UINT8)(Port + 6);
      } else if (Port < 20) {
        Candidate = (UINT8)(Port + 10);
      } else if ((Port < 24) && IsGeneration2 ()) {
        // These lanes have no owner field: they are always PCI Express.
        *Lane = (UINT8)(Port + 10);
        return EFI_SUCCESS;
      } else {
        return EFI_UNSUPPORTED;
      }

      break;
    default:
      return EFI_UNSUPPORTED;
  }

  // Some lanes can go to either controller: lane 18 of a PCH-H is root port 8 here and also a
  // candidate of SATA port 0. The owner code decides, so the two lookups do not both claim it.
  if (!LaneOwnedBy (Candidate, HSIO_OWNER_PCIE)) {
    return EFI_UNSUPPORTED;
  }

  *Lane = Candidate;
  return EFI_SUCCESS;
}

/// Owner code Owner in nibbles First..Last of Register.
STATIC
BOOLEAN
OwnerInNibbles (
  IN UINT32  Register,
  IN UINT32  First,
  IN UINT32  Last,
  IN UINT8   Owner
  )
{
  for (UINT32 Nibble = First; Nibble <= Last; Nibble++) {
    if (((Register >> (4 * Nibble)) & 0xF) == Owner) {
      return TRUE;
    }
  }

  return FALSE;
}

// Tells whether a table entry for PHY port Port concerns a lane that OwnerCode really owns. A to D
// are owner registers 0-3, so nibble n of B is lane 8 + n, and the nibble ranges follow the lane
// groups: on PCH-H the E9 group is lanes 6-13, which is nibbles 6-7 of A and 0-5 of B. One
// matching lane in the group is enough. Ports outside the lane groups apply to any owner.
EFI_STATUS
EFIAPI
IsHsioTableEntryApplicable (
  IN UINT8   Port,
  IN UINT8   OwnerCode,
  IN UINT32  A,
  IN UINT32  B,
  IN UINT32  C,
  IN UINT32  D,
  IN UINT32  Series
  )
{
  BOOLEAN  Lp = (Series == PCH_SERIES_LP);
  BOOLEAN  Applies;
  switch (Port) {
    case PID_HSIO_PHY_EA:
      Applies = OwnerInNibbles (A, 0, 5, OwnerCode);
      break;
    case PID_HSIO_PHY_E9:
      Applies = OwnerInNibbles (A, 6, 7, OwnerCode) || OwnerInNibbles (B, 0, Lp ? 1 : 5, OwnerCode);
      break;
    case PID_HSIO_PHY_A9:
      Applies = Lp ? OwnerInNibbles (B, 2, 7, OwnerCode)
                   : (OwnerInNibbles (B, 6, 7, OwnerCode) || OwnerInNibbles (C, 0, 5, OwnerCode));
      break;
    case PID_HSIO_PHY_A8:
      // PCH-LP has no lanes in this group, so there is no owner to compare and the entry applies.
      // The short circuit also means C and D are not consulted on PCH-LP, where the caller passes
      // zero for them.
      Applies = Lp || OwnerInNibbles (C, 6, 7, OwnerCode) || OwnerInNibbles (D, 0, 5, OwnerCode);
      break;
    case PID_HSIO_PHY_B0:
      Applies = (OwnerCode == HSIO_OWNER_PCIE);
      break;
    default:
      Applies = TRUE;
      break;
  }

  return Applies ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Version check and chipset table.
// ---------------------------------------------------------------------------

EFI_STATUS
EFIAPI
CheckHsioVersion (
  VOID
  )
{
  // S3 resume skips the comparison, so the chipset table is then written without asking the ME and
  // no version HOB is built. If the boot mode can not be read, the check goes ahead as on a normal
  // boot.
  EFI_BOOT_MODE  BootMode;
  if (!EFI_ERROR (PeiServicesGetBootMode (&BootMode)) && (BootMode == BOOT_ON_S3_RESUME)) {
    return EFI_SUCCESS;
  }

  // Without a table for this generation and stepping there is nothing to compare. The error makes
  // RunHsioSteps leave out the lane and PCI Express tuning as well, not just the table.
  CONST HSIO_CHIPSET_TABLE  *Table = SelectedChipsetTable ();
  if (Table == NULL) {
    return EFI_UNSUPPORTED;
  }

  POLICY_BLOCK_TABLE  *PolicyTable = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&PolicyTable)) ||
      (PolicyTable == NULL))
  {
    return EFI_UNSUPPORTED;
  }

  // Without the HSIO block nobody asked for the check.
  PCH_HSIO_EARLY_BLOCK  *Hsio = NULL;
  if (EFI_ERROR (FindPolicyBlock (PolicyTable, &gPchHsioEarlyBlockGuid, (VOID **)&Hsio)) ||
      ((Hsio->Options & BIT0) == 0))
  {
    return EFI_SUCCESS;
  }

  // The HOB keeps the ME's answer, so a later call compares against it without querying the ME
  // again. The comparison uses the version of the table selected now, not the table version stored
  // in the HOB.
  HSIO_VERSION_HOB_DATA  *Versions = NULL;
  VOID                   *Hob      = GetFirstGuidHob (&gHsioVersionHobGuid);
  if (Hob != NULL) {
    Versions = (HSIO_VERSION_HOB_DATA *)GET_GUID_HOB_DATA (Hob);
  } else {
    UINT16  MeVersion = 0;
    if (EFI_ERROR (QueryMeHsioVersion (&MeVersion))) {
      // The ME can not tell: trust the table.
      return EFI_SUCCESS;
    }

    HSIO_VERSION_HOB_DATA  Data = { HSIO_VERSION_HOB_REVISION, { 0, 0, 0 }, MeVersion, Table->Version };
    // BuildGuidDataHob copies Data into the HOB and returns the address of that copy, so Versions
    // stays valid after the local goes out of scope.
    Versions = (HSIO_VERSION_HOB_DATA *)BuildGuidDataHob (&gHsioVersionHobGuid, &Data, sizeof (Data));
    if (Versions == NULL) {
      return EFI_ABORTED;
    }
  }

  if (Versions->MeVersion == Table->Version) {
    return EFI_SUCCESS;
  }

  // The ME knows another table: keep the DMI link at its first speed.
  PCIE_PEG_EARLY_BLOCK  *Peg = NULL;
  // This edits the policy block in place, so code that reads the block later sees the lowered
  // speed. Bits 2-3 become 01 whatever they held: 0x0C and 0x08 both turn into 0x04, and the other
  // bits stay. A missing block is tolerated, but the mismatch is still returned.
  if (!EFI_ERROR (FindPolicyBlock (PolicyTable, &gPciePegEarlyBlockGuid, (VOID **)&Peg))) {
    UINT32  *DmiOptions = (UINT32 *)((UINT8 *)Peg + PEG_DMI_OPTIONS_OFFSET);
    *DmiOptions = (*DmiOptions & ~PEG_DMI_SPEED_HIGH) | PEG_DMI_SPEED_GEN1;
  }

  return EFI_UNSUPPORTED;
}

// Writes the chipset table selected for this PCH, then adds fixes that depend on generation,
// series and LPC device id. Entries that touch registers shared by a lane type are filtered
// through IsHsioTableEntryApplicable; the others are written as they are. The fixes follow the
// table, so their bits are applied on top of its values. Without a table the loop does nothing and
// the fixes still run.
VOID
EFIAPI
ProgramHsioChipsetTable (
  VOID
  )
{
  UINT32   Series = QueryPchSeries ();
  BOOLEAN  H      = (Series == PCH_SERIES_H);
  UINT32   A      = ReadLaneOwners (0);
  UINT32   B      = ReadLaneOwners (1);
  // PCH-LP has just 16 lanes, which registers 0 and 1 cover, so the upper two are read on PCH-H
  // alone.
  UINT32   C      = H ? ReadLaneOwners (2) : 0;
  UINT32   D      = H ? ReadLaneOwners (3) : 0;

  CONST HSIO_CHIPSET_TABLE  *Table = SelectedChipsetTable ();
  for (UINT32 Index = 0; (Table != NULL) && (Index < Table->Count); Index++) {
    CONST HSIO_CHIPSET_ENTRY  *Entry = &Table->Entries[Index];
    // An entry is filtered by owner when its offset is in 0x8000-0xBFFF and any of bits 9-13 is
    // set. Offset 0x8238 has bit 9 set and is filtered; 0x8108 has none of these bits and is
    // written unconditionally, as is a lane offset such as 0x0154.
    BOOLEAN                   ByOwner = ((Entry->Offset & 0xC000) == 0x8000) && ((Entry->Offset & 0x3E00) != 0);
    if (ByOwner && EFI_ERROR (IsHsioTableEntryApplicable (Entry->PhyPort, Entry->OwnerCode, A, B, C, D, Series))) {
      continue;
    }

    WritePchSidebandReg (Entry->PhyPort, Entry->Offset, 4, Entry->Value);
  }

  if (IsGeneration2 ()) {
    UINT32  Status = 0;
    ReadPchSidebandReg (PID_HSIO_PHY_A8, HSIO_A8_STATUS, 4, &Status);
    WritePchSidebandReg (PID_HSIO_PHY_A8, HSIO_A8_GENERATION2, 4, 0x7A);
  }

  if (H) {
    // These are the first four lanes of the A9 group on PCH-H, with bases 0x000 to 0x600. Bit 29
    // of register 0x13C is made the inverse of bit 31 of the control register, lane by lane.
    for (UINT32 Lane = 14; Lane <= 17; Lane++) {
      HSIO_LANE_INFO  Info;
      UINT32          Control = 0;
      if (EFI_ERROR (GetHsioLaneInfo (Lane, &Info))) {
        continue;
      }

      ReadPchSidebandReg (Info.PhyPort, (UINT16)(Info.Base + HSIO_LANE_CONTROL), 4, &Control);
      if ((Control & BIT31) == 0) {
        ModifyPhy (Info.PhyPort, Info.Base + HSIO_LANE_13C, MAX_UINT32, BIT29);
      } else {
        ModifyPhy (Info.PhyPort, Info.Base + HSIO_LANE_13C, (UINT32) ~BIT29, 0);
      }
    }
  }

  BOOLEAN  PcieFix = IsGeneration2 ();
  // Offset 2 of PCI configuration space is the device id. Generation 2 needs the extra settings
  // whatever its id; other PCHs need them if the id is listed.
  UINT16   LpcId   = PciExpressRead16 (PCI_EXPRESS_LIB_ADDRESS (0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, 2));
  for (UINTN Index = 0; Index < ARRAY_SIZE (mPcieLaneFixIds); Index++) {
    PcieFix = PcieFix || (LpcId == mPcieLaneFixIds[Index]);
  }

  if (!PcieFix) {
    return;
  }

  // The loop does not depend on the series: LaneOwnedBy returns FALSE for lanes this PCH lacks,
  // and lanes 30-33 of generation 2 count as PCI Express.
  for (UINT32 Lane = 0; Lane <= HSIO_MAX_LANE + 1; Lane++) {
    HSIO_LANE_INFO  Info;
    if (!LaneOwnedBy ((UINT8)Lane, HSIO_OWNER_PCIE) || EFI_ERROR (GetHsioLaneInfo (Lane, &Info))) {
      continue;
    }

    ModifyPhy (Info.PhyPort, Info.Base + HSIO_LANE_PCIE_04, MAX_UINT32, BIT14 | BIT15);
    ModifyPhy (Info.PhyPort, Info.Base + HSIO_LANE_PCIE_DC, MAX_UINT32, BIT25);
  }
}

// ---------------------------------------------------------------------------
// Lane tuning from the policy.
// ---------------------------------------------------------------------------

/// One PHY register of a lane: the fields of the settings that are switched on.
typedef struct {
  UINT32  AndMask;
  UINT32  OrMask;
} PHY_FIELDS;

// Collects one optional 6-bit setting into the masks of a register, so several settings share a
// single read-modify-write. Setting 0x15 with First 1 and To 8 clears bits 8-13 through AndMask
// 0xFFFFC0FF and adds 0xA00 to OrMask. A disabled setting leaves both masks alone, which keeps the
// hardware value.
STATIC
VOID
PutField (
  IN OUT PHY_FIELDS  *Fields,
  IN BOOLEAN         Enabled,
  IN UINT32          Setting,
  IN UINT32          First,
  IN UINT32          To
  )
{
  if (Enabled) {
    Fields->AndMask &= ~(0x3FU << To);
    Fields->OrMask  |= Field (Setting, First, 6, To);
  }
}

STATIC
VOID
WriteFields (
  IN UINT8              Port,
  IN UINT32             Offset,
  IN CONST PHY_FIELDS  *Fields
  )
{
  // Every enabled field clears bits in AndMask, even when its value is 0. An untouched mask
  // therefore means no setting was enabled, and the register is not accessed at all.
  if (Fields->AndMask != MAX_UINT32) {
    ModifyPhy (Port, Offset, Fields->AndMask, Fields->OrMask);
  }
}

// Applies the three policy dwords of a SATA port to its lane. Each dword packs settings seven bits
// apart: enable bits at 0, 7, 14 and 21, each followed by its 6-bit value. Settings for the same
// register are gathered in Fields, which has to be reset before the next register or the old masks
// would leak into it.
STATIC
VOID
TuneSataLane (
  IN CONST HSIO_LANE_INFO  *Info,
  IN UINT32                S0,
  IN UINT32                S1,
  IN UINT32                S2
  )
{
  PHY_FIELDS  Fields = { MAX_UINT32, 0 };
  PutField (&Fields, (S0 & BIT0) != 0, S0, 1, 8);
  PutField (&Fields, (S0 & BIT7) != 0, S0, 8, 0);
  WriteFields (Info->PhyPort, Info->Base + HSIO_LANE_SATA_154, &Fields);

  // This setting needs two registers: bit 16 of 0x168 is set first, then the value goes to bits
  // 24-29 of 0x150. It therefore bypasses the field collection.
  if ((S0 & BIT14) != 0) {
    ModifyPhy (Info->PhyPort, Info->Base + HSIO_LANE_SATA_168, MAX_UINT32, BIT16);
    ModifyPhy (Info->PhyPort, Info->Base + HSIO_LANE_SATA_150, ~(0x3FU << 24), Field (S0, 15, 6, 24));
  }

  Fields = { MAX_UINT32, 0 };
  PutField (&Fields, (S0 & BIT21) != 0, S0, 22, 8);
  PutField (&Fields, (S1 & BIT0) != 0, S1, 1, 16);
  PutField (&Fields, (S1 & BIT7) != 0, S1, 8, 24);
  WriteFields (Info->PhyPort, Info->Base + HSIO_LANE_A0, &Fields);

  Fields = { MAX_UINT32, 0 };
  PutField (&Fields, (S1 & BIT14) != 0, S1, 15, 0);
  PutField (&Fields, (S1 & BIT21) != 0, S1, 22, 8);
  PutField (&Fields, (S2 & BIT0) != 0, S2, 1, 16);
  WriteFields (Info->PhyPort, Info->Base + HSIO_LANE_SATA_98, &Fields);
}

// Builds a little-endian dword byte by byte, so the entry in the policy's byte array needs no
// alignment. Bytes 15 00 00 00 give 0x15.
STATIC
UINT32
SettingDword (
  IN CONST UINT8  *Entries,
  IN UINT32       Index
  )
{
  return (UINT32)Entries[4 * Index] | ((UINT32)Entries[4 * Index + 1] << 8) | ((UINT32)Entries[4 * Index + 2] << 16) |
         ((UINT32)Entries[4 * Index + 3] << 24);
}

// Applies the per-port policy to the lanes, SATA first and then PCI Express. Both blocks are
// optional, and a port that owns no lane is skipped. Tuning certain receiver fields takes the root
// port's link down for a moment; the links that were up are collected in a bit mask and awaited
// together at the end, so their training times overlap instead of adding up.
VOID
EFIAPI
ProgramHsioLaneSettings (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  PCH_HSIO_LANE_EARLY_BLOCK  *Sata = NULL;
  PCH_HSIO_PCIE_EARLY_BLOCK  *Pcie = NULL;
  if (PolicyTable != NULL) {
    FindPolicyBlock (PolicyTable, &gPchHsioLaneEarlyBlockGuid, (VOID **)&Sata);
    FindPolicyBlock (PolicyTable, &gPchHsioPcieEarlyBlockGuid, (VOID **)&Pcie);
  }

  // The limit is the smaller of the ports on this PCH and the 12-byte entries the policy array
  // holds. sizeof does not evaluate its operand, so this line is valid even with Sata at NULL; the
  // loop condition does the real test.
  UINT32  SataPorts = MIN ((UINT32)CountPchSataPorts (), (UINT32)(sizeof (Sata->Config) / SATA_ENTRY_SIZE));
  for (UINT32 Port = 0; (Sata != NULL) && (Port < SataPorts); Port++) {
    UINT8           Lane;
    HSIO_LANE_INFO  Info;
    if (EFI_ERROR (GetSataLane (Port, &Lane)) || EFI_ERROR (GetHsioLaneInfo (Lane, &Info))) {
      continue;
    }

    CONST UINT8  *Entry = &Sata->Config[Port * SATA_ENTRY_SIZE];
    TuneSataLane (&Info, SettingDword (Entry, 0), SettingDword (Entry, 1), SettingDword (Entry, 2));
  }

  if (Pcie == NULL) {
    return;
  }

  // Ports whose link was up before their lane was tuned, to wait for.
  UINT32  LinksToWaitFor = 0;
  UINT32  RootPorts = MIN ((UINT32)CountPchRootPorts (), (UINT32)(sizeof (Pcie->Config) / PCIE_ENTRY_SIZE));
  for (UINT32 Port = 0; Port < RootPorts; Port++) {
    UINT8           Lane;
    HSIO_LANE_INFO  Info;
    if (EFI_ERROR (GetPcieLane (Port, &Lane)) || EFI_ERROR (GetHsioLaneInfo (Lane, &Info))) {
      continue;
    }

    CONST UINT8  *Entry   = &Pcie->Config[Port * PCIE_ENTRY_SIZE];
    UINT32       P0       = SettingDword (Entry, 0);
    UINT32       P1       = SettingDword (Entry, 1);
    UINT32       Config   = RootPortConfigAddress (Port);
    // Only the fields at bits 8-13 of lane registers 0xA0 and 0x94 demand a link restart. Policies
    // that change just the other fields leave the link running.
    BOOLEAN      Retrain  = ((P0 & BIT7) != 0) || ((P1 & BIT0) != 0);

    if ((P0 & BIT0) != 0) {
      ModifyPhy (Info.PhyPort, Info.Base + HSIO_LANE_PCIE_164, 0xFFE0FFFF, Field (P0, 1, 6, 16));
    }

    if (Retrain) {
      // The receiver settings change only while the link is down.
      if ((MmioRead16 (Config) != 0xFFFF) &&
          ((MmioRead16 (Config + ROOT_PORT_LINK_STATUS) & ROOT_PORT_DATA_LINK_ACTIVE) != 0))
      {
        // The link state has to be sampled before the disable bit is set, because disabling drops
        // the link. Ports with nothing attached are not recorded and so cost no waiting time. An
        // id of 0xFFFF means the root port does not answer.
        LinksToWaitFor |= 1U << Port;
      }

      // Byte access confines the change to Link Control. A dword write would also reach Link
      // Status at 0x52, which has bits that are cleared by writing one.
      MmioOr8 (Config + ROOT_PORT_LINK_CONTROL, ROOT_PORT_LINK_DISABLE);
    }

    PHY_FIELDS  Fields = { MAX_UINT32, 0 };
    PutField (&Fields, (P0 & BIT7) != 0, P0, 8, 8);
    PutField (&Fields, (P0 & BIT14) != 0, P0, 15, 16);
    PutField (&Fields, (P0 & BIT21) != 0, P0, 22, 24);
    WriteFields (Info.PhyPort, Info.Base + HSIO_LANE_A0, &Fields);

    Fields = { MAX_UINT32, 0 };
    PutField (&Fields, (P1 & BIT0) != 0, P1, 1, 8);
    PutField (&Fields, (P1 & BIT7) != 0, P1, 8, 16);
    WriteFields (Info.PhyPort, Info.Base + HSIO_LANE_PCIE_94, &Fields);

    Fields = { MAX_UINT32, 0 };
    PutField (&Fields, (P1 & BIT14) != 0, P1, 15, 8);
    WriteFields (Info.PhyPort, Info.Base + HSIO_LANE_SATA_98, &Fields);

    // The link comes back only after all three registers are written, so training starts with the
    // complete set of new values.
    if (Retrain) {
      MmioAnd8 (Config + ROOT_PORT_LINK_CONTROL, (UINT8) ~ROOT_PORT_LINK_DISABLE);
    }
  }

  // Waits at most 100 passes of 1000 microseconds, about 100 ms for all ports together. The delay
  // is skipped once the last link is active. A link that stays down is given up without an error.
  for (UINT32 Pass = 0; (Pass < LINK_WAIT_PASSES) && (LinksToWaitFor != 0); Pass++) {
    for (UINT32 Port = 0; Port < RootPorts; Port++) {
      if (((LinksToWaitFor & (1U << Port)) != 0) &&
          ((MmioRead16 (RootPortConfigAddress (Port) + ROOT_PORT_LINK_STATUS) & ROOT_PORT_DATA_LINK_ACTIVE) != 0))
      {
        LinksToWaitFor &= ~(1U << Port);
      }
    }

    if (LinksToWaitFor != 0) {
      MicroSecondDelay (LINK_WAIT_PASS_US);
    }
  }
}

// Sets the PCI Express value that all lanes share, chosen by the policy selector. 0xFF leaves the
// hardware as it is, while 0 is a real index that gets written. Larger selectors are capped: 30
// becomes 20 and picks 0x85, which lands in bits 16-23 as 0x00850000.
VOID
EFIAPI
ProgramHsioPcieTuning (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  PCH_HSIO_PCIE_EARLY_BLOCK  *Pcie = NULL;
  if ((PolicyTable == NULL) || EFI_ERROR (FindPolicyBlock (PolicyTable, &gPchHsioPcieEarlyBlockGuid, (VOID **)&Pcie)) ||
      (Pcie->TableSelector == HSIO_NO_GLOBAL_TUNING))
  {
    return;
  }

  UINT32  Index = MIN ((UINT32)Pcie->TableSelector, (UINT32)HSIO_GLOBAL_TUNING_MAX);
  UINT32  Value = 0;
  // The order matters: the enable bit is off while the value changes, bit 0 of the load register
  // is set once the value is in place, and only then is the enable bit set again.
  ModifyPchSidebandReg32 (PID_HSIO_PHY_E9, HSIO_E9_PCIE_TUNING, (UINT32) ~HSIO_E9_PCIE_TUNING_ENABLE, 0);
  ModifyPchSidebandReg32 (PID_HSIO_PHY_E9, HSIO_E9_PCIE_TUNING, (UINT32) ~(0xFFU << 16),
                          (UINT32)mPcieTuningValues[Index] << 16);
  ModifyPchSidebandReg32 (PID_HSIO_PHY_E9, HSIO_E9_PCIE_TUNING_LOAD, MAX_UINT32, BIT0);
  ModifyPchSidebandReg32 (PID_HSIO_PHY_E9, HSIO_E9_PCIE_TUNING, MAX_UINT32, HSIO_E9_PCIE_TUNING_ENABLE);
  ReadPchSidebandReg (PID_HSIO_PHY_E9, HSIO_E9_PCIE_TUNING, 4, &Value);
}

// Runs the version check as a gate for all programming: any error, including a missing table or
// policy, leaves the lanes as they were.
VOID
EFIAPI
RunHsioSteps (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  if (EFI_ERROR (CheckHsioVersion ())) {
    return;
  }

  // The table goes first because the later steps change single fields by read-modify-write. In the
  // reverse order, table entries for the same registers would overwrite the policy's values.
  ProgramHsioChipsetTable ();
  ProgramHsioLaneSettings (PolicyTable);
  ProgramHsioPcieTuning (PolicyTable);
}
