/** @file
  The serial-I/O controllers (six I2C, two SPI, three UART): each
  controller's mode, the PMC function disables with the global reset an
  enabling change needs, native pads, SPI chip-select polarity, D3 on S3
  resume, and EFI_PEI_I2C_MASTER_PPI for I2C controller 0 driving the
  controller's I2C core by polling.
**/
#include "PchPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/GpioPadLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>
#include <Ppi/I2cMaster.h>

#define SERIAL_IO_PCR_PORT        0xCB
#define SERIAL_IO_FABRIC_PORT     0xBC
#define SERIAL_IO_FIRST_SPI       6
#define SERIAL_IO_FIRST_UART      8
#define SERIAL_IO_PWRM_DISABLES   0x624
// Eleven bits, 0 to 10, one for each row of mControllers: the PwrmBit values there cover that
// range without a gap or a repeat. A new controller needs a wider mask here as well as a new row.
#define SERIAL_IO_ALL_DISABLED    0x7FFU

// PCH_SERIAL_IO_BLOCK modes.
#define SERIAL_IO_MODE_DISABLED   0
#define SERIAL_IO_MODE_PCI        1
#define SERIAL_IO_MODE_HIDDEN     2
#define SERIAL_IO_MODE_PCI3       3
#define SERIAL_IO_MODE_LEGACY     4
// Leaves the controller as it is: no register setup, no pads and no D3 entry. Its bit in the PMC
// function disables is still written, as 0, because ConfigureSerialIo sets bits for disabled
// controllers only.
#define SERIAL_IO_MODE_SKIP       5

// I2C core registers (offsets from BAR0).
#define I2C_CONTROL               0x00
#define I2C_TARGET                0x04
#define I2C_DATA_COMMAND          0x10
#define I2C_SS_SCL_HIGH           0x14
#define I2C_SS_SCL_LOW            0x18
#define I2C_FS_SCL_HIGH           0x1C
#define I2C_FS_SCL_LOW            0x20
#define I2C_INTERRUPT_STATUS      0x2C
#define I2C_CLEAR_INTERRUPTS      0x40
#define I2C_CLEAR_TX_ABORT        0x54
#define I2C_ENABLE                0x6C
#define I2C_STATUS                0x70
#define I2C_SDA_HOLD              0x7C
#define I2C_TX_ABORT_SOURCE       0x80
#define I2C_ENABLE_STATUS         0x9C
#define I2C_RESETS                0x204

#define I2C_COMMAND_READ          BIT8
#define I2C_COMMAND_STOP          BIT9
#define I2C_COMMAND_RESTART       BIT10
#define I2C_TARGET_10BIT          BIT12
#define I2C_TX_ABORT              BIT6
#define I2C_STATUS_ACTIVITY       BIT0
#define I2C_STATUS_TX_NOT_FULL    BIT1
#define I2C_STATUS_RX_NOT_EMPTY   BIT3
#define I2C_ABORT_ADDRESS_NACK    BIT0
// Marks a 10-bit address in the caller's SlaveAddress. I2cStartRequest turns it into
// I2C_TARGET_10BIT, so 0x80000150 becomes the target value 0x1150.
#define I2C_SLAVE_10BIT           BIT31

#define I2C_ENABLE_POLLS          10000     ///< 1 us apart
#define I2C_TRANSFER_POLLS        10000     ///< 10 us apart: a transfer gets 100 ms
#define I2C_TRANSFER_STEP_US      10

/// A controller: its function, fixed BARs and PMC function-disable bit.
typedef struct {
  UINT8   Device;
  UINT8   Function;
  // Not the same as the table index: the first SPI is index 6 but bit 9, and the first UART is
  // index 8 but bit 6.
  UINT8   PwrmBit;
  // Register offset behind SERIAL_IO_PCR_PORT; SerialIoPcrRegister chooses between this and PcrH
  // by PCH series.
  UINT16  PcrLp;
  UINT16  PcrH;       ///< 0: not on PCH-H
} SERIAL_IO_CONTROLLER;

// The row order is the controller index used everywhere: 0 to 5 I2C, 6 and 7 SPI, 8 to 10 UART.
// SERIAL_IO_FIRST_SPI, SERIAL_IO_FIRST_UART and the policy's ControllerMode array all depend on
// it, so rows must not be moved.
STATIC CONST SERIAL_IO_CONTROLLER  mControllers[SERIAL_IO_CONTROLLER_COUNT] = {
  { 21, 0, 0,  0x200, 0x200 }, { 21, 1, 1,  0x204, 0x204 }, { 21, 2, 2,  0x208, 0x208 },
  { 21, 3, 3,  0x20C, 0x20C }, { 25, 2, 4,  0x210, 0 },     { 25, 1, 5,  0x214, 0 },
  { 30, 2, 9,  0x224, 0x224 }, { 30, 3, 10, 0x228, 0x228 }, { 30, 0, 6,  0x218, 0x218 },
  { 30, 1, 7,  0x21C, 0x21C }, { 25, 0, 8,  0x220, 0x220 },
};

// The second window lies 4 KB above the first. When a controller no longer answers in PCI
// configuration space, GetSerialIoWindow hands out this address as its configuration window.
#define SERIAL_IO_BAR1(Index)  (SERIAL_IO_FIXED_BAR0 (Index) + 0x1000U)

/// A native pad and the mode that selects the controller's function.
typedef struct {
  GPIO_PAD_ID  Pad;
  UINT32       Mode;
} SERIAL_IO_PAD;

STATIC CONST SERIAL_IO_PAD  mI2cPadsLp[6][2] = {
  { { 0x02020010, 3 }, { 0x02020011, 3 } }, { { 0x02020012, 3 }, { 0x02020013, 3 } },
  { { 0x02050004, 3 }, { 0x02050005, 3 } }, { { 0x02050006, 3 }, { 0x02050007, 3 } },
  { { 0x02050008, 3 }, { 0x02050009, 3 } }, { { 0x0205000A, 3 }, { 0x0205000B, 3 } },
};

// The mode is kept per pad because the last two controllers use native functions 7 and 5, not 3.
// The last pair is not adjacent either, so these pads cannot be derived from a first pad the way
// FourPads does it for SPI and UART.
STATIC CONST SERIAL_IO_PAD  mI2cPadsH[4][2] = {
  { { 0x01020010, 3 }, { 0x01020011, 3 } }, { { 0x01020012, 3 }, { 0x01020013, 3 } },
  { { 0x0103000D, 7 }, { 0x0103000E, 7 } }, { { 0x01030004, 5 }, { 0x01030017, 5 } },
};

/// First pad of each SPI and UART on PCH-LP; the next three follow it.
/// PCH-H uses the same pad numbers with chipset id 1.
STATIC CONST GPIO_PAD_ID  mSpiFirstPadLp[2]  = { 0x0201000F, 0x02010013 };
STATIC CONST GPIO_PAD_ID  mUartFirstPadLp[3] = { 0x02020008, 0x0202000C, 0x02020014 };

// A pad mode for GpioWritePadMode. It shares its prefix and the value 3 with SERIAL_IO_MODE_PCI3,
// which is a controller mode; the two must not be interchanged.
#define SERIAL_IO_MODE_NATIVE1     3
// Swaps the top byte, the chipset id, and keeps group and pad number: 0x0202000C on PCH-LP becomes
// 0x0102000C on PCH-H.
#define PAD_FOR_SERIES(LpPad, Lp)  ((Lp) ? (LpPad) : (((LpPad) & 0x00FFFFFFU) | 0x01000000U))

/// Controller identifiers of the I2C master PPI, by I2C index.
STATIC CONST EFI_GUID  mI2cControllerGuids[6] = {
  { 0xA121A5DB, 0xB0CB, 0x46EC, { 0xA0, 0xCB, 0x27, 0xF8, 0xDA, 0x72, 0xD4, 0x0E } },
  { 0x55E3D0F9, 0xC954, 0x422D, { 0x9C, 0x4C, 0xCC, 0x46, 0x12, 0x7C, 0x5B, 0xA8 } },
  { 0x9289AA40, 0xDF32, 0x474E, { 0xB0, 0x3A, 0xC7, 0x7F, 0x76, 0xD3, 0x45, 0x21 } },
  { 0xD8B2C17F, 0x4117, 0x4166, { 0x90, 0x17, 0x01, 0x68, 0xB4, 0x81, 0xAC, 0x18 } },
  { 0x513D943D, 0x15D9, 0x4BD0, { 0xB1, 0x41, 0x14, 0x50, 0x2B, 0xBF, 0xA9, 0xF2 } },
  { 0x50DF382A, 0xB6BF, 0x4435, { 0xAE, 0xE6, 0x21, 0xF4, 0x85, 0x7C, 0xA8, 0xB4 } },
};

/// One StartRequest's transfer, on the caller's stack.
typedef struct {
  UINT32                  Index;
  UINT32                  ReceiveLimit;
  UINT32                  TransmitLimit;
  UINT32                  TotalLimit;
  UINT32                  Bar0;
  UINT32                  Config;
  EFI_I2C_REQUEST_PACKET  *Packet;
  // An error stored here ends the polling loop on its next pass, which then shuts the controller
  // down through FinishI2cTransfer.
  EFI_STATUS              Result;
  // Cursor of the next command to queue, as operation and byte within it. It steps through reads
  // as well as writes, because a read needs one command for each byte expected.
  UINT32                  WriteOperation;
  UINT32                  WriteByte;
  // Cursor of the next byte to receive. It rests only on read operations, or on OperationCount
  // when none is left, and trails the write cursor.
  UINT32                  ReadOperation;
  UINT32                  ReadByte;
  UINT8                   Busy;
} I2C_TRANSFER;

// Two 32-bit fields and a pointer give 12 bytes only with 4-byte pointers, so this also pins the
// code to a 32-bit PEI phase.
STATIC_ASSERT (sizeof (EFI_I2C_OPERATION) == 12, "EFI_I2C_OPERATION size");

/// The descriptor, the PPI and its capabilities, allocated together.
typedef struct {
  EFI_PEI_PPI_DESCRIPTOR           Descriptor;
  EFI_PEI_I2C_MASTER_PPI           Ppi;
  EFI_I2C_CONTROLLER_CAPABILITIES  Capabilities;
} I2C_MASTER_INSTANCE;

STATIC_ASSERT (sizeof (EFI_PEI_PPI_DESCRIPTOR) == 12, "EFI_PEI_PPI_DESCRIPTOR size");
// The PPI is four 4-byte pointers and a 16-byte GUID, 32 in all; the capabilities are four 32-bit
// fields, 16 bytes.
STATIC_ASSERT (sizeof (I2C_MASTER_INSTANCE) == 12 + 32 + 16, "I2C_MASTER_INSTANCE size");

// Gives the last valid index, not a count, so loops over the I2C controllers run up to and
// including it. It is signed so that it compares directly with the -1 that I2cIndexOf returns.
INT32
EFIAPI
GetLastSerialIoI2cIndex (
  VOID
  )
{
  return (QueryPchSeries () == PCH_SERIES_H) ? 3 : 5;
}

STATIC
UINT32
SerialIoConfig (
  IN UINT32  Index
  )
{
  return PCH_CONFIG (mControllers[Index].Device, mControllers[Index].Function, 0);
}

// Which selects the register window (0) or the configuration window (1). The vendor ID decides
// how: a controller that answers in configuration space gives its live BAR0 or its ECAM address,
// while one that does not is assumed to sit at its fixed BARs, with BAR1 standing in for
// configuration space. Callers can therefore treat PCI and hidden controllers alike. An index out
// of range gives 0.
UINT32
EFIAPI
GetSerialIoWindow (
  IN UINT32  Index,
  IN UINT8   Which
  )
{
  if (Index >= SERIAL_IO_CONTROLLER_COUNT) {
    return 0;
  }

  UINT32  Config = SerialIoConfig (Index);
  if (PciExpressRead16 (Config) == PCH_INTEL_VENDOR_ID) {
    if (Which == 1) {
      return PCH_PCIE_CONFIG_BASE + Config;
    }

    // Drops the low 12 bits, which hold the BAR's type flags and lie below the 4 KB window size.
    return PciExpressRead32 (Config + 0x10) & 0xFFFFF000U;
  }

  return (Which == 0) ? SERIAL_IO_FIXED_BAR0 (Index) : SERIAL_IO_BAR1 (Index);
}

STATIC
UINT16
SerialIoPcrRegister (
  IN UINT32  Index
  )
{
  return (QueryPchSeries () == PCH_SERIES_H) ? mControllers[Index].PcrH : mControllers[Index].PcrLp;
}

// Brings one controller into the requested mode. The PCI-visible modes and the hidden mode undo
// each other's sideband bits, so either can follow the other. In both, BAR0 ends up at
// SERIAL_IO_FIXED_BAR0, which the later steps of ConfigureSerialIo rely on.
VOID
EFIAPI
ConfigureSerialIoController (
  IN UINT32  Index,
  IN UINT32  Mode
  )
{
  if ((Index >= SERIAL_IO_CONTROLLER_COUNT) || (Mode == SERIAL_IO_MODE_SKIP)) {
    return;
  }

  UINT32  Config = SerialIoConfig (Index);
  // A function that does not return Intel's vendor ID has no configuration registers to program,
  // so everything below is skipped for it.
  if (PciExpressRead16 (Config) != PCH_INTEL_VENDOR_ID) {
    return;
  }

  PciExpressOr32 (Config + 0xA0, 0x70000);
  // These two have no sideband register on PCH-H (PcrH is 0). Going on would modify register 0 of
  // the port instead, so they get the write above and nothing more.
  if ((QueryPchSeries () == PCH_SERIES_H) && ((Index == 4) || (Index == 5))) {
    return;
  }

  UINT16  Pcr    = SerialIoPcrRegister (Index);
  UINT16  Fabric = SerialIoFabricOffset (Index);
  UINT32  Bar0   = SERIAL_IO_FIXED_BAR0 (Index);

  if (Mode == SERIAL_IO_MODE_DISABLED) {
    // Both power-state bits set mean D3. This comes before the function is hidden, while its
    // configuration space is known to answer.
    PciExpressOr32 (Config + 0x84, BIT0 | BIT1);
    FabricHideSerialIo (Index);
  } else if ((Mode == SERIAL_IO_MODE_PCI) || (Mode == SERIAL_IO_MODE_PCI3) || (Mode == SERIAL_IO_MODE_LEGACY)) {
    // Clears bit 7, which the hidden mode below sets, before the BARs are shown and programmed.
    ModifyPchSidebandReg32 (SERIAL_IO_PCR_PORT, Pcr, 0xFFFFFF7F, 0);
    FabricShowSerialIoBars (Index);
    // The BARs are 64 bits wide and placed below 4 GB, hence the zero upper halves. They are
    // written before memory decoding (bit 1 of the command register) is turned on, so the function
    // never decodes a stale address.
    PciExpressWrite32 (Config + 0x10, Bar0);
    PciExpressWrite32 (Config + 0x14, 0);
    PciExpressWrite32 (Config + 0x18, SERIAL_IO_BAR1 (Index));
    PciExpressWrite32 (Config + 0x1C, 0);
    PciExpressOr32 (Config + 0x04, BIT1 | BIT2);
    ModifyPchSidebandReg32 (SERIAL_IO_PCR_PORT, Pcr, 0xFFFFFFFF, BIT0 | BIT1);
    ModifyPchSidebandReg32 (SERIAL_IO_FABRIC_PORT, (UINT16)(Fabric + 0x38), 0xFFFFFFFF, BIT0);
    // Releases the block from reset: I2cReset clears the same three bits to assert it. The write
    // goes through BAR0, so it has to follow the BAR and command register setup.
    MmioOr32 (Bar0 + I2C_RESETS, 7);
  } else if (Mode == SERIAL_IO_MODE_HIDDEN) {
    // Clears bits 0 and 1, and bit 0 of the fabric register next, which the PCI-visible modes set;
    // bit 7 then marks the opposite state.
    ModifyPchSidebandReg32 (SERIAL_IO_PCR_PORT, Pcr, 0xFFFFFFFC, 0);
    ModifyPchSidebandReg32 (SERIAL_IO_FABRIC_PORT, (UINT16)(Fabric + 0x38), 0xFFFFFFFE, 0);
    ModifyPchSidebandReg32 (SERIAL_IO_PCR_PORT, Pcr, 0xFFFFFFFF, BIT7);
    FabricHideSerialIoBars (Index);
    PciExpressWrite32 (Config + 0x10, Bar0);
    PciExpressWrite32 (Config + 0x14, 0);
    PciExpressOr32 (Config + 0x04, BIT1 | BIT2);
    MmioOr32 (Bar0 + I2C_RESETS, 7);
  } else {
    // Values above SERIAL_IO_MODE_SKIP end here, before the UART and SDA hold steps, with only the
    // write to 0xA0 done.
    return;
  }

  if (Index >= SERIAL_IO_FIRST_UART) {
    // One bit per UART: index 9, the second one, gives 1 << 1 = 2.
    UINT32  Bit = 1U << (Index - SERIAL_IO_FIRST_UART);
    // The read that follows forces the posted write out to the device before the sideband access.
    MmioWrite32 (Bar0 + 0x200, 0x8C350061U);
    (VOID)MmioRead32 (Bar0 + 0x200);
    // Register 0x618 is shared by the three UARTs, so only this UART's bit changes. It is set for
    // legacy mode and cleared otherwise, which also undoes a legacy setting made earlier.
    ModifyPchSidebandReg32 (SERIAL_IO_PCR_PORT, 0x618, ~Bit, (Mode == SERIAL_IO_MODE_LEGACY) ? Bit : 0);
  }

  // I2C controllers come first in the table, so the index test alone picks them out. The value is
  // a starting point: I2cSetBusFrequency later overwrites the whole hold register.
  if (((INT32)Index <= GetLastSerialIoI2cIndex ()) && (Mode != SERIAL_IO_MODE_DISABLED)) {
    MmioOr32 (Bar0 + I2C_SDA_HOLD, 0x2C002C);
  }
}

/// Native mode then no input inversion on each pad, stopping at the first
/// pad that does not take its mode.
STATIC
EFI_STATUS
ProgramNativePads (
  IN CONST SERIAL_IO_PAD  *Pads,
  IN UINT32               Count
  )
{
  for (UINT32 Index = 0; Index < Count; Index++) {
    // Pads already switched keep their native mode; nothing is rolled back on failure.
    if (EFI_ERROR (GpioWritePadMode (Pads[Index].Pad, Pads[Index].Mode))) {
      return EFI_UNSUPPORTED;
    }

    GpioWriteInputInversion (Pads[Index].Pad, 0);
  }

  return EFI_SUCCESS;
}

/// The four consecutive pads from First, in native function 1.
STATIC
VOID
FourPads (
  IN  GPIO_PAD_ID    First,
  OUT SERIAL_IO_PAD  Pads[4]
  )
{
  // From 0x0202000C this yields 0x0202000C to 0x0202000F. It relies on the pad number being the
  // lowest part of the id.
  for (UINT32 Index = 0; Index < 4; Index++) {
    Pads[Index].Pad  = First + Index;
    Pads[Index].Mode = SERIAL_IO_MODE_NATIVE1;
  }
}

// Returns a row of two pads, or NULL for a controller the series lacks. Indices up to
// GetLastSerialIoI2cIndex never give NULL, so ConfigureSerialIo passes the result on without a
// test.
STATIC
CONST SERIAL_IO_PAD *
I2cPads (
  IN UINT32  I2c
  )
{
  if (QueryPchSeries () == PCH_SERIES_H) {
    return (I2c < 4) ? mI2cPadsH[I2c] : NULL;
  }

  return (I2c < 6) ? mI2cPadsLp[I2c] : NULL;
}

// Writes the same settings to both pads of a controller. A pad whose owner is not 0 belongs to
// another agent and stops the function; if that is the second pad, the first has already been
// written.
EFI_STATUS
EFIAPI
SetI2cPadTolerance (
  IN UINT32  I2cIndex
  )
{
  CONST SERIAL_IO_PAD  *Pads = I2cPads (I2cIndex);
  if (Pads == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  GPIO_PAD_SETTINGS  Settings;
  Settings.Word0 = 0;
  Settings.Word1 = 0x60;

  EFI_STATUS  Status = EFI_SUCCESS;
  for (UINT32 Index = 0; Index < 2; Index++) {
    UINT32  Owner = 0;
    if (EFI_ERROR (GpioReadPadOwner (Pads[Index].Pad, &Owner)) || (Owner != 0)) {
      return EFI_UNSUPPORTED;
    }

    Status = GpioSetPadConfig (Pads[Index].Pad, &Settings);
  }

  return Status;
}

// Switches two pads, or all four with flow control. Without it the last two are left alone and
// stay free for another use.
EFI_STATUS
EFIAPI
ConfigureUartPads (
  IN UINT32  Uart,
  IN UINT8   FlowControl
  )
{
  if (Uart >= 3) {
    return EFI_INVALID_PARAMETER;
  }

  SERIAL_IO_PAD  Pads[4];
  FourPads (PAD_FOR_SERIES (mUartFirstPadLp[Uart], QueryPchSeries () != PCH_SERIES_H), Pads);
  return ProgramNativePads (Pads, (FlowControl != 0) ? 4 : 2);
}

// Applies the serial-I/O policy in a fixed order: controller modes, then the PMC function
// disables, then pads and SPI chip selects. An enabling change that needs a global reset stops the
// boot before any pad is touched. Without a policy block nothing happens.
VOID
EFIAPI
ConfigureSerialIo (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  CONST PCH_SERIAL_IO_BLOCK  *Block = (CONST PCH_SERIAL_IO_BLOCK *)FindPchBlock (Post, &gPchSerialIoBlockGuid);
  if (Block == NULL) {
    return;
  }

  UINT32   Pwrm     = 0;
  BOOLEAN  HavePwrm = !EFI_ERROR (ReadPwrmBase (&Pwrm)) && (Pwrm != 0);
  // Has to be read before the new mask is written below, as the reset decision compares the two.
  // Without a PMC base the disables are left alone and the other steps still run.
  UINT32   Old      = HavePwrm ? MmioRead32 (Pwrm + SERIAL_IO_PWRM_DISABLES) : 0;
  BOOLEAN  Lp       = (QueryPchSeries () != PCH_SERIES_H);
  INT32    LastI2c  = GetLastSerialIoI2cIndex ();

  ModifyPchSidebandReg32 (SERIAL_IO_PCR_PORT, 0x604, 0xFFFFFFFF, 0x802);
  ModifyPchSidebandReg32 (SERIAL_IO_PCR_PORT, 0x1D0, 0xFFFFFFFF, 0x3F);

  UINT32  New = 0;
  for (UINT32 Index = 0; Index < SERIAL_IO_CONTROLLER_COUNT; Index++) {
    ConfigureSerialIoController (Index, Block->ControllerMode[Index]);
    if (Block->ControllerMode[Index] == SERIAL_IO_MODE_DISABLED) {
      // The mask is built from zero, so a controller disabled on an earlier boot but not now gets
      // its bit cleared. With only the first I2C and the last UART disabled it is 1 << 0 | 1 << 8
      // = 0x101.
      New |= 1U << mControllers[Index].PwrmBit;
    }
  }

  if (HavePwrm) {
    MmioWrite32 (Pwrm + SERIAL_IO_PWRM_DISABLES, New);
    if (((Old & SERIAL_IO_ALL_DISABLED) == SERIAL_IO_ALL_DISABLED) &&
        ((New & SERIAL_IO_ALL_DISABLED) != SERIAL_IO_ALL_DISABLED))
    {
      // A controller comes back after all were function-disabled: that
      // only takes effect through a global reset.
      RequestPchGlobalReset ();
      // Holds execution here until the reset arrives, so that pads and chip selects are not
      // programmed for controllers that are not back yet.
      CpuDeadLoop ();
    }
  }

  for (INT32 I2c = 0; I2c <= LastI2c; I2c++) {
    UINT8  Mode = Block->ControllerMode[I2c];
    if ((Mode == SERIAL_IO_MODE_DISABLED) || (Mode == SERIAL_IO_MODE_SKIP)) {
      continue;
    }

    (VOID)ProgramNativePads (I2cPads ((UINT32)I2c), 2);
    // The tolerance is set after the native mode, and only for the value 1.
    if (Block->Option28[I2c] == 1) {
      (VOID)SetI2cPadTolerance ((UINT32)I2c);
    }
  }

  for (UINT32 Spi = 0; Spi < 2; Spi++) {
    UINT8  Mode = Block->ControllerMode[SERIAL_IO_FIRST_SPI + Spi];
    if ((Mode == SERIAL_IO_MODE_DISABLED) || (Mode == SERIAL_IO_MODE_SKIP)) {
      continue;
    }

    // The fixed address can be used directly because the PCI-visible and hidden modes both program
    // it into BAR0.
    UINT32  B        = SERIAL_IO_FIXED_BAR0 (SERIAL_IO_FIRST_SPI + Spi);
    UINT8   Polarity = (Spi == 0) ? Block->Option2E : Block->Option2F;
    // Bit 16 of register 0x04 and bit 1 of register 0x224 always take opposite values, so a change
    // to one branch needs its counterpart in the other. Bit 0 of 0x224 is set afterwards for
    // either polarity.
    if (Polarity == 0) {
      MmioAnd32 (B + 0x04, ~(UINT32)BIT16);
      MmioOr32 (B + 0x224, BIT1);
    } else {
      MmioOr32 (B + 0x04, BIT16);
      MmioAnd32 (B + 0x224, ~(UINT32)BIT1);
    }

    MmioOr32 (B + 0x224, BIT0);

    SERIAL_IO_PAD  Pads[4];
    FourPads (PAD_FOR_SERIES (mSpiFirstPadLp[Spi], Lp), Pads);
    (VOID)ProgramNativePads (Pads, 4);
  }

  for (UINT32 Uart = 0; Uart < 3; Uart++) {
    UINT8  Mode = Block->ControllerMode[SERIAL_IO_FIRST_UART + Uart];
    if ((Mode != SERIAL_IO_MODE_DISABLED) && (Mode != SERIAL_IO_MODE_SKIP)) {
      (VOID)ConfigureUartPads (Uart, Block->Option30[Uart]);
    }
  }
}

// Puts the enabled controllers in D3, except the UART in use for debug output, which would
// otherwise fall silent. Disabled controllers are already in D3 from ConfigureSerialIoController,
// and skipped ones stay as they are.
VOID
EFIAPI
PutSerialIoInD3 (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  CONST PCH_SERIAL_IO_BLOCK  *Block = (CONST PCH_SERIAL_IO_BLOCK *)FindPchBlock (Post, &gPchSerialIoBlockGuid);
  if (Block == NULL) {
    return;
  }

  // Bit 2 says whether a debug UART is to be kept and bits 0 and 1 say which: Flags 6 keeps UART
  // 2, index 8 + 2 = 10. A UART number of 3 gives 11 and matches no controller.
  BOOLEAN  DebugUart = (Block->Flags & BIT2) != 0;
  UINT32   DebugIndex = SERIAL_IO_FIRST_UART + (Block->Flags & 3);
  for (UINT32 Index = 0; Index < SERIAL_IO_CONTROLLER_COUNT; Index++) {
    UINT8  Mode = Block->ControllerMode[Index];
    if ((Mode == SERIAL_IO_MODE_DISABLED) || (Mode == SERIAL_IO_MODE_SKIP) || (DebugUart && (Index == DebugIndex))) {
      continue;
    }

    // Memory-mapped access through this window reaches visible and hidden controllers alike; the
    // read after the D3 write flushes it.
    UINT32  C = GetSerialIoWindow (Index, 1);
    MmioOr32 (C + 0x84, BIT0 | BIT1);
    (VOID)MmioRead32 (C + 0x84);
    if (Mode == SERIAL_IO_MODE_HIDDEN) {
      // Clears bits 1 and 2 of the command register, the memory decode and bus-master enables that
      // the hidden mode set.
      MmioAnd32 (C + 0x04, 0xFFFFFFF9);
    }
  }
}

// ---------------------------------------------------------------------------
// EFI_PEI_I2C_MASTER_PPI on the I2C core
// ---------------------------------------------------------------------------

/// The I2C index a PPI instance serves, or -1 for an identifier not ours.
STATIC
INT32
I2cIndexOf (
  IN CONST EFI_PEI_I2C_MASTER_PPI  *This
  )
{
  if (This == NULL) {
    return -1;
  }

  // The instance is recognised by its identifier and not by its address, so the callbacks need no
  // private data beside the PPI.
  for (UINT32 Index = 0; Index < ARRAY_SIZE (mI2cControllerGuids); Index++) {
    if (CompareGuid (&This->Identifier, &mI2cControllerGuids[Index])) {
      return (INT32)Index;
    }
  }

  return -1;
}

// Rounds the request down to the nearest supported speed and reports it back through
// BusClockHertz: 250000 becomes 100000 and 999999 becomes 400000. Below 100000 nothing is changed.
// The two faster speeds share the same pair of clock count registers and the same Speed value, and
// differ only in counts and hold time.
STATIC
EFI_STATUS
EFIAPI
I2cSetBusFrequency (
  IN EFI_PEI_I2C_MASTER_PPI  *This,
  IN UINTN                   *BusClockHertz
  )
{
  INT32  Index = I2cIndexOf (This);
  if ((Index < 0) || (Index > GetLastSerialIoI2cIndex ()) || (BusClockHertz == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  B     = GetSerialIoWindow ((UINT32)Index, 0);
  UINTN   Hertz = *BusClockHertz;
  UINT32  Speed;
  if (Hertz < 100000) {
    return EFI_UNSUPPORTED;
  } else if (Hertz < 400000) {
    *BusClockHertz = 100000;
    MmioWrite32 (B + I2C_SDA_HOLD, 0x1C001C);
    MmioWrite32 (B + I2C_SS_SCL_HIGH, 0x210);
    MmioWrite32 (B + I2C_SS_SCL_LOW, 0x280);
    Speed = 2;
  } else if (Hertz < 1000000) {
    *BusClockHertz = 400000;
    MmioWrite32 (B + I2C_SDA_HOLD, 0x1C001C);
    MmioWrite32 (B + I2C_FS_SCL_HIGH, 0x80);
    MmioWrite32 (B + I2C_FS_SCL_LOW, 0xA0);
    Speed = 4;
  } else {
    *BusClockHertz = 1000000;
    MmioWrite32 (B + I2C_SDA_HOLD, 0x280028);
    MmioWrite32 (B + I2C_FS_SCL_HIGH, 0x1E);
    MmioWrite32 (B + I2C_FS_SCL_LOW, 0x50);
    Speed = 4;
  }

  // Gives 0x63 for 100 kHz and 0x65 for the two faster speeds.
  MmioWrite32 (B + I2C_CONTROL, Speed | 0x61);
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
I2cReset (
  IN CONST EFI_PEI_I2C_MASTER_PPI  *This
  )
{
  INT32  Index = I2cIndexOf (This);
  if ((Index < 0) || (Index > GetLastSerialIoI2cIndex ())) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  B = GetSerialIoWindow ((UINT32)Index, 0);
  // Asserts reset by clearing the three bits. The reads push the write out to the device and keep
  // reset asserted for a moment before the bits are set again.
  MmioAnd32 (B + I2C_RESETS, ~(UINT32)7);
  (VOID)MmioRead32 (B + I2C_RESETS);
  (VOID)MmioRead32 (B + I2C_RESETS);
  MmioOr32 (B + I2C_RESETS, 7);
  (VOID)MmioRead32 (B + I2C_RESETS);
  return EFI_SUCCESS;
}

/// Checks a request against the controller's limits.
STATIC
EFI_STATUS
ValidateI2cRequest (
  IN CONST I2C_TRANSFER            *Transfer,
  IN CONST EFI_I2C_REQUEST_PACKET  *Packet
  )
{
  if (Transfer->Busy != 0) {
    return EFI_ALREADY_STARTED;
  }

  if (Packet == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // FillI2cFifo computes OperationCount - 1 and relies on at least one operation being there.
  if (Packet->OperationCount == 0) {
    return EFI_UNSUPPORTED;
  }

  // 64 bits wide so that the sum cannot wrap: two operations of 0xFFFFFFFF bytes add up to
  // 0x1FFFFFFFE and are rejected, where a 32-bit sum would slip under the limit.
  UINT64  Total = 0;
  for (UINTN Index = 0; Index < Packet->OperationCount; Index++) {
    CONST EFI_I2C_OPERATION  *Operation = &Packet->Operation[Index];
    if ((Operation->Flags & ~(UINT32)I2C_FLAG_READ) != 0) {
      return EFI_INVALID_PARAMETER;
    }

    // The FIFO cursors advance before they are compared with the length, so a length of zero would
    // not match after the first byte.
    if (Operation->LengthInBytes == 0) {
      return EFI_UNSUPPORTED;
    }

    if (Operation->Buffer == NULL) {
      return EFI_INVALID_PARAMETER;
    }

    UINT32  Limit = ((Operation->Flags & I2C_FLAG_READ) != 0) ? Transfer->ReceiveLimit : Transfer->TransmitLimit;
    if (Operation->LengthInBytes > Limit) {
      return EFI_BAD_BUFFER_SIZE;
    }

    Total += Operation->LengthInBytes;
  }

  return (Total > Transfer->TotalLimit) ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
}

/// The next read operation at or after From, or OperationCount.
STATIC
UINT32
NextReadOperation (
  IN CONST EFI_I2C_REQUEST_PACKET  *Packet,
  IN UINT32                        From
  )
{
  // For a request made of writes only this reaches OperationCount at once, and the receive side
  // counts as finished from the start.
  while ((From < Packet->OperationCount) && ((Packet->Operation[From].Flags & I2C_FLAG_READ) == 0)) {
    From++;
  }

  return From;
}

/// Disables the controller and waits for it to say so.
STATIC
VOID
FinishI2cTransfer (
  IN OUT I2C_TRANSFER  *Transfer
  )
{
  UINT32  B = Transfer->Bar0;
  MmioWrite32 (B + I2C_ENABLE, 0);
  // Waits up to 10 ms. If the controller still reports itself enabled, the transfer is closed all
  // the same and its Result is left unchanged.
  for (UINT32 Poll = 0; Poll < I2C_ENABLE_POLLS; Poll++) {
    if ((MmioRead32 (B + I2C_ENABLE_STATUS) & BIT0) == 0) {
      break;
    }

    MicroSecondDelay (1);
  }

  (VOID)MmioRead32 (B + I2C_CLEAR_INTERRUPTS);
  Transfer->Busy = 0;
}

/// Queues commands while the transmit FIFO has room.
STATIC
VOID
FillI2cFifo (
  IN OUT I2C_TRANSFER  *Transfer
  )
{
  EFI_I2C_REQUEST_PACKET  *Packet = Transfer->Packet;
  UINT32                  B       = Transfer->Bar0;
  UINT32                  Last    = (UINT32)Packet->OperationCount - 1;

  // The status is read again before each command, since each one takes a FIFO entry. When the FIFO
  // is full the cursors keep the position for the next pass.
  while ((Transfer->WriteOperation < Packet->OperationCount) &&
         ((MmioRead32 (B + I2C_STATUS) & I2C_STATUS_TX_NOT_FULL) != 0))
  {
    EFI_I2C_OPERATION  *Operation = &Packet->Operation[Transfer->WriteOperation];
    UINT32             Command;
    if ((Operation->Flags & I2C_FLAG_READ) != 0) {
      Command = I2C_COMMAND_READ;
    } else {
      Command = Operation->Buffer[Transfer->WriteByte];
    }

    // STOP goes on the last byte of the last operation only, and RESTART on the first byte of each
    // operation but the first. Writing the byte 0x10 and then reading two bytes queues 0x010,
    // 0x500 (read, restart) and 0x300 (read, stop).
    if ((Transfer->WriteOperation == Last) && (Transfer->WriteByte + 1 == Operation->LengthInBytes)) {
      Command |= I2C_COMMAND_STOP;
    }

    if ((Transfer->WriteByte == 0) && (Transfer->WriteOperation != 0)) {
      Command |= I2C_COMMAND_RESTART;
    }

    MmioWrite32 (B + I2C_DATA_COMMAND, Command);
    if (++Transfer->WriteByte == Operation->LengthInBytes) {
      Transfer->WriteByte = 0;
      Transfer->WriteOperation++;
    }
  }
}

/// Stores received bytes in the read operations' buffers.
STATIC
VOID
DrainI2cFifo (
  IN OUT I2C_TRANSFER  *Transfer
  )
{
  EFI_I2C_REQUEST_PACKET  *Packet = Transfer->Packet;
  UINT32                  B       = Transfer->Bar0;

  while ((Transfer->ReadOperation < Packet->OperationCount) &&
         ((MmioRead32 (B + I2C_STATUS) & I2C_STATUS_RX_NOT_EMPTY) != 0))
  {
    EFI_I2C_OPERATION  *Operation = &Packet->Operation[Transfer->ReadOperation];
    // Reading the data register removes the byte from the FIFO, so it must be read once per byte.
    // Bytes arrive in the order the read commands were queued, which is why the cursor alone tells
    // where each one belongs.
    Operation->Buffer[Transfer->ReadByte] = (UINT8)MmioRead32 (B + I2C_DATA_COMMAND);
    if (++Transfer->ReadByte == Operation->LengthInBytes) {
      Transfer->ReadByte      = 0;
      Transfer->ReadOperation = NextReadOperation (Packet, Transfer->ReadOperation + 1);
    }
  }
}

// Runs a whole request by polling and returns when it has finished, failed or timed out. The
// controller is disabled between requests: it must be found disabled here, and each path that
// enables it disables it again.
STATIC
EFI_STATUS
EFIAPI
I2cStartRequest (
  IN CONST EFI_PEI_I2C_MASTER_PPI  *This,
  IN UINTN                         SlaveAddress,
  IN EFI_I2C_REQUEST_PACKET        *RequestPacket
  )
{
  INT32  Index = I2cIndexOf (This);
  if (Index < 0) {
    return EFI_INVALID_PARAMETER;
  }

  if (Index > GetLastSerialIoI2cIndex ()) {
    return EFI_NOT_FOUND;
  }

  I2C_TRANSFER  Transfer;
  ZeroMem (&Transfer, sizeof (Transfer));
  Transfer.Index         = (UINT32)Index;
  Transfer.ReceiveLimit  = 0xFFFFFFFF;
  Transfer.TransmitLimit = 0xFFFFFFFF;
  Transfer.TotalLimit    = 0xFFFFFFFF;
  Transfer.Bar0          = GetSerialIoWindow ((UINT32)Index, 0);
  Transfer.Config        = GetSerialIoWindow ((UINT32)Index, 1);

  EFI_STATUS  Status = ValidateI2cRequest (&Transfer, RequestPacket);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT32  B = Transfer.Bar0;
  Transfer.Packet        = RequestPacket;
  Transfer.Result        = EFI_SUCCESS;
  Transfer.ReadOperation = NextReadOperation (RequestPacket, 0);
  // A controller already enabled is in use or was left running, so its target address is not
  // changed under it.
  if (MmioRead32 (B + I2C_ENABLE) != 0) {
    return EFI_DEVICE_ERROR;
  }

  UINT32  Target = ((SlaveAddress & I2C_SLAVE_10BIT) != 0) ? (((UINT32)SlaveAddress & 0x3FF) | I2C_TARGET_10BIT)
                                                           : ((UINT32)SlaveAddress & 0xFF);
  MmioWrite32 (B + I2C_TARGET, Target);
  // The two reads that follow clear old abort and interrupt state. An abort left over from an
  // earlier transfer would otherwise end this one on its first pass.
  MmioWrite32 (B + I2C_ENABLE, 1);
  (VOID)MmioRead32 (B + I2C_CLEAR_TX_ABORT);
  (VOID)MmioRead32 (B + I2C_CLEAR_INTERRUPTS);

  UINT32  Poll = 0;
  while ((MmioRead32 (B + I2C_ENABLE_STATUS) & BIT0) == 0) {
    if (++Poll >= I2C_ENABLE_POLLS) {
      MmioWrite32 (B + I2C_ENABLE, 0);
      return EFI_DEVICE_ERROR;
    }

    MicroSecondDelay (1);
  }

  Transfer.Busy = 1;
  for (Poll = 0; Transfer.Busy != 0; Poll++) {
    // All three parts are needed: queued commands may still be on their way out, received bytes
    // may still wait in the FIFO, and the bus may still be finishing the STOP.
    BOOLEAN  Done = (Transfer.WriteOperation >= RequestPacket->OperationCount) &&
                    (Transfer.ReadOperation >= RequestPacket->OperationCount) &&
                    ((MmioRead32 (B + I2C_STATUS) & I2C_STATUS_ACTIVITY) == 0);
    if (EFI_ERROR (Transfer.Result) || Done) {
      FinishI2cTransfer (&Transfer);
      break;
    }

    if (Poll >= I2C_TRANSFER_POLLS) {
      // The bus never went idle: give up rather than hang the boot.
      Transfer.Result = EFI_TIMEOUT;
      FinishI2cTransfer (&Transfer);
      break;
    }

    // Filling and draining in turn lets a request larger than the FIFOs move through in pieces.
    FillI2cFifo (&Transfer);
    DrainI2cFifo (&Transfer);
    // An unacknowledged address is reported as no device responding, other aborts as a device
    // error. The delay is skipped so that the next pass shuts the controller down at once.
    if ((MmioRead32 (B + I2C_INTERRUPT_STATUS) & I2C_TX_ABORT) != 0) {
      Transfer.Result = ((MmioRead32 (B + I2C_TX_ABORT_SOURCE) & I2C_ABORT_ADDRESS_NACK) != 0) ? EFI_NO_RESPONSE
                                                                                                : EFI_DEVICE_ERROR;
    } else {
      MicroSecondDelay (I2C_TRANSFER_STEP_US);
    }
  }

  return Transfer.Result;
}

// Builds the PPI for I2C controller 0 in one allocation, so the pointers between descriptor, PPI
// and capabilities share one lifetime. Returns NULL when memory runs out.
EFI_PEI_PPI_DESCRIPTOR *
EFIAPI
BuildI2cMasterPpiDescriptor (
  VOID
  )
{
  I2C_MASTER_INSTANCE  *Instance = (I2C_MASTER_INSTANCE *)AllocateZeroPool (sizeof (I2C_MASTER_INSTANCE));
  if (Instance == NULL) {
    return NULL;
  }

  // The same limits that I2cStartRequest puts in its transfer record; change both together, or
  // requests will be checked against other values than those advertised.
  Instance->Capabilities.StructureSizeInBytes = sizeof (EFI_I2C_CONTROLLER_CAPABILITIES);
  Instance->Capabilities.MaximumReceiveBytes  = 0xFFFFFFFF;
  Instance->Capabilities.MaximumTransmitBytes = 0xFFFFFFFF;
  Instance->Capabilities.MaximumTotalBytes    = 0xFFFFFFFF;

  Instance->Ppi.SetBusFrequency           = I2cSetBusFrequency;
  Instance->Ppi.Reset                     = I2cReset;
  Instance->Ppi.StartRequest              = I2cStartRequest;
  Instance->Ppi.I2cControllerCapabilities = &Instance->Capabilities;
  CopyGuid (&Instance->Ppi.Identifier, &mI2cControllerGuids[0]);

  // Installing walks a descriptor list until it meets the terminate flag, so this single
  // descriptor must carry it.
  Instance->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Instance->Descriptor.Guid  = &gEfiPeiI2cMasterPpiGuid;
  Instance->Descriptor.Ppi   = &Instance->Ppi;
  return &Instance->Descriptor;
}

VOID
EFIAPI
InstallSerialIoI2cMaster (
  VOID
  )
{
  if (GetLastSerialIoI2cIndex () < 0) {
    return;
  }

  // Goes through the installed I2C master PPIs until none is left. If one already has controller
  // 0's identifier, nothing is installed, so a repeated call adds no duplicate.
  for (UINTN Instance = 0;; Instance++) {
    EFI_PEI_I2C_MASTER_PPI  *Ppi = NULL;
    if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiI2cMasterPpiGuid, Instance, NULL, (VOID **)&Ppi))) {
      break;
    }

    if ((Ppi != NULL) && CompareGuid (&Ppi->Identifier, &mI2cControllerGuids[0])) {
      return;
    }
  }

  EFI_PEI_PPI_DESCRIPTOR  *Descriptor = BuildI2cMasterPpiDescriptor ();
  if (Descriptor != NULL) {
    (VOID)PeiServicesInstallPpi (Descriptor);
  }
}
