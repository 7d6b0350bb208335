/** @file
  PCH policy from setup: the PCH setup snapshot into the watchdog, root-port
  and HSIO blocks, with the board's HSIO tuning tables, and the SPD write
  protection from "PchSetup".
**/
#include "PolicyUpdater.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/SiliconSupportLib.h>

// Carries PCH setup choices into the early policy blocks. UpdatePchPolicy takes a snapshot and
// finds the blocks, then ApplyHsioTuning picks a pair of board tables by PCH generation and
// stepping and turns matching entries into per-port overrides. The secondary table is consulted
// only when the primary matches nothing. UpdatePchSmbusFromSetup stands apart and works from its
// own setup copy. Blocks that are not found are skipped.
#define PCH_SETUP_SPD_WRITE_DISABLE  0xEF4

#define HSIO_KIND_PCIE               0
#define HSIO_KIND_SATA               2
#define HSIO_SATA_REG_150            0x150
#define HSIO_SATA_REG_A0             0xA0
#define HSIO_PCIE_REG_164            0x164
#define ROOT_PORT_LANE_CONFIG        0xFC      ///< bits 14-15 of the group's first port

#pragma pack(push, 1)
///
/// One entry of a board HSIO tuning table.
///
typedef struct {
  UINT8   Lane;
  UINT8   Kind;            ///< HSIO_KIND_*
  UINT16  Register;
  UINT32  Value;
  // A clear bit marks a register bit that the entry supplies; the tuning code tests for clear bits
  // before it takes a field from Value.
  UINT32  Mask;
  UINT16  Selector;
  UINT8   Reserved[2];
} HSIO_TUNING_ENTRY;
#pragma pack(pop)

// The tables are read in place through addresses from the board block, so this layout must match
// their bytes exactly.
STATIC_ASSERT (sizeof (HSIO_TUNING_ENTRY) == 16, "HSIO_TUNING_ENTRY size");
STATIC_ASSERT (OFFSET_OF (HSIO_TUNING_ENTRY, Selector) == 12, "HSIO_TUNING_ENTRY.Selector");

namespace {

typedef struct {
  CONST HSIO_TUNING_ENTRY  *Entries;
  UINT32                   Count;
} HSIO_TUNING_TABLE;

///
/// Where the board block keeps a table set: indexes into its sixteen
/// dwords from +0x3AC (primary pointer, secondary pointer, primary count,
/// secondary count).
///
typedef struct {
  UINT8  Primary, Secondary, PrimaryCount, SecondaryCount;
} HSIO_TABLE_SET;

// The values index mTableSets and must keep its order. SetNone lies one past its end and must be
// ruled out before indexing.
enum { SetA, SetB, SetC, SetD, SetNone };

// Each secondary item lies 0x20 bytes, or eight dwords, after its primary one. For the first set
// that gives pointers at indexes 0 and 8 and counts at 2 and 10; the highest index in use is 15.
CONST HSIO_TABLE_SET  mTableSets[] = {
  { (0x3AC - 0x3AC) / 4, (0x3CC - 0x3AC) / 4, (0x3B4 - 0x3AC) / 4, (0x3D4 - 0x3AC) / 4 },
  { (0x3B0 - 0x3AC) / 4, (0x3D0 - 0x3AC) / 4, (0x3B8 - 0x3AC) / 4, (0x3D8 - 0x3AC) / 4 },
  { (0x3BC - 0x3AC) / 4, (0x3DC - 0x3AC) / 4, (0x3C4 - 0x3AC) / 4, (0x3E4 - 0x3AC) / 4 },
  { (0x3C0 - 0x3AC) / 4, (0x3E0 - 0x3AC) / 4, (0x3C8 - 0x3AC) / 4, (0x3E8 - 0x3AC) / 4 },
};

// On the first generation, pairs of steppings share a set, for example 0x23 and 0x24 use SetC. On
// any other generation only stepping 0x40 has one, SetB.
UINT32
SelectTableSet (
  VOID
  )
{
  UINT32  Stepping = QueryPchStepping ();

  if (QueryPchGeneration () == PCH_GENERATION_1) {
    switch (Stepping) {
      case 0x01: case 0x02: return SetA;
      case 0x03: case 0x04: return SetB;
      case 0x23: case 0x24: return SetC;
      case 0x25: case 0x26: return SetD;
      default:              return SetNone;
    }
  }

  return (Stepping == 0x40) ? SetB : SetNone;
}

/// The lane configuration of the group of four root ports starting at FirstPort.
UINT32
ReadGroupLaneConfig (
  IN UINT32  FirstPort
  )
{
  UINT32  Device   = 0;
  UINT32  Function = 0;

  // A port that cannot be looked up reports 0, the value for four separate links, so its group
  // shares nothing.
  if (EFI_ERROR (LookupRootPortDevFun (FirstPort, &Device, &Function))) {
    return 0;
  }

  return (MmioRead32 (PciExpressFunctionBase (0, Device, Function) + ROOT_PORT_LANE_CONFIG) >> 14) & 3;
}

/// Root ports bundled into one link share the tuning of the link's first port.
VOID
BundleRootPortSelectors (
  IN OUT UINT8  *Selectors,
  IN UINT32     RootPorts
  )
{
  // An incomplete last group is not bundled: with 10 ports, ports 8 and 9 keep their own
  // selectors.
  for (UINT32 First = 0; First + 4 <= RootPorts; First += 4) {
    UINT32  Config = ReadGroupLaneConfig (First);
    if (Config == 0) {
      continue;                                  // four x1 links
    }

    // Any nonzero configuration joins the first two ports. Selectors 5, 1, 7, 2 become 5, 5, 7, 2
    // for configuration 1, 5, 5, 7, 7 for 2, and 5, 5, 5, 5 for 3.
    Selectors[First + 1] = Selectors[First];
    if (Config == 3) {                           // one x4 link
      Selectors[First + 2] = Selectors[First];
      Selectors[First + 3] = Selectors[First];
    } else if (Config == 2) {                    // two x2 links
      Selectors[First + 3] = Selectors[First + 2];
    }
  }
}

/// SATA tuning of one table; returns the number of entries that matched a port.
UINT32
TuneSataLanes (
  IN CONST HSIO_TUNING_TABLE   &Table,
  IN CONST PCH_SETUP_SNAPSHOT  *Snapshot,
  IN VOID                      *HsioLane
  )
{
  UINT32  Matched   = 0;
  UINT32  SataPorts = CountPchSataPorts ();

  for (UINT32 Port = 0; (Port < SataPorts) && (Port < PCH_SNAPSHOT_MAX_SATA_PORTS); Port++) {
    UINT32  Lane = 0;
    if (EFI_ERROR (GetSataPortLane (Port, &Lane))) {
      continue;
    }

    UINTN  Entry = PCH_HSIO_LANE_ENTRIES + Port * PCH_HSIO_LANE_ENTRY_SIZE;
    for (UINT32 Index = 0; Index < Table.Count; Index++) {
      CONST HSIO_TUNING_ENTRY  &T = Table.Entries[Index];
      if ((T.Lane != Lane) || (T.Kind != HSIO_KIND_SATA) || (T.Selector != Snapshot->SataTuningSelector[Port])) {
        continue;
      }

      // The match counts even if the register or mask below leads to no write, and it is enough to
      // keep the secondary table from being used.
      Matched++;
      // All six bits 24-29 must be supplied. Value 0x2A000000 with mask 0xC0FFFFFF sets the enable
      // bit 14 and puts 0x2A in bits 15-20.
      if ((T.Register == HSIO_SATA_REG_150) && ((T.Mask & 0x3F000000U) == 0)) {
        SetBlockBit32 (HsioLane, Entry, 14, 1);
        SetBlockBits32 (HsioLane, Entry, 15, 6, (T.Value & ~T.Mask) >> 24);
      } else if (T.Register == HSIO_SATA_REG_A0) {
        // This register carries two independent fields: bits 8-13 go to the port's first dword and
        // bits 16-21 to the next one, each with its own enable bit.
        if ((T.Mask & 0x3F00U) == 0) {
          SetBlockBit32 (HsioLane, Entry, 21, 1);
          SetBlockBits32 (HsioLane, Entry, 22, 6, T.Value >> 8);
        }

        if ((T.Mask & 0x3F0000U) == 0) {
          SetBlockBit32 (HsioLane, Entry + 4, 0, 1);
          SetBlockBits32 (HsioLane, Entry + 4, 1, 6, T.Value >> 16);
        }
      }
    }
  }

  return Matched;
}

/// PCI Express tuning of one table; returns the number of entries that matched a port.
UINT32
TunePcieLanes (
  IN CONST HSIO_TUNING_TABLE  &Table,
  IN CONST UINT8              *Selectors,
  IN UINT32                   RootPorts,
  IN VOID                     *HsioPcie
  )
{
  UINT32  Matched = 0;

  for (UINT32 Port = 0; Port < RootPorts; Port++) {
    UINT32  Lane = 0;
    if (EFI_ERROR (GetPcieRootPortLane (Port, &Lane))) {
      continue;
    }

    UINTN  Entry = PCH_HSIO_PCIE_ENTRIES + Port * PCH_HSIO_PCIE_ENTRY_SIZE;
    for (UINT32 Index = 0; Index < Table.Count; Index++) {
      CONST HSIO_TUNING_ENTRY  &T = Table.Entries[Index];
      if ((T.Lane != Lane) || (T.Kind != HSIO_KIND_PCIE) || (T.Selector != Selectors[Port])) {
        continue;
      }

      Matched++;
      // Bits 16-20 decide whether the entry applies; bit 15 joins as the lowest bit of the field
      // if its mask bit is clear too. Value 0x140000 with mask 0xFFE0FFFF stores 0x28.
      if ((T.Register == HSIO_PCIE_REG_164) && ((T.Mask & 0x1F0000U) == 0)) {
        SetBlockBit32 (HsioPcie, Entry, 0, 1);
        SetBlockBits32 (HsioPcie, Entry, 1, 6, ((T.Value & ~T.Mask) & 0x1F8000U) >> 15);
      }
    }
  }

  return Matched;
}

}  // namespace

VOID
EFIAPI
ApplyHsioTuning (
  IN CONST PCH_SETUP_SNAPSHOT  *Snapshot,
  IN VOID                      *HsioLane,
  IN VOID                      *HsioPcie,
  IN VOID                      *BoardBlock
  )
{
  HSIO_TUNING_TABLE  Primary   = { nullptr, 0 };
  HSIO_TUNING_TABLE  Secondary = { nullptr, 0 };
  UINT32             Set       = SelectTableSet ();

  if ((BoardBlock != nullptr) && (Set != SetNone)) {
    CONST UINT32  *Dwords = ((BOARD_MEMORY_BLOCK *)BoardBlock)->Pairs3AC;
    Primary   = { (CONST HSIO_TUNING_ENTRY *)(UINTN)ReadUnaligned32 (&Dwords[mTableSets[Set].Primary]),
                  ReadUnaligned32 (&Dwords[mTableSets[Set].PrimaryCount]) };
    Secondary = { (CONST HSIO_TUNING_ENTRY *)(UINTN)ReadUnaligned32 (&Dwords[mTableSets[Set].Secondary]),
                  ReadUnaligned32 (&Dwords[mTableSets[Set].SecondaryCount]) };
    // A count without a table would send the loops through a null pointer, so it is dropped.
    if (Primary.Entries == nullptr) {
      Primary.Count = 0;
    }

    if (Secondary.Entries == nullptr) {
      Secondary.Count = 0;
    }
  }

  UINT8   Selectors[PCH_SNAPSHOT_MAX_ROOT_PORTS] = { 0 };
  UINT32  RootPorts = CountPchRootPorts ();
  // The limit protects both the local array and the snapshot's selector array.
  if (RootPorts > PCH_SNAPSHOT_MAX_ROOT_PORTS) {
    RootPorts = PCH_SNAPSHOT_MAX_ROOT_PORTS;
  }

  // Bundling changes the selectors, so it works on a copy and the snapshot stays as setup gave it.
  CopyMem (Selectors, Snapshot->RootPortTuningSelector, RootPorts);
  BundleRootPortSelectors (Selectors, RootPorts);

  UINT32  Matched = 0;
  if (HsioLane != nullptr) {
    Matched += TuneSataLanes (Primary, Snapshot, HsioLane);
  }

  if (HsioPcie != nullptr) {
    Matched += TunePcieLanes (Primary, Selectors, RootPorts, HsioPcie);
  }

  // SATA and PCI Express matches are counted together: a single match of either kind in the
  // primary table rules out the secondary for both.
  if (Matched == 0) {
    if (HsioLane != nullptr) {
      (VOID)TuneSataLanes (Secondary, Snapshot, HsioLane);
    }

    if (HsioPcie != nullptr) {
      (VOID)TunePcieLanes (Secondary, Selectors, RootPorts, HsioPcie);
    }
  }
}

VOID
EFIAPI
UpdatePchPolicy (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  PCH_SETUP_SNAPSHOT  Snapshot;

  BuildPchSetupSnapshot (&Snapshot);

  VOID  *Wdt      = FindBlock (Table, &gPchWdtEarlyBlockGuid);
  VOID  *RootPort = FindBlock (Table, &gPchPcieRpEarlyBlockGuid);
  VOID  *HsioPcie = FindBlock (Table, &gPchHsioPcieEarlyBlockGuid);
  VOID  *HsioLane = FindBlock (Table, &gPchHsioLaneEarlyBlockGuid);
  // Starts as null because the lookup's status is ignored; ApplyHsioTuning takes null to mean that
  // there are no tables.
  VOID  *Board    = nullptr;
  (VOID)FindBoardMemoryBlock (&Board);

  ApplyHsioTuning (&Snapshot, HsioLane, HsioPcie, Board);

  if (HsioPcie != nullptr) {
    ((PCH_HSIO_PCIE_EARLY_BLOCK *)HsioPcie)->TableSelector = Snapshot.HsioPcieTableSelector;
  }

  if (Wdt != nullptr) {
    // The sense is inverted: a nonzero keep-running choice clears bit 0, and zero sets it.
    SetBlockBit32 (Wdt, PCH_WDT_OPTIONS, 0, Snapshot.WatchdogKeepRunning == 0);
  }

  if (RootPort != nullptr) {
    UINT32  RootPorts = CountPchRootPorts ();
    for (UINT32 Port = 0; (Port < RootPorts) && (Port < PCH_SNAPSHOT_MAX_ROOT_PORTS); Port++) {
      // The dword at 0x1C holds one enable bit per port, so port 5 is bit 5 (0x20). Bits beyond
      // the existing ports are not touched.
      SetBlockBit32 (RootPort, 0x1C, Port, Snapshot.RootPortEnable[Port] != 0);
    }
  }
}

// Passes the setup byte on as bit 3 of the SMBus options; without the variable or the block, the
// existing setting stays.
VOID
EFIAPI
UpdatePchSmbusFromSetup (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  UINT8  *PchSetup = ReadSetupCopy (u"PchSetup", &gPchSetupVariableGuid);
  VOID   *Smbus    = FindBlock (Table, &gPchSmbusEarlyBlockGuid);

  if ((PchSetup == nullptr) || (Smbus == nullptr)) {
    return;
  }

  SetBlockBit32 (Smbus, PCH_SMBUS_OPTIONS, 3, PchSetup[PCH_SETUP_SPD_WRITE_DISABLE]);
}
