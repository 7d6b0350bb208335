/** @file
  FLASH_ACCESS_PPI: hardware-sequenced cycles of the PCH SPI controller
  (0:31:5) on the flash regions of the descriptor, and the descriptor's
  soft straps.
**/
#include "SiliconInitPreMemPeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SiliconSupportLib.h>

// Configuration space of the controller on bus 0, reached through the memory-mapped PCI Express
// window.
#define SPI_CONFIG(Register)  PCI_EXPRESS_LIB_ADDRESS (0, PCH_SPI_DEVICE, PCH_SPI_FUNCTION, Register)

#define SIZE_4KB_MASK   0xFFFU
#define SIZE_64KB_MASK  0xFFFFU
#define PM_TIMER_MASK   0xFFFFFFU
// Timer reads one wait may take: 36 ticks (about 10 us) in 256 reads would
// need reads faster than 40 ns.
#define PM_TIMER_WAIT_READS  256U

STATIC
UINT32
SpiBar (
  VOID
  )
{
  // The low 12 bits are dropped since they hold BAR attributes, not address. The BAR is read again
  // on each call and not cached in the instance.
  return PciExpressRead32 (SPI_CONFIG (PCI_BAR0_REGISTER)) & 0xFFFFF000U;
}

/**
  Waits about 10 us: 36 ticks of the 24-bit ACPI power-management timer,
  across a counter wrap.  The wait also ends after a fixed number of timer
  reads, so that a stopped timer cannot hold it (with SMIs off) for ever;
  no port read is quick enough for that count to cut short a running timer.
**/
STATIC
VOID
WaitPmTimerTicks (
  IN UINT16  AcpiBase,
  IN UINT32  Ticks
  )
{
  UINT32  Start = IoRead32 (AcpiBase + ACPI_PM_TIMER) & PM_TIMER_MASK;
  for (UINT32 Read = 0; Read < PM_TIMER_WAIT_READS; Read++) {
    // The difference is masked, not just the readings, which makes a wrap harmless: from 0xFFFFF0
    // to 0x000014 the masked result is 0x24, or 36 ticks.
    if (((IoRead32 (AcpiBase + ACPI_PM_TIMER) - Start) & PM_TIMER_MASK) >= Ticks) {
      return;
    }
  }
}

/**
  Waits until no cycle is in progress, then clears done and error.

  @return FALSE after about 6 s of a busy controller, or when CheckError is
          TRUE and the cycle ended with an error.
**/
STATIC
BOOLEAN
WaitSpiCycle (
  IN FLASH_ACCESS_INSTANCE  *Instance,
  IN UINT32                 Bar,
  IN BOOLEAN                CheckError
  )
{
  for (UINT32 Poll = 0; Poll < SPI_WAIT_POLLS; Poll++) {
    UINT32  Status = MmioRead32 (Bar + SPI_HSFS);
    if ((Status & SPI_HSFS_IN_PROGRESS) == 0) {
      // The flags are cleared by writing ones to them. Status was read before this write, so the
      // error test below still sees how the cycle ended, and the next cycle starts with clean
      // flags.
      MmioWrite32 (Bar + SPI_HSFS, SPI_HSFS_DONE | SPI_HSFS_ERROR);
      // With CheckError FALSE an old error left by an earlier cycle is cleared and ignored; with
      // TRUE it makes the wait fail.
      return !(CheckError && ((Status & SPI_HSFS_ERROR) != 0));
    }

    WaitPmTimerTicks (Instance->AcpiIoBase, SPI_WAIT_TIMER_TICKS);
  }

  return FALSE;
}

// Count may not exceed the 64-byte FIFO; CycleChunk and the count check in SpiFlashCycle see to
// that. Multiples of 8 go out as dwords and other counts byte by byte, so that nothing past the
// end of Buffer is read.
STATIC
VOID
WriteFifo (
  IN UINT32       Bar,
  IN CONST UINT8  *Buffer,
  IN UINT32       Count
  )
{
  if ((Count % 8) == 0) {
    for (UINT32 Offset = 0; Offset < Count; Offset += 4) {
      UINT32  Value;
      // Copied through a local because Buffer need not be dword aligned.
      CopyMem (&Value, Buffer + Offset, 4);
      MmioWrite32 (Bar + SPI_FDATA + Offset, Value);
    }
  } else {
    for (UINT32 Offset = 0; Offset < Count; Offset++) {
      MmioWrite8 (Bar + SPI_FDATA + Offset, Buffer[Offset]);
    }
  }
}

// Mirror of WriteFifo, with the same limit on Count. It is called only after the cycle has ended
// without error, so a failed chunk leaves its part of Buffer untouched.
STATIC
VOID
ReadFifo (
  IN  UINT32  Bar,
  OUT UINT8   *Buffer,
  IN  UINT32  Count
  )
{
  if ((Count % 8) == 0) {
    for (UINT32 Offset = 0; Offset < Count; Offset += 4) {
      UINT32  Value = MmioRead32 (Bar + SPI_FDATA + Offset);
      CopyMem (Buffer + Offset, &Value, 4);
    }
  } else {
    for (UINT32 Offset = 0; Offset < Count; Offset++) {
      Buffer[Offset] = MmioRead8 (Bar + SPI_FDATA + Offset);
    }
  }
}

STATIC
EFI_STATUS
EFIAPI
GetFlashRegion (
  IN  FLASH_ACCESS_PPI  *This,
  IN  UINT32            Region,
  OUT UINT32            *Base,
  OUT UINT32            *Size
  )
{
  FLASH_ACCESS_INSTANCE  *Instance = FLASH_ACCESS_INSTANCE_FROM_PPI (This);

  if ((Region > FLASH_REGION_ALL) || (Base == NULL) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // The whole flash has no region register of its own, so its size comes from the instance and its
  // base is 0. Callers using it thereby pass linear flash addresses.
  if (Region == FLASH_REGION_ALL) {
    *Base = 0;
    *Size = Instance->TotalFlashSize;
    return EFI_SUCCESS;
  }

  // A region whose base lies above its limit is disabled (the unused
  // value 0x7FFF is one such): it has no size and no cycle reaches it.
  UINT32  Register = MmioRead32 (SpiBar () + SPI_FREG (Region));
  // Both fields count 4 KB blocks and the limit is inclusive, hence the + 1 in the size. A
  // register value of 0x03FF0100 gives base 0x100000 and size 0x300 * 0x1000 = 0x300000; equal
  // fields give a region of 4 KB.
  UINT32  First    = Register & SPI_REGION_FIELD_MASK;
  UINT32  Last     = (Register >> 16) & SPI_REGION_FIELD_MASK;
  if (First > Last) {
    return EFI_DEVICE_ERROR;
  }

  *Base = First * 0x1000U;
  *Size = (Last - First + 1) * 0x1000U;
  return EFI_SUCCESS;
}

/**
  The chunk of one hardware cycle at linear address Address with Remaining
  bytes left.
**/
STATIC
UINT32
CycleChunk (
  IN FLASH_ACCESS_INSTANCE  *Instance,
  IN UINT32                 Cycle,
  IN UINT32                 Address,
  IN UINT32                 Remaining,
  OUT UINT32                *Type
  )
{
  if (Cycle == FLASH_CYCLE_ERASE) {
    UINT32  Capabilities = (Address < Instance->Component0Size) ? Instance->Component0Capabilities
                                                                 : Instance->Component1Capabilities;
    // Address and remaining count must both be 64 KB aligned, so large blocks are used only when
    // the end of the range is aligned too. Erasing 0x11000 bytes at 0xF000 takes one 4 KB and one
    // 64 KB cycle, while 0x21000 bytes at 0x10000 take 33 cycles of 4 KB.
    if (((Remaining & SIZE_64KB_MASK) == 0) && (Remaining >= SIZE_64KB) && ((Address & SIZE_64KB_MASK) == 0) &&
        ((Capabilities & SPI_VSCC_64K_ERASE) != 0))
    {
      *Type = SPI_TYPE_ERASE_64K;
      return SIZE_64KB;
    }

    *Type = SPI_TYPE_ERASE_4K;
    // Never more than Remaining, because SpiFlashCycle accepts only erase counts that are
    // multiples of 4 KB.
    return SIZE_4KB_MASK + 1;
  }

  if ((Cycle == FLASH_CYCLE_READ_JEDEC_ID) || (Cycle == FLASH_CYCLE_WRITE_STATUS) ||
      (Cycle == FLASH_CYCLE_READ_STATUS))
  {
    // Type is left as the caller set it; only the erase branch above replaces it.
    return Remaining;
  }

  // A cycle must not cross a 256-byte page, since a flash program wraps within its page. For 100
  // bytes at 0x10F5 the chunks are 8, 3, 64, 24 and 1: 11 bytes remain in the first page, are
  // rounded down to 8, and the last 3 follow alone.
  UINT32  Chunk = 0x100U - (Address & 0xFFU);
  if (Chunk > Remaining) {
    Chunk = Remaining;
  }

  if (Chunk > SPI_FIFO_BYTES) {
    Chunk = SPI_FIFO_BYTES;
  }

  // Rounding down to a multiple of 8 lets the FIFO routines use dword accesses. Chunks below 8 are
  // kept as they are; rounding them would give 0 and the caller's loop would never finish.
  if ((Chunk < SPI_FIFO_BYTES) && (Chunk >= 8)) {
    Chunk &= ~7U;
  }

  return Chunk;
}

// Common path of the read, write, erase, SFDP, JEDEC-id and status routines. It holds off SMIs,
// checks the request, then splits it into chunks and runs one hardware cycle for each. A failure
// part way leaves the earlier chunks done, and the caller is not told how many. A count of zero
// passes through the same checks and runs no cycle.
EFI_STATUS
EFIAPI
SpiFlashCycle (
  IN     FLASH_ACCESS_PPI  *This,
  IN     UINT32            Region,
  IN     UINT32            Cycle,
  IN     UINT32            Address,
  IN     UINT32            ByteCount,
  IN OUT UINT8             *Buffer OPTIONAL
  )
{
  FLASH_ACCESS_INSTANCE  *Instance = FLASH_ACCESS_INSTANCE_FROM_PPI (This);
  UINT16                 AcpiBase  = Instance->AcpiIoBase;

  // Without the ACPI I/O block neither can SMIs be held off nor the
  // controller's cycles be timed.
  if (AcpiBase == 0) {
    return EFI_UNSUPPORTED;
  }

  // Status-register writes are not counted here, so they leave the BIOS control register alone;
  // WriteFlashStatus makes a lock check of its own.
  BOOLEAN  Modifies = (Cycle == FLASH_CYCLE_WRITE) || (Cycle == FLASH_CYCLE_ERASE);
  UINT32   Bar      = SpiBar ();

  // The full register value is kept for the restore at the end. SMIs are held off so that a
  // handler cannot use the controller between the steps of a cycle.
  UINT32  SmiEnable = IoRead32 (AcpiBase + ACPI_SMI_ENABLE);
  IoWrite32 (AcpiBase + ACPI_SMI_ENABLE, SmiEnable & ~SMI_ENABLE_GLOBAL);
  // Has to be read before the modify path below changes these bits.
  UINT8   SavedReadConfig = PciExpressRead8 (SPI_CONFIG (SPI_BIOS_CONTROL)) & SPI_BC_READ_CONFIG_MASK;

  EFI_STATUS  Status = EFI_SUCCESS;
  // The loop body runs once; it exists so that a break reaches the restore code below. A return
  // from inside would leave SMIs off and, for a write or erase, flash writes enabled.
  do {
    if (Modifies) {
      if ((PciExpressRead8 (SPI_CONFIG (SPI_BIOS_CONTROL)) & SPI_BC_LOCK_ENABLE) != 0) {
        Status = EFI_ACCESS_DENIED;
        break;
      }

      PciExpressOr8 (SPI_CONFIG (SPI_BIOS_CONTROL), SPI_BC_WRITE_ENABLE);
      // Puts the two-bit field at bits 2-3 to 01 while the flash is being changed; the saved
      // setting comes back at the end.
      PciExpressAndThenOr8 (SPI_CONFIG (SPI_BIOS_CONTROL), (UINT8)~BIT3, BIT2);
    }

    // Only an idle controller matters here, so an error flag left from before is dropped and not
    // reported.
    if (!WaitSpiCycle (Instance, Bar, FALSE)) {
      Status = EFI_DEVICE_ERROR;
      break;
    }

    UINT32  RegionBase = 0;
    UINT32  RegionSize = 0;
    Status = GetFlashRegion (This, Region, &RegionBase, &RegionSize);
    if (EFI_ERROR (Status)) {
      break;
    }

    // Checked without overflow: a count near 4 GB must not wrap past the
    // region's end.
    if ((Address > RegionSize) || (ByteCount > RegionSize - Address)) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }

    UINT32  Linear = RegionBase + Address;

    // Indexed by the FLASH_CYCLE_ value, so the order of the entries must follow those constants.
    // The erase entry is just the starting value, which CycleChunk sets to 4 KB or 64 KB.
    STATIC CONST UINT8  CycleTypes[] = {
      SPI_TYPE_READ, SPI_TYPE_WRITE, SPI_TYPE_ERASE_4K, SPI_TYPE_READ_SFDP,
      SPI_TYPE_READ_JEDEC_ID, SPI_TYPE_WRITE_STATUS, SPI_TYPE_READ_STATUS
    };
    // Must stay ahead of the loop, which indexes the table with Cycle.
    if (Cycle >= ARRAY_SIZE (CycleTypes)) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }

    // Checking the region-relative address is enough, because region bases are themselves
    // multiples of 4 KB.
    if ((Cycle == FLASH_CYCLE_ERASE) && (((Address & SIZE_4KB_MASK) != 0) || ((ByteCount & SIZE_4KB_MASK) != 0))) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }

    // JEDEC-id and status cycles move the whole count in one cycle: it
    // must fit the 64-byte FIFO.
    if (((Cycle == FLASH_CYCLE_READ_JEDEC_ID) || (Cycle == FLASH_CYCLE_WRITE_STATUS) ||
         (Cycle == FLASH_CYCLE_READ_STATUS)) && (ByteCount > SPI_FIFO_BYTES))
    {
      Status = EFI_INVALID_PARAMETER;
      break;
    }

    if ((Cycle != FLASH_CYCLE_ERASE) && (ByteCount != 0) && (Buffer == NULL)) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }

    while (ByteCount != 0) {
      UINT32  Type  = CycleTypes[Cycle];
      UINT32  Chunk = CycleChunk (Instance, Cycle, Linear, ByteCount, &Type);

      // The data has to be in the FIFO before the GO bit below starts the cycle.
      if ((Cycle == FLASH_CYCLE_WRITE) || (Cycle == FLASH_CYCLE_WRITE_STATUS)) {
        WriteFifo (Bar, Buffer, Chunk);
      }

      MmioWrite32 (Bar + SPI_FADDR, Linear & SPI_FADDR_MASK);
      UINT32  Control = MmioRead32 (Bar + SPI_HSFS);
      // The count field holds the length minus one in bits 24-29, so 64 bytes become 0x3F and 1
      // byte becomes 0. The type goes in from bit 17, and the bits under SPI_HSFS_KEEP_MASK are
      // carried over from the register. GO is set in the same write, so the address must already
      // be in place.
      MmioWrite32 (Bar + SPI_HSFS, (((Chunk - 1) & 0x3FU) << 24) | (Control & SPI_HSFS_KEEP_MASK) | (Type << 17) |
                   SPI_HSFS_GO);
      if (!WaitSpiCycle (Instance, Bar, TRUE)) {
        Status = EFI_DEVICE_ERROR;
        // Leaves only the inner loop, but nothing follows it in the outer body, so control goes on
        // to the restore code.
        break;
      }

      if ((Cycle == FLASH_CYCLE_READ) || (Cycle == FLASH_CYCLE_READ_SFDP) || (Cycle == FLASH_CYCLE_READ_JEDEC_ID) ||
          (Cycle == FLASH_CYCLE_READ_STATUS))
      {
        ReadFifo (Bar, Buffer, Chunk);
      }

      // An erase comes with a NULL buffer, which must not be advanced.
      if (Cycle != FLASH_CYCLE_ERASE) {
        Buffer += Chunk;
      }

      Linear    += Chunk;
      ByteCount -= Chunk;
    }
  } while (FALSE);

  if (Modifies) {
    // Write enable ends up clear whatever it was on entry, while the read configuration returns to
    // its saved value.
    PciExpressAndThenOr8 (SPI_CONFIG (SPI_BIOS_CONTROL), (UINT8)~(SPI_BC_WRITE_ENABLE | SPI_BC_READ_CONFIG_MASK),
                          SavedReadConfig);
  }

  // Done last, so that no SMI handler runs while flash writes are still enabled.
  IoWrite32 (AcpiBase + ACPI_SMI_ENABLE, SmiEnable);
  return Status;
}

STATIC
EFI_STATUS
EFIAPI
ReadFlash (
  IN  FLASH_ACCESS_PPI  *This,
  IN  UINT32            Region,
  IN  UINT32            Address,
  IN  UINT32            ByteCount,
  OUT UINT8             *Buffer
  )
{
  return SpiFlashCycle (This, Region, FLASH_CYCLE_READ, Address, ByteCount, Buffer);
}

STATIC
EFI_STATUS
EFIAPI
WriteFlash (
  IN FLASH_ACCESS_PPI  *This,
  IN UINT32            Region,
  IN UINT32            Address,
  IN UINT32            ByteCount,
  IN UINT8             *Buffer
  )
{
  return SpiFlashCycle (This, Region, FLASH_CYCLE_WRITE, Address, ByteCount, Buffer);
}

STATIC
EFI_STATUS
EFIAPI
EraseFlash (
  IN FLASH_ACCESS_PPI  *This,
  IN UINT32            Region,
  IN UINT32            Address,
  IN UINT32            ByteCount
  )
{
  return SpiFlashCycle (This, Region, FLASH_CYCLE_ERASE, Address, ByteCount, NULL);
}

/// Flash offset of a component's discoverable parameters and JEDEC id.
STATIC
EFI_STATUS
ComponentOffset (
  IN  FLASH_ACCESS_PPI  *This,
  IN  UINT8             Component,
  OUT UINT32            *Offset
  )
{
  FLASH_ACCESS_INSTANCE  *Instance = FLASH_ACCESS_INSTANCE_FROM_PPI (This);
  // The field is the count less one: a value of 0 admits component 0 only, a value of 1 admits 0
  // and 1.
  if (Component > Instance->ComponentCountMinusOne) {
    return EFI_INVALID_PARAMETER;
  }

  *Offset = (Component == 1) ? Instance->Component0Size : 0;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
ReadFlashSfdp (
  IN  FLASH_ACCESS_PPI  *This,
  IN  UINT8             Component,
  IN  UINT32            Address,
  IN  UINT32            ByteCount,
  OUT UINT8             *Buffer
  )
{
  UINT32      Offset = 0;
  EFI_STATUS  Status = ComponentOffset (This, Component, &Offset);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The range check in SpiFlashCycle sees only the sum, so a wrap has to be caught here: 0x1000000
  // + 0xFF000010 would arrive as 0x10, an address in the first component.
  if (Address > MAX_UINT32 - Offset) {
    return EFI_INVALID_PARAMETER;
  }

  return SpiFlashCycle (This, FLASH_REGION_ALL, FLASH_CYCLE_READ_SFDP, Offset + Address, ByteCount, Buffer);
}

STATIC
EFI_STATUS
EFIAPI
ReadFlashJedecId (
  IN  FLASH_ACCESS_PPI  *This,
  IN  UINT8             Component,
  IN  UINT32            ByteCount,
  OUT UINT8             *Buffer
  )
{
  UINT32      Offset = 0;
  EFI_STATUS  Status = ComponentOffset (This, Component, &Offset);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // In the whole-flash region the offset is a linear address, and it is what selects the component
  // to be asked.
  return SpiFlashCycle (This, FLASH_REGION_ALL, FLASH_CYCLE_READ_JEDEC_ID, Offset, ByteCount, Buffer);
}

STATIC
EFI_STATUS
EFIAPI
WriteFlashStatus (
  IN FLASH_ACCESS_PPI  *This,
  IN UINT32            ByteCount,
  IN OUT UINT8         *Buffer
  )
{
  // Refused up front when the configuration is locked, before SMIs are touched or a cycle is
  // tried.
  if ((MmioRead32 (SpiBar () + SPI_HSFS) & SPI_HSFS_CONFIG_LOCK) != 0) {
    return EFI_ACCESS_DENIED;
  }

  return SpiFlashCycle (This, FLASH_REGION_ALL, FLASH_CYCLE_WRITE_STATUS, 0, ByteCount, Buffer);
}

STATIC
EFI_STATUS
EFIAPI
ReadFlashStatus (
  IN FLASH_ACCESS_PPI  *This,
  IN UINT32            ByteCount,
  IN OUT UINT8         *Buffer
  )
{
  return SpiFlashCycle (This, FLASH_REGION_ALL, FLASH_CYCLE_READ_STATUS, 0, ByteCount, Buffer);
}

/// Reads soft straps from the descriptor region (Length 0: the strap length).
STATIC
EFI_STATUS
ReadStrap (
  IN  FLASH_ACCESS_PPI  *This,
  IN  UINT16            StrapBase,
  IN  UINT16            StrapLength,
  IN  UINT32            Offset,
  IN  UINT32            Length,
  OUT VOID              *Buffer
  )
{
  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // The length query stores two bytes, so Buffer must have room for a UINT16 even though Length is
  // 0. Offset is ignored and the flash is not accessed.
  if (Length == 0) {
    CopyMem (Buffer, &StrapLength, sizeof (StrapLength));
    return EFI_SUCCESS;
  }

  // Checked without overflow: Offset + Length may not wrap.
  if ((Offset > StrapLength) || (Length > (UINT32)StrapLength - Offset)) {
    return EFI_INVALID_PARAMETER;
  }

  // StrapBase is relative to the descriptor region, whose bounds SpiFlashCycle checks in addition
  // to the strap length above.
  return SpiFlashCycle (This, FLASH_REGION_DESCRIPTOR, FLASH_CYCLE_READ, StrapBase + Offset, Length, (UINT8 *)Buffer);
}

STATIC
EFI_STATUS
EFIAPI
ReadPchStrap (
  IN  FLASH_ACCESS_PPI  *This,
  IN  UINT32            Offset,
  IN  UINT32            Length,
  OUT VOID              *Buffer
  )
{
  FLASH_ACCESS_INSTANCE  *Instance = FLASH_ACCESS_INSTANCE_FROM_PPI (This);
  return ReadStrap (This, Instance->PchStrapBase, Instance->PchStrapLength, Offset, Length, Buffer);
}

STATIC
EFI_STATUS
EFIAPI
ReadCpuStrap (
  IN  FLASH_ACCESS_PPI  *This,
  IN  UINT32            Offset,
  IN  UINT32            Length,
  OUT VOID              *Buffer
  )
{
  FLASH_ACCESS_INSTANCE  *Instance = FLASH_ACCESS_INSTANCE_FROM_PPI (This);
  return ReadStrap (This, Instance->CpuStrapBase, Instance->CpuStrapLength, Offset, Length, Buffer);
}

/// Reads one dword of the flash descriptor through the observability window.
STATIC
UINT32
ReadDescriptorDword (
  IN UINT32  Bar,
  IN UINT32  AndMask,
  IN UINT32  OrValue
  )
{
  // The control register selects the dword and the data register then returns it, so the write
  // must come first. AndMask clears the old selection; it may keep bits that OrValue sets anyway,
  // as 0xFFFF8007 does with bit 2 for the value 0x4.
  MmioWrite32 (Bar + SPI_FDOC, (MmioRead32 (Bar + SPI_FDOC) & AndMask) | OrValue);
  return MmioRead32 (Bar + SPI_FDOD);
}

// Fills the PPI table and caches what its routines later need: the ACPI base, component sizes,
// erase capabilities and strap locations. It must run before the PPI is used, and it does not
// install the PPI.
VOID
EFIAPI
BuildFlashAccessInstance (
  IN FLASH_ACCESS_INSTANCE  *Instance
  )
{
  UINT32  Bar = SpiBar ();

  Instance->Signature             = FLASH_ACCESS_SIGNATURE;
  Instance->Reserved              = 0;
  Instance->Ppi.Revision          = FLASH_ACCESS_PPI_REVISION;
  Instance->Ppi.ReadFlash         = ReadFlash;
  Instance->Ppi.WriteFlash        = WriteFlash;
  Instance->Ppi.EraseFlash        = EraseFlash;
  Instance->Ppi.ReadFlashSfdp     = ReadFlashSfdp;
  Instance->Ppi.ReadFlashJedecId  = ReadFlashJedecId;
  Instance->Ppi.WriteFlashStatus  = WriteFlashStatus;
  Instance->Ppi.ReadFlashStatus   = ReadFlashStatus;
  Instance->Ppi.GetFlashRegion    = GetFlashRegion;
  Instance->Ppi.ReadPchStrap      = ReadPchStrap;
  Instance->Ppi.ReadCpuStrap      = ReadCpuStrap;
  Instance->SpiConfigAddress      = SPI_CONFIG_ADDRESS;

  UINT16  AcpiBase = 0;
  if (EFI_ERROR (ReadAcpiIoBase (&AcpiBase))) {
    // Zero marks the base as unknown, and SpiFlashCycle then returns EFI_UNSUPPORTED for every
    // cycle. Calls that need no cycle, such as GetFlashRegion, still work.
    AcpiBase = 0;
  }

  Instance->AcpiIoBase = AcpiBase;

  UINT16  Permissions = MmioRead16 (Bar + SPI_FRAP);
  // The low byte holds the read permissions and the high byte the write permissions: 0x0A0B splits
  // into 0x0B for reading and 0x0A for writing.
  Instance->BiosReadAccess         = (UINT8)Permissions;
  Instance->BiosWriteAccess        = (UINT8)(Permissions >> 8);
  Instance->Component0Capabilities = MmioRead32 (Bar + SPI_SFDP0_VSCC0);
  Instance->Component1Capabilities = MmioRead32 (Bar + SPI_SFDP1_VSCC1);

  UINT32  Map0 = ReadDescriptorDword (Bar, 0xFFFF8007U, 0x4);
  Instance->ComponentCountMinusOne = (UINT8)((Map0 >> 8) & 0x3);

  UINT32  Components = ReadDescriptorDword (Bar, 0xFFFF9003U, 0x1000);
  if (Instance->ComponentCountMinusOne == 0) {
    Instance->TotalFlashSize = 0x80000U << (Components & 0xF);
  } else {
    Instance->Component0Size = 0x80000U << (Components & 0xF);
    // Each density code doubles 512 KB that many times: a low byte of 0x55 gives 16 MB for each
    // component and 32 MB in total. The second component begins where the first ends.
    Instance->TotalFlashSize = Instance->Component0Size + (0x80000U << ((Components >> 4) & 0xF));
  }

  UINT32  Map1 = ReadDescriptorDword (Bar, 0xFFFF800BU, 0x8);
  // Bits 16-23 hold the base in units of 16 bytes, so one shift by 12 both extracts and scales it.
  // The top byte is the length in dwords: 0x5A100000 gives base 0x100 and 0x5A * 4 = 360 bytes.
  Instance->PchStrapBase   = (UINT16)((Map1 >> 12) & 0xFF0);
  Instance->PchStrapLength = (UINT16)((Map1 >> 24) * 4);

  UINT32  Map2 = ReadDescriptorDword (Bar, 0xFFFF800FU, 0xC);
  // Here the base is in the low byte and the length in the next one, with the same units: 0x0230
  // gives 8 bytes at 0x300.
  Instance->CpuStrapLength = (UINT16)(((Map2 >> 8) & 0xFF) * 4);
  Instance->CpuStrapBase   = (UINT16)((Map2 & 0xFF) * 16);
}
