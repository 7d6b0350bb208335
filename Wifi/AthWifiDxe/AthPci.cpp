/** @file
  PCI bus layer: the controller's PCI function, register access to BAR 0,
  DMA mapping, the diagnostic window into target memory over copy engine 7,
  and the reset and power-up sequences that bring the target's processor to
  the point where its boot loader answers.
**/
#include "AthWifiDxeImpl.h"

// Reaches the chip through PCI I/O and brings its processor up. The order is probe, power-up,
// start. Ath10kPciProbe allocates this record, opens the function and allocates the pipes;
// Ath10kPciPowerUp resets the target, waits on its firmware indicator and then writes the pipe and
// service tables through the diagnostic window; Ath10kPciStart enables interrupts and posts
// receive buffers. Diagnostic transfers use engine state kept in this record, so they need a
// finished probe, and one that gets stuck resets the target. The rest of the driver enters through
// gAth10kBusOps.
ATH10K_PCI_RECORD  *gAth10kPci = NULL;

/// The target's copy of the pipe layout (written into target memory).
CONST ATH10K_TARGET_CE_CONFIG  gAth10kTargetCeConfig[ATH10K_TARGET_CE_CONFIG_COUNT] = {
  { 0, ATH10K_PIPE_DIR_OUT,   32,  256,  0, 0 },
  { 1, ATH10K_PIPE_DIR_IN,    32,  2048, 0, 0 },
  { 2, ATH10K_PIPE_DIR_IN,    64,  2048, 0, 0 },
  { 3, ATH10K_PIPE_DIR_OUT,   32,  2048, 0, 0 },
  { 4, ATH10K_PIPE_DIR_OUT,   256, 256,  0, 0 },
  { 5, ATH10K_PIPE_DIR_OUT,   32,  2048, 0, 0 },
  { 6, ATH10K_PIPE_DIR_INOUT, 32,  4096, 0, 0 },
};

/// Service to pipe, for the target and for the host's own lookup.
CONST ATH10K_SERVICE_MAP_ENTRY  gAth10kServiceMap[ATH10K_SERVICE_MAP_COUNT] = {
  { 0x104,  ATH10K_PIPE_DIR_OUT, 3 }, { 0x104,  ATH10K_PIPE_DIR_IN, 2 },
  { 0x102,  ATH10K_PIPE_DIR_OUT, 3 }, { 0x102,  ATH10K_PIPE_DIR_IN, 2 },
  { 0x101,  ATH10K_PIPE_DIR_OUT, 3 }, { 0x101,  ATH10K_PIPE_DIR_IN, 2 },
  { 0x103,  ATH10K_PIPE_DIR_OUT, 3 }, { 0x103,  ATH10K_PIPE_DIR_IN, 2 },
  { 0x100,  ATH10K_PIPE_DIR_OUT, 3 }, { 0x100,  ATH10K_PIPE_DIR_IN, 2 },
  { 0x001,  ATH10K_PIPE_DIR_OUT, 0 }, { 0x001,  ATH10K_PIPE_DIR_IN, 1 },
  { 0xFE00, ATH10K_PIPE_DIR_OUT, 0 }, { 0xFE00, ATH10K_PIPE_DIR_IN, 1 },
  { 0x300,  ATH10K_PIPE_DIR_OUT, 4 }, { 0x300,  ATH10K_PIPE_DIR_IN, 1 },
  { 0,      0,                   0 },
};
// Both tables are copied byte for byte into target memory, so padding or a changed field would
// shift what the target reads. Seven pipes of 24 bytes make 168, and 17 service entries of 12
// bytes, the closing zero entry included, make 204.
STATIC_ASSERT (sizeof (gAth10kTargetCeConfig) == 168, "168 bytes of pipe configuration");
STATIC_ASSERT (sizeof (gAth10kServiceMap) == 204, "204 bytes of service map");

STATIC VOID   Ath10kPciDefaultPipe (ATH10K_ADAPTER_RECORD *Adapter, UINT8 *UlPipe, UINT8 *DlPipe);
STATIC VOID   Ath10kPciSetCallbacks (ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_BUS_CALLBACKS *Callbacks);
INT32         Ath10kPciBmiExchange (ATH10K_ADAPTER_RECORD *Adapter, VOID *Request, UINT32 RequestLength, VOID *Response, UINT32 *ResponseLength);

// Matched by position with ATH10K_BUS_OPS. The adapter record gets a pointer to this table in
// Ath10kPciProbe.
CONST ATH10K_BUS_OPS  gAth10kBusOps = {
  Ath10kPciSgSend,
  Ath10kPciBmiExchange,
  Ath10kPciStart,
  Ath10kPciMapServiceToPipe,
  Ath10kPciDefaultPipe,
  Ath10kPciSendCompleteCheck,
  Ath10kPciSetCallbacks,
  Ath10kPciFreeEntries,
  Ath10kPciPowerUp,
  Ath10kPciPowerDown,
  Ath10kPciDmaMap,
  Ath10kPciDmaUnmap,
};

// ===========================================================================
// Registers
// ===========================================================================

/**
  Wakes the target (1 to the wake register) and writes one register.
**/
EFI_STATUS
Ath10kRegWrite (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Offset,
  IN UINT32                 Value
  )
{
  EFI_PCI_IO_PROTOCOL  *PciIo = Adapter->PciIo;
  UINT32               Wake   = 1;
  EFI_STATUS           Status;

  // A sleeping target may not take the access, so the wake write goes first, and when it fails the
  // register itself is left untouched.
  Status = PciIo->Mem.Write (PciIo, EfiPciIoWidthUint32, ATH10K_BAR, ATH10K_REG_WAKE, 1, &Wake);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return PciIo->Mem.Write (PciIo, EfiPciIoWidthUint32, ATH10K_BAR, Offset, 1, &Value);
}

/**
  Wakes the target and reads one register; 0 when the read fails.
**/
UINT32
Ath10kRegRead (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Offset
  )
{
  EFI_PCI_IO_PROTOCOL  *PciIo = Adapter->PciIo;
  UINT32               Wake   = 1;
  UINT32               Value  = 0;

  // The result of the wake write is not looked at; a failure shows up in the read. A returned 0
  // can be a real register value or a failed read, and callers cannot tell these apart. A device
  // that does not answer on the bus reads as 0xFFFFFFFF instead, which is why several callers test
  // for that value.
  PciIo->Mem.Write (PciIo, EfiPciIoWidthUint32, ATH10K_BAR, ATH10K_REG_WAKE, 1, &Wake);
  if (EFI_ERROR (PciIo->Mem.Read (PciIo, EfiPciIoWidthUint32, ATH10K_BAR, Offset, 1, &Value))) {
    return 0;
  }

  return Value;
}

// ===========================================================================
// DMA
// ===========================================================================

/**
  Maps Length bytes for the target.  Every mapping is a common buffer,
  whatever the direction (0..2).  A bridge that maps fewer bytes than asked
  is refused, and its mapping undone.
**/
INT32
Ath10kPciDmaMap (
  IN  ATH10K_ADAPTER_RECORD  *Adapter,
  IN  VOID                   *Host,
  IN  UINT32                 Length,
  IN  UINT32                 Direction,
  OUT UINT64                 *Bus,
  OUT VOID                   **Mapping
  )
{
  EFI_PCI_IO_PROTOCOL   *PciIo = Adapter->PciIo;
  EFI_PHYSICAL_ADDRESS  Address;
  UINTN                 Bytes;
  EFI_STATUS            Status;

  *Bus     = 0;
  *Mapping = NULL;
  // Both outputs are cleared before this check, so a caller sees 0 and NULL after any failure.
  // Direction is checked for range but does not influence the mapping.
  if ((Host == NULL) || (Direction > 2)) {
    return -ATH10K_EPERM;
  }

  // Map takes the wanted size in Bytes and returns the size it really mapped there, so Length has
  // to be kept apart for the comparison below.
  Bytes  = Length;
  Status = PciIo->Map (PciIo, EfiPciIoOperationBusMasterCommonBuffer, Host, &Bytes, &Address, Mapping);
  if (EFI_ERROR (Status)) {
    *Mapping = NULL;
    return -ATH10K_EPERM;
  }

  // A short mapping would let the target run past its end, and callers have no way to map the rest
  // in pieces.
  if (Bytes < Length) {
    PciIo->Unmap (PciIo, *Mapping);
    *Mapping = NULL;
    return -ATH10K_EPERM;
  }

  *Bus = Address;
  return 0;
}

INT32
Ath10kPciDmaUnmap (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN VOID                   *Mapping
  )
{
  return EFI_ERROR (Adapter->PciIo->Unmap (Adapter->PciIo, Mapping)) ? -ATH10K_EPERM : 0;
}

// ===========================================================================
// Diagnostic window (copy engine 7)
// ===========================================================================

STATIC
UINT32
Ath10kDiagAddress (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Address
  )
{
  // The low 11 bits of the core control register become bits 31 to 21, bit 20 is forced on and the
  // low 20 bits come from Address. With a register value of 2, Address 0x00401234 gives 0x00400000
  // | 0x1234 | 0x100000 = 0x00501234. Address bits above 19 are dropped, so the upper part comes
  // from the register alone.
  return (Ath10kRegRead (Adapter, ATH10K_REG_CORE_CONTROL) << 21) | (Address & 0xFFFFF) | 0x100000;
}

/**
  Polls one completion of the diagnostic engine: each failed poll is
  followed by a pause; the twelfth failure is a time-out.
**/
STATIC
INT32
Ath10kDiagPoll (
  IN  ATH10K_CE_STATE  *Ce,
  IN  BOOLEAN          Send,
  IN  UINTN            PauseUs,
  OUT UINT32           *Bus,
  OUT UINT32           *Bytes
  )
{
  VOID    *Context;
  UINT32  Swap;
  UINTN   Poll;

  for (Poll = 0; Poll < ATH10K_DIAG_POLLS; Poll++) {
    // Any non-zero result counts as not finished yet, so a real error of the engine also ends as a
    // time-out. The longest wait is ATH10K_DIAG_POLLS times PauseUs.
    if ((Send ? Ath10kCeCompletedSend (Ce, &Context, Bus, Bytes) : Ath10kCeCompletedRecv (Ce, &Context, Bus, Bytes, &Swap)) == 0) {
      return 0;
    }

    gBS->Stall (PauseUs);
  }

  return -ATH10K_EBUSY;
}

/**
  A transfer that did not complete still has its page on engine 7's rings:
  the target is reset before the page is unmapped and freed, so it can
  never write there later.
**/
STATIC
VOID
Ath10kDiagAbandon (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  // The result of the reset is dropped, because the caller already has an error of its own to
  // return.
  Ath10kPciPowerDown (Adapter);
}

INT32
Ath10kPciDiagReadWord (
  IN  ATH10K_ADAPTER_RECORD  *Adapter,
  IN  UINT32                 Address,
  OUT UINT32                 *Value
  )
{
  EFI_PCI_IO_PROTOCOL  *PciIo = Adapter->PciIo;
  ATH10K_CE_STATE      *Ce    = gAth10kPci->DiagCe;
  VOID                 *Page  = NULL;
  VOID                 *Mapping;
  UINT64               PageBus;
  UINT32               DiagAddress;
  UINT32               Bus;
  UINT32               Bytes;
  INT32                Result;

  // The page comes from PCI I/O rather than the pool because it is going to be mapped as a common
  // buffer, which UEFI allows for memory from AllocateBuffer.
  if (EFI_ERROR (PciIo->AllocateBuffer (PciIo, AllocateAnyPages, EfiBootServicesData, 1, &Page, 0))) {
    return -ATH10K_ENOMEM;
  }

  if (Ath10kPciDmaMap (Adapter, Page, sizeof (UINT32), 1, &PageBus, &Mapping) != 0) {
    PciIo->FreeBuffer (PciIo, 1, Page);
    return -ATH10K_ENOMEM;
  }

  DiagAddress = Ath10kDiagAddress (Adapter, Address);
  // The receive side is posted before the send, so that the engine has a place for the data once
  // the send starts. The ring takes 32 bits of address, so the page has to be mapped below 4 GB.
  // If posting fails nothing is pending, and the cleanup runs without a reset.
  Result      = Ath10kCePostRxBuffer (Ce, NULL, (UINT32)PageBus);
  if (Result == 0) {
    Result = Ath10kCeSend (Ce, NULL, DiagAddress, sizeof (UINT32), 0, 0);
    if (Result == 0) {
      Result = Ath10kDiagPoll (Ce, TRUE, 10000, &Bus, &Bytes);
      // The completion must belong to this very transfer: same length and same address as posted.
      // Anything else means the rings are out of step and counts as an I/O error.
      if ((Result == 0) && ((Bytes != sizeof (UINT32)) || (Bus != DiagAddress))) {
        Result = -ATH10K_EIO;
      }

      if (Result == 0) {
        // The finished send says that the engine has taken the word from the target; the receive
        // completion says that it has arrived in the page. Value may be copied only after both.
        Result = Ath10kDiagPoll (Ce, FALSE, 10000, &Bus, &Bytes);
        if ((Result == 0) && ((Bytes != sizeof (UINT32)) || (Bus != (UINT32)PageBus))) {
          Result = -ATH10K_EIO;
        }
      }
    }

    // From the posted receive buffer on, any failure may leave the page in use by the engine, so
    // the reset has to come before the unmap and free below.
    if (Result != 0) {
      Ath10kDiagAbandon (Adapter);
    }
  }

  // Value is written on success alone; after an error the caller's variable keeps what it had.
  if (Result == 0) {
    CopyMem (Value, Page, sizeof (UINT32));
  }

  Ath10kPciDmaUnmap (Adapter, Mapping);
  PciIo->FreeBuffer (PciIo, 1, Page);
  return Result;
}

INT32
Ath10kPciDiagWrite (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Address,
  IN CONST VOID             *Data,
  IN UINT32                 Length
  )
{
  EFI_PCI_IO_PROTOCOL  *PciIo = Adapter->PciIo;
  ATH10K_CE_STATE      *Ce    = gAth10kPci->DiagCe;
  VOID                 *Buffer = NULL;
  VOID                 *Mapping;
  UINTN                Pages;
  UINT64               BufferBus;
  UINT32               DiagAddress;
  UINT32               ChunkBus;
  UINT32               Remaining;
  UINT32               Chunk;
  UINT32               Bus;
  UINT32               Bytes;
  INT32                Result;

  if (Length == 0) {
    return 0;
  }

  // Rounds up to whole pages: a length of exactly one page gives 1 + 0, one byte more gives 1 + 1.
  Pages = (Length < ATH10K_PAGE_SIZE) ? 1 : (Length / ATH10K_PAGE_SIZE) + (((Length % ATH10K_PAGE_SIZE) != 0) ? 1 : 0);
  if (EFI_ERROR (PciIo->AllocateBuffer (PciIo, AllocateAnyPages, EfiBootServicesData, Pages, &Buffer, 0))) {
    return -ATH10K_ENOMEM;
  }

  if (Ath10kPciDmaMap (Adapter, Buffer, Length, 2, &BufferBus, &Mapping) != 0) {
    PciIo->FreeBuffer (PciIo, Pages, Buffer);
    return -ATH10K_ENOMEM;
  }

  // The data is copied once for the whole transfer; the loop then moves ChunkBus through this
  // buffer and DiagAddress through target memory in step.
  CopyMem (Buffer, Data, Length);
  DiagAddress = Ath10kDiagAddress (Adapter, Address);
  ChunkBus    = (UINT32)BufferBus;
  Remaining   = Length;
  Result      = 0;
  while ((Remaining > 0) && (Result == 0)) {
    // A chunk is at most 2048 bytes, so 5000 bytes go out as 2048, 2048 and 904. Each chunk
    // completes in both directions before the next is posted, so no more than one is in flight.
    Chunk  = MIN (Remaining, 2048U);
    // The roles are the reverse of a read: the target address is posted as the receive buffer and
    // the host page is the source of the send. A failure here leaves nothing pending, since
    // earlier chunks have completed, so no reset is needed.
    Result = Ath10kCePostRxBuffer (Ce, NULL, DiagAddress);
    if (Result != 0) {
      break;
    }

    Result = Ath10kCeSend (Ce, NULL, ChunkBus, Chunk, 0, 0);
    if (Result == 0) {
      Result = Ath10kDiagPoll (Ce, TRUE, 1000, &Bus, &Bytes);
      if ((Result == 0) && ((Bytes != Chunk) || (Bus != ChunkBus))) {
        Result = -ATH10K_EIO;
      }
    }

    if (Result == 0) {
      Result = Ath10kDiagPoll (Ce, FALSE, 1000, &Bus, &Bytes);
      if ((Result == 0) && ((Bytes != Chunk) || (Bus != DiagAddress))) {
        Result = -ATH10K_EIO;
      }
    }

    // Chunks already completed are not taken back: an error means that the target range may be
    // partly written.
    if (Result != 0) {
      Ath10kDiagAbandon (Adapter);
      break;
    }

    DiagAddress += Chunk;
    ChunkBus    += Chunk;
    Remaining   -= Chunk;
  }

  Ath10kPciDmaUnmap (Adapter, Mapping);
  PciIo->FreeBuffer (PciIo, Pages, Buffer);
  return Result;
}

// ===========================================================================
// Services and pipes
// ===========================================================================

INT32
Ath10kPciMapServiceToPipe (
  IN  ATH10K_ADAPTER_RECORD  *Adapter,
  IN  UINT16                 Service,
  OUT UINT8                  *UlPipe,
  OUT UINT8                  *DlPipe,
  OUT INT32                  *UlPolled,
  OUT INT32                  *DlPolled
  )
{
  BOOLEAN  UlSet = FALSE;
  BOOLEAN  DlSet = FALSE;
  UINTN    Index;

  // The table keeps one row per direction, so the search runs through to the end and does not stop
  // at the first match. Service 0x300, for example, gets pipe 4 up from one row and pipe 1 down
  // from the next. Service 0 matches the closing entry, whose direction has no bits, and so ends
  // as not found.
  for (Index = 0; Index < ATH10K_SERVICE_MAP_COUNT; Index++) {
    if (gAth10kServiceMap[Index].ServiceId != Service) {
      continue;
    }

    if ((gAth10kServiceMap[Index].Direction & ATH10K_PIPE_DIR_IN) != 0) {
      *DlPipe = (UINT8)gAth10kServiceMap[Index].Pipe;
      DlSet   = TRUE;
    }

    if ((gAth10kServiceMap[Index].Direction & ATH10K_PIPE_DIR_OUT) != 0) {
      *UlPipe = (UINT8)gAth10kServiceMap[Index].Pipe;
      UlSet   = TRUE;
    }
  }

  // A service needs both directions. When one is missing the caller gets an error, though the pipe
  // that was found may already be stored. On success the uplink is reported as polled if its host
  // pipe raises no interrupts; the downlink is always reported as interrupt driven.
  if (!UlSet || !DlSet) {
    return -ATH10K_ENOENT;
  }

  *UlPolled = ((gAth10kHostCeConfig[*UlPipe].Flags & ATH10K_CE_FLAG_NO_INTERRUPT) != 0) ? 1 : 0;
  *DlPolled = 0;
  return 0;
}

STATIC
VOID
Ath10kPciDefaultPipe (
  IN  ATH10K_ADAPTER_RECORD  *Adapter,
  OUT UINT8                  *UlPipe,
  OUT UINT8                  *DlPipe
  )
{
  INT32  UlPolled;
  INT32  DlPolled;

  // Service 0x001 has a row for each direction, so this yields pipe 0 up and pipe 1 down; the
  // polling flags are not passed on.
  Ath10kPciMapServiceToPipe (Adapter, 0x001, UlPipe, DlPipe, &UlPolled, &DlPolled);
}

STATIC
VOID
Ath10kPciSetCallbacks (
  IN ATH10K_ADAPTER_RECORD       *Adapter,
  IN CONST ATH10K_BUS_CALLBACKS  *Callbacks
  )
{
  // The callbacks are copied, so the caller's record need not outlive the call. The probe must
  // have allocated gAth10kPci before.
  CopyMem (&gAth10kPci->Callbacks, Callbacks, sizeof (*Callbacks));
}

// ===========================================================================
// Probe
// ===========================================================================

/**
  Opens the controller's PCI function and brings it to where the target can
  be powered up: attributes saved and enabled, configuration header copied,
  command register and latency timer set, pipes allocated, chip present.
  Returns 0 or -1; what it got to is noted in the adapter record, and the
  adapter start's release undoes it.
**/
INT32
Ath10kPciProbe (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UNDI_DEVICE_RECORD           *Device
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = gAth10kAdapter;
  EFI_PCI_IO_PROTOCOL    *PciIo;
  UINT64                 Supported;
  UINT16                 Command;
  UINT8                  *Config;
  EFI_STATUS             Status;

  gAth10kPci = (ATH10K_PCI_RECORD *)AllocateTaggedPool (sizeof (ATH10K_PCI_RECORD), "Ath10kPciProbe");
  if (gAth10kPci == NULL) {
    return -ATH10K_EPERM;
  }

  CopyMem (&gAth10kPci->NicDataWord, &Device->NicData, sizeof (gAth10kPci->NicDataWord));
  gAth10kPci->Adapter = Adapter;
  Adapter->BusOps     = &gAth10kBusOps;
  Adapter->Controller = Controller;
  Adapter->Agent      = This->DriverBindingHandle;

  // BY_DRIVER makes the open fail when another driver already manages this function.
  Status = gBS->OpenProtocol (Controller, &gEfiPciIoProtocolGuid, (VOID **)&PciIo, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    return -ATH10K_EPERM;
  }

  // Each flag is set right after its step has succeeded, so a return further down leaves an exact
  // record of what there is to undo. New steps should keep this order.
  Adapter->PciOpened = TRUE;
  Adapter->PciIo     = PciIo;
  Device->PciIo      = PciIo;

  // The attributes have to be read before the enable below changes them, or the original state
  // could not be restored.
  if (EFI_ERROR (PciIo->Attributes (PciIo, EfiPciIoAttributeOperationGet, 0, &Adapter->SavedAttributes))) {
    return -ATH10K_EPERM;
  }

  Adapter->AttributesSaved = TRUE;
  // Only those of the I/O, memory and bus master attributes that the function supports are
  // requested, since enabling an unsupported one fails.
  if (EFI_ERROR (PciIo->Attributes (PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported)) ||
      EFI_ERROR (PciIo->Attributes (PciIo, EfiPciIoAttributeOperationEnable, Supported & EFI_PCI_DEVICE_ENABLE, NULL)))
  {
    return -ATH10K_EPERM;
  }

  Config = Device->NicData.PciConfig;
  if (EFI_ERROR (PciIo->Pci.Read (PciIo, EfiPciIoWidthUint8, 0, 64, Config))) {
    return -ATH10K_EPERM;
  }

  // Configuration space is little-endian: bytes 2 and 3 hold the device ID, bytes 4 and 5 the
  // command register. The ID later selects the bank count in Ath10kPciConfigureTarget.
  Adapter->DeviceId = (UINT16)(Config[2] | (Config[3] << 8));
  Command           = (UINT16)(Config[4] | (Config[5] << 8));
  // Bit 0 is I/O space and bit 2 is bus mastering, without which the chip cannot do DMA. A command
  // of 0x0002 becomes 0x0007. The copied header is updated along with the device, so that both
  // keep agreeing.
  if ((Command & (BIT0 | BIT2)) != (BIT0 | BIT2)) {
    Command  |= BIT0 | BIT2;
    Config[4] = (UINT8)Command;
    Config[5] = (UINT8)(Command >> 8);
    PciIo->Pci.Write (PciIo, EfiPciIoWidthUint16, 4, 1, &Command);
  }

  // Offset 0x0D is the latency timer. Values under 32 are raised to 32, larger ones stay.
  if (Config[0x0D] < 32) {
    Config[0x0D] = 32;
    PciIo->Pci.Write (PciIo, EfiPciIoWidthUint8, 0x0D, 1, &Config[0x0D]);
  }

  if (Ath10kCeAllocPipes (Adapter) != 0) {
    return -ATH10K_EPERM;
  }

  Adapter->PipesAllocated = TRUE;
  // A read of all ones is what the bus returns when no device answers, so the chip is taken as
  // absent.
  if (Ath10kRegRead (Adapter, ATH10K_REG_CHIP_ID) == 0xFFFFFFFF) {
    return -ATH10K_EPERM;
  }

  return 0;
}

// ===========================================================================
// Resets and power-up
// ===========================================================================

INT32
Ath10kPciWaitForTarget (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  UINT32  Indicator = 0;
  UINTN   Pass;

  gBS->Stall (100000);
  for (Pass = 0; Pass < ATH10K_WAIT_PASSES; Pass++) {
    Indicator = Ath10kRegRead (Adapter, ATH10K_REG_FW_INDICATOR);
    // All ones has to be sorted out before the bit test, because it would look as if both
    // indicator bits were set.
    if (Indicator == 0xFFFFFFFF) {
      continue;
    }

    if ((Indicator & (ATH10K_FW_IND_EVENT_PENDING | ATH10K_FW_IND_INITIALIZED)) != 0) {
      break;
    }

    // Engine interrupts are enabled again on each pass that finds neither bit. The read back
    // pushes the posted write out to the device before the pause.
    Ath10kRegWrite (Adapter, ATH10K_REG_INTR_ENABLE, ATH10K_INTR_CE_ALL);
    Ath10kRegRead (Adapter, ATH10K_REG_INTR_ENABLE);
    gBS->Stall (100000);
  }

  // However the loop ended, interrupts are masked, pending ones cleared and the interrupt bit in
  // core control dropped, so the target is left quiet until Ath10kPciStart turns them on.
  Ath10kRegWrite (Adapter, ATH10K_REG_INTR_ENABLE, 0);
  Ath10kRegWrite (Adapter, ATH10K_REG_INTR_CLEAR, ATH10K_INTR_CE_ALL);
  Ath10kRegRead (Adapter, ATH10K_REG_INTR_ENABLE);
  Ath10kRegWrite (Adapter, ATH10K_REG_CORE_CONTROL, Ath10kRegRead (Adapter, ATH10K_REG_CORE_CONTROL) & ~(UINT32)ATH10K_CORE_CONTROL_INTR);

  if (Indicator == 0xFFFFFFFF) {
    return -ATH10K_EIO;
  }

  // A pending event wins over the initialized bit: with both set the result is -ATH10K_ERESTART,
  // not 0. Clearing the event bit acknowledges it, so that the next wait does not trip over the
  // same event.
  if ((Indicator & ATH10K_FW_IND_EVENT_PENDING) != 0) {
    Ath10kRegWrite (Adapter, ATH10K_REG_FW_INDICATOR, Indicator & ~(UINT32)ATH10K_FW_IND_EVENT_PENDING);
    return -ATH10K_ERESTART;
  }

  return ((Indicator & ATH10K_FW_IND_INITIALIZED) != 0) ? 0 : -ATH10K_ETIMEDOUT;
}

/**
  Warm reset of the target (also the power-down sequence).
**/
INT32
Ath10kPciWarmReset (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  UINT32  Value = 0;
  UINTN   Round;

  for (Round = 0; Round < 2; Round++) {
    Value = Ath10kRegRead (Adapter, ATH10K_REG_RESET_CONTROL);
    Ath10kRegWrite (Adapter, ATH10K_REG_RESET_CONTROL, Value);
    Value = Ath10kRegRead (Adapter, ATH10K_REG_RESET_CONTROL);
    gBS->Stall (10000);
  }

  // The indicator is cleared before the core reset, since a bit left from the previous run would
  // end the following wait at once.
  Ath10kRegWrite (Adapter, ATH10K_REG_FW_INDICATOR, 0);
  Ath10kRegWrite (Adapter, ATH10K_REG_RESET_CONTROL, Ath10kRegRead (Adapter, ATH10K_REG_RESET_CONTROL) | ATH10K_RESET_CONTROL_CORE);
  Ath10kCeInitPipes (Adapter);
  // The outcome of this first wait is ignored; the one after the second reset decides.
  Ath10kPciWaitForTarget (Adapter);

  Ath10kRegWrite (Adapter, ATH10K_REG_RESET_CLEAR, Ath10kRegRead (Adapter, ATH10K_REG_RESET_CLEAR) & ~(UINT32)ATH10K_RESET_CLEAR_BIT);

  // The warm reset bit is pulsed for 10 ms. Both writes start from the same Value, so the other
  // bits of the register stay as they were.
  Value = Ath10kRegRead (Adapter, ATH10K_REG_RESET_CONTROL);
  Ath10kRegWrite (Adapter, ATH10K_REG_RESET_CONTROL, Value | ATH10K_RESET_CONTROL_WARM);
  gBS->Stall (10000);
  Ath10kRegWrite (Adapter, ATH10K_REG_RESET_CONTROL, Value & ~(UINT32)ATH10K_RESET_CONTROL_WARM);

  Ath10kRegWrite (Adapter, ATH10K_REG_FW_INDICATOR, 0);
  Ath10kRegWrite (Adapter, ATH10K_REG_RESET_CONTROL, Ath10kRegRead (Adapter, ATH10K_REG_RESET_CONTROL) | ATH10K_RESET_CONTROL_CORE);
  Ath10kCeInitPipes (Adapter);
  return Ath10kPciWaitForTarget (Adapter);
}

INT32
Ath10kPciPowerDown (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  // The target is not switched off: it goes through the warm reset and its firmware indicator is
  // awaited, so 0 means that it came up again. The call can therefore take as long as two waits.
  return Ath10kPciWarmReset (Adapter);
}

INT32
Ath10kPciPowerUp (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  UINT32  Value;
  UINT32  Indicator;
  INT32   Result;

  // Cold reset is held for 20 ms and then given another 20 ms to settle before the target is
  // touched again.
  Value = Ath10kRegRead (Adapter, ATH10K_REG_COLD_RESET);
  Ath10kRegWrite (Adapter, ATH10K_REG_COLD_RESET, Value | ATH10K_COLD_RESET_BIT);
  gBS->Stall (20000);
  Ath10kRegWrite (Adapter, ATH10K_REG_COLD_RESET, Value & ~(UINT32)ATH10K_COLD_RESET_BIT);
  gBS->Stall (20000);
  // Noted before the wait, so the flag is also set when bringing the target up fails afterwards.
  Adapter->TargetPowered = TRUE;

  Result = Ath10kPciWaitForTarget (Adapter);
  if (Result == 0) {
    Result = Ath10kPciWarmReset (Adapter);
  }

  if (Result != 0) {
    // An event raised during the failed attempt is acknowledged so it does not linger. An all-ones
    // value is not written back, because it means the device did not answer.
    Indicator = Ath10kRegRead (Adapter, ATH10K_REG_FW_INDICATOR);
    if ((Indicator != 0xFFFFFFFF) && ((Indicator & ATH10K_FW_IND_EVENT_PENDING) != 0)) {
      Ath10kRegWrite (Adapter, ATH10K_REG_FW_INDICATOR, Indicator & ~(UINT32)ATH10K_FW_IND_EVENT_PENDING);
    }

    return Result;
  }

  // The diagnostic window works through a copy engine, so the pipes are set up again after the
  // resets and before the target is configured.
  Ath10kCeInitPipes (Adapter);
  Ath10kPciConfigureTarget (Adapter);
  Ath10kRegWrite (Adapter, ATH10K_REG_CORE_CONTROL, Ath10kRegRead (Adapter, ATH10K_REG_CORE_CONTROL) | ATH10K_CORE_CONTROL_READY);
  return 0;
}

/**
  Reads an address word of the target; 0 there is an error.
**/
STATIC
INT32
Ath10kDiagReadAddress (
  IN  ATH10K_ADAPTER_RECORD  *Adapter,
  IN  UINT32                 Address,
  OUT UINT32                 *Value
  )
{
  INT32  Result;

  Result = Ath10kPciDiagReadWord (Adapter, Address, Value);
  // The callers use the word as a base for further accesses; going on with 0 would send the tables
  // to the bottom of target memory.
  if ((Result == 0) && (*Value == 0)) {
    Result = -ATH10K_EIO;
  }

  return Result;
}

STATIC
INT32
Ath10kDiagSetBits (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Address,
  IN UINT32                 Clear,
  IN UINT32                 Set
  )
{
  UINT32  Value;
  INT32   Result;

  Result = Ath10kPciDiagReadWord (Adapter, Address, &Value);
  if (Result != 0) {
    return Result;
  }

  // Bits are cleared first and set second, so a bit named in both masks ends up set. With Clear 1
  // and Set 0, a word of 7 becomes 6. Read and write are two separate transfers, and an error in
  // either is returned.
  Value = (Value & ~Clear) | Set;
  return Ath10kPciDiagWrite (Adapter, Address, &Value, sizeof (Value));
}

INT32
Ath10kPciConfigureTarget (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  UINT32  State;
  UINT32  Address;
  UINT32  Banks;
  INT32   Result;

  // Two levels of pointers are followed: a fixed word gives the state block, and words inside that
  // block give the places for the pipe layout and the service map. Each later step runs only while
  // Result is 0, so the first error is the one returned.
  Result = Ath10kDiagReadAddress (Adapter, ATH10K_TARGET_PCIE_STATE, &State);
  if (Result == 0) {
    Result = Ath10kDiagReadAddress (Adapter, State + ATH10K_PCIE_STATE_PIPE_CFG, &Address);
  }

  if (Result == 0) {
    Result = Ath10kPciDiagWrite (Adapter, Address, gAth10kTargetCeConfig, sizeof (gAth10kTargetCeConfig));
  }

  if (Result == 0) {
    Result = Ath10kDiagReadAddress (Adapter, State + ATH10K_PCIE_STATE_SVC_MAP, &Address);
  }

  if (Result == 0) {
    Result = Ath10kPciDiagWrite (Adapter, Address, gAth10kServiceMap, sizeof (gAth10kServiceMap));
  }

  if (Result == 0) {
    Result = Ath10kDiagSetBits (Adapter, State + ATH10K_PCIE_STATE_FLAGS, BIT0, 0);
  }

  if (Result == 0) {
    // The QCA988X gets 9 banks, the QCA9377 gets 2 and other devices 0. The number is added with
    // OR to what the target's word already holds; old bits are not cleared.
    Banks  = (Adapter->DeviceId == ATH10K_DEVICE_QCA988X) ? 9 : ((Adapter->DeviceId == ATH10K_DEVICE_QCA9377) ? 2 : 0);
    Result = Ath10kDiagSetBits (Adapter, ATH10K_TARGET_EARLY_ALLOC, 0, ATH10K_EARLY_ALLOC_MAGIC | Banks);
  }

  if (Result == 0) {
    Result = Ath10kDiagSetBits (Adapter, ATH10K_TARGET_OPTION_FLAGS2, 0, ATH10K_OPTION_FLAGS2_BIT);
  }

  return Result;
}

/**
  Bus start: engine interrupt enables, the chip's interrupt enable, and
  receive buffers on every pipe.
**/
INT32
Ath10kPciStart (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  ATH10K_CE_STATE  *Ce;
  UINT32           Enable;
  UINT32           Id;

  for (Id = 0; Id < ATH10K_CE_COUNT; Id++) {
    Ce     = &gAth10kPci->Ce[Id];
    Enable = Ath10kRegRead (Adapter, Ce->ControlBase + ATH10K_CE_HOST_IE);
    // Bit 0 is enabled for an engine that has a callback and is not marked as free of interrupts,
    // while bits 1 to 4 are turned off for all. A register of 0x1F thus becomes 0x01 with a
    // callback and 0x00 without one.
    if (((Ce->SendDone != NULL) || (Ce->Receive != NULL)) && ((Ce->Flags & ATH10K_CE_FLAG_NO_INTERRUPT) == 0)) {
      Enable |= BIT0;
    } else {
      Enable &= ~(UINT32)BIT0;
    }

    Ath10kRegWrite (Adapter, Ce->ControlBase + ATH10K_CE_HOST_IE, Enable & ~(UINT32)(BIT1 | BIT2 | BIT3 | BIT4));
  }

  // The chip-wide enable follows the engine settings, so no engine can interrupt with a stale
  // mask. The read back makes sure that the write has reached the device.
  Ath10kRegWrite (Adapter, ATH10K_REG_INTR_ENABLE, ATH10K_INTR_CE_ALL);
  Ath10kRegRead (Adapter, ATH10K_REG_INTR_ENABLE);
  Ath10kRegWrite (Adapter, ATH10K_REG_CORE_CONTROL, Ath10kRegRead (Adapter, ATH10K_REG_CORE_CONTROL) | ATH10K_CORE_CONTROL_INTR);

  // Pipes without a use for receive buffers are passed in too; telling them apart is left to
  // Ath10kPciRxPostBuf.
  for (Id = 0; Id < ATH10K_CE_COUNT; Id++) {
    Ath10kPciRxPostBuf (&gAth10kPci->Pipes[Id]);
  }

  return 0;
}

VOID
Ath10kPciQuiesceTarget (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  EFI_PCI_IO_PROTOCOL  *PciIo = Adapter->PciIo;

  // Bus mastering goes off first, so the target cannot write to host memory during or after the
  // reset. The reset itself still works, because register access through the BAR does not depend
  // on it.
  PciIo->Attributes (PciIo, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, NULL);
  Ath10kPciPowerDown (Adapter);
}
