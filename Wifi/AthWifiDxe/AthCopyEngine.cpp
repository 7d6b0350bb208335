/** @file
  Copy engines and pipes: the eight engines' descriptor rings in host
  memory, sends and receive buffers, completions, the per-engine service
  and the 10 ms service timer that drives it.
**/
#include "AthWifiDxeImpl.h"

// NULL whenever no timer event exists. Ath10kCeTimerClose tests it, so the create and close paths
// both put NULL back when the event is gone.
EFI_EVENT  gAth10kCeTimer = NULL;

STATIC VOID Ath10kCeTxDone (ATH10K_CE_STATE *Ce);
STATIC VOID Ath10kCeRecv (ATH10K_CE_STATE *Ce);
STATIC VOID Ath10kCeHttRecv (ATH10K_CE_STATE *Ce);

// Indexed by engine number, in the order flags, source entries, largest send, destination entries,
// send handler, receive handler. A zero entry count means no ring of that kind is allocated. The
// engine with index 6 has no rings at all, and index 7 has both rings but no handlers, so the
// service routine leaves its completions on the rings.
CONST ATH10K_CE_CONFIG  gAth10kHostCeConfig[ATH10K_CE_COUNT] = {
  { 0,                           16,   256,  0,   Ath10kCeTxDone, NULL            },
  { 0,                           0,    2048, 512, NULL,           Ath10kCeHttRecv },
  { 0,                           0,    2048, 128, NULL,           Ath10kCeRecv    },
  { 0,                           32,   2048, 0,   Ath10kCeTxDone, NULL            },
  { ATH10K_CE_FLAG_NO_INTERRUPT, 8192, 256,  0,   Ath10kCeTxDone, NULL            },
  { 0,                           0,    512,  512, NULL,           Ath10kCeHttRecv },
  { 0,                           0,    0,    0,   NULL,           NULL            },
  { 0,                           2,    2048, 2,   NULL,           NULL            },
};

STATIC
ATH10K_ADAPTER_RECORD *
Ath10kCeAdapter (
  IN ATH10K_CE_STATE  *Ce
  )
{
  return Ce->Adapter;
}

// Register arguments are offsets within one engine's block; ControlBase adds the block's own
// start, so the same offset serves every engine.
STATIC
UINT32
Ath10kCeRead (
  IN ATH10K_CE_STATE  *Ce,
  IN UINT32           Register
  )
{
  return Ath10kRegRead (Ath10kCeAdapter (Ce), Ce->ControlBase + Register);
}

STATIC
VOID
Ath10kCeWrite (
  IN ATH10K_CE_STATE  *Ce,
  IN UINT32           Register,
  IN UINT32           Value
  )
{
  Ath10kRegWrite (Ath10kCeAdapter (Ce), Ce->ControlBase + Register, Value);
}

// The result is volatile because the device shares this memory: a receive completion appears as a
// change to the descriptor with no host store behind it. Index must already be masked to the ring
// size.
STATIC
volatile ATH10K_CE_DESC *
Ath10kCeDesc (
  IN ATH10K_CE_RING  *Ring,
  IN UINT32          Index
  )
{
  return (volatile ATH10K_CE_DESC *)Ring->Host + Index;
}

// ===========================================================================
// Ring allocation
// ===========================================================================

STATIC
UINT32
Ath10kRoundUpPow2 (
  IN UINT32  Count
  )
{
  // Starts at 1, so a count of 0 gives 1 and an exact power stays as it is: 24 becomes 32, 512
  // stays 512. The count must not exceed 0x80000000, the largest power a UINT32 holds.
  UINT32  Value = 1;

  while (Value < Count) {
    Value <<= 1;
  }

  return Value;
}

/**
  Releases one ring: the descriptor memory's mapping and pages, the shadow
  array and the record.
**/
STATIC
VOID
Ath10kCeFreeRing (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_CE_RING         *Ring
  )
{
  // The mapping goes before the pages, so the device has no mapping left to memory that returns to
  // the pool. Each test lets a partly built ring from Ath10kCeAllocRing be released here too.
  if (Ring->Mapping != NULL) {
    Ath10kPciDmaUnmap (Adapter, Ring->Mapping);
  }

  if (Ring->BaseHost != NULL) {
    FreeMemPoolPages ((UINT64)(UINTN)Ring->BaseHost, Ring->Pages);
  }

  if (Ring->ShadowAllocated != NULL) {
    FreeTaggedPool (Ring->ShadowAllocated, "ath10k_ce_free_pipe", __LINE__);
  }

  FreeTaggedPool (Ring, "ath10k_ce_free_pipe", __LINE__);
}

// Builds a ring in steps and hands any partly built one to Ath10kCeFreeRing, which relies on the
// record being zeroed first. Returns NULL on failure with nothing left allocated. The device
// learns of the ring only later, when Ath10kCeInitPipes writes its bus address.
STATIC
ATH10K_CE_RING *
Ath10kCeAllocRing (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Configured,
  IN BOOLEAN                Source
  )
{
  CONST CHAR8     *Tag = Source ? "Ath10kCeAllocSrcRing" : "Ath10kCeAllocDestRing";
  ATH10K_CE_RING  *Ring;
  UINT32          Count;
  UINT32          Bytes;
  UINT64          Address;
  UINT64          Bus;

  // A power of two lets IndexMask wrap an index with a single AND, also after an unsigned
  // subtraction that goes below zero.
  Count = Ath10kRoundUpPow2 (Configured);
  // The record ends in the Context array, whose first element is already part of the structure, so
  // only Count - 1 further pointers are added.
  Ring  = (ATH10K_CE_RING *)AllocateTaggedPool (sizeof (ATH10K_CE_RING) + (Count - 1) * sizeof (VOID *), Tag);
  if (Ring == NULL) {
    return NULL;
  }

  ZeroMem (Ring, sizeof (ATH10K_CE_RING) + (Count - 1) * sizeof (VOID *));
  Ring->EntryCount = Count;
  Ring->IndexMask  = Count - 1;
  // The 8 spare bytes leave room to move the start of the descriptors up to an 8-byte boundary
  // without losing the last entry.
  Bytes            = Count * sizeof (ATH10K_CE_DESC) + 8;
  Ring->Pages      = Bytes / ATH10K_PAGE_SIZE + 1;
  if (EFI_ERROR (AllocateMemPoolPages (&Address, Ring->Pages))) {
    Ring->Pages = 0;
    Ath10kCeFreeRing (Adapter, Ring);
    return NULL;
  }

  Ring->BaseHost = (VOID *)(UINTN)Address;
  // A nonzero byte count in a destination descriptor reads as a finished receive, so leftover
  // memory contents must not remain there.
  if (!Source) {
    ZeroMem (Ring->BaseHost, Bytes);
  }

  if (Ath10kPciDmaMap (Adapter, Ring->BaseHost, Bytes, Source ? 1 : 2, &Bus, &Ring->Mapping) != 0) {
    Ath10kCeFreeRing (Adapter, Ring);
    return NULL;
  }

  Ring->BaseBus = Bus;
  // Host and bus addresses are rounded up separately but must skip the same number of bytes,
  // otherwise the host and the device would place entry 0 in different spots.
  Ring->Host    = (VOID *)(UINTN)ALIGN_VALUE ((UINTN)Ring->BaseHost, 8);
  Ring->Bus     = ALIGN_VALUE (Bus, 8);
  // Only source rings keep a shadow copy. Ath10kCeCompletedSend takes the address and length of a
  // finished send from it instead of reading back the descriptor memory shared with the device.
  if (Source) {
    Ring->ShadowAllocated = AllocateTaggedPool (Bytes, Tag);
    if (Ring->ShadowAllocated == NULL) {
      Ath10kCeFreeRing (Adapter, Ring);
      return NULL;
    }

    ZeroMem (Ring->ShadowAllocated, Bytes);
    Ring->Shadow = (ATH10K_CE_DESC *)ALIGN_POINTER (Ring->ShadowAllocated, 8);
  }

  return Ring;
}

// Fills in each engine's state and pipe record from the configuration table and allocates its
// rings, without touching the hardware. On failure it returns at once and leaves the rings built
// so far attached to their engines; Ath10kCeFreePipe can release them, since it skips missing
// rings. Running it again over live rings would overwrite the only pointers to them.
INT32
Ath10kCeAllocPipes (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  CONST ATH10K_CE_CONFIG  *Config;
  ATH10K_PIPE_RECORD      *Pipe;
  ATH10K_CE_STATE         *Ce;
  UINT32                  Id;

  for (Id = 0; Id < ATH10K_CE_COUNT; Id++) {
    Config             = &gAth10kHostCeConfig[Id];
    Pipe               = &gAth10kPci->Pipes[Id];
    Ce                 = &gAth10kPci->Ce[Id];
    Pipe->Ce           = Ce;
    Pipe->Pipe         = (UINT8)Id;
    Pipe->Adapter      = Adapter;
    Ce->Adapter        = Adapter;
    Ce->Id             = Id;
    Ce->Flags          = Config->Flags;
    Ce->ControlBase    = ATH10K_CE_BASE + ATH10K_CE_STRIDE * Id;
    Ce->SourceMaxBytes = Config->SourceMaxBytes;
    // A handler is installed only when its ring exists, so the service routine needs to test
    // nothing but the handler pointer.
    Ce->SendDone       = (Config->SourceEntries != 0) ? Config->SendDone : NULL;
    Ce->Receive        = (Config->DestEntries != 0) ? Config->Receive : NULL;

    if (Config->SourceEntries != 0) {
      Ce->Source = Ath10kCeAllocRing (Adapter, Config->SourceEntries, TRUE);
      if (Ce->Source == NULL) {
        return -ATH10K_EPERM;
      }
    }

    if (Config->DestEntries != 0) {
      Ce->Dest = Ath10kCeAllocRing (Adapter, Config->DestEntries, FALSE);
      if (Ce->Dest == NULL) {
        return -ATH10K_EPERM;
      }
    }

    // Zero keeps Ath10kPciRxPostBuf from filling the diagnostic engine's destination ring. For
    // other engines only zero or nonzero matters there, since the buffers it maps are a full page.
    Pipe->RxBufferSize = (Id == ATH10K_CE_DIAG) ? 0 : Config->SourceMaxBytes;
  }

  gAth10kPci->DiagCe = &gAth10kPci->Ce[ATH10K_CE_DIAG];
  return 0;
}

/**
  Releases a buffer that a ring entry still carries: its mapping, its page
  and its record.
**/
STATIC
VOID
Ath10kCeDropBuffer (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN ATH10K_BUFFER_RECORD   *Buffer
  )
{
  // A mapping of zero marks a buffer already unmapped, so clearing the field keeps it from being
  // unmapped twice.
  if (Buffer->Mapping != 0) {
    Ath10kPciDmaUnmap (Adapter, (VOID *)(UINTN)Buffer->Mapping);
    Buffer->Mapping = 0;
  }

  Ath10kFreeBuffer (Buffer, "ath10k_ce_free_pipe");
}

// Each context still on a ring is treated as an ATH10K_BUFFER_RECORD and freed, so a send that may
// be pending here must carry such a record or NULL. The contexts live inside the ring record,
// which is why they are released before Ath10kCeFreeRing.
VOID
Ath10kCeFreePipe (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Pipe
  )
{
  ATH10K_CE_STATE  *Ce = &gAth10kPci->Ce[Pipe];
  ATH10K_CE_RING   *Rings[2];
  UINT32           Ring;
  UINT32           Index;

  Rings[0] = Ce->Source;
  Rings[1] = Ce->Dest;
  for (Ring = 0; Ring < 2; Ring++) {
    if (Rings[Ring] == NULL) {
      continue;
    }

    //
    // Posted receive buffers and sends not yet completed are the ring's
    // until it goes: unmap and release them with it.
    //
    for (Index = 0; Index < Rings[Ring]->EntryCount; Index++) {
      if (Rings[Ring]->Context[Index] != NULL) {
        Ath10kCeDropBuffer (Adapter, (ATH10K_BUFFER_RECORD *)Rings[Ring]->Context[Index]);
        Rings[Ring]->Context[Index] = NULL;
      }
    }

    Ath10kCeFreeRing (Adapter, Rings[Ring]);
  }

  // Cleared pointers make a second call do nothing, and make sends and receive posts on this
  // engine fail with an error.
  Ce->Source = NULL;
  Ce->Dest   = NULL;
}

// Programs the rings that Ath10kCeAllocPipes built into the hardware, and must run before anything
// is sent or posted. The descriptors are cleared before the base address is written, so the device
// does not start from old entries.
VOID
Ath10kCeInitPipes (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  ATH10K_CE_STATE  *Ce;
  ATH10K_CE_RING   *Ring;
  UINT32           Id;
  UINT32           Value;

  for (Id = 0; Id < ATH10K_CE_COUNT; Id++) {
    Ce   = &gAth10kPci->Ce[Id];
    Ring = Ce->Source;
    if (Ring != NULL) {
      ZeroMem (Ring->Host, Ring->EntryCount * sizeof (ATH10K_CE_DESC));
      // The host takes over the device's current positions rather than assuming zero. Both sides
      // must agree on the indices, or later completions would be matched to the wrong entries.
      Ring->SoftwareIndex = Ath10kCeRead (Ce, ATH10K_CE_SR_READ_INDEX) & Ring->IndexMask;
      Ring->HardwareIndex = Ring->SoftwareIndex;
      Ring->WriteIndex    = Ath10kCeRead (Ce, ATH10K_CE_SR_WRITE_INDEX) & Ring->IndexMask;
      Ath10kCeWrite (Ce, ATH10K_CE_SR_BASE, (UINT32)Ring->Bus);
      Ath10kCeWrite (Ce, ATH10K_CE_SR_SIZE, Ring->EntryCount);
      // Only the length field is replaced; the other control bits are carried over. The next write
      // reads the register again so that it keeps this new length.
      Value = (Ath10kCeRead (Ce, ATH10K_CE_CTRL) & ~(UINT32)ATH10K_CE_CTRL_MAX_LENGTH) | (Ce->SourceMaxBytes & ATH10K_CE_CTRL_MAX_LENGTH);
      Ath10kCeWrite (Ce, ATH10K_CE_CTRL, Value);
      Ath10kCeWrite (Ce, ATH10K_CE_CTRL, Ath10kCeRead (Ce, ATH10K_CE_CTRL) & ~(UINT32)ATH10K_CE_CTRL_SRC_SWAP);
      // The watermark register is set in two halves: this write clears the upper 16 bits, the next
      // puts the entry count in the lower 16. A ring of 16 entries ends with 0x00000010.
      Ath10kCeWrite (Ce, ATH10K_CE_SR_WATERMARK, Ath10kCeRead (Ce, ATH10K_CE_SR_WATERMARK) & 0xFFFF);
      Ath10kCeWrite (Ce, ATH10K_CE_SR_WATERMARK, (Ath10kCeRead (Ce, ATH10K_CE_SR_WATERMARK) & 0xFFFF0000) | Ring->EntryCount);
    }

    Ring = Ce->Dest;
    if (Ring != NULL) {
      ZeroMem (Ring->Host, Ring->EntryCount * sizeof (ATH10K_CE_DESC));
      Ring->SoftwareIndex = Ath10kCeRead (Ce, ATH10K_CE_DR_READ_INDEX) & Ring->IndexMask;
      Ring->WriteIndex    = Ath10kCeRead (Ce, ATH10K_CE_DR_WRITE_INDEX) & Ring->IndexMask;
      Ath10kCeWrite (Ce, ATH10K_CE_DR_BASE, (UINT32)Ring->Bus);
      Ath10kCeWrite (Ce, ATH10K_CE_DR_SIZE, Ring->EntryCount);
      Ath10kCeWrite (Ce, ATH10K_CE_CTRL, Ath10kCeRead (Ce, ATH10K_CE_CTRL) & ~(UINT32)ATH10K_CE_CTRL_DST_SWAP);
      Ath10kCeWrite (Ce, ATH10K_CE_DR_WATERMARK, Ath10kCeRead (Ce, ATH10K_CE_DR_WATERMARK) & 0xFFFF);
      Ath10kCeWrite (Ce, ATH10K_CE_DR_WATERMARK, (Ath10kCeRead (Ce, ATH10K_CE_DR_WATERMARK) & 0xFFFF0000) | Ring->EntryCount);
    }
  }
}

// ===========================================================================
// Sends, receive buffers and completions
// ===========================================================================

INT32
Ath10kCeSend (
  IN ATH10K_CE_STATE  *Ce,
  IN VOID             *Context,
  IN UINT32           Bus,
  IN UINT32           Bytes,
  IN UINT32           TransferId,
  IN UINT32           Flags
  )
{
  // Places one descriptor at the write index. The context is kept with the entry and comes back
  // from Ath10kCeCompletedSend once the device has read it.
  ATH10K_CE_RING  *Ring = Ce->Source;
  ATH10K_CE_DESC  Desc;

  // The expression counts free entries, with one slot kept empty so that equal indices can only
  // mean an empty ring. With 16 entries, both indices at 0 give (0 - 0 - 1) & 15 = 15 free; a
  // write index of 15 gives 0, which is full.
  if ((Ring == NULL) || (((Ring->SoftwareIndex - Ring->WriteIndex - 1) & Ring->IndexMask) == 0)) {
    return -ATH10K_EBADMSG;
  }

  Desc.Address = Bus;
  // The descriptor holds a 16-bit length, so callers must keep one piece below 65536 bytes.
  Desc.Bytes   = (UINT16)Bytes;
  // The transfer identifier starts at bit 2, so its low 14 bits fit the field: identifier 5
  // contributes 0x14.
  Desc.Flags   = (UINT16)(((Flags & ATH10K_CE_SEND_BYTE_SWAP) << 1) | ((Flags & ATH10K_CE_SEND_GATHER) >> 16) | (TransferId << 2));
  Ring->Shadow[Ring->WriteIndex] = Desc;
  Ath10kCeDesc (Ring, Ring->WriteIndex)->Address = Desc.Address;
  Ath10kCeDesc (Ring, Ring->WriteIndex)->Bytes   = Desc.Bytes;
  Ath10kCeDesc (Ring, Ring->WriteIndex)->Flags   = Desc.Flags;
  Ring->Context[Ring->WriteIndex] = Context;
  Ring->WriteIndex = (Ring->WriteIndex + 1) & Ring->IndexMask;
  // A gather piece is stored but not announced. The write for the last piece moves the device's
  // index past all of them at once, so it does not see half a message. Descriptor and context must
  // be complete before this write.
  if ((Flags & ATH10K_CE_SEND_GATHER) == 0) {
    Ath10kCeWrite (Ce, ATH10K_CE_SR_WRITE_INDEX, Ring->WriteIndex);
  }

  return 0;
}

// Hands one mapped buffer to the device. On failure the ring is unchanged and the buffer still
// belongs to the caller; on success it stays with the ring until Ath10kCeCompletedRecv returns it.
INT32
Ath10kCePostRxBuffer (
  IN ATH10K_CE_STATE  *Ce,
  IN VOID             *Context,
  IN UINT32           Bus
  )
{
  ATH10K_CE_RING           *Ring = Ce->Dest;
  volatile ATH10K_CE_DESC  *Desc;

  if ((Ring == NULL) || (((Ring->SoftwareIndex - Ring->WriteIndex - 1) & Ring->IndexMask) == 0)) {
    return -ATH10K_EIO;
  }

  Desc          = Ath10kCeDesc (Ring, Ring->WriteIndex);
  Desc->Address = Bus;
  // Zero means not yet filled. It has to be stored before the write index is advanced, because
  // Ath10kCeCompletedRecv takes any other value as a completed receive.
  Desc->Bytes   = 0;
  Desc->Flags   = 0;
  Ring->Context[Ring->WriteIndex] = Context;
  Ring->WriteIndex = (Ring->WriteIndex + 1) & Ring->IndexMask;
  Ath10kCeWrite (Ce, ATH10K_CE_DR_WRITE_INDEX, Ring->WriteIndex);
  return 0;
}

// Takes the oldest finished receive off the ring without reading a register: the length in the
// descriptor is the completion signal. An error means nothing is finished or the engine has no
// destination ring, and the outputs are then left unset.
INT32
Ath10kCeCompletedRecv (
  IN  ATH10K_CE_STATE  *Ce,
  OUT VOID             **Context,
  OUT UINT32           *Bus,
  OUT UINT32           *Bytes,
  OUT UINT32           *ByteSwap
  )
{
  ATH10K_CE_RING           *Ring = Ce->Dest;
  volatile ATH10K_CE_DESC  *Desc;
  UINT16                   Count;

  if (Ring == NULL) {
    return -ATH10K_EIO;
  }

  Desc  = Ath10kCeDesc (Ring, Ring->SoftwareIndex);
  Count = Desc->Bytes;
  if (Count == 0) {
    return -ATH10K_EIO;
  }

  // Reset so the same entry is not reported again when the software index comes round the ring.
  Desc->Bytes = 0;
  *Bus        = Desc->Address;
  *Bytes      = Count;
  *ByteSwap   = ((Desc->Flags & ATH10K_CE_DESC_BYTE_SWAP) != 0) ? 1 : 0;
  *Context    = Ring->Context[Ring->SoftwareIndex];
  // The caller owns the buffer from here. If the context stayed, Ath10kCeFreePipe would release
  // the buffer a second time.
  Ring->Context[Ring->SoftwareIndex] = NULL;
  Ring->SoftwareIndex = (Ring->SoftwareIndex + 1) & Ring->IndexMask;
  return 0;
}

// Returns finished sends one at a time, oldest first, and is meant to be called until it fails.
// The slot becomes free for Ath10kCeSend as soon as the software index moves past it.
INT32
Ath10kCeCompletedSend (
  IN  ATH10K_CE_STATE  *Ce,
  OUT VOID             **Context,
  OUT UINT32           *Bus,
  OUT UINT32           *Bytes
  )
{
  ATH10K_CE_RING  *Ring = Ce->Source;
  UINT32          Value;

  if (Ring == NULL) {
    return -ATH10K_EIO;
  }

  // The register is read only when every completion known from the last read has been handed out,
  // so one slow read can cover a whole batch.
  if (Ring->SoftwareIndex == Ring->HardwareIndex) {
    Value = Ath10kCeRead (Ce, ATH10K_CE_SR_READ_INDEX);
    // All ones is what a PCI read gives when the device no longer answers. It must be caught
    // before masking, which would turn it into an ordinary index.
    if (Value == 0xFFFFFFFF) {
      return -ATH10K_ENODEV;
    }

    //
    // The target can only have read entries the host placed: an index
    // outside the window from the software index to the write index would
    // complete sends still in flight, so it completes nothing.
    //
    Value &= Ring->IndexMask;
    // Distances are measured from the software index so the check holds across the wrap. With 16
    // entries, software index 14 and write index 2, four sends are pending: a read index of 1 is
    // at distance 3 and accepted, 5 is at distance 7 and refused.
    if (((Value - Ring->SoftwareIndex) & Ring->IndexMask) > ((Ring->WriteIndex - Ring->SoftwareIndex) & Ring->IndexMask)) {
      return -ATH10K_EIO;
    }

    Ring->HardwareIndex = Value;
    if (Ring->SoftwareIndex == Ring->HardwareIndex) {
      return -ATH10K_EIO;
    }
  }

  *Bus     = Ring->Shadow[Ring->SoftwareIndex].Address;
  *Bytes   = Ring->Shadow[Ring->SoftwareIndex].Bytes;
  *Context = Ring->Context[Ring->SoftwareIndex];
  Ring->Context[Ring->SoftwareIndex] = NULL;
  Ring->SoftwareIndex = (Ring->SoftwareIndex + 1) & Ring->IndexMask;
  return 0;
}

// ===========================================================================
// Bus operations served by the engines
// ===========================================================================

UINT32
Ath10kPciFreeEntries (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT8                  Pipe
  )
{
  // Zero is the answer for a full ring, a pipe number out of range and an engine without a source
  // ring alike. An empty ring reports one less than its size.
  ATH10K_CE_RING  *Ring;

  if (Pipe >= ATH10K_CE_COUNT) {
    return 0;
  }

  Ring = gAth10kPci->Ce[Pipe].Source;
  return (Ring == NULL) ? 0 : ((Ring->SoftwareIndex - Ring->WriteIndex - 1) & Ring->IndexMask);
}

// Sends a list of pieces as one message, with a single register write at the end. Space for the
// whole list is checked first, which also rejects engines without a source ring, so Ring is not
// NULL further down.
INT32
Ath10kPciSgSend (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT8                  Pipe,
  IN ATH10K_SG_ITEM         *Items,
  IN INT32                  Count
  )
{
  ATH10K_CE_STATE  *Ce;
  ATH10K_CE_RING   *Ring;
  INT32            Index;
  INT32            Placed;
  INT32            Result;

  if ((Pipe >= ATH10K_CE_COUNT) || (Count <= 0) || (Ath10kPciFreeEntries (Adapter, Pipe) < (UINT32)Count)) {
    return -ATH10K_ENOBUFS;
  }

  Ce     = &gAth10kPci->Ce[Pipe];
  Ring   = Ce->Source;
  Result = 0;
  Placed = 0;
  for (Index = 0; Index < Count; Index++) {
    // Every piece but the last carries the gather flag: of three items, 0 and 1 are only stored
    // and 2 announces them all.
    Result = Ath10kCeSend (Ce, Items[Index].Context, (UINT32)Items[Index].Bus, Items[Index].Length, Items[Index].TransferId,
                           (Index < Count - 1) ? ATH10K_CE_SEND_GATHER : 0);
    if (Result != 0) {
      break;
    }

    Placed++;
  }

  if (Result == 0) {
    return 0;
  }

  //
  // Take back the entries already placed, newest first.
  //
  while (Placed-- > 0) {
    // Unannounced pieces lie between the index in the register and the host's write index.
    // Reaching the register's value means the rest is already visible to the device and must not
    // be taken back.
    if ((Ring->WriteIndex == Ring->SoftwareIndex) || (Ring->WriteIndex == (Ath10kCeRead (Ce, ATH10K_CE_SR_WRITE_INDEX) & Ring->IndexMask))) {
      break;
    }

    Ring->WriteIndex = (Ring->WriteIndex - 1) & Ring->IndexMask;
    // The caller gets an error and keeps its buffers, so the ring must forget them.
    Ring->Context[Ring->WriteIndex] = NULL;
  }

  return Result;
}

// Lets a sender reclaim finished entries without waiting for the timer. Unless forced, it does
// nothing while more than half of the configured entries are free: for 16 entries, 9 free returns
// and 8 free services the engine. The service also runs the receive handler, if there is one.
VOID
Ath10kPciSendCompleteCheck (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT8                  Pipe,
  IN BOOLEAN                Force
  )
{
  if (Pipe >= ATH10K_CE_COUNT) {
    return;
  }

  if (!Force && (Ath10kPciFreeEntries (Adapter, Pipe) > gAth10kHostCeConfig[Pipe].SourceEntries / 2)) {
    return;
  }

  Ath10kCePerEngineService (Adapter, Pipe);
}

// Common path for the timer, for senders and for Ath10kCeHttRecv. The handlers run between the two
// status writes, and the second value, 0x1E, has bit 0 clear, so it does not repeat the bit
// written first. Id is used as an index unchecked and must be below ATH10K_CE_COUNT.
VOID
Ath10kCePerEngineService (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Id
  )
{
  ATH10K_CE_STATE  *Ce = &gAth10kPci->Ce[Id];

  Ath10kCeWrite (Ce, ATH10K_CE_HOST_IS, 1);
  if (Ce->Receive != NULL) {
    Ce->Receive (Ce);
  }

  if (Ce->SendDone != NULL) {
    Ce->SendDone (Ce);
  }

  Ath10kCeWrite (Ce, ATH10K_CE_HOST_IS, 0x1E);
}

// ===========================================================================
// Engine handlers
// ===========================================================================

STATIC
VOID
Ath10kCeTxDone (
  IN ATH10K_CE_STATE  *Ce
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = Ce->Adapter;
  ATH10K_BUFFER_RECORD   *Buffer;
  VOID                   *Context;
  UINT32                 Bus;
  UINT32                 Bytes;

  while (Ath10kCeCompletedSend (Ce, &Context, &Bus, &Bytes) == 0) {
    Buffer = (ATH10K_BUFFER_RECORD *)Context;
    // A send may be placed without a context; its entry is then consumed with nothing to release.
    if (Buffer == NULL) {
      continue;
    }

    // The mapping is ended and its field cleared before the buffer is passed on, so a later
    // release does not unmap it again. The completion callback then owns the buffer; with no
    // callback it is freed here.
    Adapter->PciIo->Unmap (Adapter->PciIo, (VOID *)(UINTN)Buffer->Mapping);
    Buffer->Mapping = 0;
    Buffer->Length  = Bytes;
    if (gAth10kPci->Callbacks.TxCompletion != NULL) {
      gAth10kPci->Callbacks.TxCompletion (Adapter, Buffer, Bytes);
    } else {
      Ath10kFreeBuffer (Buffer, "Ath10kCeTxDone");
    }
  }
}

// Empties the ring first and refills it once afterwards, so every slot freed by the loop gets a
// new buffer in one pass, including those of dropped entries.
STATIC
VOID
Ath10kCeRecv (
  IN ATH10K_CE_STATE  *Ce
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = Ce->Adapter;
  ATH10K_BUFFER_RECORD   *Buffer;
  VOID                   *Context;
  UINT32                 Bus;
  UINT32                 Bytes;
  UINT32                 Swap;

  while (Ath10kCeCompletedRecv (Ce, &Context, &Bus, &Bytes, &Swap) == 0) {
    Buffer = (ATH10K_BUFFER_RECORD *)Context;
    if (Buffer == NULL) {
      continue;
    }

    //
    // Every receive buffer is one page: a count beyond it cannot describe
    // the buffer, so the entry is dropped and a fresh buffer posted.
    //
    if (Bytes > ATH10K_PAGE_SIZE) {
      Ath10kCeDropBuffer (Adapter, Buffer);
      continue;
    }

    Buffer->Length = Bytes;
    // Unmapped before the callback, so the new owner gets a buffer without a live device mapping.
    Ath10kPciDmaUnmap (Adapter, (VOID *)(UINTN)Buffer->Mapping);
    Buffer->Mapping = 0;
    if (gAth10kPci->Callbacks.RxCompletion != NULL) {
      gAth10kPci->Callbacks.RxCompletion (Adapter, Buffer, (UINT8)Ce->Id);
    } else {
      Ath10kFreeBuffer (Buffer, "Ath10kCeRecv");
    }
  }

  Ath10kPciRxPostBuf (&gAth10kPci->Pipes[Ce->Id]);
}

// Used by engines 1 and 5. Engine 4 is flagged as raising no interrupt, so its finished sends are
// collected here before the receives are handled. Engine 4 has no receive handler, so the nested
// service call goes no deeper.
STATIC
VOID
Ath10kCeHttRecv (
  IN ATH10K_CE_STATE  *Ce
  )
{
  Ath10kCePerEngineService (Ce->Adapter, 4);
  Ath10kCeRecv (Ce);
}

// Tops up a destination ring until one slot is left, for example 511 buffers in a ring of 512. If
// a buffer or mapping cannot be had it stops early without reporting it; the next run of the
// receive handler tries again.
VOID
Ath10kPciRxPostBuf (
  IN ATH10K_PIPE_RECORD  *Pipe
  )
{
  ATH10K_CE_STATE       *Ce = Pipe->Ce;
  ATH10K_CE_RING        *Ring;
  ATH10K_BUFFER_RECORD  *Buffer;
  VOID                  *Mapping;
  UINT64                Bus;
  UINT32                Free;

  Ring = (Ce != NULL) ? Ce->Dest : NULL;
  if ((Pipe->RxBufferSize == 0) || (Ring == NULL)) {
    return;
  }

  Free = (Ring->SoftwareIndex - Ring->WriteIndex - 1) & Ring->IndexMask;
  while (Free-- > 0) {
    Buffer = dev_alloc_skb_buffer (ATH10K_BUFFER_RECORD_TAG);
    if (Buffer == NULL) {
      return;
    }

    if (Ath10kPciDmaMap (Pipe->Adapter, Buffer->Head, ATH10K_PAGE_SIZE, 2, &Bus, &Mapping) != 0) {
      Ath10kFreeBuffer (Buffer, ATH10K_BUFFER_RECORD_TAG);
      return;
    }

    // The handle is stored before posting, because Ath10kCeRecv and Ath10kCeDropBuffer find it
    // only through the buffer record.
    Buffer->Mapping    = (UINT64)(UINTN)Mapping;
    Buffer->BusAddress = Bus;
    if (Ath10kCePostRxBuffer (Ce, Buffer, (UINT32)Bus) != 0) {
      Ath10kPciDmaUnmap (Pipe->Adapter, Mapping);
      Ath10kFreeBuffer (Buffer, ATH10K_BUFFER_RECORD_TAG);
      return;
    }
  }
}

// ===========================================================================
// Service timer
// ===========================================================================

VOID
EFIAPI
Ath10kCeTimerNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  ATH10K_ADAPTER_RECORD  *Adapter = gAth10kAdapter;
  UINT32                 Id;

  // The timer can fire while the adapter or bus state does not exist, and there is then nothing to
  // service.
  if ((Adapter == NULL) || (gAth10kPci == NULL)) {
    return;
  }

  Ath10kRegRead (Adapter, ATH10K_REG_FW_INDICATOR);
  // The cause register is polled, so a tick with no copy engine activity ends here and leaves the
  // rings untouched.
  if ((Ath10kRegRead (Adapter, ATH10K_REG_INTR_CAUSE) & ATH10K_INTR_CE_ALL) == 0) {
    return;
  }

  // Interrupts are disabled and the cause cleared before the rings are emptied. Clearing
  // afterwards could wipe out the sign of a completion that arrived during the loop, and the next
  // tick would skip it.
  Ath10kRegWrite (Adapter, ATH10K_REG_INTR_ENABLE, 0);
  Ath10kRegWrite (Adapter, ATH10K_REG_INTR_CLEAR, ATH10K_INTR_CE_ALL);
  // The value is not needed: a read makes the preceding posted writes reach the device before the
  // loop starts.
  Ath10kRegRead (Adapter, ATH10K_REG_INTR_ENABLE);
  Ath10kRegRead (Adapter, ATH10K_REG_CE_WRAPPER);
  for (Id = 0; Id < ATH10K_CE_COUNT; Id++) {
    Ath10kCePerEngineService (Adapter, Id);
  }

  Ath10kRegWrite (Adapter, ATH10K_REG_INTR_ENABLE, ATH10K_INTR_CE_ALL);
  Ath10kRegRead (Adapter, ATH10K_REG_INTR_ENABLE);
}

// Call it only while no timer event exists, since a second event would overwrite the handle of the
// first. On any failure the handle is NULL again and the firmware's status is returned.
EFI_STATUS
Ath10kCeTimerCreate (
  VOID
  )
{
  EFI_STATUS  Status;

  Status = gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ath10kCeTimerNotify, NULL, &gAth10kCeTimer);
  if (EFI_ERROR (Status)) {
    gAth10kCeTimer = NULL;
    return Status;
  }

  // The period is in units of 100 ns, so 100000 gives 10 ms.
  Status = gBS->SetTimer (gAth10kCeTimer, TimerPeriodic, 100000);
  if (EFI_ERROR (Status)) {
    Ath10kCeTimerClose ();
  }

  return Status;
}

// Also serves as the cleanup for a failed Ath10kCeTimerCreate. Without an event it does nothing,
// so it may be called more than once. It should come before the rings are freed, since a tick
// would still service them.
VOID
Ath10kCeTimerClose (
  VOID
  )
{
  if (gAth10kCeTimer != NULL) {
    gBS->SetTimer (gAth10kCeTimer, TimerCancel, 0);
    gBS->CloseEvent (gAth10kCeTimer);
    gAth10kCeTimer = NULL;
  }
}
