// Periphery block of the emulated Intel chip: the 20-bit periphery window,
// the device-memory window and device memory (scheduler memory lives in
// it), the scheduler's queue registers and the forced firmware interrupt.
#include <IntelWifi/IwlChip.h>

#include <Uefi.h>
#include <IndustryStandard/IwlPcie.h>

#include <cstring>

namespace fwemu {

namespace {
// Serves two address-then-data windows of the host. Read and Write keep the latched addresses and
// route data accesses to ReadPeriphery and WritePeriphery for registers, or to ReadMemory32 and
// WriteMemory32 for device memory. Registers are stored by address without the access bits, memory
// as 4096-byte pages that come into being on first write. A queue status write also makes
// QueueActivated look at the aggregation register and at device memory, so both must be filled
// before a queue is switched on.
constexpr uint32_t Window (uint32_t Address) { return Address & IWL_PERIPHERY_ADDRESS_MASK; }
}

void IwlChipPeriphery::Reset ()
{
  Registers.clear ();
  Memory.clear ();
  WindowReadAddress = WindowWriteAddress = MemoryReadAddress = MemoryWriteAddress = 0;
}

uint32_t IwlChipPeriphery::Read (uint32_t Offset)
{
  switch (Offset) {
    case IWL_CSR_PERIPHERY_RDATA:
      return ReadPeriphery (WindowReadAddress);
    // Each memory data access moves its address on by 4, so one address write serves a whole run:
    // after address 0x1000, two reads return the dwords at 0x1000 and 0x1004. The periphery window
    // address stays put.
    case IWL_CSR_MEMORY_RDATA: {
      uint32_t  Value = ReadMemory32 (MemoryReadAddress);
      MemoryReadAddress += 4;
      return Value;
    }
    case IWL_CSR_PERIPHERY_RADDR:
      return WindowReadAddress;
    case IWL_CSR_PERIPHERY_WADDR:
      return WindowWriteAddress;
    default:
      return 0;
  }
}

void IwlChipPeriphery::Write (uint32_t Offset, uint32_t Value)
{
  switch (Offset) {
    case IWL_CSR_PERIPHERY_WADDR:
      WindowWriteAddress = Value;
      return;
    case IWL_CSR_PERIPHERY_RADDR:
      WindowReadAddress = Value;
      return;
    case IWL_CSR_PERIPHERY_WDATA:
      WritePeriphery (WindowWriteAddress, Value);
      return;
    case IWL_CSR_MEMORY_RADDR:
      MemoryReadAddress = Value;
      return;
    case IWL_CSR_MEMORY_WADDR:
      MemoryWriteAddress = Value;
      return;
    case IWL_CSR_MEMORY_WDATA:
      WriteMemory32 (MemoryWriteAddress, Value);
      MemoryWriteAddress += 4;
      return;
    default:
      return;
  }
}

uint32_t IwlChipPeriphery::ReadPeriphery (uint32_t Address)
{
  // Wrong access bits are only reported; the read still goes ahead with the masked address.
  if ((Address & ~IWL_PERIPHERY_ADDRESS_MASK) != IWL_PERIPHERY_ACCESS_DWORD) {
    Chip.Violation ("periphery read without the dword access bits");
  }
  uint32_t  Key = Window (Address);
  // Answered from the chip's state, so a value written to this register is stored but not returned
  // here.
  if (Key == Window (IWL_PRPH_SCD_SRAM_BASE)) {
    return Chip.SchedulerBase;
  }
  // The chip's MAC address, most significant byte first.
  const auto  &Mac = Chip.MacAddress;
  // For 02:11:22:33:44:55 this register reads 0x02112233 and the next one 0x00004455.
  if (Key == Window (0xA03080)) {
    return (uint32_t (Mac[0]) << 24) | (uint32_t (Mac[1]) << 16) | (uint32_t (Mac[2]) << 8) | Mac[3];
  }
  if (Key == Window (0xA03084)) {
    return (uint32_t (Mac[4]) << 8) | Mac[5];
  }
  return Registers.count (Key) ? Registers[Key] : 0;
}

void IwlChipPeriphery::WritePeriphery (uint32_t Address, uint32_t Value)
{
  if ((Address & ~IWL_PERIPHERY_ADDRESS_MASK) != IWL_PERIPHERY_ACCESS_DWORD) {
    Chip.Violation ("periphery write without the dword access bits");
  }
  uint32_t  Key = Window (Address);
  // Stored before the side effects below, because QueueActivated reads Registers itself.
  Registers[Key] = Value;
  if ((Key == Window (IWL_PRPH_FORCE_NMI)) && ((Value & 0x80) != 0)) {
    ForcedInterrupts++;
  }
  for (uint32_t Queue = 0; Queue < Chip.Scheduler.RaTid.size (); Queue++) {
    if (Key == Window (IWL_PRPH_SCD_QUEUE_STATUS (Queue))) {
      QueueActivated (Queue, Value);
    }
  }
}

// A queue that goes active with its aggregation bit set sends to the
// station and TID its RA/TID map entry in scheduler memory names (a UINT16
// per queue, two to a dword): the entry must name a station (0-15) and a
// data TID (0-7), nothing else.
void IwlChipPeriphery::QueueActivated (uint32_t Queue, uint32_t Status)
{
  auto  &RaTid = Chip.Scheduler.RaTid[Queue];
  // Cleared first, so deactivation, a missing aggregation bit and a bad entry all leave -1.
  // Setting the aggregation bit later does not bring the queue back here; its status must be
  // written again.
  RaTid        = -1;
  if (((Status & IWL_SCD_QUEUE_ACTIVE) == 0) || ((Registers[Window (IWL_PRPH_SCD_AGGREGATION)] & (1u << Queue)) == 0)) {
    return;
  }
  // Queue 5 lies 10 bytes into the map: the dword at 8 is read and its upper half taken.
  uint32_t  Word  = ReadMemory32 (Chip.SchedulerBase + ((2 * Queue + IWL_SCD_TRANSLATE_OFFSET) & ~3u));
  uint16_t  Entry = static_cast<uint16_t>(((Queue & 1) != 0) ? (Word >> 16) : Word);
  // The TID sits in the low four bits with the station above it: 0x23 is station 2, TID 3, while
  // 0x28 fails on TID 8.
  if (((Entry & ~0x1FFu) != 0) || ((Entry & 0xF) > 7)) {
    Chip.Violation ("aggregation queue " + std::to_string (Queue) + " enabled with RA/TID map entry " +
                    std::to_string (Entry));
    return;
  }
  RaTid = Entry;
}

uint32_t IwlChipPeriphery::ReadMemory32 (uint32_t Address) const
{
  uint32_t  Value = 0;
  // The page is looked up for each byte, so a dword may straddle two pages; bytes of pages not yet
  // written read as zero.
  for (uint32_t Byte = 0; Byte < 4; Byte++) {
    auto  Page = Memory.find ((Address + Byte) & ~0xFFFu);
    if (Page != Memory.end ()) {
      Value |= static_cast<uint32_t>(Page->second[(Address + Byte) & 0xFFF]) << (8 * Byte);
    }
  }
  return Value;
}

void IwlChipPeriphery::WriteMemory32 (uint32_t Address, uint32_t Value)
{
  uint8_t  Bytes[4];
  std::memcpy (Bytes, &Value, 4);
  WriteMemory (Address, Bytes, 4);
}

void IwlChipPeriphery::WriteMemory (uint32_t Address, const uint8_t *Bytes, size_t Size)
{
  for (size_t Index = 0; Index < Size; Index++) {
    uint32_t  At   = Address + static_cast<uint32_t>(Index);
    auto      Page = Memory.find (At & ~0xFFFu);
    if (Page == Memory.end ()) {
      Page = Memory.emplace (At & ~0xFFFu, std::array<uint8_t, 4096> {}).first;
    }
    Page->second[At & 0xFFF] = Bytes[Index];
  }
}

// Unlike ReadMemory32, a page that was not written counts as a mismatch even when zeros are
// expected. An empty list matches.
bool IwlChipPeriphery::MemoryEquals (uint32_t Address, const std::vector<uint8_t> &Bytes) const
{
  for (size_t Index = 0; Index < Bytes.size (); Index++) {
    uint32_t  At   = Address + static_cast<uint32_t>(Index);
    auto      Page = Memory.find (At & ~0xFFFu);
    if ((Page == Memory.end ()) || (Page->second[At & 0xFFF] != Bytes[Index])) {
      return false;
    }
  }
  return true;
}

}  // namespace fwemu
