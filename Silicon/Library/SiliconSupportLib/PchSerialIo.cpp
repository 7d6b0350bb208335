/** @file
  Serial-I/O controllers (I2C, SPI, UART): BAR lookup, enabling, and the
  I2C write-then-read transfer on a controller's master core.
**/
#include "SiliconSupportLibInternal.h"

// Indexed by controller number, in the same order as the PCR tables below, so an entry can't be
// moved in one table alone. Function numbers don't rise with the index: index 4 is device 25
// function 2, index 5 is function 1, and index 10 is function 0.
CONST SERIAL_IO_LOCATION  mSerialIoLocations[SERIAL_IO_CONTROLLER_COUNT] = {
  { 21, 0 }, { 21, 1 }, { 21, 2 }, { 21, 3 }, { 25, 2 }, { 25, 1 },
  { 30, 2 }, { 30, 3 }, { 30, 0 }, { 30, 1 }, { 25, 0 },
};

namespace {

// Configuration-control registers at PCR port 0xCB (0 = none on that series).
constexpr UINT16  mSerialIoPcrCtrl[SERIAL_IO_CONTROLLER_COUNT] = {
  0x200, 0x204, 0x208, 0x20C, 0x210, 0x214, 0x224, 0x228, 0x218, 0x21C, 0x220,
};

// Fabric register bases at PCR port 0xBC (0 = none on that series).
constexpr UINT16  mSerialIoFabricLp[SERIAL_IO_CONTROLLER_COUNT] = {
  0x1300, 0x1200, 0x1100, 0x1000, 0x900, 0xE00, 0xB00, 0xA00, 0xD00, 0xC00, 0xF00,
};
// The zeros at 4 and 5 are never used as a base, because EnableSerialIoController returns first
// for those two controllers on this series.
constexpr UINT16  mSerialIoFabricH[SERIAL_IO_CONTROLLER_COUNT] = {
  0x1100, 0x1000, 0xF00, 0xE00, 0, 0, 0xA00, 0x900, 0xC00, 0xB00, 0xD00,
};

// Controllers 8 to 10 are UARTs. Subtracting this value gives the UART's bit number in PCR
// register 0x618.
#define SERIAL_IO_FIRST_UART  8

//
// I2C master core registers.
//
#define I2C_CON           0x00
#define I2C_TAR           0x04
#define I2C_DATA_CMD      0x10
#define I2C_FS_SCL_HCNT   0x1C
#define I2C_FS_SCL_LCNT   0x20
#define I2C_INTR_STAT     0x2C
#define I2C_CLR_INTR      0x40
#define I2C_CLR_TX_ABRT   0x54
#define I2C_ENABLE        0x6C
#define I2C_STATUS        0x70
#define I2C_SDA_HOLD      0x7C
#define I2C_ENABLE_STATUS 0x9C

#define I2C_INTR_TX_ABRT      BIT6
#define I2C_STATUS_ACTIVITY   BIT0
#define I2C_STATUS_TFNF       BIT1
#define I2C_STATUS_RFNE       BIT3
// The command bits sit above the data byte, so they can be ORed onto a byte to send without
// changing it.
#define I2C_CMD_READ          0x100
#define I2C_CMD_STOP          0x200
// Counted in TSC ticks, so the real time depends on the processor: 0.8 seconds at 2 GHz, 1 second
// at 1.6 GHz.
#define I2C_TSC_LIMIT         1600000000ULL

UINT32
SerialIoConfig (UINT32 Controller)
{
  // Does no range check; callers must compare Controller with SERIAL_IO_CONTROLLER_COUNT first.
  return PchConfigAddress (mSerialIoLocations[Controller].Device, mSerialIoLocations[Controller].Function);
}

/// Disables the controller and waits (up to the deadline) for it to report so.
VOID
I2cDisable (UINTN Base, UINT64 Deadline)
{
  MmioWrite32 (Base + I2C_ENABLE, 0);
  while ((MmioRead32 (Base + I2C_ENABLE_STATUS) & BIT0) != 0) {
    if (AsmReadTsc () > Deadline) {
      break;
    }
  }
}

}  // namespace

// Returns 0 for an unknown controller, so callers must test for it before using the address.
UINT32
EFIAPI
GetSerialIoBar (
  IN UINT32  Controller
  )
{
  if (Controller >= SERIAL_IO_CONTROLLER_COUNT) {
    return 0;
  }

  UINT32  Config = SerialIoConfig (Controller);
  // A function that doesn't answer with the Intel vendor ID has no readable BAR. The answer is
  // then the fixed address, the same one EnableSerialIoController programs.
  if (PciExpressRead16 (Config + PCI_VENDOR_ID_OFFSET) != PCH_INTEL_VENDOR_ID) {
    return SERIAL_IO_FIXED_BAR0 (Controller);
  }

  // The low 12 bits are not part of the base: a BAR reading 0xFE020004 yields 0xFE020000. Only the
  // low half of the BAR is read; EnableSerialIoController writes zero to the high half.
  return PciExpressRead32 (Config + PCI_BAR0_OFFSET) & 0xFFFFF000U;
}

// Works in a fixed order: sideband setup, BAR assignment, memory decoding, more sideband setup,
// then the controller's own registers. The configuration writes are all done before the second
// pair of sideband writes, and what follows goes through Bar0.
VOID
EFIAPI
EnableSerialIoController (
  IN UINT32  Controller
  )
{
  if (Controller >= SERIAL_IO_CONTROLLER_COUNT) {
    return;
  }

  UINT32  Config = SerialIoConfig (Controller);
  if (PciExpressRead16 (Config + PCI_VENDOR_ID_OFFSET) != PCH_INTEL_VENDOR_ID) {
    return;
  }

  BOOLEAN  Lp = (QueryPchSeries () == PCH_SERIES_LP);
  PciExpressOr32 (Config + 0xA0, BIT16 | BIT17 | BIT18);
  // On the non-LP series controllers 4 and 5 get the 0xA0 write and nothing more. Their fabric
  // base is 0, so going on would change registers 0x1C and 0x38 of the fabric port instead.
  if (!Lp && ((Controller == 4) || (Controller == 5))) {
    return;
  }

  UINT16  PcrCtrl     = mSerialIoPcrCtrl[Controller];
  UINT16  FabricBase  = Lp ? mSerialIoFabricLp[Controller] : mSerialIoFabricH[Controller];
  UINT32  Bar0        = SERIAL_IO_FIXED_BAR0 (Controller);

  (VOID)ModifyPchSidebandReg32 (PCH_PID_SERIALIO, PcrCtrl, ~(UINT32)BIT7, 0);
  (VOID)ModifyPchSidebandReg32 (PCH_PID_PSF3, FabricBase + 0x1C, ~(UINT32)(BIT18 | BIT19), 0);

  // Both BARs are 64 bits wide and get a zero high half. BAR1 takes the 4 KB page after BAR0. They
  // must hold their addresses before the command register turns on memory decoding and bus
  // mastering, and the MMIO accesses below need that decoding.
  PciExpressWrite32 (Config + PCI_BAR0_OFFSET, Bar0);
  PciExpressWrite32 (Config + PCI_BAR0_OFFSET + 4, 0);
  PciExpressWrite32 (Config + PCI_BAR1_OFFSET, Bar0 + 0x1000);
  PciExpressWrite32 (Config + PCI_BAR1_OFFSET + 4, 0);
  PciExpressOr16 (Config + PCI_COMMAND_OFFSET, BIT1 | BIT2);

  (VOID)ModifyPchSidebandReg32 (PCH_PID_SERIALIO, PcrCtrl, 0xFFFFFFFFU, BIT0 | BIT1);
  (VOID)ModifyPchSidebandReg32 (PCH_PID_PSF3, FabricBase + 0x38, 0xFFFFFFFFU, BIT0);

  MmioOr32 (Bar0 + 0x204, BIT0 | BIT1 | BIT2);

  // For controller 9 the mask clears bit 1 of register 0x618 and leaves the other UARTs' bits as
  // they were.
  if (Controller >= SERIAL_IO_FIRST_UART) {
    MmioWrite32 (Bar0 + 0x200, 0x8C350061U);
    (VOID)ModifyPchSidebandReg32 (PCH_PID_SERIALIO, 0x618, ~(UINT32)(1U << (Controller - SERIAL_IO_FIRST_UART)), 0);
  }

  // Controllers 0 to 5 on LP, 0 to 3 otherwise. The offset is that of I2C_SDA_HOLD, which
  // SerialIoI2cTransfer later overwrites with its own value.
  if (Controller <= (Lp ? 5U : 3U)) {
    MmioOr32 (Bar0 + 0x7C, 0x2C002CU);
  }
}

// Queues the write bytes, then one read command for each byte wanted, and puts the stop flag on
// the very last command only. The write and read therefore form one bus transaction. Everything is
// polled, and the core is left disabled after success, an abort or a timeout in the main loop.
EFI_STATUS
EFIAPI
SerialIoI2cTransfer (
  IN  UINT32       MmioBase,
  IN  UINT8        Target,
  IN  CONST UINT8  *WriteBuffer,
  IN  UINT32       WriteCount,
  IN  UINT32       ReadCount,
  OUT UINT8        *ReadBuffer
  )
{
  // A transfer with no bytes either way would queue no command and so no stop. A null buffer is
  // accepted only when its count is zero.
  if (((WriteCount == 0) && (ReadCount == 0)) || ((WriteCount > 0) && (WriteBuffer == nullptr)) ||
      ((ReadCount > 0) && (ReadBuffer == nullptr)))
  {
    return EFI_INVALID_PARAMETER;
  }

  UINTN   Base    = MmioBase;
  UINT32  Control = MmioRead32 (Base + I2C_CON);
  // Zero or all ones is taken to mean that no working controller answers at MmioBase; nothing has
  // been written to it yet.
  if ((Control == 0) || (Control == 0xFFFFFFFFU)) {
    return EFI_DEVICE_ERROR;
  }

  // The core is turned off while timing, target and mode are set. The two reads below clear
  // leftover interrupt and abort state, which the main loop would otherwise take for a failure of
  // this transfer.
  MmioWrite32 (Base + I2C_ENABLE, 0);
  (VOID)MmioRead32 (Base + I2C_CLR_INTR);
  (VOID)MmioRead32 (Base + I2C_CLR_TX_ABRT);
  MmioWrite32 (Base + I2C_SDA_HOLD, 0x1C001C);
  MmioWrite32 (Base + I2C_FS_SCL_HCNT, 0x80);
  MmioWrite32 (Base + I2C_FS_SCL_LCNT, 0xA0);
  MmioWrite32 (Base + I2C_TAR, Target);
  MmioWrite32 (Base + I2C_CON, 0x65);
  MmioWrite32 (Base + I2C_ENABLE, 1);

  // One deadline covers both the enabling and the whole transfer. It is not renewed per byte, so a
  // long transfer must fit in it as well.
  UINT64  Deadline = AsmReadTsc () + I2C_TSC_LIMIT;
  while ((MmioRead32 (Base + I2C_ENABLE_STATUS) & BIT0) == 0) {
    if (AsmReadTsc () > Deadline) {
      return EFI_TIMEOUT;
    }
  }

  UINT32  Sent      = 0;   // write bytes pushed
  UINT32  Requested = 0;   // read commands pushed
  // Received never passes Requested, as each read command brings back one byte.
  UINT32  Received  = 0;

  // Each pass checks for an abort, fills the transmit FIFO, drains the receive FIFO, then tests
  // for completion and for the deadline.
  for ( ; ;) {
    if ((MmioRead32 (Base + I2C_INTR_STAT) & I2C_INTR_TX_ABRT) != 0) {
      (VOID)MmioRead32 (Base + I2C_CLR_TX_ABRT);
      // Gets a fresh limit, since the transfer's own deadline may be nearly used up.
      I2cDisable (Base, AsmReadTsc () + I2C_TSC_LIMIT);
      return EFI_DEVICE_ERROR;
    }

    // One command per "transmit FIFO not full": a transfer longer than the
    // FIFO waits for the bus to take what is queued.
    while (((Sent < WriteCount) || (Requested < ReadCount)) &&
           ((MmioRead32 (Base + I2C_STATUS) & I2C_STATUS_TFNF) != 0))
    {
      if (Sent < WriteCount) {
        UINT32  Command = WriteBuffer[Sent];
        // With two bytes to write and none to read, a last byte of 0x34 goes out as 0x234. If a
        // read follows, the stop is left to the last read command: three reads are queued as
        // 0x100, 0x100 and 0x300.
        if ((Sent + 1 == WriteCount) && (ReadCount == 0)) {
          Command |= I2C_CMD_STOP;
        }

        MmioWrite32 (Base + I2C_DATA_CMD, Command);
        Sent++;
      } else {
        MmioWrite32 (Base + I2C_DATA_CMD, (Requested + 1 == ReadCount) ? (I2C_CMD_READ | I2C_CMD_STOP) : I2C_CMD_READ);
        Requested++;
      }
    }

    while ((Received < ReadCount) && ((MmioRead32 (Base + I2C_STATUS) & I2C_STATUS_RFNE) != 0)) {
      // The register that takes commands also delivers data: each read removes one byte from the
      // receive FIFO, hence the RFNE test before every read.
      ReadBuffer[Received++] = (UINT8)MmioRead32 (Base + I2C_DATA_CMD);
    }

    // Idle with everything sent and received: done, unless the target
    // refused the last bytes (the abort can come with the bus going idle).
    if ((Sent == WriteCount) && (Requested == ReadCount) && (Received == ReadCount) &&
        ((MmioRead32 (Base + I2C_STATUS) & I2C_STATUS_ACTIVITY) == 0) &&
        ((MmioRead32 (Base + I2C_INTR_STAT) & I2C_INTR_TX_ABRT) == 0))
    {
      I2cDisable (Base, AsmReadTsc () + I2C_TSC_LIMIT);
      return EFI_SUCCESS;
    }

    // An abort that showed up in the completion test above lands here; unless time has run out,
    // the next pass reports it as a device error.
    if (AsmReadTsc () > Deadline) {
      I2cDisable (Base, AsmReadTsc () + I2C_TSC_LIMIT);
      return EFI_TIMEOUT;
    }
  }
}

EFI_STATUS
EFIAPI
I2cWriteRead (
  IN UINT32       MmioBase,
  IN CONST UINT8  *WriteBuffer,
  IN UINT32       WriteCount,
  IN UINT32       ReadCount,
  OUT UINT8       *ReadBuffer
  )
{
  // Stricter than SerialIoI2cTransfer: WriteBuffer must be given even when WriteCount is 0.
  if ((WriteBuffer == nullptr) || ((ReadCount > 0) && (ReadBuffer == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }

  return SerialIoI2cTransfer (MmioBase, I2C_GPIO_EXPANDER_ADDRESS, WriteBuffer, WriteCount, ReadCount, ReadBuffer);
}

// ---------------------------------------------------------------------------
// 0x55AA tagged data records.
// ---------------------------------------------------------------------------

BOOLEAN
EFIAPI
IsTaggedDataRecord (
  IN CONST VOID  *Record
  )
{
  // The tag is read as a little-endian word, so the bytes in memory are 0xAA, then 0x55. The
  // unaligned read lets a record start at any address.
  return (Record != nullptr) && (ReadUnaligned16 (static_cast<const UINT16 *>(Record)) == 0x55AA);
}

// Returns the address just past this record, or 0 if the tag is missing. What lies there is not
// examined, so a caller walking records needs the tag check of the next call to find the end.
UINTN
EFIAPI
NextTaggedDataRecord (
  IN CONST VOID  *Record
  )
{
  if (!IsTaggedDataRecord (Record)) {
    return 0;
  }

  const UINT8  *Bytes = static_cast<const UINT8 *>(Record);
  UINTN        Next   = (UINTN)Record + 60;
  UINT32       Size1  = ReadUnaligned32 ((const UINT32 *)(Bytes + 36));
  UINT32       Size2  = ReadUnaligned32 ((const UINT32 *)(Bytes + 40));
  UINT32       Word4  = ReadUnaligned32 ((const UINT32 *)(Bytes + 4));
  // The two sizes count only if none of these four fields is all ones; otherwise the step is the
  // 60-byte header alone. A record at 0x1000 with sizes 0x10 and 5 ends at 0x1051, which rounds up
  // to 0x1054.
  if ((Bytes[2] != 0xFF) && (Size1 != 0xFFFFFFFFU) && (Size2 != 0xFFFFFFFFU) && (Word4 != 0xFFFFFFFFU)) {
    Next += Size1;
    Next += Size2;
  }

  return ALIGN_VALUE (Next, 4U);
}
