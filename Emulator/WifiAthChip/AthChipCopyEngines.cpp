// The chip's eight copy engines: source rings walked by DMA, destination
// buffers filled in posting order, engine 7 copying between host and target
// memory.
#include "AthChip.h"

#include <algorithm>
#include <cstring>

namespace fwemu {

namespace {

// These are byte offsets of 32-bit registers, which is why PostedBuffers divides them by 4 to
// index Regs.
constexpr uint32_t  kSrBase       = 0x00;
constexpr uint32_t  kSrSize       = 0x04;
constexpr uint32_t  kDrBase       = 0x08;
constexpr uint32_t  kDrSize       = 0x0C;
constexpr uint32_t  kCtrl         = 0x10;
constexpr uint32_t  kHostIe       = 0x2C;
constexpr uint32_t  kSrWrite      = 0x3C;
constexpr uint32_t  kDrWrite      = 0x40;
constexpr uint32_t  kSrRead       = 0x44;
constexpr uint32_t  kDrRead       = 0x48;
constexpr unsigned  kDiagEngine   = 7;
constexpr uint32_t  kTargetWindow = 0x100000;

// Read straight from the ring by DMA, so field order and sizes are the ring's own layout. Bytes
// sits at offset 4, where the received count is written back. Bit 0 of Flags says that the message
// goes on in the next entry.
struct Descriptor {
  uint32_t  Address;
  uint16_t  Bytes;
  uint16_t  Flags;
};
static_assert (sizeof (Descriptor) == 8, "descriptor is 8 bytes");

}  // namespace

// Checks a ring before anything computes a mask from its size, and reports why it can't be used.
bool
AthChip::RingUsable (unsigned Id, bool Source)
{
  uint32_t  Base = EngineReg (Id, Source ? kSrBase : kDrBase);
  uint32_t  Size = EngineReg (Id, Source ? kSrSize : kDrSize);
  std::string  Ring = "engine " + std::to_string (Id) + (Source ? " source ring" : " destination ring");
  if ((Base == 0) || (Size == 0)) {
    Violation (Ring + " used before its base and size were set");
    return false;
  }
  // Indexes wrap by masking with Size - 1, which works only for powers of two. With 24 entries the
  // mask would be 23 (binary 10111), and stepping on from entry 7 would give 8 & 23 = 0 instead of
  // 8.
  if ((Size & (Size - 1)) != 0) {
    Violation (Ring + " has " + std::to_string (Size) + " entries, not a power of two");
    return false;
  }
  return true;
}

// Sets bit 10 + Id of Cause, so engine 2 sets bit 12. With the engine's enable bit clear nothing
// is recorded, and enabling it later does not bring the event back.
void
AthChip::RaiseInterrupt (unsigned Id)
{
  if ((EngineReg (Id, kHostIe) & 1) != 0) {
    Cause |= 1u << (10 + Id);
  }
}

// Only the two write indexes start work; a write to another register is just stored.
void
AthChip::EngineWrite (unsigned Id, uint32_t Register, uint32_t Value)
{
  if ((Register == kSrWrite) || (Register == kDrWrite)) {
    bool      Source = (Register == kSrWrite);
    // The index is kept so that it reads back, but no entry is touched.
    if (!RingUsable (Id, Source)) {
      EngineReg (Id, Register) = Value;
      return;
    }
    uint32_t  Mask  = EngineReg (Id, Source ? kSrSize : kDrSize) - 1;
    uint32_t  Old   = EngineReg (Id, Register);
    uint32_t  Read  = EngineReg (Id, Source ? kSrRead : kDrRead);
    // One entry stays unused so that equal indexes can mean an empty ring. With 8 entries, read
    // index 2 and old write index 7, Free is (2 - 7 - 1) & 7 = 2: writing 1 adds two entries and
    // passes, writing 2 would add three and is reported.
    uint32_t  Free  = (Read - Old - 1) & Mask;
    uint32_t  Added = (Value - Old) & Mask;
    if ((Value & ~Mask) != 0 || (Added > Free)) {
      Violation ("engine " + std::to_string (Id) + (Source ? " source" : " destination") + " write index " + std::to_string (Value) +
                 " overruns entries not yet consumed (read index " + std::to_string (Read) + ", was " + std::to_string (Old) + ")");
    }
    EngineReg (Id, Register) = Value & Mask;
    if (Id == kDiagEngine) {
      // The index has moved but no copy runs, so to the host the transfer stays pending.
      if (DiagNeverCompletes) {
        return;
      }
      if (DiagDelayNs == 0) {
        // A source write starts the delay, and only while none is running (UINT64_MAX), so later
        // writes do not push the due time back.
        RunDiagnostic ();
      } else if (Source && (DiagDueNs == UINT64_MAX)) {
        DiagDueNs = fw::VirtualClock::Instance ().NowNs () + DiagDelayNs;
      }
      return;
    }
    if (Source) {
      WalkSourceRing (Id);
    } else {
      // New buffers may release messages that Deliver queued earlier.
      FillDestination (Id);
    }
    return;
  }
  EngineReg (Id, Register) = Value;
}

// Fetches the source data of an engine 7 copy. A PCI mapping takes precedence; an unmapped address
// with bit 20 set means target memory, its low 20 bits being the offset from the window base. So
// an unmapped 0x123456 reads at offset 0x23456.
bool
AthChip::CopyOut (uint32_t Address, void *Data, size_t Length)
{
  if ((Pci.MappingAt (Address) == nullptr) && ((Address & kTargetWindow) != 0)) {
    uint32_t  At = kTargetWindowBase + (Address & 0xFFFFF);
    if (At + Length > kTargetMemorySize) {
      Violation ("engine 7 read past target memory");
      return false;
    }
    std::memcpy (Data, &Target[At], Length);
    return true;
  }
  return Pci.DmaRead (Address, Data, Length);
}

bool
AthChip::CopyIn (uint32_t Address, const void *Data, size_t Length)
{
  if ((Pci.MappingAt (Address) == nullptr) && ((Address & kTargetWindow) != 0)) {
    uint32_t  At = kTargetWindowBase + (Address & 0xFFFFF);
    if (At + Length > kTargetMemorySize) {
      Violation ("engine 7 write past target memory");
      return false;
    }
    std::memcpy (&Target[At], Data, Length);
    // Only copies into target memory are logged, not those into host memory.
    DiagWriteLengths.push_back ((uint32_t)Length);
    return true;
  }
  return Pci.DmaWrite (Address, Data, Length);
}

void
AthChip::WalkSourceRing (unsigned Id)
{
  // The entries stay in the ring until ResumeSource walks it.
  if (StallSource[Id]) {
    return;
  }
  Engine    &E    = Engines[Id];
  uint32_t  Base  = EngineReg (Id, kSrBase);
  uint32_t  Mask  = EngineReg (Id, kSrSize) - 1;
  uint32_t  Max   = EngineReg (Id, kCtrl) & 0xFFFF;
  uint32_t  Read  = EngineReg (Id, kSrRead);
  uint32_t  Write = EngineReg (Id, kSrWrite);
  bool      Moved = false;
  while (Read != Write) {
    Descriptor  D;
    // A failed read leaves the read index on this entry, so the next walk tries it again.
    if (!Pci.DmaRead (Base + Read * 8, &D, sizeof (D))) {
      break;
    }
    if (D.Bytes > Max) {
      Violation ("engine " + std::to_string (Id) + " transfer of " + std::to_string (D.Bytes) + " bytes above its maximum " +
                 std::to_string (Max));
    }
    std::vector<uint8_t>  Item (D.Bytes);
    if ((D.Bytes != 0) && !Pci.DmaRead (D.Address, Item.data (), Item.size ())) {
      break;
    }
    // Pieces collect in the engine, not in a local, so a message whose last descriptor is not yet
    // posted continues in a later walk.
    E.Gather.insert (E.Gather.end (), Item.begin (), Item.end ());
    Read  = (Read + 1) & Mask;
    Moved = true;
    // The index is stored before HostMessage runs, so the check after it can tell a reset from
    // normal progress.
    EngineReg (Id, kSrRead) = Read;
    if ((D.Flags & 1) == 0) {
      std::vector<uint8_t>  Message;
      // Empties Gather before the message is handled, so the next one starts with no old bytes.
      Message.swap (E.Gather);
      E.Sent.push_back ({ Message, (uint16_t)(D.Flags >> 2) });
      HostMessage (Id, Message);
      // The message may have reset the engines (a crash, a new boot).
      if ((EngineReg (Id, kSrSize) == 0) || (EngineReg (Id, kSrRead) != Read)) {
        break;
      }
      // Handling the message may have moved the write index, so the loop takes the current one.
      Write = EngineReg (Id, kSrWrite);
    }
  }
  // One interrupt covers the whole walk, however many entries it consumed.
  if (Moved) {
    RaiseInterrupt (Id);
  }
}

// Pairs the oldest queued message with the next posted buffer until either runs out. Both Deliver
// and EngineWrite call it, so messages and buffers may arrive in either order.
void
AthChip::FillDestination (unsigned Id)
{
  Engine  &E = Engines[Id];
  while (!E.Pending.empty () && (EngineReg (Id, kDrRead) != EngineReg (Id, kDrWrite))) {
    uint32_t    Base = EngineReg (Id, kDrBase);
    uint32_t    Mask = EngineReg (Id, kDrSize) - 1;
    uint32_t    Read = EngineReg (Id, kDrRead);
    Descriptor  D;
    if (!Pci.DmaRead (Base + Read * 8, &D, sizeof (D))) {
      return;
    }
    const std::vector<uint8_t>  &Data = E.Pending.front ();
    size_t                      Room  = Data.size ();
    if (const FakePciController::Mapping *M = Pci.MappingAt (D.Address)) {
      // Stops the write at the end of the mapping. For a mapping at 0x1000 of 0x800 bytes and a
      // buffer at 0x1700, at most 0x100 bytes are written, though the count below still gives the
      // whole message.
      Room = std::min<size_t> (Room, M->Bus + M->Bytes - D.Address);
    }
    if ((Room != 0) && !Pci.DmaWrite (D.Address, Data.data (), Room)) {
      return;
    }
    // A nonzero NextReceiveCount replaces the true length for one message only.
    uint16_t  Count = (uint16_t)((NextReceiveCount != 0) ? NextReceiveCount : Data.size ());
    NextReceiveCount = 0;
    if (!Pci.DmaWrite (Base + Read * 8 + 4, &Count, sizeof (Count))) {
      return;
    }
    // Data refers to the front element, so it is removed last. Any failure above leaves the
    // message queued and the read index unchanged.
    E.Pending.pop_front ();
    EngineReg (Id, kDrRead) = (Read + 1) & Mask;
    RaiseInterrupt (Id);
  }
}

void
AthChip::Deliver (unsigned Engine, const std::vector<uint8_t> &Data)
{
  Engines[Engine].Pending.push_back (Data);
  // A ring that is not set up yet is no violation here: the message waits until the host posts
  // buffers.
  if ((EngineReg (Engine, kDrBase) != 0) && (EngineReg (Engine, kDrSize) != 0)) {
    FillDestination (Engine);
  }
}

void
AthChip::ResumeSource (unsigned Engine)
{
  // Must be cleared first, because WalkSourceRing returns at once while it is set.
  StallSource[Engine] = false;
  if (RingUsable (Engine, true)) {
    WalkSourceRing (Engine);
  }
}

uint32_t
AthChip::PostedBuffers (unsigned Engine) const
{
  uint32_t  Size = Engines[Engine].Regs[kDrSize / 4];
  if (Size == 0) {
    return 0;
  }
  // The mask handles wrap-around: with 16 entries, write index 2 and read index 14, four buffers
  // are posted.
  return (Engines[Engine].Regs[kDrWrite / 4] - Engines[Engine].Regs[kDrRead / 4]) & (Size - 1);
}

// Copies one source entry to one destination entry per pass, and stops when either ring is empty.
void
AthChip::RunDiagnostic ()
{
  const unsigned  Id = kDiagEngine;
  // EngineWrite checks only the ring being written, so the other may still have no size.
  if ((EngineReg (Id, kSrSize) == 0) || (EngineReg (Id, kDrSize) == 0)) {
    return;
  }
  uint32_t  SrMask = EngineReg (Id, kSrSize) - 1;
  uint32_t  DrMask = EngineReg (Id, kDrSize) - 1;
  uint32_t  Max    = EngineReg (Id, kCtrl) & 0xFFFF;
  while ((EngineReg (Id, kSrRead) != EngineReg (Id, kSrWrite)) && (EngineReg (Id, kDrRead) != EngineReg (Id, kDrWrite))) {
    uint32_t    SrAt = EngineReg (Id, kSrBase) + EngineReg (Id, kSrRead) * 8;
    uint32_t    DrAt = EngineReg (Id, kDrBase) + EngineReg (Id, kDrRead) * 8;
    Descriptor  Src;
    Descriptor  Dst;
    if (!Pci.DmaRead (SrAt, &Src, sizeof (Src)) || !Pci.DmaRead (DrAt, &Dst, sizeof (Dst))) {
      return;
    }
    if (Src.Bytes > Max) {
      Violation ("engine 7 transfer of " + std::to_string (Src.Bytes) + " bytes above its maximum " + std::to_string (Max));
    }
    std::vector<uint8_t>  Data (Src.Bytes);
    if (!CopyOut (Src.Address, Data.data (), Data.size ()) || !CopyIn (Dst.Address, Data.data (), Data.size ())) {
      return;
    }
    // The length comes from the source entry alone; the destination's Bytes is overwritten with
    // it.
    uint16_t  Count = Src.Bytes;
    if (!Pci.DmaWrite (DrAt + 4, &Count, sizeof (Count))) {
      return;
    }
    // Both indexes advance together, after data and count are written. No interrupt is raised, so
    // completion shows only in the indexes and the count.
    EngineReg (Id, kSrRead) = (EngineReg (Id, kSrRead) + 1) & SrMask;
    EngineReg (Id, kDrRead) = (EngineReg (Id, kDrRead) + 1) & DrMask;
  }
}

}  // namespace fwemu
