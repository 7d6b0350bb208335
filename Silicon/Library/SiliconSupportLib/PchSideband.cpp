/** @file
  PCH private configuration registers (PCR) through the sideband window at
  0xFD000000 | Port << 16 | Offset, and sideband messages through the P2SB
  function's message interface.
**/
#include "SiliconSupportLibInternal.h"

namespace {

/// Reads the fence register so a posted sideband write has completed.
VOID
SidebandFence ()
{
  (VOID)MmioRead32 (PCH_PCR_ADDRESS (PCH_PCR_FENCE_PORT, PCH_PCR_FENCE_OFFSET));
}

// Testing Size first keeps a zero Size from reaching the modulo. Sizes other than 1, 2 and 4 are
// not reported as misaligned; in the read and write functions they fall through to the switch's
// default, which accesses no register.
BOOLEAN
SizeMisaligns (UINT16 Offset, UINT32 Size)
{
  return ((Size == 1) || (Size == 2) || (Size == 4)) && ((Offset % Size) != 0);
}

}  // namespace

EFI_STATUS
EFIAPI
ReadPchSidebandReg (
  IN UINT8    Port,
  IN UINT16   Offset,
  IN UINT32   Size,
  OUT VOID    *Value
  )
{
  // Value may be null only for a size that stores nothing.
  if (SizeMisaligns (Offset, Size) || ((Value == nullptr) && ((Size == 1) || (Size == 2) || (Size == 4)))) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN  Address = PCH_PCR_ADDRESS (Port, Offset);
  switch (Size) {
    case 1: *static_cast<UINT8 *>(Value) = MmioRead8 (Address); break;
    // Value is an untyped pointer with no promise of alignment, so the wider results are stored
    // with unaligned writes.
    case 2: WriteUnaligned16 (static_cast<UINT16 *>(Value), MmioRead16 (Address)); break;
    case 4: WriteUnaligned32 (static_cast<UINT32 *>(Value), MmioRead32 (Address)); break;
    default: break;
  }

  return EFI_SUCCESS;
}

// Value is cut to the access width: with Size 1, 0x1234 writes 0x34.
EFI_STATUS
EFIAPI
WritePchSidebandReg (
  IN UINT8   Port,
  IN UINT16  Offset,
  IN UINT32  Size,
  IN UINT32  Value
  )
{
  if (SizeMisaligns (Offset, Size)) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN  Address = PCH_PCR_ADDRESS (Port, Offset);
  switch (Size) {
    case 1: MmioWrite8 (Address, (UINT8)Value); break;
    case 2: MmioWrite16 (Address, (UINT16)Value); break;
    case 4: MmioWrite32 (Address, Value); break;
    default: break;
  }

  // MMIO writes are posted; without this read the function could return before the register has
  // changed.
  SidebandFence ();
  return EFI_SUCCESS;
}

// Keeps the bits set in AndMask, then sets those in OrMask, which wins where both name a bit. A
// register at 0x183 with AndMask ~0x80 and OrMask 0x3 becomes 0x103. The read and the write are
// separate accesses, so a change made in between is lost.
EFI_STATUS
EFIAPI
ModifyPchSidebandReg32 (
  IN UINT8   Port,
  IN UINT16  Offset,
  IN UINT32  AndMask,
  IN UINT32  OrMask
  )
{
  UINT32      Value = 0;
  EFI_STATUS  Status = ReadPchSidebandReg (Port, Offset, 4, &Value);
  // A misaligned Offset fails in the read, so nothing is written.
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return WritePchSidebandReg (Port, Offset, 4, (Value & AndMask) | OrMask);
}

EFI_STATUS
EFIAPI
ModifyPchSidebandReg16 (
  IN UINT8   Port,
  IN UINT16  Offset,
  IN UINT16  AndMask,
  IN UINT16  OrMask
  )
{
  UINT16      Value = 0;
  EFI_STATUS  Status = ReadPchSidebandReg (Port, Offset, 2, &Value);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The masks are widened to int for the arithmetic; the cast brings the result back to 16 bits.
  return WritePchSidebandReg (Port, Offset, 2, (UINT16)((Value & AndMask) | OrMask));
}

// Accesses a single byte, so neighbouring bytes of the same dword are not written back.
EFI_STATUS
EFIAPI
ModifyPchSidebandReg8 (
  IN UINT8   Port,
  IN UINT16  Offset,
  IN UINT8   AndMask,
  IN UINT8   OrMask
  )
{
  UINT8       Value = 0;
  EFI_STATUS  Status = ReadPchSidebandReg (Port, Offset, 1, &Value);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return WritePchSidebandReg (Port, Offset, 1, (UINT8)((Value & AndMask) | OrMask));
}

EFI_STATUS
EFIAPI
PcrRead32 (
  IN UINT8    Port,
  IN UINT32   Offset,
  OUT UINT32  *Value
  )
{
  // Offset is 32 bits wide here, and anything above 0xFFFF would spill into the port field of the
  // address: bit 16 of the offset is bit 0 of the port. The functions above take a 16-bit Offset
  // and need no such test.
  if (((Offset % 4) != 0) || (Offset > 0xFFFF) || (Value == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  *Value = MmioRead32 (PCH_PCR_ADDRESS (Port, Offset));
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
PcrWrite32 (
  IN UINT8   Port,
  IN UINT32  Offset,
  IN UINT32  Value
  )
{
  if (((Offset % 4) != 0) || (Offset > 0xFFFF)) {
    return EFI_INVALID_PARAMETER;
  }

  MmioWrite32 (PCH_PCR_ADDRESS (Port, Offset), Value);
  SidebandFence ();
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
PcrAndThenOr32 (
  IN UINT8   Port,
  IN UINT32  Offset,
  IN UINT32  AndMask,
  IN UINT32  OrValue
  )
{
  // Needs no initial value, because PcrRead32 either fills it or returns an error that ends the
  // function.
  UINT32      Value;
  EFI_STATUS  Status = PcrRead32 (Port, Offset, &Value);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return PcrWrite32 (Port, Offset, (Value & AndMask) | OrValue);
}

// ---------------------------------------------------------------------------
// P2SB sideband messages.
// ---------------------------------------------------------------------------

VOID
EFIAPI
UnhideP2sbFunction (
  IN UINT32    P2sbConfig,
  OUT BOOLEAN  *WasVisible OPTIONAL
  )
{
  // P2sbConfig is the function's address in the configuration window.
  UINTN    Config  = (P2sbConfig >= PCH_PCIE_CONFIG_BASE) ? P2sbConfig - PCH_PCIE_CONFIG_BASE : P2sbConfig;
  // A hidden function reads as all ones. WasVisible gives the caller the earlier state, so that it
  // can hide the function again when done.
  BOOLEAN  Visible = (PciExpressRead16 (Config + PCI_VENDOR_ID_OFFSET) != 0xFFFF);
  if (WasVisible != nullptr) {
    *WasVisible = Visible;
  }

  if (!Visible) {
    // The hide byte still takes this write while reads of the function return all ones.
    PciExpressWrite8 (Config + P2SB_HIDE, 0);
  }
}

namespace {

// An opcode added here must also go into OpcodeWrites or OpcodeReads. In neither list, it would
// send 0 as data and its returned data would be dropped.
BOOLEAN
OpcodeAccepted (UINT32 Opcode)
{
  switch (Opcode) {
    case P2SB_OPCODE_MEMORY_READ:
    case P2SB_OPCODE_MEMORY_WRITE:
    case P2SB_OPCODE_CONFIG_READ:
    case P2SB_OPCODE_CONFIG_WRITE:
    case P2SB_OPCODE_PRIVATE_READ:
    case P2SB_OPCODE_PRIVATE_WRITE:
    case P2SB_OPCODE_GPIO_LOCK:
      return TRUE;
    default:
      return FALSE;
  }
}

// The GPIO lock counts as a write because it carries a data word from the caller.
BOOLEAN
OpcodeWrites (UINT32 Opcode)
{
  return (Opcode == P2SB_OPCODE_MEMORY_WRITE) || (Opcode == P2SB_OPCODE_CONFIG_WRITE) ||
         (Opcode == P2SB_OPCODE_PRIVATE_WRITE) || (Opcode == P2SB_OPCODE_GPIO_LOCK);
}

BOOLEAN
OpcodeReads (UINT32 Opcode)
{
  return (Opcode == P2SB_OPCODE_MEMORY_READ) || (Opcode == P2SB_OPCODE_CONFIG_READ) ||
         (Opcode == P2SB_OPCODE_PRIVATE_READ);
}

// Bounded by a number of reads and not by time, so the longest wait depends on how fast
// configuration reads complete.
BOOLEAN
WaitSidebandIdle ()
{
  for (UINT32 Poll = 0; Poll < P2SB_SBI_POLLS; Poll++) {
    if ((PciExpressRead16 (PCH_P2SB_CFG + P2SB_SBI_STAT) & P2SB_SBI_BUSY) == 0) {
      return TRUE;
    }
  }

  return FALSE;
}

/// Runs one message; StatusBits are ORed into the opcode field (posted bit).
EFI_STATUS
RunSidebandMessage (
  UINT8   Port,
  UINT64  Offset,
  UINT32  Opcode,
  UINT16  StatusBits,
  UINT16  RoutingId,
  UINT32  *Data,
  UINT8   *Response
  )
{
  // The arguments are checked before the P2SB function is unhidden, so these early returns have no
  // state to restore.
  if (!OpcodeAccepted (Opcode)) {
    return EFI_INVALID_PARAMETER;
  }

  if ((Data == nullptr) || (Response == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  BOOLEAN  WasVisible;
  UnhideP2sbFunction (PCH_PCIE_CONFIG_BASE + PCH_P2SB_CFG, &WasVisible);

  // Stands for both busy timeouts and for any nonzero response.
  EFI_STATUS  Status = EFI_DEVICE_ERROR;
  // A message still in progress must finish before its registers are overwritten. If it doesn't,
  // *Response is left untouched.
  if (WaitSidebandIdle ()) {
    // The offset is split over two registers: port 0xAF with offset 0x12345 gives 0xAF002345 here
    // and 1 in the extended address. *Response is preset to 4, a value the two-bit response field
    // can't hold, so the caller can tell a message that never completed.
    PciExpressWrite32 (PCH_P2SB_CFG + P2SB_SBI_ADDR, ((UINT32)Port << 24) | (UINT32)(Offset & 0xFFFF));
    *Response = 4;
    PciExpressWrite32 (PCH_P2SB_CFG + P2SB_SBI_EXTADDR, (UINT32)(Offset >> 16));
    UINT16  Stat = PciExpressRead16 (PCH_P2SB_CFG + P2SB_SBI_STAT);
    // Replaces the opcode byte and the posted bit and keeps the low seven bits. The busy bit was
    // just seen clear, so this write doesn't start the message.
    PciExpressWrite16 (PCH_P2SB_CFG + P2SB_SBI_STAT, (UINT16)((Opcode << 8) | StatusBits | (Stat & 0x7F)));
    PciExpressWrite16 (PCH_P2SB_CFG + P2SB_SBI_RID, RoutingId);
    PciExpressWrite32 (PCH_P2SB_CFG + P2SB_SBI_DATA, OpcodeWrites (Opcode) ? *Data : 0);
    // Setting the busy bit starts the message, so it must come after address, opcode, routing and
    // data are in place.
    PciExpressOr16 (PCH_P2SB_CFG + P2SB_SBI_STAT, P2SB_SBI_BUSY);
    if (WaitSidebandIdle ()) {
      *Response = (UINT8)((PciExpressRead16 (PCH_P2SB_CFG + P2SB_SBI_STAT) >> 1) & 3);
      if (*Response == 0) {
        // For writes *Data keeps the caller's value.
        if (OpcodeReads (Opcode)) {
          *Data = PciExpressRead32 (PCH_P2SB_CFG + P2SB_SBI_DATA);
        }

        Status = EFI_SUCCESS;
      }
    }
  }

  // Reached on every path after the unhiding, and only once the status and data registers have
  // been read, since a hidden function would return all ones.
  if (!WasVisible) {
    PciExpressWrite8 (PCH_P2SB_CFG + P2SB_HIDE, 1);
  }

  return Status;
}

}  // namespace

// Sends a non-posted message. The routing word holds the BAR number in bits 8 to 10 and the
// function ID in the low byte: Bar 2 with FunctionId 0x10 gives 0xF210.
EFI_STATUS
EFIAPI
PchSbiExecute (
  IN UINT8       Port,
  IN UINT64      Offset,
  IN UINT32      Opcode,
  IN UINT8       FunctionId,
  IN UINT8       Bar,
  IN OUT UINT32  *Data,
  OUT UINT8      *Response
  )
{
  return RunSidebandMessage (Port, Offset, Opcode, 0,
                             (UINT16)(0xF000 | ((UINT32)(Bar & 7) << 8) | FunctionId), Data, Response);
}

// Only bit 0 of Posted counts, and it becomes bit 7 of the status word. The BAR number is fixed at
// 0.
EFI_STATUS
EFIAPI
SendP2sbSidebandMessage (
  IN UINT32      Opcode,
  IN UINT8       PortId,
  IN UINT64      Offset,
  IN UINT8       Posted,
  IN UINT8       FunctionId,
  IN OUT UINT32  *Data,
  OUT UINT8      *Response
  )
{
  return RunSidebandMessage (PortId, Offset, Opcode, (UINT16)((Posted & 1) << 7),
                             (UINT16)(0xF000 | FunctionId), Data, Response);
}

EFI_STATUS
EFIAPI
SendP2sbSidebandMessageFid0 (
  IN INT32       Opcode,
  IN UINT8       PortId,
  IN UINT64      Offset,
  IN UINT8       Posted,
  IN OUT UINT32  *Data,
  OUT UINT8      *Response
  )
{
  // A negative opcode is turned away before the cast would make it a large unsigned number.
  if (Opcode < 0) {
    return EFI_INVALID_PARAMETER;
  }

  return SendP2sbSidebandMessage ((UINT32)Opcode, PortId, Offset, Posted, 0, Data, Response);
}

// Response comes before Data here, the reverse of PchSbiExecute. Data is only read, since the lock
// opcode is a write.
EFI_STATUS
EFIAPI
SendGpioLockMessage (
  IN UINT8    Port,
  IN UINT32   Offset,
  OUT UINT8   *Response,
  IN UINT32   *Data
  )
{
  return PchSbiExecute (Port, Offset, P2SB_OPCODE_GPIO_LOCK, 0, 0, Data, Response);
}

VOID
EFIAPI
ConfigureP2sbOnS3Resume (
  VOID
  )
{
  BOOLEAN  WasVisible;
  UnhideP2sbFunction (PCH_PCIE_CONFIG_BASE + PCH_P2SB_CFG, &WasVisible);
  // The two masks differ in bit 16, which is set on LP only. These three updates only set bits and
  // clear none.
  PciExpressOr32 (PCH_P2SB_CFG + 0xC4, (QueryPchSeries () == PCH_SERIES_LP) ? 0x3C030402U : 0x3C020402U);
  PciExpressOr32 (PCH_P2SB_CFG + 0xCC, 0x60);
  PciExpressOr8 (PCH_P2SB_CFG + 0xE2, 2);
  if (!WasVisible) {
    PciExpressWrite8 (PCH_P2SB_CFG + P2SB_HIDE, 1);
  }
}

//
// HPET base of this image; 0 means not known yet.
//
UINT32  mHpetBase = 0;

EFI_STATUS
EFIAPI
GetHpetBase (
  OUT UINT32  *Base
  )
{
  if (Base == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // The register is read once; later calls return the stored base and don't notice a changed
  // selection.
  if (mHpetBase == 0) {
    BOOLEAN  WasVisible;
    UnhideP2sbFunction (PCH_PCIE_CONFIG_BASE + PCH_P2SB_CFG, &WasVisible);
    UINT8  Select = PciExpressRead8 (PCH_P2SB_CFG + P2SB_HPTC) & 3;
    if (!WasVisible) {
      PciExpressWrite8 (PCH_P2SB_CFG + P2SB_HIDE, 1);
    }

    // The two-bit selection picks one of four 4 KB steps, so 2 gives 0xFED02000. The result is
    // never 0, which leaves 0 free to mean unknown.
    mHpetBase = 0xFED00000U + (UINT32)Select * 0x1000U;
  }

  *Base = mHpetBase;
  return EFI_SUCCESS;
}
