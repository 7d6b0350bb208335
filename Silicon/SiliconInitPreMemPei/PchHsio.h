/** @file
  The PCH's HSIO lanes before memory: the lane lookups, the chipset HSIO
  table (checked against the version the ME knows, then written to the
  lane PHYs), the per-lane tuning from the policy and the global PCI
  Express PHY setting.

  Lane owners come from the flexible I/O adapter (FIA, sideband port 0xCF,
  registers A-D at 0x250-0x25C, eight 4-bit owner codes each); a lane's
  PHY registers sit in a 0x200-byte block of the PHY port serving its
  group of lanes.
**/
#ifndef PCH_HSIO_H_
#define PCH_HSIO_H_

#include "SiliconInitPreMemPeiImpl.h"

#define PID_HSIO_FIA            0xCF
#define PID_HSIO_PHY_EA         0xEA
#define PID_HSIO_PHY_E9         0xE9
#define PID_HSIO_PHY_A9         0xA9
#define PID_HSIO_PHY_A8         0xA8
#define PID_HSIO_PHY_B0         0xB0

#define FIA_LANE_OWNER(Register)  (0x250 + 4 * (Register))
#define HSIO_OWNER_PCIE         0
#define HSIO_OWNER_SATA         2

///
/// One entry of a chipset HSIO table: a 32-bit value for a PHY register.
/// Offsets 0x8000-0xBFFF outside the first 0x200 bytes belong to one kind
/// of lane owner and are written only where a lane of the port has it.
///
typedef struct {
  UINT8   PhyPort;
  UINT8   Reserved1[3];
  UINT32  Value;
  UINT16  Offset;
  UINT8   OwnerCode;
  UINT8   Reserved2;
} HSIO_CHIPSET_ENTRY;

STATIC_ASSERT (sizeof (HSIO_CHIPSET_ENTRY) == 12, "HSIO_CHIPSET_ENTRY size");
STATIC_ASSERT (OFFSET_OF (HSIO_CHIPSET_ENTRY, Value) == 4, "HSIO_CHIPSET_ENTRY.Value");
STATIC_ASSERT (OFFSET_OF (HSIO_CHIPSET_ENTRY, Offset) == 8, "HSIO_CHIPSET_ENTRY.Offset");
STATIC_ASSERT (OFFSET_OF (HSIO_CHIPSET_ENTRY, OwnerCode) == 10, "HSIO_CHIPSET_ENTRY.OwnerCode");

/// A chipset HSIO table with its version.
typedef struct {
  CONST HSIO_CHIPSET_ENTRY  *Entries;
  UINT32                    Count;
  UINT16                    Version;
} HSIO_CHIPSET_TABLE;

/// Where a lane's PHY registers are.
typedef struct {
  UINT8   Lane;
  UINT8   PhyPort;
  UINT16  Base;
} HSIO_LANE_INFO;

STATIC_ASSERT (sizeof (HSIO_LANE_INFO) == 4, "HSIO_LANE_INFO size");

EXTERN_C_BEGIN

// ----- PchHsioTables.cpp -----
CONST HSIO_CHIPSET_TABLE * EFIAPI FindHsioChipsetTable (IN UINT32 Generation, IN UINT32 Stepping);

// ----- PchHsio.cpp -----
EFI_STATUS EFIAPI GetHsioLaneOwner (IN UINT32 Lane, OUT UINT8 *Owner, OUT UINT8 *Port);
EFI_STATUS EFIAPI GetHsioLaneInfo (IN UINT32 Lane, OUT HSIO_LANE_INFO *Record);
EFI_STATUS EFIAPI GetSataLane (IN UINT32 Port, OUT UINT8 *Lane);
EFI_STATUS EFIAPI GetPcieLane (IN UINT32 Port, OUT UINT8 *Lane);
EFI_STATUS EFIAPI IsHsioTableEntryApplicable (IN UINT8 Port, IN UINT8 OwnerCode, IN UINT32 A, IN UINT32 B, IN UINT32 C,
                                              IN UINT32 D, IN UINT32 Series);
EFI_STATUS EFIAPI CheckHsioVersion (VOID);
VOID       EFIAPI ProgramHsioChipsetTable (VOID);
VOID       EFIAPI ProgramHsioLaneSettings (IN POLICY_BLOCK_TABLE *PolicyTable);
VOID       EFIAPI ProgramHsioPcieTuning (IN POLICY_BLOCK_TABLE *PolicyTable);
VOID       EFIAPI RunHsioSteps (IN POLICY_BLOCK_TABLE *PolicyTable);

EXTERN_C_END

#endif
