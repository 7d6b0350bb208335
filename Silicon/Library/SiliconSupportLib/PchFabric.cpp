/** @file
  Function-disable ("hide") switches and multicast targets of the primary
  sideband fabric: segments at PCR ports 0xBA, 0xBB, 0xBC and 0xBD.
**/
#include "SiliconSupportLibInternal.h"

// Added to a base from the tables below to reach the register that holds the disable bits:
// serial-I/O controller 0 on LP gives 0x1300 + 0x1C = 0x131C.
#define FABRIC_SHADOW_OFFSET  0x1C
#define FABRIC_BAR_DISABLES   (BIT18 | BIT19)

namespace {

// Serial-I/O controllers 0-10 in segment 3 (0 = none).
constexpr UINT16  mSerialIoFabricLp[SERIAL_IO_CONTROLLER_COUNT] = {
  0x1300, 0x1200, 0x1100, 0x1000, 0x0900, 0x0E00, 0x0B00, 0x0A00, 0x0D00, 0x0C00, 0x0F00,
};
// Controllers 4 and 5 have no entry on H, so the serial-I/O routines below skip them on that
// series.
constexpr UINT16  mSerialIoFabricH[SERIAL_IO_CONTROLLER_COUNT] = {
  0x1100, 0x1000, 0x0F00, 0x0E00, 0x0000, 0x0000, 0x0A00, 0x0900, 0x0C00, 0x0B00, 0x0D00,
};

// ME-side functions 1-4 in segment 1.
constexpr UINT16  mMeFabricLp[4] = { 0x0A00, 0x0800, 0x0700, 0x0000 };
constexpr UINT16  mMeFabricH[4]  = { 0x0600, 0x0400, 0x0300, 0x0000 };

// ME PCI functions 0-4 (device 22) in segment 1.
constexpr UINT16  mHeciFabricLp[5] = { 0x0A00, 0x0800, 0x0C00, 0x0B00, 0x0700 };
constexpr UINT16  mHeciFabricH[5]  = { 0x0600, 0x0400, 0x0800, 0x0700, 0x0300 };

// Storage functions (eMMC, SDIO, SD card) in segment 2.
constexpr UINT16  mStorageFabric[3] = { 0x0500, 0x0400, 0x0300 };

// Multicast target values of the root ports.
constexpr UINT32  mMulticastGroupLp[3] = { 0x18100, 0x18300, 0x18500 };
// Both group tables are indexed by Port / 4, and Port % 4 is added to the entry.
constexpr UINT32  mMulticastGroupH[6]  = { 0x18000, 0x18100, 0x18300, 0x18500, 0x18700, 0x18800 };

// Only sets bits: the all-ones AND mask keeps the rest of the register. The status is dropped, so
// the hide routines cannot report a failed access.
VOID
SetFabricBits (UINT8 Port, UINT32 Offset, UINT32 Bits)
{
  (VOID)ModifyPchSidebandReg32 (Port, (UINT16)Offset, 0xFFFFFFFFU, Bits);
}

/// Offset of the serial-I/O controller's fabric registers, or 0 when none.
UINT16
SerialIoFabricBase (UINT32 Controller)
{
  if (Controller >= SERIAL_IO_CONTROLLER_COUNT) {
    return 0;
  }

  // Every series other than LP, an unknown one included, takes the H table.
  return (QueryPchSeries () == PCH_SERIES_LP) ? mSerialIoFabricLp[Controller] : mSerialIoFabricH[Controller];
}

BOOLEAN
IsHGeneration2 ()
{
  return (QueryPchSeries () == PCH_SERIES_H) && (QueryPchGeneration () == PCH_GENERATION_2);
}

}  // namespace

// Bases fall by 0x100 per port, so the last port lands on 0x203C in each layout: port 11 on LP,
// port 19 on first-generation H and port 23 on second-generation H. Port is not checked here; the
// caller must keep it in range, or the subtraction leaves the root-port area.
UINT16
EFIAPI
RootPortFabricOffset (
  IN UINT32  Port
  )
{
  UINT32  Base;
  if (QueryPchSeries () == PCH_SERIES_LP) {
    Base = 0x2B00;
  } else if (IsHGeneration2 ()) {
    Base = 0x3700;
  } else {
    Base = 0x3300;
  }

  return (UINT16)(Base - 0x100 * Port + 0x3C);
}

VOID
EFIAPI
FabricHideRootPort (
  IN UINT32  Port
  )
{
  // The count is 0 for an unknown PCH, so no port passes and nothing is written.
  if (Port >= CountPchRootPorts ()) {
    return;
  }

  SetFabricBits (PCH_PID_PSF1, RootPortFabricOffset (Port), FABRIC_FUNCTION_DISABLE);
}

VOID
EFIAPI
FabricHideSata (
  VOID
  )
{
  // These offsets already include the 0x1C that other routines add through FABRIC_SHADOW_OFFSET.
  SetFabricBits (PCH_PID_PSF1, (QueryPchSeries () == PCH_SERIES_LP) ? 0x101C : 0x0C1C, FABRIC_FUNCTION_DISABLE);
}

// Returns the bare base without FABRIC_SHADOW_OFFSET. Callers must treat 0 as "no such
// controller", not as an offset.
UINT16
EFIAPI
SerialIoFabricOffset (
  IN UINT32  Controller
  )
{
  return SerialIoFabricBase (Controller);
}

VOID
EFIAPI
FabricHideSerialIo (
  IN UINT32  Controller
  )
{
  UINT16  Base = SerialIoFabricBase (Controller);
  // Without this test a missing controller would turn into a write to offset 0x1C of the segment.
  if (Base != 0) {
    SetFabricBits (PCH_PID_PSF3, Base + FABRIC_SHADOW_OFFSET, FABRIC_FUNCTION_DISABLE);
  }
}

// Sets the two BAR disable bits in the register that FabricHideSerialIo also uses;
// FabricShowSerialIoBars undoes it.
VOID
EFIAPI
FabricHideSerialIoBars (
  IN UINT32  Controller
  )
{
  UINT16  Base = SerialIoFabricBase (Controller);
  if (Base != 0) {
    SetFabricBits (PCH_PID_PSF3, Base + FABRIC_SHADOW_OFFSET, FABRIC_BAR_DISABLES);
  }
}

VOID
EFIAPI
FabricShowSerialIoBars (
  IN UINT32  Controller
  )
{
  UINT16  Base = SerialIoFabricBase (Controller);
  // The AND mask is 0xFFF3FFFF, which clears bits 18 and 19 and leaves the other bits as they
  // were.
  if (Base != 0) {
    (VOID)ModifyPchSidebandReg32 (PCH_PID_PSF3, Base + FABRIC_SHADOW_OFFSET, ~(UINT32)FABRIC_BAR_DISABLES, 0);
  }
}

VOID
EFIAPI
FabricHideStorageFunction (
  IN UINT32  Index
  )
{
  // The storage offsets are the same for each series, so only the index needs a check: index 1
  // gives 0x0400 + 0x1C = 0x041C.
  if (Index < ARRAY_SIZE (mStorageFabric)) {
    SetFabricBits (PCH_PID_PSF2, mStorageFabric[Index] + FABRIC_SHADOW_OFFSET, FABRIC_FUNCTION_DISABLE);
  }
}

VOID
EFIAPI
FabricDisableStorageBars (
  IN UINT32  Index
  )
{
  if (Index < ARRAY_SIZE (mStorageFabric)) {
    SetFabricBits (PCH_PID_PSF2, mStorageFabric[Index] + FABRIC_SHADOW_OFFSET, FABRIC_BAR_DISABLES);
  }
}

// Function is a number from 1, not a PCI function number. Number 3 uses base 0x0700 on LP and
// 0x0300 on H, the same bases that the mHeciFabric tables list for PCI function 4.
VOID
EFIAPI
FabricHideMeFunction (
  IN UINT8  Function
  )
{
  if ((Function < 1) || (Function > 4)) {
    return;
  }

  UINT16  Base = (QueryPchSeries () == PCH_SERIES_LP) ? mMeFabricLp[Function - 1] : mMeFabricH[Function - 1];
  SetFabricBits (PCH_PID_PSF1, Base + FABRIC_SHADOW_OFFSET, FABRIC_FUNCTION_DISABLE);
}

VOID
EFIAPI
FabricHideTraceHubAcpi (
  VOID
  )
{
  SetFabricBits (PCH_PID_PSF3, 0x338, BIT0);
}

VOID
EFIAPI
SetFabricGlobalBits (
  VOID
  )
{
  // Bit 4 is set in all five segments before bit 3 is set in any of them. The second list leaves
  // out PSF1, which therefore gets bit 4 only.
  static constexpr UINT8  mAll[]  = { PCH_PID_PSF1, PCH_PID_PSF2, PCH_PID_PSF3, PCH_PID_PSF4, PCH_PID_CSME_PSF };
  static constexpr UINT8  mRest[] = { PCH_PID_PSF2, PCH_PID_PSF3, PCH_PID_PSF4, PCH_PID_CSME_PSF };
  for (UINT8 Port : mAll) {
    SetFabricBits (Port, 0x4000, BIT4);
  }

  for (UINT8 Port : mRest) {
    SetFabricBits (Port, 0x4000, BIT3);
  }
}

// Writes the first target slot and the count register of PSF1, whose offsets depend on series and
// generation, then those of PSF3. The PSF1 count of 3 is the starting point for
// AddRootPortMulticastTarget, so this must run first. Running it again resets the count, and later
// additions start over at slot 1.
VOID
EFIAPI
InitFabricMulticastTargets (
  VOID
  )
{
  UINT32  Value;
  if (QueryPchSeries () == PCH_SERIES_LP) {
    Value = 0x38A00;
    MmioWrite32 (PCH_PCR_ADDRESS (PCH_PID_PSF1, 0x4060), Value);
    MmioWrite32 (PCH_PCR_ADDRESS (PCH_PID_PSF1, 0x4050), 3);
  } else if (IsHGeneration2 ()) {
    Value = 0x38B00;
    MmioWrite32 (PCH_PCR_ADDRESS (PCH_PID_PSF1, 0x405C), Value);
    MmioWrite32 (PCH_PCR_ADDRESS (PCH_PID_PSF1, 0x404C), 3);
  } else {
    Value = 0x38B00;
    MmioWrite32 (PCH_PCR_ADDRESS (PCH_PID_PSF1, 0x4058), Value);
    MmioWrite32 (PCH_PCR_ADDRESS (PCH_PID_PSF1, 0x4048), 3);
  }

  MmioWrite32 (PCH_PCR_ADDRESS (PCH_PID_PSF3, 0x4054), Value);
  MmioWrite32 (PCH_PCR_ADDRESS (PCH_PID_PSF3, 0x404C), 3);
}

// Appends one root port to the PSF1 target list and advances the count by 2. The offsets must
// match those in InitFabricMulticastTargets for the same PCH.
EFI_STATUS
EFIAPI
AddRootPortMulticastTarget (
  IN UINT32  Port
  )
{
  UINT16  CountOffset;
  UINT16  SlotBase;
  UINT32  Target;

  if (QueryPchSeries () == PCH_SERIES_LP) {
    CountOffset = 0x4050;
    SlotBase    = 0x4060;
    if (Port >= 12) {
      return EFI_INVALID_PARAMETER;
    }

    // Port 5 gives group 1, member 1: 0x18300 + 1 = 0x18301.
    Target = mMulticastGroupLp[Port / 4] + (Port % 4);
  } else {
    // The limit matches the six groups of four in mMulticastGroupH and applies to both H
    // generations.
    if (Port >= 24) {
      return EFI_INVALID_PARAMETER;
    }

    CountOffset = IsHGeneration2 () ? 0x404C : 0x4048;
    SlotBase    = IsHGeneration2 () ? 0x405C : 0x4058;
    Target      = mMulticastGroupH[Port / 4] + (Port % 4);
  }

  UINT32  Count = 0;
  (VOID)ReadPchSidebandReg (PCH_PID_PSF1, CountOffset, 4, &Count);
  (VOID)WritePchSidebandReg (PCH_PID_PSF1, CountOffset, 4, Count + 2);
  // The slot comes from the count before the increment. After initialisation the count is 3, so 3
  // >> 1 selects slot 1, just past the one already filled; the next call sees 5 and takes slot 2.
  // The target is ORed in, so bits already in the slot stay set.
  SetFabricBits (PCH_PID_PSF1, SlotBase + ((Count >> 1) & 0xFF) * 4, Target);
  return EFI_SUCCESS;
}

VOID
EFIAPI
WriteFabricBarShadow (
  IN UINT32  Index,
  IN UINT32  Value
  )
{
  (VOID)WritePchSidebandReg (PCH_PID_PSF3, (UINT16)(0x200 + 4 * Index), 4, Value);
}

// The first three entries equal mStorageFabric; index 3 adds base 0x200. The series is not checked
// here.
VOID
EFIAPI
SetLpFabricFunctionDisable (
  IN UINT32  Index
  )
{
  static constexpr UINT16  mTable[4] = { 0x500, 0x400, 0x300, 0x200 };
  if (Index < ARRAY_SIZE (mTable)) {
    SetFabricBits (PCH_PID_PSF2, mTable[Index] + FABRIC_SHADOW_OFFSET, FABRIC_FUNCTION_DISABLE);
  }
}

namespace {

// Shared body of the two switches below. Unlike the hide routines it returns a status, and
// Function counts from 0 as a PCI function number.
EFI_STATUS
SwitchHeciInFabric (UINT32 Function, UINT32 AndMask, UINT32 OrMask)
{
  if (Function >= ARRAY_SIZE (mHeciFabricLp)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT16  Base = (QueryPchSeries () == PCH_SERIES_LP) ? mHeciFabricLp[Function] : mHeciFabricH[Function];
  return ModifyPchSidebandReg32 (PCH_PID_PSF1, Base + FABRIC_SHADOW_OFFSET, AndMask, OrMask);
}

}  // namespace

EFI_STATUS EFIAPI EnableHeciInFabric (IN UINT32 Function)  { return SwitchHeciInFabric (Function, ~(UINT32)FABRIC_FUNCTION_DISABLE, 0); }
EFI_STATUS EFIAPI DisableHeciInFabric (IN UINT32 Function) { return SwitchHeciInFabric (Function, 0xFFFFFFFFU, FABRIC_FUNCTION_DISABLE); }
