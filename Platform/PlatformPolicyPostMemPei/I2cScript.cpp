/** @file
  The serial-I/O I2C controllers driven directly by polling (the silicon
  library's transfer engine): one transfer (writes, then reads, with a stop
  at the end), the board's I2C script for the device at 0x68, and single
  output pins of the 24-bit I2C GPIO expander.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include "BoardI2cScript.h"

#include <Library/IoLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>

#define I2C_SCRIPT_MAX_BYTES     6
#define EXPANDER_OUTPUT_PORT     0x04
#define EXPANDER_PINS            24
#define EXPANDER_CONTROLLER      4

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
  return SerialIoI2cTransfer (Bar, Address, WriteBuffer, WriteCount, ReadCount, ReadBuffer);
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
