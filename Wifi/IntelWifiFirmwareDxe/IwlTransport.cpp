/** @file
  Register access through PCI memory BAR 0, the periphery and device-memory
  windows, NIC access, polls and DMA mapping of the transport.
**/
#include "IntelWifiFirmwareDxeImpl.h"

#define IWL_BAR0  0

// Without a link or its PCI I/O protocol the write is dropped, and the status of Mem.Write is not
// passed on, so a caller never learns that a value did not arrive. IwlWrite32 behaves the same
// way.
VOID
EFIAPI
IwlWrite8 (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Offset,
  IN UINT8                  Value
  )
{
  if ((Link != NULL) && (Link->PciIo != NULL)) {
    Link->PciIo->Mem.Write (Link->PciIo, EfiPciIoWidthUint8, IWL_BAR0, Offset, 1, &Value);
  }
}

VOID
EFIAPI
IwlWrite32 (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Offset,
  IN UINT32                 Value
  )
{
  if ((Link != NULL) && (Link->PciIo != NULL)) {
    Link->PciIo->Mem.Write (Link->PciIo, EfiPciIoWidthUint32, IWL_BAR0, Offset, 1, &Value);
  }
}

UINT32
EFIAPI
IwlRead32 (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Offset
  )
{
  UINT32  Value;

  // All ones is what the caller gets when there is no link to read through. It is also what PCI
  // reads give for a device that does not answer.
  Value = 0xFFFFFFFF;
  if ((Link != NULL) && (Link->PciIo != NULL)) {
    Link->PciIo->Mem.Read (Link->PciIo, EfiPciIoWidthUint32, IWL_BAR0, Offset, 1, &Value);
  }
  return Value;
}

// The change is a read followed by a write, not one atomic step. The other bits go back as they
// were read, so a change the chip makes in between can be overwritten.
VOID
IwlSetBit (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Offset,
  IN UINT32                 Bits
  )
{
  IwlWrite32 (Link, Offset, IwlRead32 (Link, Offset) | Bits);
}

VOID
IwlClearBit (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Offset,
  IN UINT32                 Bits
  )
{
  IwlWrite32 (Link, Offset, IwlRead32 (Link, Offset) & ~Bits);
}

VOID
EFIAPI
IwlSetBitsMask (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Offset,
  IN UINT32                 Mask,
  IN UINT32                 Value
  )
{
  // Value is not cut to Mask, so the caller must keep it inside. With the register at 0xF0, Mask
  // 0x0F and Value 0x05 the result is 0xF5.
  IwlWrite32 (Link, Offset, Value | (IwlRead32 (Link, Offset) & ~Mask));
}

UINT32
EFIAPI
IwlReadPeriphery (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Address
  )
{
  // The address register selects what the data register returns, so the two accesses must stay
  // together and in this order. The caller holds NIC access, as IwlReadPeripheryLocked does.
  IwlWrite32 (Link, IWL_CSR_PERIPHERY_RADDR, (Address & IWL_PERIPHERY_ADDRESS_MASK) | IWL_PERIPHERY_ACCESS_DWORD);
  return IwlRead32 (Link, IWL_CSR_PERIPHERY_RDATA);
}

VOID
EFIAPI
IwlWritePeriphery (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Address,
  IN UINT32                 Value
  )
{
  // The address has to be in place before the data is written, as the data register carries no
  // address of its own.
  IwlWrite32 (Link, IWL_CSR_PERIPHERY_WADDR, (Address & IWL_PERIPHERY_ADDRESS_MASK) | IWL_PERIPHERY_ACCESS_DWORD);
  IwlWrite32 (Link, IWL_CSR_PERIPHERY_WDATA, Value);
}

/**
  Re-reads a register every 10 us until (register AND Mask) = (Value AND
  Mask).  Returns the microseconds waited, or -1 at the time-out.
**/
INT32
IwlPoll (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Offset,
  IN UINT32                 Value,
  IN UINT32                 Mask,
  IN UINT32                 TimeoutUs
  )
{
  UINT32  Waited;

  Waited = 0;
  do {
    // The test comes before the wait, so a register that is ready returns 0 at once and even a
    // TimeoutUs of 0 reads once. With 1000 there are at most 100 reads, at 0, 10 and so on up to
    // 990 us.
    if ((IwlRead32 (Link, Offset) & Mask) == (Value & Mask)) {
      return (INT32)Waited;
    }
    gBS->Stall (10);
    Waited += 10;
  } while (Waited < TimeoutUs);
  return -1;
}

// Asks the chip to stay awake and waits until its clock runs. A call that returns TRUE is paired
// with IwlReleaseNicAccess. There is no nesting count: an inner release drops the request for the
// outer user too, unless HeldAwake is set.
BOOLEAN
EFIAPI
IwlGrabNicAccess (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN BOOLEAN                Silent
  )
{
  IWL_PCIE  *Pcie;

  if ((Link == NULL) || (Link->PciIo == NULL)) {
    return FALSE;
  }
  Pcie = IWL_PCIE_FROM_LINK (Link);
  // The command queue already holds the request while commands are outstanding, so there is
  // nothing to ask or wait for.
  if ((Pcie != NULL) && Pcie->HeldAwake) {
    return TRUE;
  }

  IwlSetBit (Link, IWL_CSR_GP_CNTRL, IWL_GP_CNTRL_MAC_ACCESS_REQ);
  if ((Link->Config != NULL) && (Link->Config->DeviceFamily == IWL_DEVICE_FAMILY_16)) {
    gBS->Stall (20);
  }
  // The mask has one bit more than the value, so the poll ends only when the clock is ready and
  // the going-to-sleep bit is clear. It gives up after about 15 ms.
  if (IwlPoll (
        Link,
        IWL_CSR_GP_CNTRL,
        IWL_GP_CNTRL_MAC_CLOCK_READY,
        IWL_GP_CNTRL_MAC_CLOCK_READY | IWL_GP_CNTRL_GOING_TO_SLEEP,
        15000
        ) >= 0)
  {
    return TRUE;
  }

  // Not granted: wake the firmware for the next attempt.
  IwlWrite32 (Link, IWL_CSR_RESET, IWL_RESET_FORCE_NMI);
  if (Silent) {
    return TRUE;
  }
  IwlRead32 (Link, IWL_CSR_GP_CNTRL);
  return FALSE;
}

VOID
EFIAPI
IwlReleaseNicAccess (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE  *Pcie;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  // While commands are outstanding the request bit belongs to the command queue.
  // IwlCommandComplete clears it when the last one is answered.
  if ((Pcie != NULL) && Pcie->HeldAwake) {
    return;
  }
  IwlClearBit (Link, IWL_CSR_GP_CNTRL, IWL_GP_CNTRL_MAC_ACCESS_REQ);
}

UINT32
IwlReadLocked (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Offset
  )
{
  UINT32  Value;

  if (!IwlGrabNicAccess (Link, FALSE)) {
    // This pattern stands for a read that got no access. A register that really holds the same
    // value cannot be told apart from it.
    return 0x5A5A5A5A;
  }
  Value = IwlRead32 (Link, Offset);
  IwlReleaseNicAccess (Link);
  return Value;
}

VOID
IwlWriteLocked (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Offset,
  IN UINT32                 Value
  )
{
  // Without access the write is skipped and the caller gets no sign of it. IwlWritePeripheryLocked
  // and IwlSetPeripheryBits do the same.
  if (IwlGrabNicAccess (Link, FALSE)) {
    IwlWrite32 (Link, Offset, Value);
    IwlReleaseNicAccess (Link);
  }
}

UINT32
IwlReadPeripheryLocked (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Address
  )
{
  UINT32  Value;

  if (!IwlGrabNicAccess (Link, FALSE)) {
    return 0x5A5A5A5A;
  }
  Value = IwlReadPeriphery (Link, Address);
  IwlReleaseNicAccess (Link);
  return Value;
}

VOID
IwlWritePeripheryLocked (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Address,
  IN UINT32                 Value
  )
{
  if (IwlGrabNicAccess (Link, FALSE)) {
    IwlWritePeriphery (Link, Address, Value);
    IwlReleaseNicAccess (Link);
  }
}

VOID
IwlSetPeripheryBits (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Address,
  IN UINT32                 Bits
  )
{
  if (IwlGrabNicAccess (Link, FALSE)) {
    // Both halves use the unlocked calls under one grab. The locked ones would give the access
    // back between the read and the write.
    IwlWritePeriphery (Link, Address, IwlReadPeriphery (Link, Address) | Bits);
    IwlReleaseNicAccess (Link);
  }
}

/**
  Makes the firmware take an interrupt (after a command time-out or a
  skipped command).
**/
VOID
IwlForceFirmwareInterrupt (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  if ((Link->Config != NULL) && (Link->Config->DeviceFamily == IWL_DEVICE_FAMILY_16)) {
    IwlWritePeripheryLocked (Link, IWL_PRPH_FORCE_NMI_PREPARE, 0x1000000);
    IwlWritePeripheryLocked (Link, IWL_PRPH_FORCE_NMI, 128);
  } else {
    IwlWritePeripheryLocked (Link, IWL_PRPH_FORCE_NMI, 128);
    IwlWritePeripheryLocked (Link, IWL_PRPH_FORCE_NMI, 1);
  }
}

// Moves Dwords 32-bit words in either direction. The address is written once and the loop then
// uses only the data register, so it relies on the chip stepping the address by itself. A write
// with a NULL Buffer stores zeros, which IwlTxStart and IwlDisableTxQueue use to clear scheduler
// memory.
STATIC
INT32
IwlMemoryAccess (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Address,
  IN OUT UINT32             *Buffer,
  IN UINTN                  Dwords,
  IN BOOLEAN                Write
  )
{
  UINTN  Index;

  if ((Link == NULL) || (!Write && (Buffer == NULL))) {
    return -1;
  }
  if (!IwlGrabNicAccess (Link, FALSE)) {
    return -IWL_EBUSY;
  }

  IwlWrite32 (Link, Write ? IWL_CSR_MEMORY_WADDR : IWL_CSR_MEMORY_RADDR, Address);
  for (Index = 0; Index < Dwords; Index++) {
    if (Write) {
      IwlWrite32 (Link, IWL_CSR_MEMORY_WDATA, (Buffer != NULL) ? Buffer[Index] : 0);
    } else {
      Buffer[Index] = IwlRead32 (Link, IWL_CSR_MEMORY_RDATA);
    }
  }
  IwlReleaseNicAccess (Link);
  return 0;
}

INT32
EFIAPI
IwlReadMemory (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Address,
  IN OUT UINT32             *Buffer,
  IN UINTN                  Dwords
  )
{
  return IwlMemoryAccess (Link, Address, Buffer, Dwords, FALSE);
}

INT32
EFIAPI
IwlWriteMemory (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN UINT32                 Address,
  IN OUT UINT32             *Buffer,
  IN UINTN                  Dwords
  )
{
  return IwlMemoryAccess (Link, Address, Buffer, Dwords, TRUE);
}

INT32
EFIAPI
IwlMapDma (
  IN  IWL_TRANS_LINK_RECORD  *Link,
  IN  VOID                   *Host,
  IN  UINT32                 Bytes,
  IN  UINT32                 Kind,
  OUT UINT64                 *Device,
  OUT VOID                   **Mapping
  )
{
  EFI_PCI_IO_PROTOCOL_OPERATION  Operation;
  EFI_PHYSICAL_ADDRESS           Address;
  UINTN                          Mapped;
  EFI_STATUS                     Status;

  if ((Link == NULL) || (Link->PciIo == NULL) || (Host == NULL) || (Device == NULL) || (Mapping == NULL)) {
    if (Device != NULL) {
      *Device = 0;
    }
    return -1;
  }

  // PCI I/O names the direction from the side of the bus master. Data going to the device is
  // therefore a bus master read of host memory, and data from the device a bus master write.
  switch (Kind) {
    case IWL_DMA_FROM_DEVICE:
      Operation = EfiPciIoOperationBusMasterWrite;
      break;
    case IWL_DMA_TO_DEVICE:
      Operation = EfiPciIoOperationBusMasterRead;
      break;
    case IWL_DMA_COMMON_BUFFER:
      Operation = EfiPciIoOperationBusMasterCommonBuffer;
      break;
    default:
      *Mapping = NULL;
      return -1;
  }

  Mapped = Bytes;
  Status = Link->PciIo->Map (Link->PciIo, Operation, Host, &Mapped, &Address, Mapping);
  if (EFI_ERROR (Status)) {
    *Mapping = NULL;
    return -1;
  }
  // Map may cover fewer bytes than asked and reports the number in Mapped. Callers describe the
  // whole area to the chip by one address, so a partial mapping is undone and counts as a failure.
  if (Mapped != Bytes) {
    Link->PciIo->Unmap (Link->PciIo, *Mapping);
    *Mapping = NULL;
    return -1;
  }
  *Device = Address;
  return 0;
}

INT32
EFIAPI
IwlUnmapDma (
  IN IWL_TRANS_LINK_RECORD  *Link,
  IN VOID                   *Mapping
  )
{
  // A NULL mapping is refused here and never reaches Unmap, so clean-up code may pass one and
  // ignore the result.
  if ((Link == NULL) || (Link->PciIo == NULL) || (Mapping == NULL)) {
    return -1;
  }
  return EFI_ERROR (Link->PciIo->Unmap (Link->PciIo, Mapping)) ? -1 : 0;
}
