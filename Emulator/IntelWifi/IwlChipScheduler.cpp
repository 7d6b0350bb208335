// Transmit scheduler of the emulated Intel chip: queue ring bases, the
// write-pointer doorbell (0x460), the walk over a queue's TFDs with the
// byte-count check, the DMA channels' configuration and idle status.
#include <IntelWifi/IwlChip.h>

#include <Uefi.h>
#include <IndustryStandard/IwlPcie.h>

#include <cstring>

namespace fwemu {

namespace {
// Models the transmit half of the chip. The driver's writes store ring bases and other registers,
// and a doorbell write stores a queue's write pointer and schedules Walk. Walk then reads
// descriptors by DMA from the read pointer up to the write pointer and passes each one to the
// firmware model as a command or a frame. Queue status, read pointers and the byte-count table
// base live in the shared periphery registers, keyed by windowed address. The ring base and the
// active bit must therefore be in place before the delayed walk runs.
constexpr uint32_t Window (uint32_t Address) { return Address & IWL_PERIPHERY_ADDRESS_MASK; }

// Compares the offset with the ring-base register of each of the 20 queues. A result of -1 lets
// Read and Write go on to their other registers.
int RingBaseQueue (uint32_t Offset)
{
  for (uint32_t Queue = 0; Queue < 20; Queue++) {
    if (Offset == static_cast<uint32_t>(IWL_FH_TFD_RING_BASE (Queue))) {
      return static_cast<int>(Queue);
    }
  }
  return -1;
}
}  // namespace

void IwlChipScheduler::Reset ()
{
  RingBase.fill (0);
  WritePointer.fill (0);
  RaTid.fill (-1);
  Registers.clear ();
}

uint32_t IwlChipScheduler::Read (uint32_t Offset)
{
  int  Queue = RingBaseQueue (Offset);
  if (Queue >= 0) {
    return RingBase[Queue];
  }
  if (Offset == IWL_FH_TX_STATUS) {
    return 0x00FF0000;     // every channel idle
  }
  // The count test keeps a read of an unwritten register from inserting an entry; it reads as 0.
  return Registers.count (Offset) ? Registers[Offset] : 0;
}

void IwlChipScheduler::Write (uint32_t Offset, uint32_t Value)
{
  int  Queue = RingBaseQueue (Offset);
  if (Queue >= 0) {
    RingBase[Queue] = Value;
    return;
  }
  if (Offset == IWL_CSR_TX_WRITE_POINTER) {
    // The doorbell carries the queue in bits 8-12 and the new index in the low byte: 0x0405 moves
    // queue 4 to index 5. The five-bit field can hold 20-31, which name no queue here.
    uint32_t  Target = (Value >> 8) & 0x1F;
    if (Target >= 20) {
      Chip.Violation ("write pointer for queue " + std::to_string (Target));
      return;
    }
    WritePointer[Target] = Value & 0xFF;
    // The pointer is stored now but the walk comes later, so a second doorbell before the first
    // walk extends that walk, and its own walk then finds nothing left.
    Chip.Later (Chip.DoorbellLatencyNs, [this, Target] { Walk (Target); });
    return;
  }
  Registers[Offset] = Value;
}

// Looks the status up with find, so asking about a queue never creates its register. A missing or
// inactive queue gives -1, otherwise the low three bits of the status are the result.
int IwlChipScheduler::QueueFifo (uint32_t Queue) const
{
  const auto  &Prph  = Chip.Periphery.Registers;
  auto        Status = Prph.find (Window (IWL_PRPH_SCD_QUEUE_STATUS (Queue)));
  if ((Status == Prph.end ()) || ((Status->second & IWL_SCD_QUEUE_ACTIVE) == 0)) {
    return -1;
  }
  return static_cast<int>(Status->second & 7);
}

void IwlChipScheduler::Walk (uint32_t Queue)
{
  auto      &Prph   = Chip.Periphery.Registers;
  uint32_t  Status  = Prph[Window (IWL_PRPH_SCD_QUEUE_STATUS (Queue))];
  if ((Status & IWL_SCD_QUEUE_ACTIVE) == 0) {
    return;
  }

  uint32_t  ReadKey = Window (IWL_PRPH_SCD_READ_POINTER (Queue));
  uint32_t  Read    = Prph[ReadKey] & 0xFF;
  // Both indices are kept to 8 bits, so the loop ends correctly across the wrap. An early return
  // leaves the read pointer on the entry that stopped it, and the next walk starts there again.
  while (Read != WritePointer[Queue]) {
    IWL_TFD  Tfd;
    // The register holds the ring address divided by 256, so a base of 0 counts as never
    // programmed.
    uint64_t RingAddress = static_cast<uint64_t>(RingBase[Queue]) << 8;
    if ((RingAddress == 0) || !Chip.DmaRead (RingAddress + Read * sizeof (IWL_TFD), &Tfd, sizeof (Tfd))) {
      Chip.Violation ("queue " + std::to_string (Queue) + " walked without a readable ring");
      return;
    }
    uint32_t  Count = Tfd.TbCount & 0x1F;
    if ((Count == 0) || (Count > IWL_TFD_MAX_TBS)) {
      Chip.Violation ("TFD " + std::to_string (Read) + " of queue " + std::to_string (Queue) + " has " +
                      std::to_string (Count) + " TBs");
      return;
    }
    std::vector<uint8_t>  Bytes;
    size_t                CommandBytes = 0;     // what the first two TBs (the command's) carry
    for (uint32_t Tb = 0; Tb < Count; Tb++) {
      // An address has 36 bits: the low nibble of HighAndLength supplies bits 32-35 and the rest
      // is the length. A value of 0x0142 means high part 2 and length 0x14, or 20 bytes.
      uint64_t  Address = Tfd.Tbs[Tb].AddressLow | (static_cast<uint64_t>(Tfd.Tbs[Tb].HighAndLength & 0xF) << 32);
      uint32_t  Length  = Tfd.Tbs[Tb].HighAndLength >> 4;
      if (Length == 0) {
        Chip.Violation ("empty TB in queue " + std::to_string (Queue));
        return;
      }
      size_t  At = Bytes.size ();
      Bytes.resize (At + Length);
      if (!Chip.DmaRead (Address, Bytes.data () + At, Length)) {
        return;
      }
      // With a single TB this ends as that TB's length; later TBs add to Bytes but not to this
      // count.
      if (Tb < 2) {
        CommandBytes = Bytes.size ();
      }
    }

    if (Queue == Chip.CommandQueue) {
      CommandsSeen++;
      uint16_t  Sequence = static_cast<uint16_t>(Bytes[2] | (Bytes[3] << 8));
      // The sequence must repeat the ring position: entry 5 of queue 4 carries 0x0405. A mismatch
      // is reported, yet the command still reaches the firmware model.
      if (((Sequence & 0xFF) != Read) || (((Sequence >> 8) & 0x1F) != Queue)) {
        Chip.Violation ("command sequence does not name its queue entry");
      }
      Chip.Firmware.Command (Bytes[0], Sequence, std::vector<uint8_t>(Bytes.begin () + 4, Bytes.end ()));
    } else {
      FramesSeen++;
      if (Bytes.size () < 24) {
        Chip.Violation ("frame shorter than its transmit command");
        return;
      }
      uint32_t  Length   = Bytes[4] | (Bytes[5] << 8);
      uint8_t   Station  = Bytes[20];
      uint8_t   Security = Bytes[21];
      uint32_t  Total    = Length + ((Security == 1 || Security == 2) ? 16 : (Security == 3) ? 12 : 8);
      uint32_t  Count    = Chip.ByteCountInDwords ? (Total + 3) / 4 : Total;
      // The count sits in the low bits and the station from bit 12 up. Length 100 with Security 1
      // totals 116; in dwords that is 29, so station 2 expects 0x201D.
      uint16_t  Expected = static_cast<uint16_t>(Count | (Station << 12));
      uint64_t  Table    = static_cast<uint64_t>(Prph[Window (IWL_PRPH_SCD_BC_TABLE_BASE)]) << 10;
      // Entries below IWL_BC_TABLE_DUPLICATES must also appear IWL_TFD_QUEUE_SIZE places further
      // on, so both copies are checked. A bad entry is reported without holding back the frame.
      for (uint32_t Copy = 0; Copy < ((Read < IWL_BC_TABLE_DUPLICATES) ? 2u : 1u); Copy++) {
        uint16_t  Entry = 0;
        uint64_t  At    = Table + (Queue * IWL_BC_TABLE_ENTRIES + Read + Copy * IWL_TFD_QUEUE_SIZE) * 2;
        if (!Chip.DmaRead (At, &Entry, 2) || (Entry != Expected)) {
          Chip.Violation ("byte-count entry " + std::to_string (Read + Copy * 256) + " of queue " +
                          std::to_string (Queue) + " is " + std::to_string (Entry) + ", expected " +
                          std::to_string (Expected));
        }
      }
      Chip.Firmware.Frame (Queue, Read, Bytes, CommandBytes);
    }
    Read       = (Read + 1) & 0xFF;
    // Stored after every entry, so the register shows how far the walk has come; index 255 is
    // followed by 0.
    Prph[ReadKey] = Read;
  }
}

}  // namespace fwemu
