/** @file
  EFI_PEI_SMBUS2_PPI on the PCH SMBus host controller: host transactions
  of every SMBus protocol with packet-error checking, address resolution
  (ARP) with the device map and its HOB, and host-notify dispatch.
**/
#include "Smbus.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>

#define SMBUS_CONFIG(Register)  PCI_EXPRESS_LIB_ADDRESS (0, SMBUS_DEVICE, SMBUS_FUNCTION, Register)

namespace {

/// Addresses ARP never hands out (8-bit form, address << 1).
constexpr UINT8  mArpReservedAddresses[] = {
  0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x18, 0x50, 0x6E, 0xC2,
  0xF0, 0xF2, 0xF4, 0xF6, 0xF8, 0xFA, 0xFC, 0xFE, 0x12, 0x14, 0x16, 0x58, 0x5A,
  0x80, 0x82, 0x84, 0x86, 0x88, 0x90, 0x92, 0x94, 0x96, 0x1A, 0x1C, 0x1E,
};

/// The host's I/O base as its configuration space gives it now; 0 when
/// the host is absent or has no base (nothing may then touch the ports).
UINT16
SmbusIoBase (
  VOID
  )
{
  UINT16  Base = PciExpressRead16 (SMBUS_CONFIG (SMBUS_CFG_BASE)) & SMBUS_CFG_BASE_MASK;
  // An absent device reads as all ones, which after masking equals the mask itself. A base that
  // was never assigned reads as 0 and passes through as 0, so callers have one value to test.
  return (Base == SMBUS_CFG_BASE_MASK) ? 0 : Base;
}

/// Waits up to Polls x 10 us for any of Mask in host status.
BOOLEAN
WaitHostStatus (
  UINT16  IoBase,
  UINT8   Mask,
  UINT32  Polls,
  UINT8   *Status
  )
{
  // The status is read before the first delay, so a finished cycle costs no wait. On a timeout
  // *Status holds the last value read.
  for (UINT32 Poll = 0; Poll < Polls; Poll++) {
    *Status = IoRead8 (IoBase + SMBUS_HSTS);
    if ((*Status & Mask) != 0) {
      return TRUE;
    }

    MicroSecondDelay (SMBUS_POLL_US);
  }

  return FALSE;
}

/// Reads the byte-by-byte (I2C) block: one byte per byte-done handshake,
/// the host told before the last byte that it is the last.
EFI_STATUS
ReadI2cBlock (
  UINT16  IoBase,
  UINTN   Count,
  UINT8   *Buffer
  )
{
  // On entry the caller has already seen byte-done for the first byte, so the loop begins with a
  // read and waits afterwards. With Count 3, the last-byte flag is set at Index 1, before the
  // handshake that lets byte 2 be clocked in, and removed at Index 2. Count must be at least 2 for
  // the flag to be set at all; RunHostCycle uses this path for longer reads only.
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8  Control = IoRead8 (IoBase + SMBUS_HCTL);
    if (Index + 2 == Count) {
      IoWrite8 (IoBase + SMBUS_HCTL, Control | SMBUS_HCTL_LAST_BYTE);
    } else if (Index + 1 == Count) {
      IoWrite8 (IoBase + SMBUS_HCTL, Control & (UINT8) ~SMBUS_HCTL_LAST_BYTE);
    }

    // The byte must be taken before byte-done is cleared, because clearing it lets the host
    // receive the next byte into the same register.
    Buffer[Index] = IoRead8 (IoBase + SMBUS_HBD);
    IoWrite8 (IoBase + SMBUS_HSTS, SMBUS_HSTS_BYTE_DONE);
    // No further byte-done follows the last byte, so waiting for one would end in a timeout.
    if (Index + 1 < Count) {
      UINT8  Status;
      if (!WaitHostStatus (IoBase, SMBUS_HSTS_BYTE_DONE, SMBUS_BYTE_DONE_POLLS, &Status)) {
        return EFI_TIMEOUT;
      }
    }
  }

  return EFI_SUCCESS;
}

/// One attempt: programs the host for Operation, runs it and collects
/// the result.  *BusError reports an attempt worth repeating.
EFI_STATUS
RunHostCycle (
  UINT16               IoBase,
  UINT8                SlaveAddress,
  UINT8                Command,
  EFI_SMBUS_OPERATION  Operation,
  BOOLEAN              PecCheck,
  UINTN                *Length,
  UINT8                *Buffer,
  BOOLEAN              *BusError
  )
{
  // The address starts out in its read form and the write operations strip the direction bit.
  // Device 0x50 becomes 0xA0 plus that bit for a read, and plain 0xA0 for a write.
  UINT8    Address   = (UINT8)((SlaveAddress << 1) | SMBUS_TSA_READ);
  UINT8    Protocol  = 0;
  UINT8    AuxControl = 0;
  // The command byte has three possible places: the command register by default, data register 1
  // for an I2C read, or nowhere when a send-byte's data already fills the command register.
  BOOLEAN  CommandInData1 = FALSE;
  BOOLEAN  CommandIsData  = FALSE;

  *BusError = FALSE;
  // Drops packet checking and block buffering left from an earlier cycle before new values are
  // chosen.
  IoWrite8 (IoBase + SMBUS_AUXC, 0);

  switch (Operation) {
    case EfiSmbusQuickRead:
    case EfiSmbusQuickWrite:
      // A quick command carries no data bytes, so there is nothing a check byte could follow.
      if (PecCheck) {
        return EFI_UNSUPPORTED;
      }

      if (Operation == EfiSmbusQuickWrite) {
        Address &= (UINT8) ~SMBUS_TSA_READ;
      }

      Protocol = SMBUS_PROTOCOL_QUICK;
      break;

    case EfiSmbusReceiveByte:
    case EfiSmbusSendByte:
      if (*Length < 1) {
        return EFI_BUFFER_TOO_SMALL;
      }

      *Length  = 1;
      Protocol = SMBUS_PROTOCOL_BYTE;
      if (Operation == EfiSmbusSendByte) {
        // The byte sent is the caller's data byte, in the command register.
        Address      &= (UINT8) ~SMBUS_TSA_READ;
        CommandIsData = TRUE;
        IoWrite8 (IoBase + SMBUS_HCMD, Buffer[0]);
      }

      break;

    case EfiSmbusReadByte:
      if (*Length == 0) {
        return EFI_BUFFER_TOO_SMALL;
      }

      // A read-byte request longer than one byte is served as an I2C block read, whose limit is
      // SMBUS_I2C_READ_MAX and not the SMBus block limit.
      if (*Length > SMBUS_I2C_READ_MAX) {
        return EFI_INVALID_PARAMETER;
      }

      if (*Length == 1) {
        Protocol = SMBUS_PROTOCOL_BYTE_DATA;
      } else {
        if (PecCheck) {
          return EFI_UNSUPPORTED;
        }

        Protocol       = SMBUS_PROTOCOL_I2C_READ;
        CommandInData1 = TRUE;
      }

      break;

    case EfiSmbusWriteByte:
      if (*Length == 0) {
        return EFI_BUFFER_TOO_SMALL;
      }

      // One byte is written however long the caller's buffer is, and *Length is lowered to 1 to
      // report that.
      Address &= (UINT8) ~SMBUS_TSA_READ;
      IoWrite8 (IoBase + SMBUS_HD0, Buffer[0]);
      *Length  = 1;
      Protocol = SMBUS_PROTOCOL_BYTE_DATA;
      break;

    case EfiSmbusReadWord:
    case EfiSmbusWriteWord:
    case EfiSmbusProcessCall:
      if (*Length < 2) {
        return EFI_BUFFER_TOO_SMALL;
      }

      *Length = 2;
      if (Operation == EfiSmbusReadWord) {
        Protocol = SMBUS_PROTOCOL_WORD_DATA;
      } else {
        if (Operation == EfiSmbusWriteWord) {
          Address &= (UINT8) ~SMBUS_TSA_READ;
          Protocol = SMBUS_PROTOCOL_WORD_DATA;
        } else {
          // A process call writes a word and reads one back, so the address keeps its read bit,
          // unlike a plain word write.
          Protocol = SMBUS_PROTOCOL_PROCESS_CALL;
        }

        // Words travel low byte first: 0x1234 is 0x34 in Buffer[0] and data register 0, and 0x12
        // in Buffer[1] and data register 1.
        IoWrite8 (IoBase + SMBUS_HD1, Buffer[1]);
        IoWrite8 (IoBase + SMBUS_HD0, Buffer[0]);
      }

      break;

    case EfiSmbusReadBlock:
    case EfiSmbusWriteBlock:
    case EfiSmbusBWBRProcessCall:
      if ((*Length < 1) || (*Length > SMBUS_BLOCK_MAX)) {
        return EFI_INVALID_PARAMETER;
      }

      // The block buffer lets the host move the whole block by itself, so no handshake per byte is
      // needed as in ReadI2cBlock.
      AuxControl = SMBUS_AUXC_BLOCK_BUFFER;
      if (Operation == EfiSmbusReadBlock) {
        Protocol = SMBUS_PROTOCOL_BLOCK;
      } else {
        if (Operation == EfiSmbusWriteBlock) {
          Address &= (UINT8) ~SMBUS_TSA_READ;
          Protocol = SMBUS_PROTOCOL_BLOCK;
        } else {
          Protocol = SMBUS_PROTOCOL_BLOCK_PROCESS;
        }

        // Data register 0 carries the byte count of an outgoing block. After a read or process
        // call the same register holds the device's count.
        IoWrite8 (IoBase + SMBUS_HD0, (UINT8)*Length);
      }

      break;

    default:
      return EFI_INVALID_PARAMETER;
  }

  if (PecCheck) {
    AuxControl |= SMBUS_AUXC_PEC;
  }

  IoWrite8 (IoBase + SMBUS_AUXC, AuxControl);
  (VOID)IoRead8 (IoBase + SMBUS_HCTL);       // resets the block-buffer index

  // Filling has to wait until the buffer is enabled and its index reset. Successive writes to the
  // one data port then land in successive buffer bytes.
  if ((Operation == EfiSmbusWriteBlock) || (Operation == EfiSmbusBWBRProcessCall)) {
    for (UINTN Index = 0; Index < *Length; Index++) {
      IoWrite8 (IoBase + SMBUS_HBD, Buffer[Index]);
    }
  }

  IoWrite8 (IoBase + SMBUS_TSA, Address);
  if (CommandInData1) {
    IoWrite8 (IoBase + SMBUS_HD1, Command);
  } else if (!CommandIsData) {
    IoWrite8 (IoBase + SMBUS_HCMD, Command);
  }

  // The start bit goes in last, because it launches the cycle with whatever the other registers
  // hold at that moment.
  IoWrite8 (IoBase + SMBUS_HCTL, (UINT8)(Protocol | SMBUS_HCTL_START));

  UINT8  Status;
  // A timeout leaves *BusError FALSE, so SmbusTransaction does not repeat the cycle.
  if (!WaitHostStatus (IoBase, SMBUS_HSTS_DONE_MASK, SMBUS_POLL_COUNT, &Status)) {
    return EFI_TIMEOUT;
  }

  // A device error covers both a missing acknowledge and a failed packet check; the auxiliary
  // status tells them apart. Neither is repeated.
  if ((Status & SMBUS_HSTS_DEV_ERR) != 0) {
    return ((IoRead8 (IoBase + SMBUS_AUXS) & SMBUS_AUXS_CRC_ERROR) != 0) ? EFI_CRC_ERROR : EFI_DEVICE_ERROR;
  }

  // This is the one outcome that asks SmbusTransaction for another attempt.
  if ((Status & SMBUS_HSTS_BUS_ERR) != 0) {
    *BusError = TRUE;
    return EFI_DEVICE_ERROR;
  }

  UINT8  Count;
  switch (Operation) {
    case EfiSmbusReceiveByte:
      Buffer[0] = IoRead8 (IoBase + SMBUS_HD0);
      break;

    case EfiSmbusReadByte:
      if (Protocol == SMBUS_PROTOCOL_I2C_READ) {
        return ReadI2cBlock (IoBase, *Length, Buffer);
      }

      Buffer[0] = IoRead8 (IoBase + SMBUS_HD0);
      break;

    case EfiSmbusReadWord:
    case EfiSmbusProcessCall:
      Buffer[1] = IoRead8 (IoBase + SMBUS_HD1);
      Buffer[0] = IoRead8 (IoBase + SMBUS_HD0);
      break;

    case EfiSmbusReadBlock:
      // The count comes from the device. If it exceeds the caller's room, the needed size is
      // returned in *Length and nothing is copied. A count of 0 succeeds with *Length 0.
      Count = IoRead8 (IoBase + SMBUS_HD0);
      if (Count > *Length) {
        *Length = Count;
        return EFI_BUFFER_TOO_SMALL;
      }

      for (UINTN Index = 0; Index < Count; Index++) {
        Buffer[Index] = IoRead8 (IoBase + SMBUS_HBD);
      }

      *Length = Count;
      break;

    case EfiSmbusWriteBlock:
      IoWrite8 (IoBase + SMBUS_HSTS, SMBUS_HSTS_BYTE_DONE);
      break;

    case EfiSmbusBWBRProcessCall:
      Count = IoRead8 (IoBase + SMBUS_HD0);
      if (Count == 0) {
        return EFI_BUFFER_TOO_SMALL;
      }

      // The bytes sent and the bytes returned share one limit. At this point *Length still holds
      // the number sent.
      if (*Length + Count > SMBUS_BLOCK_MAX) {
        return EFI_DEVICE_ERROR;
      }

      //
      // The reply's count comes from the device: the caller's buffer holds
      // only the *Length bytes it sent, so a longer reply is refused (as a
      // read block's is) and nothing is copied.
      //
      if (Count > *Length) {
        *Length = Count;
        return EFI_BUFFER_TOO_SMALL;
      }

      for (UINTN Index = 0; Index < Count; Index++) {
        Buffer[Index] = IoRead8 (IoBase + SMBUS_HBD);
      }

      *Length = Count;
      break;

    // Quick commands, send byte, write byte and write word return no data.
    default:
      break;
  }

  return EFI_SUCCESS;
}

// An address is free if neither a mapped device, the policy's reserved list nor the fixed list
// holds it. Address is in 7-bit form.
BOOLEAN
IsSmbusAddressFree (
  SMBUS_INSTANCE  *Instance,
  UINT8           Address
  )
{
  for (UINTN Index = 0; Index < Instance->DeviceCount; Index++) {
    if (Instance->DeviceMap[Index].SmbusDeviceAddress.SmbusDeviceAddress == Address) {
      return FALSE;
    }
  }

  // The map stores 7-bit addresses while both reserved lists use the 8-bit form, so 0x51 is
  // compared with the lists as 0xA2.
  UINT8  Wire = (UINT8)(Address << 1);
  // The count is taken from the policy as it stands, so the second bound keeps the loop inside the
  // array.
  for (UINTN Index = 0; Index < Instance->ReservedAddressCount && Index < PCH_SMBUS_RESERVED_ADDRESS_MAX; Index++) {
    if (Instance->ReservedAddresses[Index] == Wire) {
      return FALSE;
    }
  }

  for (UINT8 Reserved : mArpReservedAddresses) {
    if (Reserved == Wire) {
      return FALSE;
    }
  }

  return TRUE;
}

/// The UDID in the order the wire carries it, most significant byte first.
VOID
UdidToWire (
  CONST EFI_SMBUS_UDID  *Udid,
  UINT8                 *Wire
  )
{
  // The multi-byte fields are swapped one by one because the processor stores them low byte first:
  // a VendorId of 0x1234 goes out as 0x12, 0x34. A plain copy of the structure would reverse them.
  Wire[0]  = Udid->DeviceCapabilities;
  Wire[1]  = Udid->VendorRevision;
  Wire[2]  = (UINT8)(Udid->VendorId >> 8);
  Wire[3]  = (UINT8)Udid->VendorId;
  Wire[4]  = (UINT8)(Udid->DeviceId >> 8);
  Wire[5]  = (UINT8)Udid->DeviceId;
  Wire[6]  = (UINT8)(Udid->Interface >> 8);
  Wire[7]  = (UINT8)Udid->Interface;
  Wire[8]  = (UINT8)(Udid->SubsystemVendorId >> 8);
  Wire[9]  = (UINT8)Udid->SubsystemVendorId;
  Wire[10] = (UINT8)(Udid->SubsystemDeviceId >> 8);
  Wire[11] = (UINT8)Udid->SubsystemDeviceId;
  Wire[12] = (UINT8)(Udid->VendorSpecificId >> 24);
  Wire[13] = (UINT8)(Udid->VendorSpecificId >> 16);
  Wire[14] = (UINT8)(Udid->VendorSpecificId >> 8);
  Wire[15] = (UINT8)Udid->VendorSpecificId;
}

// The exact inverse of UdidToWire; a change to one field order must be made in both, or known
// devices will no longer match the map.
VOID
UdidFromWire (
  CONST UINT8     *Wire,
  EFI_SMBUS_UDID  *Udid
  )
{
  Udid->DeviceCapabilities = Wire[0];
  Udid->VendorRevision     = Wire[1];
  Udid->VendorId           = (UINT16)((Wire[2] << 8) | Wire[3]);
  Udid->DeviceId           = (UINT16)((Wire[4] << 8) | Wire[5]);
  Udid->Interface          = (UINT16)((Wire[6] << 8) | Wire[7]);
  Udid->SubsystemVendorId  = (UINT16)((Wire[8] << 8) | Wire[9]);
  Udid->SubsystemDeviceId  = (UINT16)((Wire[10] << 8) | Wire[11]);
  // The bytes are widened to UINT32 first, since shifting a promoted signed int left by 24 could
  // run into its sign bit.
  Udid->VendorSpecificId   = ((UINT32)Wire[12] << 24) | ((UINT32)Wire[13] << 16) | ((UINT32)Wire[14] << 8) | Wire[15];
}

/// Assign address: the device whose UDID is in Entry takes Address.
EFI_STATUS
AssignSmbusAddress (
  SMBUS_INSTANCE        *Instance,
  EFI_SMBUS_DEVICE_MAP  *Entry,
  UINT8                 Address
  )
{
  UINT8  Data[SMBUS_UDID_BYTES];
  UdidToWire (&Entry->SmbusDeviceUdid, Data);
  // The new address travels in 8-bit form in the last byte, the same place where a get-UDID reply
  // carries the device's current address.
  Data[SMBUS_UDID_BYTES - 1] = (UINT8)(Address << 1);
  UINTN  Length = SMBUS_UDID_BYTES;
  return SmbusTransaction (Instance, SMBUS_DEVICE_DEFAULT_ADDRESS, SMBUS_ARP_ASSIGN_ADDRESS, EfiSmbusWriteBlock, TRUE,
                           &Length, Data);
}

// The search stops at DeviceCount, so a UDID just read into the first unused entry is not found as
// its own match. Two UDIDs match when all bytes of the structure are equal.
EFI_SMBUS_DEVICE_MAP *
FindMappedDevice (
  SMBUS_INSTANCE        *Instance,
  CONST EFI_SMBUS_UDID  *Udid
  )
{
  for (UINTN Index = 0; Index < Instance->DeviceCount; Index++) {
    if (CompareMem (&Instance->DeviceMap[Index].SmbusDeviceUdid, Udid, sizeof (EFI_SMBUS_UDID)) == 0) {
      return &Instance->DeviceMap[Index];
    }
  }

  return NULL;
}

// Resolves the bus one device at a time: prepare to ARP, then get a UDID, choose an address and
// assign it, until no unresolved device answers. Mapped entries are kept when a later step fails.
EFI_STATUS
ArpAllDevices (
  SMBUS_INSTANCE  *Instance
  )
{
  // A send-byte cycle transmits the buffer's byte and ignores the command argument, so the ARP
  // command has to be in Prepare as well.
  UINT8       Prepare = SMBUS_ARP_PREPARE;
  UINTN       Length  = 1;
  EFI_STATUS  Status  = SmbusTransaction (Instance, SMBUS_DEVICE_DEFAULT_ADDRESS, SMBUS_ARP_PREPARE, EfiSmbusSendByte, TRUE,
                                          &Length, &Prepare);
  if (Status == EFI_DEVICE_ERROR) {
    return EFI_SUCCESS;          // no ARP-capable device on the bus
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  // A device that refuses every assignment would be offered the same
  // entry for ever: give up on it after a few refusals in a row.
  UINTN  Refusals = 0;
  while (Instance->DeviceCount < SMBUS_MAX_DEVICES) {
    UINT8  Data[SMBUS_BLOCK_MAX];
    // The length is set again on each pass because the transaction overwrites it with the count
    // the device returned.
    Length = SMBUS_UDID_BYTES;
    Status = SmbusTransaction (Instance, SMBUS_DEVICE_DEFAULT_ADDRESS, SMBUS_ARP_GET_UDID, EfiSmbusReadBlock, TRUE, &Length,
                               Data);
    // A device that has accepted its address stops answering this request, so a failed or
    // odd-sized reply is the normal end of the loop.
    if (EFI_ERROR (Status) || (Length != SMBUS_UDID_BYTES)) {
      return EFI_SUCCESS;
    }

    // The entry beyond the count serves as scratch space. It joins the map when DeviceCount is
    // raised, so a refused device leaves nothing visible behind.
    EFI_SMBUS_DEVICE_MAP  *Entry = &Instance->DeviceMap[Instance->DeviceCount];
    UdidFromWire (Data, &Entry->SmbusDeviceUdid);

    // A device mapped by an earlier resolution (prepare to ARP cleared its
    // resolved flag) gets its mapped address back instead of a new entry.
    EFI_SMBUS_DEVICE_MAP  *Known = FindMappedDevice (Instance, &Entry->SmbusDeviceUdid);
    if (Known != NULL) {
      Status = AssignSmbusAddress (Instance, Known, (UINT8)Known->SmbusDeviceAddress.SmbusDeviceAddress);
      if (Status == EFI_DEVICE_ERROR) {
        // Both assignment paths share this counter, and a successful assignment clears it, so the
        // limit applies to consecutive refusals.
        if (++Refusals == SMBUS_ATTEMPTS) {
          return EFI_SUCCESS;
        }

        continue;
      }

      if (EFI_ERROR (Status)) {
        return Status;
      }

      Refusals = 0;
      continue;
    }

    UINT8  Address = Data[SMBUS_UDID_BYTES - 1] >> 1;
    // A device keeps the address it reports unless it has none, or its address type bits are
    // non-zero and the address is taken. With type bits of zero the reported address is kept even
    // when the lists already hold it.
    if ((Address == SMBUS_ADDRESS_NONE) ||
        (((Entry->SmbusDeviceUdid.DeviceCapabilities & SMBUS_ADDRESS_TYPE_MASK) != 0) && !IsSmbusAddressFree (Instance, Address)))
    {
      Address = FindFreeSmbusAddress (Instance);
      if (Address == 0) {
        return EFI_OUT_OF_RESOURCES;
      }
    }

    Status = AssignSmbusAddress (Instance, Entry, Address);
    if (Status == EFI_DEVICE_ERROR) {
      if (++Refusals == SMBUS_ATTEMPTS) {
        return EFI_SUCCESS;
      }

      continue;
    }

    if (EFI_ERROR (Status)) {
      return Status;
    }

    Refusals = 0;
    // The address is recorded after the device has accepted it, and raising the count then makes
    // the entry visible to the searches.
    Entry->SmbusDeviceAddress.SmbusDeviceAddress = Address;
    Instance->DeviceCount++;
  }

  return EFI_SUCCESS;
}

}  // namespace

// Returns the lowest free candidate in 7-bit form, or 0 when none is left. Zero can serve as the
// failure value because the fixed list reserves it.
UINT8
EFIAPI
FindFreeSmbusAddress (
  IN SMBUS_INSTANCE  *Instance
  )
{
  for (UINT8 Address = SMBUS_FIRST_FREE_CANDIDATE; Address <= SMBUS_LAST_FREE_CANDIDATE; Address++) {
    if (IsSmbusAddressFree (Instance, Address)) {
      return Address;
    }
  }

  return 0;
}

// Runs one complete bus transaction: claims the host, repeats RunHostCycle after bus errors, then
// clears the status and gives the host back. Both the PPI's Execute and the ARP code come through
// here.
EFI_STATUS
EFIAPI
SmbusTransaction (
  IN SMBUS_INSTANCE       *Instance,
  IN UINT8                SlaveAddress,
  IN UINT8                Command,
  IN EFI_SMBUS_OPERATION  Operation,
  IN BOOLEAN              PecCheck,
  IN OUT UINTN            *Length,
  IN OUT VOID             *Buffer
  )
{
  // Quick commands move no data and may omit both pointers; Unused then stands in for the length.
  if ((Operation != EfiSmbusQuickRead) && (Operation != EfiSmbusQuickWrite) && ((Length == NULL) || (Buffer == NULL))) {
    return EFI_INVALID_PARAMETER;
  }

  UINT16  IoBase = SmbusIoBase ();
  if (IoBase == 0) {
    return EFI_DEVICE_ERROR;
  }

  // Take the host: a read of host status claims the in-use semaphore.
  UINT8  Status = IoRead8 (IoBase + SMBUS_HSTS);
  // Another owner holds the host. The status is left unwritten, since writing the in-use bit back
  // would release that owner's claim.
  if ((Status & SMBUS_HSTS_IN_USE) != 0) {
    return EFI_TIMEOUT;
  }

  if ((Status & SMBUS_HSTS_BUSY) != 0) {
    // The claim made by the read above is given back before leaving, or later callers would find
    // the host in use.
    IoWrite8 (IoBase + SMBUS_HSTS, SMBUS_HSTS_ALL);
    return EFI_TIMEOUT;
  }

  // Status bits clear when written as one, so this removes leftovers. The in-use bit is zero in
  // this value, which keeps the claim held for the cycles below.
  IoWrite8 (IoBase + SMBUS_HSTS, Status);

  UINTN       Unused = 0;
  EFI_STATUS  Result = EFI_DEVICE_ERROR;
  for (UINTN Attempt = 0; Attempt < SMBUS_ATTEMPTS; Attempt++) {
    BOOLEAN  BusError;
    Result = RunHostCycle (IoBase, SlaveAddress, Command, Operation, PecCheck, (Length != NULL) ? Length : &Unused,
                           (UINT8 *)Buffer, &BusError);
    // RunHostCycle resets BusError before checking its arguments, so success, a rejected argument,
    // a timeout and a device error each end the loop at once.
    if (!BusError) {
      break;
    }

    // Old status must go before the next attempt, or WaitHostStatus would take the previous error
    // for the new cycle's completion.
    IoWrite8 (IoBase + SMBUS_HSTS, SMBUS_HSTS_BUS_ERR);
    IoWrite8 (IoBase + SMBUS_HSTS, SMBUS_HSTS_ALL);
    IoWrite8 (IoBase + SMBUS_AUXS, SMBUS_AUXS_CRC_ERROR);
    MicroSecondDelay (SMBUS_POLL_US);
  }

  // This clean-up runs after failures too, including arguments rejected before the cycle started,
  // so the next caller finds the host free and its auxiliary modes off.
  IoWrite8 (IoBase + SMBUS_HSTS, SMBUS_HSTS_ALL);
  IoWrite8 (IoBase + SMBUS_AUXS, SMBUS_AUXS_CRC_ERROR);
  IoWrite8 (IoBase + SMBUS_AUXC, 0);
  return Result;
}

// Host notifications are polled, not interrupt driven: they are seen when SmbusExecute or
// SmbusNotify calls here. Without ARP support or registrations the hardware is left untouched.
VOID
EFIAPI
CheckHostNotify (
  IN SMBUS_INSTANCE  *Instance
  )
{
  if ((Instance->ArpEnabled == 0) || (Instance->NotifyCount == 0)) {
    return;
  }

  UINT16  IoBase = SmbusIoBase ();
  if ((IoBase == 0) || ((IoRead8 (IoBase + SMBUS_SSTS) & SMBUS_SSTS_HOST_NOTIFY) == 0)) {
    return;
  }

  // The register holds the address in 8-bit form, while registrations store 7 bits.
  UINT8  Address = IoRead8 (IoBase + SMBUS_NDA) >> 1;
  for (UINTN Index = 0; Index < Instance->NotifyCount && Index < SMBUS_MAX_NOTIFY; Index++) {
    SMBUS_NOTIFY_ENTRY  *Entry = &Instance->Notify[Index];
    if (Entry->SlaveAddress != Address) {
      continue;
    }

    // The two data bytes form one 16-bit value, so 0x12 and 0x34 give 0x1234. The search goes on
    // after a match, so several callbacks may be registered for the same address and data.
    UINTN  Data = ((UINTN)IoRead8 (IoBase + SMBUS_NDHB) << 8) | IoRead8 (IoBase + SMBUS_NDLB);
    if (Data == Entry->Data) {
      EFI_SMBUS_DEVICE_ADDRESS  Slave;
      Slave.SmbusDeviceAddress = Address;
      Entry->Function (&Instance->Ppi, Slave, Data);
    }
  }

  // Clearing the status lets the host accept another notification, so it waits until the address
  // and data have been read. It is cleared even when no entry matched.
  IoWrite8 (IoBase + SMBUS_SSTS, SMBUS_SSTS_HOST_NOTIFY);
}

// Pending notifications are dispatched after the transaction has released the host, and whatever
// they do leaves the returned status unchanged.
EFI_STATUS
EFIAPI
SmbusExecute (
  IN CONST EFI_PEI_SMBUS2_PPI      *This,
  IN EFI_SMBUS_DEVICE_ADDRESS      SlaveAddress,
  IN EFI_SMBUS_DEVICE_COMMAND      Command,
  IN EFI_SMBUS_OPERATION           Operation,
  IN BOOLEAN                       PecCheck,
  IN OUT UINTN                     *Length,
  IN OUT VOID                      *Buffer
  )
{
  SMBUS_INSTANCE  *Instance = SMBUS_INSTANCE_FROM_PPI (This);
  EFI_STATUS      Status    = SmbusTransaction (Instance, (UINT8)SlaveAddress.SmbusDeviceAddress, (UINT8)Command, Operation,
                                                PecCheck, Length, Buffer);
  CheckHostNotify (Instance);
  return Status;
}

// With ArpAll the whole bus is resolved and the two optional pointers are ignored. Otherwise both
// are required, and the one device with the given UDID gets a free address, returned in 7-bit
// form.
EFI_STATUS
EFIAPI
SmbusArpDevice (
  IN CONST EFI_PEI_SMBUS2_PPI        *This,
  IN BOOLEAN                         ArpAll,
  IN EFI_SMBUS_UDID                  *SmbusUdid OPTIONAL,
  IN OUT EFI_SMBUS_DEVICE_ADDRESS    *SlaveAddress OPTIONAL
  )
{
  SMBUS_INSTANCE  *Instance = SMBUS_INSTANCE_FROM_PPI (This);
  if (Instance->ArpEnabled == 0) {
    return EFI_UNSUPPORTED;
  }

  // The count before the work decides about the HOB below.
  UINT8       CountBefore = Instance->DeviceCount;
  EFI_STATUS  Status;
  if (ArpAll) {
    Status = ArpAllDevices (Instance);
  } else {
    if ((SmbusUdid == NULL) || (SlaveAddress == NULL)) {
      return EFI_INVALID_PARAMETER;
    }

    if (Instance->DeviceCount >= SMBUS_MAX_DEVICES) {
      return EFI_OUT_OF_RESOURCES;
    }

    UINT8  Address = FindFreeSmbusAddress (Instance);
    if (Address == 0) {
      return EFI_OUT_OF_RESOURCES;
    }

    // The UDID is written into the first unused entry. If the assignment fails the count stays put
    // and the next attempt overwrites it.
    EFI_SMBUS_DEVICE_MAP  *Entry = &Instance->DeviceMap[Instance->DeviceCount];
    CopyMem (&Entry->SmbusDeviceUdid, SmbusUdid, sizeof (EFI_SMBUS_UDID));
    Status = AssignSmbusAddress (Instance, Entry, Address);
    if (!EFI_ERROR (Status)) {
      Entry->SmbusDeviceAddress.SmbusDeviceAddress = Address;
      Instance->DeviceCount++;
      SlaveAddress->SmbusDeviceAddress = Address;
    }
  }

  // The HOB is built when the map first gains devices, and it holds a copy. Entries added later
  // appear through SmbusGetArpMap, not in that HOB.
  if (!EFI_ERROR (Status) && (CountBefore == 0) && (Instance->DeviceCount != 0)) {
    BuildGuidDataHob (&gEfiSmbusArpMapGuid, Instance->DeviceMap, Instance->DeviceCount * sizeof (EFI_SMBUS_DEVICE_MAP));
  }

  return Status;
}

// Hands out the instance's own map, not a copy, so the caller must neither free nor change it.
// Length is in bytes and is 0 for an empty map, with the pointer still set.
EFI_STATUS
EFIAPI
SmbusGetArpMap (
  IN CONST EFI_PEI_SMBUS2_PPI  *This,
  IN OUT UINTN                 *Length,
  IN OUT EFI_SMBUS_DEVICE_MAP  **SmbusDeviceMap
  )
{
  SMBUS_INSTANCE  *Instance = SMBUS_INSTANCE_FROM_PPI (This);
  if (Instance->ArpEnabled == 0) {
    return EFI_UNSUPPORTED;
  }

  *Length         = Instance->DeviceCount * sizeof (EFI_SMBUS_DEVICE_MAP);
  *SmbusDeviceMap = Instance->DeviceMap;
  return EFI_SUCCESS;
}

// Registers a callback for one address and data value. There is no way to remove an entry, and
// SMBUS_MAX_NOTIFY registrations fill the table.
EFI_STATUS
EFIAPI
SmbusNotify (
  IN CONST EFI_PEI_SMBUS2_PPI      *This,
  IN EFI_SMBUS_DEVICE_ADDRESS      SlaveAddress,
  IN UINTN                         Data,
  IN EFI_PEI_SMBUS_NOTIFY2_FUNCTION  NotifyFunction
  )
{
  SMBUS_INSTANCE  *Instance = SMBUS_INSTANCE_FROM_PPI (This);
  if (Instance->ArpEnabled == 0) {
    return EFI_UNSUPPORTED;
  }

  if (NotifyFunction == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Instance->NotifyCount >= SMBUS_MAX_NOTIFY) {
    return EFI_OUT_OF_RESOURCES;
  }

  SMBUS_NOTIFY_ENTRY  *Entry = &Instance->Notify[Instance->NotifyCount];
  Entry->SlaveAddress = (UINT32)(SlaveAddress.SmbusDeviceAddress & 0x7F);
  // Received data has 16 bits, so a registration for a value above 0xFFFF does not match any
  // notification whose data fits those bits.
  Entry->Data         = (UINT32)Data;
  Entry->Function     = NotifyFunction;
  Instance->NotifyCount++;
  // A notification that arrived before this registration may still be pending, so it is checked
  // for at once. The new callback can therefore run before this function returns.
  CheckHostNotify (Instance);
  return EFI_SUCCESS;
}

// Builds the instance from the policy, sets up the controller and publishes the PPI last, so
// callers find it ready for use. Without the SMBus policy block nothing is programmed or
// installed.
EFI_STATUS
EFIAPI
InstallSmbus2Ppi (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  SMBUS_INSTANCE  *Instance = (SMBUS_INSTANCE *)AllocateZeroPool (sizeof (SMBUS_INSTANCE));
  if (Instance == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  PCH_SMBUS_EARLY_BLOCK  *Policy = NULL;
  EFI_STATUS             Status  = FindPolicyBlock (PolicyTable, &gPchSmbusEarlyBlockGuid, (VOID **)&Policy);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Instance->Signature            = SMBUS_INSTANCE_SIGNATURE;
  Instance->IoBase               = Policy->IoBase;
  Instance->ReservedAddressCount = Policy->ReservedAddressCount;
  // The full array is copied whatever the count says; IsSmbusAddressFree looks at the first
  // ReservedAddressCount entries.
  CopyMem (Instance->ReservedAddresses, Policy->ReservedAddresses, sizeof (Instance->ReservedAddresses));
  Instance->ArpEnabled           = (UINT8)(((Policy->Options & SMBUS_POLICY_ARP_ENABLE) != 0) ? 1 : 0);
  Instance->Descriptor.Flags     = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Instance->Descriptor.Guid      = &gEfiPeiSmbus2PpiGuid;
  Instance->Descriptor.Ppi       = &Instance->Ppi;
  Instance->Ppi.Execute          = SmbusExecute;
  Instance->Ppi.ArpDevice        = SmbusArpDevice;
  Instance->Ppi.GetArpMap        = SmbusGetArpMap;
  Instance->Ppi.Notify           = SmbusNotify;

  PciExpressWrite32 (SMBUS_CONFIG (SMBUS_CFG_TIMING), SMBUS_TIMING_VALUE);
  // The base field takes the policy's base; the low bits (I/O space
  // indicator) stay as the hardware has them.
  PciExpressAndThenOr16 (SMBUS_CONFIG (SMBUS_CFG_BASE), (UINT16) ~SMBUS_CFG_BASE_MASK,
                         (UINT16)(Policy->IoBase & SMBUS_CFG_BASE_MASK));
  // I/O decoding is turned on after the base is in place, so the ports do not appear at an old
  // address.
  PciExpressOr16 (SMBUS_CONFIG (PCI_COMMAND_REGISTER), PCI_COMMAND_IO_SPACE);
  if ((Policy->Options & SMBUS_POLICY_SPD_WRITE_DISABLE) != 0) {
    PciExpressOr8 (SMBUS_CONFIG (SMBUS_CFG_HOST_CONFIG), SMBUS_HOSTC_SPD_WD);
  }

  // The host is reset before it is enabled, so a half-finished earlier cycle does not carry over.
  PciExpressOr8 (SMBUS_CONFIG (SMBUS_CFG_HOST_CONFIG), SMBUS_HOSTC_SOFT_RESET);
  // Interrupts through SMI stay off because completion is polled, and I2C mode stays off so that
  // cycles use the SMBus formats.
  PciExpressAndThenOr8 (SMBUS_CONFIG (SMBUS_CFG_HOST_CONFIG), (UINT8) ~(SMBUS_HOSTC_SMI_ENABLE | SMBUS_HOSTC_I2C_ENABLE),
                        SMBUS_HOSTC_ENABLE);

  UINT16  IoBase = SmbusIoBase ();
  // With no readable base the ports are skipped but the PPI is still installed; transactions then
  // return EFI_DEVICE_ERROR until a base can be read.
  if (IoBase != 0) {
    IoWrite8 (IoBase + SMBUS_HSTS, SMBUS_HSTS_ALL);
  }

  return PeiServicesInstallPpi (&Instance->Descriptor);
}
