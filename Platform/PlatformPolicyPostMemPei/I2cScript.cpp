/** @file
  The serial-I/O I2C controllers driven directly by polling: one transfer
  (writes, then reads, with a stop at the end), the board's I2C script for
  the device at 0x68, and single output pins of the 24-bit I2C GPIO
  expander.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include "BoardI2cScript.h"

#include <Library/IoLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>

//
// Controller registers (offsets from BAR0).
//
#define I2C_CONTROL          0x00
#define I2C_TARGET           0x04
#define I2C_DATA_COMMAND     0x10
#define I2C_FS_SCL_HIGH      0x1C
#define I2C_FS_SCL_LOW       0x20
#define I2C_INTERRUPT_STATUS 0x2C
#define I2C_CLEAR_ALL        0x40
#define I2C_CLEAR_TX_ABORT   0x54
#define I2C_ENABLE           0x6C
#define I2C_STATUS           0x70
#define I2C_SDA_HOLD         0x7C
#define I2C_ENABLE_STATUS    0x9C

#define I2C_CONTROL_MASTER_FAST  0x65
#define I2C_TX_ABORT             BIT6
#define I2C_STATUS_ACTIVITY      BIT0
#define I2C_STATUS_TX_NOT_FULL   BIT1
#define I2C_STATUS_RX_NOT_EMPTY  BIT3
#define I2C_COMMAND_READ         BIT8
#define I2C_COMMAND_STOP         BIT9
#define I2C_DEADLINE_COUNTS      0x5F5E1000ULL

#define I2C_SCRIPT_MAX_BYTES     6
#define EXPANDER_OUTPUT_PORT     0x04
#define EXPANDER_PINS            24
#define EXPANDER_CONTROLLER      4

namespace {

/// Clears the enable and waits (bounded by Deadline) for the status to follow.
VOID
I2cDisable (
  IN UINTN   Base,
  IN UINT64  Deadline
  )
{
  MmioWrite32 (Base + I2C_ENABLE, 0);
  while (((MmioRead32 (Base + I2C_ENABLE_STATUS) & BIT0) != 0) && (AsmReadTsc () <= Deadline)) {
  }
}

}  // namespace

EFI_STATUS
EFIAPI
I2cTransfer (
  IN  UINT32       Bar,
  IN  UINT8        Address,
  IN  CONST UINT8  *WriteBuffer,
  IN  UINT8        WriteCount,
  IN  UINT8        ReadCount,
  OUT UINT8        *ReadBuffer
  )
{
  if (((WriteCount == 0) && (ReadCount == 0)) || ((WriteCount > 0) && (WriteBuffer == nullptr)) ||
      ((ReadCount > 0) && (ReadBuffer == nullptr)))
  {
    return EFI_INVALID_PARAMETER;
  }

  UINTN   Base    = Bar;
  UINT32  Control = MmioRead32 (Base + I2C_CONTROL);
  if ((Control == 0) || (Control == MAX_UINT32)) {
    return EFI_DEVICE_ERROR;
  }

  MmioWrite32 (Base + I2C_ENABLE, 0);
  (VOID)MmioRead32 (Base + I2C_CLEAR_ALL);
  (VOID)MmioRead32 (Base + I2C_CLEAR_TX_ABORT);
  MmioWrite32 (Base + I2C_SDA_HOLD, 0x001C001C);
  MmioWrite32 (Base + I2C_FS_SCL_HIGH, 0x80);
  MmioWrite32 (Base + I2C_FS_SCL_LOW, 0xA0);
  MmioWrite32 (Base + I2C_TARGET, Address);
  MmioWrite32 (Base + I2C_CONTROL, I2C_CONTROL_MASTER_FAST);
  MmioWrite32 (Base + I2C_ENABLE, 1);

  UINT64  Deadline = AsmReadTsc () + I2C_DEADLINE_COUNTS;
  while ((MmioRead32 (Base + I2C_ENABLE_STATUS) & BIT0) == 0) {
    if (AsmReadTsc () > Deadline) {
      return EFI_TIMEOUT;
    }
  }

  UINT32  Written   = 0;
  UINT32  Requested = 0;
  UINT32  Received  = 0;
  for ( ; ;) {
    if ((MmioRead32 (Base + I2C_INTERRUPT_STATUS) & I2C_TX_ABORT) != 0) {
      (VOID)MmioRead32 (Base + I2C_CLEAR_TX_ABORT);
      I2cDisable (Base, AsmReadTsc () + I2C_DEADLINE_COUNTS);
      return EFI_DEVICE_ERROR;
    }

    if ((MmioRead32 (Base + I2C_STATUS) & I2C_STATUS_TX_NOT_FULL) != 0) {
      while (Written + 1 < WriteCount) {
        MmioWrite32 (Base + I2C_DATA_COMMAND, WriteBuffer[Written++]);
      }

      if (Written + 1 == WriteCount) {
        UINT32  Last = WriteBuffer[Written++];
        MmioWrite32 (Base + I2C_DATA_COMMAND, (ReadCount == 0) ? (Last | I2C_COMMAND_STOP) : Last);
      }

      while (Requested < ReadCount) {
        Requested++;
        MmioWrite32 (Base + I2C_DATA_COMMAND,
                     (Requested == ReadCount) ? (I2C_COMMAND_READ | I2C_COMMAND_STOP) : I2C_COMMAND_READ);
      }
    }

    if ((Received < ReadCount) && ((MmioRead32 (Base + I2C_STATUS) & I2C_STATUS_RX_NOT_EMPTY) != 0)) {
      ReadBuffer[Received++] = (UINT8)MmioRead32 (Base + I2C_DATA_COMMAND);
    }

    //
    // Idle with everything sent and received: done, unless the target
    // refused the last bytes (the abort can come with the bus going idle).
    //
    if ((Written == WriteCount) && (Received == ReadCount) &&
        ((MmioRead32 (Base + I2C_STATUS) & I2C_STATUS_ACTIVITY) == 0) &&
        ((MmioRead32 (Base + I2C_INTERRUPT_STATUS) & I2C_TX_ABORT) == 0))
    {
      I2cDisable (Base, AsmReadTsc () + I2C_DEADLINE_COUNTS);
      return EFI_SUCCESS;
    }

    if (AsmReadTsc () > Deadline) {
      I2cDisable (Base, AsmReadTsc () + I2C_DEADLINE_COUNTS);
      return EFI_TIMEOUT;
    }
  }
}

EFI_STATUS
EFIAPI
RunI2cScriptBytes (
  IN UINT32       Controller,
  IN CONST UINT8  *Script,
  IN UINT32       Size
  )
{
  UINT32  Bar      = GetSerialIoBar (Controller);
  UINT32  Position = 0;

  while (Position + 2 <= Size) {
    UINT8  Opcode = Script[Position];
    UINT8  Count  = Script[Position + 1];
    Position += 2;
    if (Opcode == I2C_SCRIPT_DELAY) {
      if (Count != 0) {
        MicroSecondDelay ((UINTN)Count * 1000);
      }

      continue;
    }

    if ((Opcode != I2C_SCRIPT_READ) && (Opcode != I2C_SCRIPT_WRITE)) {
      return EFI_INVALID_PARAMETER;
    }

    if ((Count == 0) || (Count > I2C_SCRIPT_MAX_BYTES)) {
      return EFI_INVALID_PARAMETER;
    }

    UINT8       Bytes[I2C_SCRIPT_MAX_BYTES];
    EFI_STATUS  Status;
    if (Opcode == I2C_SCRIPT_WRITE) {
      if (Position + Count > Size) {
        return EFI_BUFFER_TOO_SMALL;
      }

      CopyMem (Bytes, Script + Position, Count);
      Position += Count;
      Status    = I2cTransfer (Bar, BOARD_I2C_SCRIPT_TARGET, Bytes, Count, 0, nullptr);
    } else {
      Status = I2cTransfer (Bar, BOARD_I2C_SCRIPT_TARGET, nullptr, 0, Count, Bytes);
    }

    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return (Position == Size) ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS
EFIAPI
RunI2cScript (
  IN UINT32  Controller
  )
{
  return RunI2cScriptBytes (Controller, kBoardI2cScript, BOARD_I2C_SCRIPT_SIZE);
}

EFI_STATUS
EFIAPI
ExpanderWriteRegister (
  IN UINT32  Bar,
  IN UINT8   Expander,
  IN UINT8   Register,
  IN UINT8   Value
  )
{
  UINT8  Bytes[2] = { Register, Value };

  return I2cTransfer (Bar, (UINT8)(I2C_GPIO_EXPANDER_ADDRESS + Expander), Bytes, sizeof (Bytes), 0, nullptr);
}

BOOLEAN
EFIAPI
ExpanderSetPin (
  IN UINT8  Controller,
  IN UINT8  Expander,
  IN UINT8  Pin,
  IN UINT8  Value
  )
{
  if (Pin >= EXPANDER_PINS) {
    return FALSE;
  }

  UINT32  Bar      = GetSerialIoBar (Controller);
  UINT8   Register = (UINT8)(EXPANDER_OUTPUT_PORT + Pin / 8);
  UINT8   Bit      = Pin % 8;
  UINT8   Old      = 0;

  //
  // The port is read, changed and written back: without a good read the
  // other seven pins' levels are unknown, so nothing is written.
  //
  if (EFI_ERROR (I2cTransfer (Bar, (UINT8)(I2C_GPIO_EXPANDER_ADDRESS + Expander), &Register, 1, 1, &Old))) {
    return FALSE;
  }

  UINT8  New = (UINT8)((Old & ~(1u << Bit)) | ((Value & 1u) << Bit));
  if (New != Old) {
    (VOID)ExpanderWriteRegister (Bar, Expander, Register, New);
  }

  return FALSE;
}

VOID
EFIAPI
ExpanderSetPinDefault (
  IN UINT8  Expander,
  IN UINT8  Pin,
  IN UINT8  Value
  )
{
  (VOID)ExpanderSetPin (EXPANDER_CONTROLLER, Expander, Pin, Value);
}
