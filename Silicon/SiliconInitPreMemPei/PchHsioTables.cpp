/** @file
  The chipset HSIO tables, one a PCH generation and stepping, each with
  its version.

  The register contents of these tables belong to the PCH silicon and are
  not part of this tree: what is shipped here are stand-in tables of the
  right shape (the entry count and version of each PCH's table; the
  generation-2 table opens with its three known entries) made by a fixed
  rule, so every PHY port of the PCH, every owner code and every offset
  class is exercised.  The silicon's real tables must replace them.

  Stand-in entry k (after any known ones) is of class k mod 4, for PHY port
  Ports[(k / 4) mod PortCount], with serial s = k / (4 x PortCount):
    0  common register, always written:       0x8040 + 4s, owner code 0x10
    1  owner-kind register, written where the port has a lane of that
       owner:                                 0x8400 + 0x200 x o + 4s, owner o
    2  lane register, always written:         lane block (s mod 4) + 0x40 + 4 (s / 4)
    3  upper register, always written:        0xC000 + 0x200 x (s mod 4) + 4s
  with owner codes rotating over 0 (PCI Express), 2 (SATA), 1 and 3, and
  the value (version << 16) | (k + 1).
**/
#include "PchHsio.h"

#include <Library/SiliconSupportLib.h>

namespace {

constexpr UINT8  mOwnerCodes[] = { HSIO_OWNER_PCIE, HSIO_OWNER_SATA, 1, 3 };
constexpr UINT8  mOwnerOffsetIndex[] = { 0, 2, 1, 3 };   // by owner code 0-3

constexpr UINT8  mPortsGeneration1[] = { PID_HSIO_PHY_EA, PID_HSIO_PHY_E9, PID_HSIO_PHY_A9, PID_HSIO_PHY_A8 };
constexpr UINT8  mPortsGeneration2[] = { PID_HSIO_PHY_EA, PID_HSIO_PHY_E9, PID_HSIO_PHY_A9, PID_HSIO_PHY_A8, PID_HSIO_PHY_B0 };

template <UINT32 Count>
struct HSIO_TABLE_IMAGE {
  HSIO_CHIPSET_ENTRY  Entries[Count];
};

constexpr HSIO_CHIPSET_ENTRY
Entry (UINT8 Port, UINT32 Value, UINT16 Offset, UINT8 OwnerCode)
{
  return HSIO_CHIPSET_ENTRY{ Port, { 0, 0, 0 }, Value, Offset, OwnerCode, 0 };
}

template <UINT32 Count, UINT32 PortCount, UINT32 KnownCount = 0>
constexpr HSIO_TABLE_IMAGE<Count>
StandInTable (
  UINT16                    Version,
  const UINT8               (&Ports)[PortCount],
  const HSIO_CHIPSET_ENTRY  *Known = nullptr
  )
{
  HSIO_TABLE_IMAGE<Count>  Table{};
  for (UINT32 Index = 0; Index < KnownCount; Index++) {
    Table.Entries[Index] = Known[Index];
  }

  for (UINT32 k = 0; k + KnownCount < Count; k++) {
    UINT8   Port   = Ports[(k / 4) % PortCount];
    UINT32  Serial = k / (4 * PortCount);
    UINT8   Owner  = mOwnerCodes[(Serial + k / 4) % 4];
    UINT32  Value  = ((UINT32)Version << 16) | (k + 1);
    UINT32  Offset;
    switch (k % 4) {
      case 0:
        Offset = 0x8040 + 4 * Serial;
        Owner  = 0x10;
        break;
      case 1:
        Offset = 0x8400 + 0x200 * mOwnerOffsetIndex[Owner] + 4 * Serial;
        break;
      case 2:
        Offset = 0x200 * (Serial % 4) + 0x40 + 4 * (Serial / 4);
        break;
      default:
        Offset = 0xC000 + 0x200 * (Serial % 4) + 4 * Serial;
        break;
    }

    Table.Entries[KnownCount + k] = Entry (Port, Value, (UINT16)Offset, Owner);
  }

  return Table;
}

constexpr HSIO_CHIPSET_ENTRY  mGeneration2Known[] = {
  Entry (PID_HSIO_PHY_A8, 0x0013000B, 0x8000, 0x10),
  Entry (PID_HSIO_PHY_A8, 0x200000E0, 0x8004, 0x10),
  Entry (PID_HSIO_PHY_A8, 0x00300401, 0x8030, 0x10),
};

constexpr auto  mHsioHStepping12  = StandInTable<136> (0xEFD0, mPortsGeneration1);
constexpr auto  mHsioHStepping34  = StandInTable<157> (0xC602, mPortsGeneration1);
constexpr auto  mHsioLpStepping34 = StandInTable<109> (0x954D, mPortsGeneration1);
constexpr auto  mHsioLpStepping56 = StandInTable<120> (0x1AEC, mPortsGeneration1);
constexpr auto  mHsioGeneration2  = StandInTable<182, 5, 3> (0x2D00, mPortsGeneration2, mGeneration2Known);

constexpr HSIO_CHIPSET_TABLE  mHsioTables[] = {
  { mHsioHStepping12.Entries,  ARRAY_SIZE (mHsioHStepping12.Entries),  0xEFD0 },
  { mHsioHStepping34.Entries,  ARRAY_SIZE (mHsioHStepping34.Entries),  0xC602 },
  { mHsioLpStepping34.Entries, ARRAY_SIZE (mHsioLpStepping34.Entries), 0x954D },
  { mHsioLpStepping56.Entries, ARRAY_SIZE (mHsioLpStepping56.Entries), 0x1AEC },
  { mHsioGeneration2.Entries,  ARRAY_SIZE (mHsioGeneration2.Entries),  0x2D00 },
};

}  // namespace

CONST HSIO_CHIPSET_TABLE *
EFIAPI
FindHsioChipsetTable (
  IN UINT32  Generation,
  IN UINT32  Stepping
  )
{
  if (Generation == PCH_GENERATION_2) {
    return (Stepping == 0x40) ? &mHsioTables[4] : NULL;
  }

  if (Generation != PCH_GENERATION_1) {
    return NULL;
  }

  switch (Stepping) {
    case 1:
    case 2:
      return &mHsioTables[0];
    case 3:
    case 4:
      return &mHsioTables[1];
    case 0x23:
    case 0x24:
      return &mHsioTables[2];
    case 0x25:
    case 0x26:
      return &mHsioTables[3];
    default:
      return NULL;
  }
}
