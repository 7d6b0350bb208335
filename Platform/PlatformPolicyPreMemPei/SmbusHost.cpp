/** @file
  Minimal SMBus host transactions on the PCH SMBus controller (bus 0,
  device 31, function 4) for memory initialisation, which reads the DIMMs'
  SPD before any SMBus PPI exists.

  Address word: bits 1-7 the 7-bit device address, bits 8-15 the command,
  bit 22 PEC requested; bit 0 (read), the length field (bits 16-21) and
  bits 23-31 must be 0 from the caller.  The host's I/O base is taken from
  the controller once and kept in mSmbusIoBase; without a programmed base
  nothing is started.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/TimerLib.h>

//
// Host registers, offsets from the I/O base.
//
#define SMBUS_HOST_STATUS       0x00
#define SMBUS_HOST_CONTROL      0x02
#define SMBUS_HOST_COMMAND      0x03
#define SMBUS_TRANSMIT_ADDRESS  0x04
#define SMBUS_DATA0             0x05
#define SMBUS_DATA1             0x06
#define SMBUS_AUX_STATUS        0x0C
#define SMBUS_AUX_CONTROL       0x0D

#define HOST_STATUS_BUSY        BIT0
#define HOST_STATUS_IN_USE      BIT6
#define HOST_STATUS_DONE_MASK   0x9E      ///< byte done, failed, bus error, device error, interrupt
#define HOST_STATUS_ERROR_MASK  0x1C      ///< failed, bus error, device error
#define HOST_STATUS_ALL         0xFF
#define HOST_CONTROL_START      0x40
#define HOST_CONTROL_PEC        0x80
#define AUX_STATUS_CRC_ERROR    BIT0
#define AUX_CONTROL_PEC         BIT0

#define SMBUS_PROTOCOL_BYTE_DATA  0x08
#define SMBUS_PROTOCOL_WORD_DATA  0x0C

#define SMBUS_ADDRESS_READ      BIT0
#define SMBUS_ADDRESS_PEC       BIT22
#define SMBUS_ADDRESS_FORBIDDEN (BIT0 | 0x003F0000U | 0xFF800000U)

#define SMBUS_BASE_MASK         0xFFE0
#define SMBUS_COMPLETION_POLLS  100000
#define SMBUS_COMPLETION_POLL_US 10

namespace {

/// The host's I/O base, read from the controller while none is known; FALSE without a host.
BOOLEAN
SmbusHostBase (
  OUT UINT16  *Base
  )
{
  if (mSmbusIoBase == 0) {
    UINT16  Raw = PciExpressRead16 (PCI_EXPRESS_LIB_ADDRESS (0, SMBUS_DEVICE, SMBUS_FUNCTION, SMBUS_BASE_REGISTER));
    if ((Raw == 0xFFFF) || ((Raw & SMBUS_BASE_MASK) == 0)) {
      return FALSE;
    }

    mSmbusIoBase = Raw & SMBUS_BASE_MASK;
  }

  *Base = mSmbusIoBase;
  return TRUE;
}

VOID
SetStatus (
  OUT EFI_STATUS  *Status OPTIONAL,
  IN  EFI_STATUS  Value
  )
{
  if (Status != nullptr) {
    *Status = Value;
  }
}

/// One byte-data or word-data cycle; returns the data word (for a failed or
/// skipped transaction the data word it was given).
UINT16
SmbusTransaction (
  IN  UINT8       Protocol,
  IN  UINT16      DataWord,
  IN  UINT32      Address,
  OUT EFI_STATUS  *Status OPTIONAL
  )
{
  UINT16  Base = 0;

  if (!SmbusHostBase (&Base)) {
    SetStatus (Status, EFI_DEVICE_ERROR);
    return DataWord;
  }

  //
  // Take the host: in use by someone else, or still busy, is a time-out
  // (a busy host gets its status cleared so the next caller finds it free).
  //
  UINT8  HostStatus = IoRead8 (Base + SMBUS_HOST_STATUS);
  if ((HostStatus & HOST_STATUS_IN_USE) != 0) {
    SetStatus (Status, EFI_TIMEOUT);
    return DataWord;
  }

  if ((HostStatus & HOST_STATUS_BUSY) != 0) {
    IoWrite8 (Base + SMBUS_HOST_STATUS, HOST_STATUS_ALL);
    SetStatus (Status, EFI_TIMEOUT);
    return DataWord;
  }

  IoWrite8 (Base + SMBUS_HOST_STATUS, HostStatus);

  BOOLEAN  Pec = (Address & SMBUS_ADDRESS_PEC) != 0;
  IoWrite8 (Base + SMBUS_HOST_COMMAND, (UINT8)(Address >> 8));
  IoWrite8 (Base + SMBUS_DATA0, (UINT8)DataWord);
  IoWrite8 (Base + SMBUS_DATA1, (UINT8)(DataWord >> 8));
  IoWrite8 (Base + SMBUS_AUX_CONTROL, Pec ? AUX_CONTROL_PEC : 0);
  IoWrite8 (Base + SMBUS_TRANSMIT_ADDRESS, (UINT8)Address);
  IoWrite8 (Base + SMBUS_HOST_CONTROL, (UINT8)(Protocol + HOST_CONTROL_START + (Pec ? HOST_CONTROL_PEC : 0)));

  EFI_STATUS  Result = EFI_TIMEOUT;
  for (UINT32 Poll = 0; Poll < SMBUS_COMPLETION_POLLS; Poll++) {
    HostStatus = IoRead8 (Base + SMBUS_HOST_STATUS);
    if ((HostStatus & HOST_STATUS_DONE_MASK) != 0) {
      Result = EFI_SUCCESS;
      break;
    }

    MicroSecondDelay (SMBUS_COMPLETION_POLL_US);
  }

  if (!EFI_ERROR (Result) && ((HostStatus & HOST_STATUS_ERROR_MASK) != 0)) {
    IoWrite8 (Base + SMBUS_HOST_STATUS, HOST_STATUS_ERROR_MASK);
    Result = ((IoRead8 (Base + SMBUS_AUX_STATUS) & AUX_STATUS_CRC_ERROR) != 0) ? EFI_CRC_ERROR : EFI_DEVICE_ERROR;
  }

  UINT16  Word = (UINT16)(((UINT16)IoRead8 (Base + SMBUS_DATA1) << 8) | IoRead8 (Base + SMBUS_DATA0));
  IoWrite8 (Base + SMBUS_HOST_STATUS, HOST_STATUS_ALL);
  IoWrite8 (Base + SMBUS_AUX_STATUS, AUX_STATUS_CRC_ERROR);
  SetStatus (Status, Result);
  return EFI_ERROR (Result) ? DataWord : Word;
}

/// FALSE (status EFI_INVALID_PARAMETER) for an address word with forbidden bits.
BOOLEAN
ValidAddress (
  IN  UINT32      Address,
  OUT EFI_STATUS  *Status OPTIONAL
  )
{
  if ((Address & SMBUS_ADDRESS_FORBIDDEN) != 0) {
    SetStatus (Status, EFI_INVALID_PARAMETER);
    return FALSE;
  }

  return TRUE;
}

}  // namespace

UINT8
EFIAPI
SmbusReadByte (
  IN  UINT32      Address,
  OUT EFI_STATUS  *Status OPTIONAL
  )
{
  if (!ValidAddress (Address, Status)) {
    return 0;
  }

  return (UINT8)SmbusTransaction (SMBUS_PROTOCOL_BYTE_DATA, 0, Address | SMBUS_ADDRESS_READ, Status);
}

UINT16
EFIAPI
SmbusReadWord (
  IN  UINT32      Address,
  OUT EFI_STATUS  *Status OPTIONAL
  )
{
  if (!ValidAddress (Address, Status)) {
    return 0;
  }

  return SmbusTransaction (SMBUS_PROTOCOL_WORD_DATA, 0, Address | SMBUS_ADDRESS_READ, Status);
}

UINT8
EFIAPI
SmbusWriteByte (
  IN  UINT32      Address,
  IN  UINT8       Value,
  OUT EFI_STATUS  *Status OPTIONAL
  )
{
  if (!ValidAddress (Address, Status)) {
    return 0;
  }

  return (UINT8)SmbusTransaction (SMBUS_PROTOCOL_BYTE_DATA, Value, Address, Status);
}

UINT16
EFIAPI
SmbusWriteWord (
  IN  UINT32      Address,
  IN  UINT16      Value,
  OUT EFI_STATUS  *Status OPTIONAL
  )
{
  if (!ValidAddress (Address, Status)) {
    return 0;
  }

  return SmbusTransaction (SMBUS_PROTOCOL_WORD_DATA, Value, Address, Status);
}
