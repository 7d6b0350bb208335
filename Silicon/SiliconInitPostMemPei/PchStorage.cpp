/** @file
  The LP PCH's storage and SD controllers (eMMC 30:4, SDIO 30:5, SD card
  30:6) and the storage-remap record: which root ports the SATA
  controller's remapping may take over and what storage sits behind them.
**/
#include "PchPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/StorageRemapHob.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>

#define SCS_EMMC                 0
#define SCS_SDIO                 1
#define SCS_SD_CARD              2
#define SCS_SIDEBAND_PORT        0xC0
#define SCS_DLL_VALUES           7

#define PCH_SATA_CONFIG(Register)  PCH_CONFIG (23, 0, Register)

/// A storage controller: its function, the bit it owns in the sideband
/// register 0x604 and its own sideband register.
typedef struct {
  UINT8   Device;
  UINT8   Function;
  UINT8   Port;
  UINT8   SidebandBit;
  UINT16  Offset;
} SCS_CONTROLLER_ROW;

// Indexed by SCS_EMMC, SCS_SDIO and SCS_SD_CARD, as are the DLL and capability tables below, so
// the rows of the three tables must stay in the same order.
STATIC CONST SCS_CONTROLLER_ROW  mScsRows[] = {
  { 30, 4, SCS_SIDEBAND_PORT, 0x02, 0x200 },
  { 30, 5, SCS_SIDEBAND_PORT, 0x04, 0x204 },
  { 30, 6, SCS_SIDEBAND_PORT, 0x04, 0x208 },
};

STATIC CONST UINT16  mScsDllRegisters[SCS_DLL_VALUES] = { 0x820, 0x80C, 0x824, 0x828, 0x82C, 0x834, 0x830 };
// Each column pairs with the register at the same place in mScsDllRegisters. The SDIO row is a
// filler that keeps the index aligned: WriteScsDllValues is called for the eMMC and the SD card.
STATIC CONST UINT32  mScsDllValues[3][SCS_DLL_VALUES] = {
  { 0xF, 0x1C282828, 0x90F, 0x1C272828, 0x1C070B13, 0x181C, 0xA0A },
  { 0, 0, 0, 0, 0, 0, 0 },
  { 0xC, 0x22282824, 0xA13, 0x28272824, 0x07070D0E, 0, 0 },
};

/// Capabilities (the first dword before its fixed bits) and the second dword.
STATIC CONST UINT32  mScsCapabilities[3][2] = {
  { 0x3C80EB1E, 0x040040C8 },
  { 0x1C80EF1E, 0x040000C8 },
  { 0x1C80EF5C, 0x040000C8 },
};

STATIC
UINTN
ScsConfig (
  IN UINT32  Controller,
  IN UINT32  Register
  )
{
  return PCH_CONFIG (mScsRows[Controller].Device, mScsRows[Controller].Function, Register);
}

/// Decodes the controller's registers at Base (T) while they are written.
STATIC
VOID
OpenScs (
  IN UINT32  Controller,
  IN UINT32  Base
  )
{
  // Memory decoding is off while the two halves of the 64-bit BAR change, so the function never
  // claims a half-written address. The controllers borrow the same Base in turn, so every OpenScs
  // needs its CloseScs before the next one is opened.
  PciExpressAnd16 (ScsConfig (Controller, 0x04), (UINT16)~BIT1);
  PciExpressWrite32 (ScsConfig (Controller, 0x10), Base);
  PciExpressWrite32 (ScsConfig (Controller, 0x14), 0);
  PciExpressOr16 (ScsConfig (Controller, 0x04), BIT1);
}

STATIC
VOID
CloseScs (
  IN UINT32  Controller
  )
{
  // Decoding stops before the BAR is cleared; the upper half is already 0 from OpenScs.
  PciExpressAnd16 (ScsConfig (Controller, 0x04), (UINT16)~BIT1);
  PciExpressWrite32 (ScsConfig (Controller, 0x10), 0);
}

// Leaves exactly one of bits 16 and 17 set in 0x834, chosen by stepping. WriteScsDllValues writes
// the whole of 0x834, so this has to run after it or the chosen bit is lost.
STATIC
VOID
SetScsStepBits (
  IN UINT32  Controller,
  IN UINT32  Base
  )
{
  OpenScs (Controller, Base);
  if (QueryPchStepping () < 0x25) {
    MmioAndThenOr32 (Base + 0x834, ~(UINT32)BIT17, BIT16);
  } else {
    MmioAndThenOr32 (Base + 0x834, ~(UINT32)BIT16, BIT17);
  }

  CloseScs (Controller);
}

STATIC
VOID
WriteScsCapabilities (
  IN UINT32  Controller,
  IN UINT32  Base
  )
{
  OpenScs (Controller, Base);
  // The mask drops bits 17-19 and 23-27, and the OR sets bits 20 and 22. For the eMMC, 0x3C80EB1E
  // becomes 0x3000EB1E and then 0x3050EB1E.
  MmioWrite32 (Base + 0x814, (mScsCapabilities[Controller][0] & 0xF071FFFFU) | 0x500000);
  MmioWrite32 (Base + 0x818, mScsCapabilities[Controller][1]);
  MmioWrite32 (Base + 0x810, 0x5A);
  CloseScs (Controller);
}

STATIC
VOID
WriteScsDllValues (
  IN UINT32  Controller,
  IN UINT32  Base
  )
{
  OpenScs (Controller, Base);
  for (UINTN Index = 0; Index < SCS_DLL_VALUES; Index++) {
    MmioWrite32 (Base + mScsDllRegisters[Index], mScsDllValues[Controller][Index]);
  }

  CloseScs (Controller);
}

/// HS400 and the eMMC's tuning values from the storage options.
STATIC
VOID
ConfigureEmmcHs400 (
  IN UINT32  Options,
  IN UINT32  Base
  )
{
  OpenScs (SCS_EMMC, Base);
  // Option bit 2 decides bit 29 of the capability dword, replacing the 1 that WriteScsCapabilities
  // left there for the eMMC.
  MmioAndThenOr32 (Base + 0x814, ~(UINT32)BIT29, ((Options >> 2) & 1) << 29);
  // The policy's tuning bytes count only when option bits 2 and 4 are both set. They overwrite
  // single bytes of 0x830 and 0x824, which WriteScsDllValues writes as whole dwords, so this must
  // follow it. With option bits 5-11 holding 0x12, both low bytes of 0x830 change from 0x0A to
  // 0x12.
  if ((Options & (BIT2 | BIT4)) == (BIT2 | BIT4)) {
    MmioWrite8 (Base + 0x830, (UINT8)((Options >> 5) & 0x7F));
    MmioWrite8 (Base + 0x831, (UINT8)((Options >> 5) & 0x7F));
    MmioWrite8 (Base + 0x825, (UINT8)((Options >> 12) & 0x7F));
  }

  CloseScs (SCS_EMMC);
}

/// Puts a controller in D3 and hides it in the fabric.
STATIC
VOID
HideScs (
  IN UINT32   Controller,
  IN BOOLEAN  Sideband
  )
{
  // The fabric hide comes last because the steps before it still need the function to answer
  // configuration cycles. For the same reason any register work on the controller, such as
  // SetScsStepBits, has to be done before this call.
  PciExpressOr16 (ScsConfig (Controller, 0xA2), 0xF);
  if (Sideband) {
    ModifyPchSidebandReg32 (SCS_SIDEBAND_PORT, 0x604, 0xFFFFFFFF, mScsRows[Controller].SidebandBit);
  }

  PciExpressOr32 (ScsConfig (Controller, 0x84), 3);
  FabricHideStorageFunction (Controller);
}

STATIC
VOID
InitScsSideband (
  VOID
  )
{
  UINT32  Value = 0;
  PcrWrite32 (SCS_SIDEBAND_PORT, 0x1D0, 0x3F);
  PcrWrite32 (SCS_SIDEBAND_PORT, 0x600, 0x800DE7E7U);
  if (QueryPchStepping () > 0x25) {
    ModifyPchSidebandReg32 (SCS_SIDEBAND_PORT, 0x600, 0xFFFFFFFF, 8);
  }

  // Reads that complete the sideband writes before the controllers are touched.
  PcrRead32 (SCS_SIDEBAND_PORT, 0x600, &Value);
  PcrRead32 (SCS_SIDEBAND_PORT, 0x1D0, &Value);
}

VOID
EFIAPI
ConfigureStorageFunctions (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  CONST UINT8  *Storage = FindPchBlock (Post, &gPchStorageBlockGuid);
  CONST UINT8  *Silicon = FindPchBlock (Post, &gSiliconBlockGuid);
  UINT32       Base     = BlockRead32 (Silicon, OFFSET_OF (SILICON_BLOCK, TempMmioBase));
  if ((Storage == NULL) || (Base == 0)) {
    return;
  }

  // Bits 0-1 hold the eMMC mode and bits 22-24 the SD card mode. For example, 0x00800001 gives
  // Emmc 1 and SdCard 2. Mode 0 hides the controller; eMMC 1 and SD card 2 are programmed further
  // down; other modes are neither hidden nor tuned.
  UINT32  Options = BlockRead32 (Storage, PCH_POLICY_OPTIONS);
  UINT32  Emmc    = Options & 3;
  UINT32  SdCard  = (Options >> 22) & 7;

  InitScsSideband ();

  // SDIO is not used: always off.
  SetScsStepBits (SCS_SDIO, Base);
  HideScs (SCS_SDIO, TRUE);

  if (Emmc == 0) {
    SetScsStepBits (SCS_EMMC, Base);
    HideScs (SCS_EMMC, TRUE);
  }

  if (SdCard == 0) {
    HideScs (SCS_SD_CARD, FALSE);
  }

  // With both controllers hidden there is nothing left to tune, so the shared sideband setup below
  // is skipped after the PMC bits are set.
  if ((Emmc == 0) && (SdCard == 0)) {
    UINT32  Pwrm = 0;
    if (GetPchPwrmBase (&Pwrm)) {
      MmioOr32 (Pwrm + 0x31C, 0x4000);
      if ((QueryPchSeries () == PCH_SERIES_LP) && (QueryPchStepping () > 0x22)) {
        MmioOr32 (Pwrm + 0x628, 0x02000000U);
      }
    }

    return;
  }

  ModifyPchSidebandReg32 (SCS_SIDEBAND_PORT, 0, 0xFFFFFFF0U, 0x80);
  ModifyPchSidebandReg32 (SCS_SIDEBAND_PORT, 0x10, 0xFFFFFFFEU, 0);
  // The order matters: the DLL table overwrites 0x834, 0x830 and 0x824, so the step bits and the
  // HS400 bytes that refine those registers come after it.
  if (Emmc == 1) {
    WriteScsCapabilities (SCS_EMMC, Base);
    WriteScsDllValues (SCS_EMMC, Base);
    SetScsStepBits (SCS_EMMC, Base);
    ConfigureEmmcHs400 (Options, Base);
  }

  if (SdCard == 2) {
    WriteScsCapabilities (SCS_SD_CARD, Base);
    WriteScsDllValues (SCS_SD_CARD, Base);
    SetScsStepBits (SCS_SD_CARD, Base);
  }
}

VOID
EFIAPI
ConfigureStorageFunction0 (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  // Decodes the same two fields as ConfigureStorageFunctions and acts on just the modes that
  // function programs, so a hidden controller is not touched here.
  UINT32  Options = BlockRead32 (FindPchBlock (Post, &gPchStorageBlockGuid), PCH_POLICY_OPTIONS);
  if ((Options & 3) == 1) {
    ModifyPchSidebandReg32 (SCS_SIDEBAND_PORT, mScsRows[SCS_EMMC].Offset, 0xFFFFFFFF, 0x80);
    FabricDisableStorageBars (SCS_EMMC);
  }

  if (((Options >> 22) & 7) == 2) {
    ModifyPchSidebandReg32 (SCS_SIDEBAND_PORT, mScsRows[SCS_SD_CARD].Offset, 0xFFFFFFFF, 0x80);
    FabricDisableStorageBars (SCS_SD_CARD);
  }
}

/// The kind of storage behind a root port: 0 none, else the device's
/// programming interface (2 for a RAID controller).
STATIC
UINT8
ProbeRootPortStorageType (
  IN UINT8   Bus,
  IN UINT32  Port
  )
{
  UINT32  Config = RootPortConfigAddress (Port) - PCH_PCIE_CONFIG_BASE;
  if ((Bus == 0) || (PciExpressRead16 (Config) == 0xFFFF)) {
    return 0;
  }

  // Gives the port Bus as both secondary and subordinate number so that the device behind it can
  // be reached; the primary number and the top byte are kept. Bus 5 ORs in 0x00050500.
  PciExpressAndThenOr32 (Config + 0x18, 0xFF0000FFU, ((UINT32)Bus << 8) | ((UINT32)Bus << 16));
  UINT8  Type = 0;
  UINTN  Device = PCI_EXPRESS_LIB_ADDRESS (Bus, 0, 0, 0);
  if (PciExpressRead16 (Device) != 0xFFFF) {
    UINT32  Class = PciExpressRead32 (Device + 0x08);
    // The dword at 0x08 is base class, subclass, programming interface and revision, from the top
    // byte down. RAID (01 04) is reported as 2, an NVMe device (01 08 02) gives 2 and an AHCI
    // device (01 06 01) gives 1.
    Type = (((Class >> 24) == 1) && (((Class >> 16) & 0xFF) == 4)) ? 2 : (UINT8)(Class >> 8);
  }

  // The bus numbers return to 0, not to earlier values, so the probe suits ports that have no bus
  // assigned yet. It also frees Bus for the next port.
  PciExpressAnd32 (Config + 0x18, 0xFF0000FFU);
  return Type;
}

VOID
EFIAPI
BuildStorageRemapHob (
  IN POLICY_BLOCK_TABLE  *Post,
  IN UINT8               Bus
  )
{
  (VOID)Post;
  STORAGE_REMAP_HOB_DATA  Data;
  ZeroMem (&Data, sizeof (Data));
  Data.Revision = STORAGE_REMAP_HOB_REVISION;

  UINT32  Enabled = PciExpressRead32 (PCH_SATA_CONFIG (0xFC0));
  for (UINT32 Controller = 0; Controller < STORAGE_REMAP_CONTROLLERS; Controller++) {
    // A controller is represented by the first of its four root ports. The Router < 16 test keeps
    // the shift below 32; router 2, for instance, is checked at bit 18.
    UINT8  Router = RootPortCycleRouter (4 * Controller);
    Data.CycleRouter[Controller] = ((Router < 16) && ((Enabled & (1U << (16 + Router))) != 0)) ? Router
                                                                                                : STORAGE_REMAP_NO_ROUTER;
  }

  UINT32  Ports = CountPchRootPorts ();
  for (UINT32 Port = 0; (Port < Ports) && (Port < STORAGE_REMAP_ROOT_PORTS); Port++) {
    UINT32  Lanes = 0;
    ReadRootPortConfigSideband (Port & ~3U, 0xFC, &Lanes);
    UINT32  Width;
    // Bits 14-15 tell how the group of four lanes is split: four x1, one x2 and two x1, two x2, or
    // one x4. Width is a lane mask, with 0 for a port whose lanes belong to a lower one.
    switch ((Lanes >> 14) & 3) {
      case 0:  Width = 1; break;
      case 1:  Width = ((Port % 4) == 0) ? 3 : ((Port % 4) == 1) ? 0 : 1; break;
      case 2:  Width = ((Port % 2) == 0) ? 3 : 0; break;
      default: Width = ((Port % 4) == 0) ? 0xF : 0; break;
    }

    UINT8  Type = ProbeRootPortStorageType (Bus, Port);
    if (Type != 0) {
      UINT8  Router = RootPortCycleRouter (Port);
      PciExpressWrite8 (PCH_SATA_CONFIG (0xFC0), Router);
      // Bits 1-20 of 0x300 take the lane mask, one bit per port: an x2 device on port 4 gives 3 <<
      // 5, or 0x60. Port - 8 wraps to a huge number for ports below 8, and the Shift < 30 test
      // then turns it into an empty mask.
      UINT32  Shift = ((QueryPchGeneration () == PCH_GENERATION_2) && (Router == 1)) ? Port - 8 : Port;
      PciExpressAndThenOr32 (PCH_SATA_CONFIG (0x300), 0xFFE00001U, (Shift < 30) ? (Width << (Shift + 1)) : 0);
      PciExpressOr32 (PCH_SATA_CONFIG (0x304), 0x40000000U);
      UINT32  Latched = PciExpressRead32 (PCH_SATA_CONFIG (0x304));
      PciExpressAnd32 (PCH_SATA_CONFIG (0x300), 0xFFE00001U);
      // The type is recorded when bit 30 reads back as 0 after being written as 1 with the port's
      // lanes selected. The selection is already cleared again by then.
      if ((Latched & BIT30) == 0) {
        Data.StorageType[Port] = Type;
      }
    }

    // Width is stored as a lane count, and Port also steps over the ports whose lanes were
    // absorbed, leaving their entries at 0 from the ZeroMem.
    if (Width == 1) {
      Data.Width[Port] = 1;
    } else if (Width == 3) {
      Data.Width[Port] = 2;
      Port += 1;
    } else if (Width == 0xF) {
      Data.Width[Port] = 4;
      Port += 3;
    }
  }

  BuildGuidDataHob (&gStorageRemapHobGuid, &Data, sizeof (Data));
}
