/** @file
  The machine model: routing of accesses, memory, processors, time, the
  stuck-poll guard, failures and resets.
**/
#include <Machine/Machine.h>

#include <VirtualClock.h>

#include <Machine/ApTrampoline.h>

#include <cinttypes>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

// How long the xAPIC command register shows a write's delivery pending.
constexpr uint64_t  kIcrDeliveryNs = 500;

// Widths of 8 and more are handled apart because shifting a 64-bit value by 64 bits is undefined.
// A width of 2 gives 0xFFFF, and a width of 0 gives 0.
uint64_t WidthMask (unsigned Width)
{
  return Width >= 8 ? ~0ULL : ((1ULL << (Width * 8)) - 1);
}

std::string Hex (uint64_t Value)
{
  char  Buffer[32];

  std::snprintf (Buffer, sizeof (Buffer), "0x%" PRIX64, Value);
  return Buffer;
}

const char *SpaceName (Space Kind)
{
  switch (Kind) {
    case Space::Io:        return "I/O port";
    case Space::Mmio:      return "MMIO";
    case Space::PciConfig: return "PCI configuration";
    case Space::Phys:      return "physical memory";
    case Space::Msr:       return "MSR";
  }
  return "?";
}

}  // namespace

Machine::Machine () = default;
Machine::~Machine ()
{
  // Another machine may have been installed since, and its host operations must stay in place when
  // this one is destroyed.
  if (InstalledMachine () == this) {
    MachineUninstallHostOps ();
  }
}

// ---------------------------------------------------------------------------
// Records, failures, resets.
// ---------------------------------------------------------------------------

void Machine::Record (Space Kind, uint64_t Address, unsigned Width, bool IsWrite, uint64_t Value,
                      const std::string &Target)
{
  //
  // Every access to memory is counted as such just before it is recorded.
  //
  bool  ToMemory = MemoryAccessCount != mMemoryAccessesSeen;

  // Taking over the memory counter marks the difference as used up, so the next record counts as
  // memory only if the counter moves again.
  AccessCount++;
  mMemoryAccessesSeen = MemoryAccessCount;
  if (OnRegisterAccess && !ToMemory) {
    OnRegisterAccess (Kind, Address, Width, IsWrite, Value, Target);
  }
  // A capacity of zero switches off just the log. The access has been counted and the callback has
  // run by now.
  if (LogCapacity == 0) {
    return;
  }
  // The log is a sliding window: the oldest entry goes first, so it holds the latest LogCapacity
  // accesses.
  if (mLog.size () >= LogCapacity) {
    mLog.pop_front ();
  }
  mLog.push_back ({ Kind, Address, Width, IsWrite, Value, Target, NowNs () });
}

// Matches on the start of the target name, so "pci-config/" selects the accesses to all
// configuration targets and an empty prefix selects the whole log. The entries are copies and stay
// valid when the log moves on.
std::vector<Access> Machine::LogOf (const std::string &Prefix) const
{
  std::vector<Access>  Out;

  for (const Access &A : mLog) {
    if (A.Target.compare (0, Prefix.size (), Prefix) == 0) {
      Out.push_back (A);
    }
  }
  return Out;
}

void Machine::AppendDebugOutput (const std::string &Text)
{
  mDebugOutput += Text;
  if (EchoDebug) {
    std::fputs (Text.c_str (), stderr);
  }
}

// Callers rely on control not coming back from here: ReadMsr, for one, dereferences its slot right
// after the check that reports it missing.
void Machine::Fail (const std::string &Message)
{
  fw::VirtualClock::Hang ("machine: " + Message);
}

void Machine::GeneralProtection (const std::string &What)
{
  Fail ("#GP on processor " + std::to_string (mCurrentCpu) + ": " + What);
}

void Machine::Reset (ResetKind Kind, std::string Source, uint32_t Value)
{
  bool  Global = false;

  // The bit is read before the devices are reset, since their reset may clear it. When set, it
  // turns a cold or warm reset into a global one; other kinds pass unchanged.
  if (PciFunction *Pmc = FindPciFunction (0, 31, 2)) {
    Global = (Pmc->Get32 (0xAC) & (1u << 20)) != 0;
  }
  if (Global && (Kind == ResetKind::Cold || Kind == ResetKind::Warm)) {
    Kind = ResetKind::Global;
  }
  // The entry is added before the devices and the hook run. DeadLoop compares the size of this
  // list to find out whether a reset happened.
  mResets.push_back ({ Kind, std::move (Source), Value, Global });
  for (auto &Dev : mDevices) {
    Dev->Reset (Kind);
  }
  WriteSeen ();
  // The hook comes last because it may leave the module code for good. The record and the device
  // resets are complete by then.
  if (EscapeHook) {
    EscapeHook ("reset");
  }
}

// A processor run until it halts (RunUntilHalt): its dead loop comes back
// to the runner instead of ending the module code.
namespace {
// These three describe the innermost active RunUntilHalt. A null jump pointer means that no runner
// is active and DeadLoop must end some other way.
std::jmp_buf  *gHaltJump = nullptr;
Machine       *gHaltMachine = nullptr;
unsigned      gHaltCpu = 0;
}  // namespace

// Returns true if Code ended in DeadLoop on the given processor, and false if it returned
// normally. DeadLoop comes back by longjmp, which runs no destructors, so Code must hold no
// objects that need them when it halts.
bool RunUntilHalt (Machine &M, unsigned Cpu, const std::function<void ()> &Code)
{
  // The outer runner's state is kept in locals so that runs can nest. They are not changed after
  // setjmp, so their values are still defined when longjmp returns here.
  unsigned      Saved      = M.CurrentCpu ();
  std::jmp_buf  Jump;
  std::jmp_buf  *Outer     = gHaltJump;
  Machine       *OuterM    = gHaltMachine;
  unsigned      OuterCpu   = gHaltCpu;
  volatile bool Halted     = false;

  M.SetCurrentCpu (Cpu);
  gHaltJump    = &Jump;
  gHaltMachine = &M;
  gHaltCpu     = Cpu;
  // The first return of setjmp is zero and starts the code; a second, nonzero return means
  // DeadLoop jumped back.
  if (setjmp (Jump) == 0) {
    Code ();
  } else {
    Halted = true;
  }
  // Both ways out pass here. Without the restore, a later dead loop would jump into a stack frame
  // that no longer exists.
  gHaltJump    = Outer;
  gHaltMachine = OuterM;
  gHaltCpu     = OuterCpu;
  M.SetCurrentCpu (Saved);
  return Halted;
}

void Machine::DeadLoop ()
{
  // The jump is taken just for the processor the runner started. If the code has switched to
  // another processor, its dead loop takes the path below.
  if (gHaltJump != nullptr && gHaltMachine == this && mCurrentCpu == gHaltCpu) {
    std::longjmp (*gHaltJump, 1);
  }
  // A stopped processor lets time run: the next pending device event (an
  // armed watchdog) happens, and a reset it causes leaves the loop.
  size_t  Resets = mResets.size ();
  // At most 64 events are run, so a device that keeps rearming a timer can't hold the loop
  // forever. It also ends as soon as a reset is recorded or no event is left.
  for (unsigned Step = 0; (Step < 64) && (mResets.size () == Resets); Step++) {
    if (!fw::VirtualClock::Instance ().AdvanceToNextDue ()) {
      break;
    }
  }
  if (mResets.size () != Resets) {
    return;
  }
  // The failure below is reached when no hook is set or when the hook returns.
  if (EscapeHook) {
    EscapeHook ("deadloop");
  }
  Fail ("CpuDeadLoop: the firmware stopped in a dead loop");
}

// The common prefix lets LogOf select configuration accesses, including those to functions that
// don't exist, which appear as "pci-config/absent".
std::string Machine::ConfigTarget (uint8_t Bus, uint8_t Dev, uint8_t Fn) const
{
  PciFunction  *F = RouteConfig (Bus, Dev, Fn);
  return std::string ("pci-config/") + (F != nullptr ? F->Name () : "absent");
}

// ---------------------------------------------------------------------------
// Stuck-poll guard.
// ---------------------------------------------------------------------------

void Machine::PollCheck (Space Kind, uint64_t Address, uint64_t Value)
{
  // A run of polling means the same space, address and value. One checked read of another address,
  // or a changed value, starts a new run, so a loop alternating between two registers does not add
  // up.
  if (Kind == mPollSpace && Address == mPollAddress && Value == mPollValue) {
    mPollCount++;
    // Either limit is enough: the count catches loops in which time stands still, and the time
    // limit catches slow loops with delays between the reads. With MaxPollReads at 1000, read 1001
    // fails.
    if (mPollCount > MaxPollReads || NowNs () - mPollStartNs > MaxPollTimeNs) {
      Fail (std::string ("stuck polling ") + SpaceName (Kind) + " " + Hex (Address) + ": read " +
            std::to_string (mPollCount) + " times returning " + Hex (Value) + " over " +
            std::to_string ((NowNs () - mPollStartNs) / 1000000) +
            " ms of virtual time with nothing written in between");
    }
    return;
  }
  mPollSpace   = Kind;
  mPollAddress = Address;
  mPollValue   = Value;
  // The read that starts a run counts as its first.
  mPollCount   = 1;
  mPollStartNs = NowNs ();
}

// ---------------------------------------------------------------------------
// Time.
// ---------------------------------------------------------------------------

uint64_t Machine::NowNs () const
{
  return fw::VirtualClock::Instance ().NowNs ();
}

void Machine::TimeSourceRead ()
{
  fw::VirtualClock::Instance ().Read ();
}

void Machine::MicroSecondDelay (uint64_t MicroSeconds)
{
  // The clock works in nanoseconds, so a delay of 50 microseconds advances it by 50000.
  fw::VirtualClock::Instance ().Advance (MicroSeconds * 1000);
}

void Machine::Pause ()
{
  // Each pause costs 10 ns of virtual time, so a spin loop built on it moves towards pending
  // events: 50 pauses cover the 500 ns of an IPI delivery.
  fw::VirtualClock::Instance ().Advance (10);
}

uint64_t Machine::ReadTsc ()
{
  TimeSourceRead ();
  uint64_t  Now = NowNs ();
  // Whole seconds and the remainder are scaled apart, because Now * mTscHz would overflow 64 bits
  // after about 6 seconds at 3 GHz. At that rate 2500000000 ns gives 2 * 3000000000 + 1500000000 =
  // 7500000000 ticks.
  return (Now / 1000000000ULL) * mTscHz + ((Now % 1000000000ULL) * mTscHz) / 1000000000ULL;
}

void Machine::CacheOp (unsigned Op)
{
  // The operations are just counted; the memory model has no cache whose contents could be lost or
  // written back.
  if (Op == 0) {
    InvdCount++;
  } else {
    WbinvdCount++;
  }
}

// Regs carries both input and output: the leaf comes in Regs[0], with parameters in entries 1 to
// 5, and results overwrite the entries from 0 up. The caller must supply at least six.
void Machine::GetSec (uint32_t *Regs)
{
  if (!mDescription.Smx || (ReadCr (4) & (1u << 14)) == 0) {
    Fail ("#UD: GETSEC leaf " + std::to_string (Regs[0]) + " with CR4.SMXE clear or without SMX");
  }
  // Recorded before the leaf is examined, so a leaf that fails below is in the list as well.
  GetSecLeaves.push_back (Regs[0]);
  switch (Regs[0]) {
    case 0:       // CAPABILITIES
      // Capabilities are reported for index 0 alone; another index yields 0.
      Regs[0] = Regs[1] == 0 ? mDescription.GetSecCapabilities : 0;
      return;
    case 6:       // PARAMETERS: parameter type 0, nothing more to report
      Regs[0] = 0;
      Regs[1] = 0;
      Regs[2] = 0;
      return;
    case 2: {     // ENTERACCS
      uint64_t  Cr0 = ReadCr (0);
      // Bits 30 and 29 must be clear and bit 5 set. The initial CR0 of 0x33 passes: bit 5 is 0x20
      // and neither cache bit is set.
      if ((Cr0 & ((1u << 30) | (1u << 29))) != 0 || (Cr0 & (1u << 5)) == 0) {
        Fail ("#GP: GETSEC[ENTERACCS] with CR0 " + Hex (Cr0) + " (caches must be on, CR0.NE set)");
      }
      // The status registers lie four apart, so bank 2 is MSR 0x409. The scan stops at the first
      // undefined bank, so banks must be defined without gaps to be checked.
      for (uint32_t Bank = 0; Bank < 8 && HasMsr (0x401 + 4 * Bank); Bank++) {
        if ((PeekMsr (mCurrentCpu, 0x401 + 4 * Bank) >> 63) != 0) {
          Fail ("#GP: GETSEC[ENTERACCS] with a valid machine-check status in bank " + std::to_string (Bank));
        }
      }
      // SetCurrentCpu clears the waiting flag, so a processor that has run code must be sent an
      // INIT again before this check lets it through.
      for (auto &Cpu : mCpus) {
        if (Cpu->Number () != mCurrentCpu && !Cpu->WaitingForSipi) {
          Fail ("#GP: GETSEC[ENTERACCS] while processor " + std::to_string (Cpu->Number ()) +
                " is not waiting for a start-up IPI");
        }
      }
      mEnterAccs.push_back ({ Regs[1], Regs[2], Regs[3], Regs[4], Regs[5], true });
      Note ("GETSEC[ENTERACCS] base " + std::to_string (Regs[1]) + " size " + std::to_string (Regs[2]) +
            " esi " + std::to_string (Regs[4]));
      WriteSeen ();
      // The callback receives the stored entry, already in the list, and runs before it is decided
      // how control goes on.
      if (OnEnterAccs) {
        OnEnterAccs (mEnterAccs.back ());
      }
      // With AcmReturns set, the instruction appears to complete and the module code continues
      // with Regs[0] at 0.
      if (AcmReturns) {
        Regs[0] = 0;
        return;
      }
      if (EscapeHook) {
        EscapeHook ("enteraccs");
      }
      Fail ("GETSEC[ENTERACCS] with nobody to take over from the module code");
    }
    default:
      Fail ("GETSEC leaf " + std::to_string (Regs[0]) + " is not modelled");
  }
}

bool Machine::RdRand32 (uint32_t *Value)
{
  // Makes the next RdRandFailures calls fail, to exercise retry loops. A failed call leaves both
  // Value and the generator state untouched.
  if (RdRandFailures > 0) {
    RdRandFailures--;
    return false;
  }
  // A xorshift step: the sequence repeats exactly from the same starting state. The state must not
  // be zero, because zero would map to itself forever.
  mRandState ^= mRandState << 13;
  mRandState ^= mRandState >> 7;
  mRandState ^= mRandState << 17;
  *Value = (uint32_t)(mRandState >> 16);
  return true;
}

// ---------------------------------------------------------------------------
// Ranges and devices.
// ---------------------------------------------------------------------------

Device &Machine::AddDevice (std::unique_ptr<Device> Dev)
{
  // The reference is taken before the pointer is moved into the list. It stays valid as the list
  // grows, since the device itself does not move.
  Device  &Ref = *Dev;

  mDevices.push_back (std::move (Dev));
  // Attaching comes after the insertion, so FindDevice already finds the device while it sets
  // itself up.
  Ref.Attach (*this);
  return Ref;
}

Device *Machine::FindDevice (const std::string &Name) const
{
  for (auto &Dev : mDevices) {
    if (Dev->Name () == Name) {
      return Dev.get ();
    }
  }
  return nullptr;
}

// The handler is not owned here and must outlive the mapping. Ids come from one counter shared
// with MMIO, which is why Unmap and MoveRegion need no address space.
int Machine::MapIo (uint32_t Base, uint32_t Size, RegionHandler *Handler, std::string Name)
{
  mIoRegions.push_back ({ mNextRegionId, Base, Size, Handler, std::move (Name), nullptr });
  return mNextRegionId++;
}

int Machine::MapIo (uint32_t Base, uint32_t Size, std::string Name, ReadFn Read, WriteFn Write)
{
  auto  Owned = std::make_unique<LambdaRegion> (std::move (Read), std::move (Write));
  int   Id    = MapIo (Base, Size, Owned.get (), std::move (Name));

  // The raw pointer registered above stays good, because moving the unique_ptr does not move the
  // object. back () is the region just added, and from here on it owns its handler.
  mIoRegions.back ().Owned = std::move (Owned);
  return Id;
}

int Machine::MapMmio (uint64_t Base, uint64_t Size, RegionHandler *Handler, std::string Name)
{
  mMmioRegions.push_back ({ mNextRegionId, Base, Size, Handler, std::move (Name), nullptr });
  return mNextRegionId++;
}

int Machine::MapMmio (uint64_t Base, uint64_t Size, std::string Name, ReadFn Read, WriteFn Write)
{
  auto  Owned = std::make_unique<LambdaRegion> (std::move (Read), std::move (Write));
  int   Id    = MapMmio (Base, Size, Owned.get (), std::move (Name));

  mMmioRegions.back ().Owned = std::move (Owned);
  return Id;
}

// Accesses to the marked region count as memory, so Record keeps them from OnRegisterAccess. Just
// the MMIO list is searched, and an unknown id changes nothing.
void Machine::MarkMemory (int Id)
{
  for (Region &R : mMmioRegions) {
    if (R.Id == Id) {
      R.IsMemory = true;
    }
  }
}

void Machine::Unmap (int Id)
{
  for (auto *List : { &mIoRegions, &mMmioRegions }) {
    for (auto It = List->begin (); It != List->end (); ++It) {
      if (It->Id == Id) {
        List->erase (It);
        // Erasing invalidates the iterator, so the search must end here. Ids are unique, so
        // nothing else can match.
        return;
      }
    }
  }
}

void Machine::MoveRegion (int Id, uint64_t NewBase)
{
  for (auto *List : { &mIoRegions, &mMmioRegions }) {
    for (Region &R : *List) {
      if (R.Id == Id) {
        // The region keeps its id and its place in the list, so its precedence over overlapping
        // regions is unchanged.
        R.Base = NewBase;
      }
    }
  }
}

// Searches from the newest mapping back, so a later region overlays an earlier one. The result
// points into the vector and is valid until that list changes.
Machine::Region *Machine::FindRegion (std::vector<Region> &Regions, uint64_t Address)
{
  for (auto It = Regions.rbegin (); It != Regions.rend (); ++It) {
    // Subtracting first avoids forming Base + Size, which would wrap to 0 for a region ending at
    // the top of the address space. Just the first byte is tested; the access width is not.
    if (Address >= It->Base && Address - It->Base < It->Size) {
      return &*It;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Memory.
// ---------------------------------------------------------------------------

void Machine::AddRam (uint64_t Base, uint64_t Size, std::string Name)
{
  mMemory.push_back ({ Base, std::vector<uint8_t> (Size, 0), false, std::move (Name) });
}

void Machine::AddRom (uint64_t Base, std::vector<uint8_t> Image, std::string Name)
{
  mMemory.push_back ({ Base, std::move (Image), true, std::move (Name) });
}

// Hands out the live bytes, so changes made through the pointer take effect at once and are not
// subject to ReadOnly. Adding another memory may move the entries and invalidate it.
std::vector<uint8_t> *Machine::RomImage (const std::string &Name)
{
  for (Memory &M : mMemory) {
    if (M.Name == Name) {
      return &M.Bytes;
    }
  }
  return nullptr;
}

// The whole range must fit in one memory; the newest fitting one wins. In a memory of 0x1000
// bytes, offset 0xFF8 with length 8 fits and length 9 does not.
Machine::Memory *Machine::FindMemory (uint64_t Address, uint64_t Length)
{
  for (auto It = mMemory.rbegin (); It != mMemory.rend (); ++It) {
    if (Address >= It->Base && Address - It->Base < It->Bytes.size () &&
        Length <= It->Bytes.size () - (Address - It->Base)) {
      return &*It;
    }
  }
  return nullptr;
}

void Machine::PhysRead (uint64_t Address, void *Buffer, uint64_t Length)
{
  // Memory is looked up first here, ahead of the devices, whereas MmioRead tries memory after the
  // APIC, regions and BARs.
  Memory  *M = FindMemory (Address, Length);

  if (M == nullptr) {
    //
    // Not backed by one memory region: go byte by byte through the MMIO
    // router (devices, unclaimed space reads all ones).
    //
    for (uint64_t i = 0; i < Length; i++) {
      static_cast<uint8_t *> (Buffer)[i] = (uint8_t)MmioRead (Address + i, 1);
    }
    return;
  }
  std::memcpy (Buffer, M->Bytes.data () + (Address - M->Base), Length);
  MemoryAccessCount++;
  // The value is logged as 0 because a block of arbitrary length has no single value; the length
  // stands in the width field, capped to 32 bits.
  Record (Space::Phys, Address, (unsigned)std::min<uint64_t> (Length, 0xFFFFFFFF), false, 0, M->Name);
}

void Machine::PhysWrite (uint64_t Address, const void *Buffer, uint64_t Length)
{
  Memory  *M = FindMemory (Address, Length);

  WriteSeen ();
  if (M == nullptr) {
    for (uint64_t i = 0; i < Length; i++) {
      MmioWrite (Address + i, 1, static_cast<const uint8_t *> (Buffer)[i]);
    }
    return;
  }
  MemoryAccessCount++;
  Record (Space::Phys, Address, (unsigned)std::min<uint64_t> (Length, 0xFFFFFFFF), true, 0, M->Name);
  // A write to ROM is dropped but still counted and recorded.
  if (M->ReadOnly) {
    return;
  }
  std::memcpy (M->Bytes.data () + (Address - M->Base), Buffer, Length);
}

// ---------------------------------------------------------------------------
// Port I/O and MMIO routing.
// ---------------------------------------------------------------------------

namespace {

// The names accesses outside regions, memories and BARs are logged under.
const std::string  kLegacyTarget    = "legacy";
const std::string  kApicTarget      = "local-apic";
const std::string  kHpetTarget      = "hpet";
const std::string  kUnclaimedTarget = "unclaimed";

}  // namespace

uint64_t Machine::IoRead (uint32_t Port, unsigned Width)
{
  uint64_t    Value   = WidthMask (Width);
  bool        Claimed = false;
  const std::string *Target;
  uint64_t    Before  = NowNs ();

  // Port numbers wrap at 16 bits, so 0x10CF8 reaches port 0x0CF8.
  Port &= 0xFFFF;
  // Legacy ports are asked first, then mapped regions, then PCI BARs. If Claimed stays false, the
  // value obtained here is replaced by one of the branches below.
  Value = LegacyIoRead (Port, Width, Claimed) & WidthMask (Width);
  if (Claimed) {
    Target = &kLegacyTarget;
  } else if (Region *R = FindRegion (mIoRegions, Port)) {
    Value  = R->Handler->Read (Port - R->Base, Width) & WidthMask (Width);
    Target = &R->Name;
  } else if (PciBarRead (Port, Width, true, Value)) {
    Target = &mLastBarTarget;
  } else {
    // Nobody answered, so all bits read as ones: 0xFF for a byte, 0xFFFF for a word.
    Value  = WidthMask (Width);
    Target = &kUnclaimedTarget;
  }
  if (NowNs () != Before) {
    //
    // A time source: the clock moved, so polling it is progress.
    //
    return Value;
  }
  // Recording before the poll check means that the read which trips the guard is already in the
  // log.
  Record (Space::Io, Port, Width, false, Value, *Target);
  PollCheck (Space::Io, Port, Value);
  return Value;
}

void Machine::IoWrite (uint32_t Port, unsigned Width, uint64_t Value)
{
  const std::string *Target;

  Port  &= 0xFFFF;
  Value &= WidthMask (Width);
  // Reported before routing, so even a write that nobody claims is seen by the guard.
  WriteSeen (Space::Io, Port, Value);
  if (LegacyIoWrite (Port, Width, Value)) {
    Target = &kLegacyTarget;
  } else if (Region *R = FindRegion (mIoRegions, Port)) {
    // Recorded before the handler runs, so the entry precedes accesses the handler makes itself. R
    // is not touched afterwards, so a write handler may change the mappings.
    Record (Space::Io, Port, Width, true, Value, R->Name);
    R->Handler->Write (Port - R->Base, Width, Value);
    return;
  } else if (PciBarWrite (Port, Width, true, Value)) {
    Target = &mLastBarTarget;
  } else {
    Target = &kUnclaimedTarget;
  }
  Record (Space::Io, Port, Width, true, Value, *Target);
}

uint64_t Machine::MmioRead (uint64_t Address, unsigned Width)
{
  uint64_t    Value  = WidthMask (Width);
  std::string Config;
  const std::string *Target;
  uint64_t    Before = NowNs ();
  bool        Ram    = false;

  if (Address >= mPcieBase && Address - mPcieBase < (256ULL << 20)) {
    uint64_t  Offset = Address - mPcieBase;
    if (Width == 8) {
      // An 8-byte access is split into two dwords, low half first. The nested calls record and
      // check each half, so returning here avoids a further entry for the whole.
      Value = MmioRead (Address, 4) | ((uint64_t)MmioRead (Address + 4, 4) << 32);
      return Value;
    }
    // The offset holds the bus from bit 20, the device in bits 15 to 19, the function in bits 12
    // to 14 and the register below. Offset 0xFA0AC is bus 0, device 31, function 2, register 0xAC.
    Value = PciRead ((uint8_t)(Offset >> 20), (uint8_t)((Offset >> 15) & 0x1F), (uint8_t)((Offset >> 12) & 7),
                     (uint32_t)(Offset & 0xFFF), Width);
    // Building the name costs a routing look-up and a string, so it is skipped when not wanted and
    // the target is then empty.
    if (NamesWanted ()) {
      Config = ConfigTarget ((uint8_t)(Offset >> 20), (uint8_t)((Offset >> 15) & 0x1F), (uint8_t)((Offset >> 12) & 7));
    }
    Target = &Config;
  } else if (ApicAccess (Address, Width, false, Value)) {
    Target = &kApicTarget;
  } else if (Address >= mHpetBase && Address - mHpetBase < 0x400) {
    Value  = HpetRead (Address - mHpetBase, Width);
    Target = &kHpetTarget;
  } else if (Region *R = FindRegion (mMmioRegions, Address)) {
    Value  = R->Handler->Read (Address - R->Base, Width) & WidthMask (Width);
    Target = &R->Name;
    Ram    = R->IsMemory;
  } else if (PciBarRead (Address, Width, false, Value)) {
    Target = &mLastBarTarget;
  } else if (Memory *M = FindMemory (Address, Width)) {
    // Value starts as all ones and memcpy fills just Width bytes, so the upper bytes must be
    // cleared first.
    Value = 0;
    std::memcpy (&Value, M->Bytes.data () + (Address - M->Base), Width);
    Target = &M->Name;
    Ram    = true;
  } else {
    Value  = WidthMask (Width);
    Target = &kUnclaimedTarget;
  }
  // As in IoRead, a read that moved the clock is progress and is neither recorded nor checked for
  // polling.
  if (NowNs () != Before) {
    return Value;
  }
  MemoryAccessCount += Ram ? 1 : 0;
  Record (Space::Mmio, Address, Width, false, Value, *Target);
  PollCheck (Space::Mmio, Address, Value);
  return Value;
}

void Machine::MmioWrite (uint64_t Address, unsigned Width, uint64_t Value)
{
  const std::string *Target;

  Value &= WidthMask (Width);
  WriteSeen (Space::Mmio, Address, Value);
  if (Address >= mPcieBase && Address - mPcieBase < (256ULL << 20)) {
    uint64_t  Offset = Address - mPcieBase;
    if (Width == 8) {
      MmioWrite (Address, 4, (uint32_t)Value);
      MmioWrite (Address + 4, 4, (uint32_t)(Value >> 32));
      return;
    }
    // Recorded before the write, so the target names the function routed at that moment, even if
    // the write itself changes the routing.
    Record (Space::Mmio, Address, Width, true, Value,
            NamesWanted () ? ConfigTarget ((uint8_t)(Offset >> 20), (uint8_t)((Offset >> 15) & 0x1F), (uint8_t)((Offset >> 12) & 7))
                           : std::string ());
    PciWrite ((uint8_t)(Offset >> 20), (uint8_t)((Offset >> 15) & 0x1F), (uint8_t)((Offset >> 12) & 7),
              (uint32_t)(Offset & 0xFFF), Width, (uint32_t)Value);
    return;
  }
  if (ApicAccess (Address, Width, true, Value)) {
    Target = &kApicTarget;
  } else if (Address >= mHpetBase && Address - mHpetBase < 0x400) {
    HpetWrite (Address - mHpetBase, Width, Value);
    Target = &kHpetTarget;
  } else if (Region *R = FindRegion (mMmioRegions, Address)) {
    // The counter must move immediately before Record, which tells memory from registers by that
    // change.
    MemoryAccessCount += R->IsMemory ? 1 : 0;
    Record (Space::Mmio, Address, Width, true, Value, R->Name);
    R->Handler->Write (Address - R->Base, Width, Value);
    return;
  } else if (PciBarWrite (Address, Width, false, Value)) {
    Target = &mLastBarTarget;
  } else if (Memory *M = FindMemory (Address, Width)) {
    // Writes to ROM have no effect on its bytes but go on to be counted and recorded as memory
    // accesses.
    if (!M->ReadOnly) {
      std::memcpy (M->Bytes.data () + (Address - M->Base), &Value, Width);
    }
    Target = &M->Name;
    MemoryAccessCount++;
  } else {
    Target = &kUnclaimedTarget;
  }
  Record (Space::Mmio, Address, Width, true, Value, *Target);
}

// ---------------------------------------------------------------------------
// Processors, CPUID, MSRs, control registers.
// ---------------------------------------------------------------------------

LogicalProcessor::LogicalProcessor (unsigned Number, uint32_t ApicId, unsigned Core, unsigned Thread)
  : mNumber (Number), mApicId (ApicId), mCore (Core), mThread (Thread)
{
  mCr[0] = 0x00000033;    // protected mode, caches on, FPU
  mCr[4] = 0x00000600;    // SSE enabled by the reset vector code
}

// An entry for the exact leaf and subleaf wins over one for the leaf as a whole. A leaf with
// neither reads as zeros.
CpuidRegs LogicalProcessor::Cpuid (uint32_t Leaf, uint32_t SubLeaf) const
{
  auto  Sub = mCpuidSub.find ({ Leaf, SubLeaf });
  if (Sub != mCpuidSub.end ()) {
    return Sub->second;
  }
  auto  Any = mCpuidAny.find (Leaf);
  if (Any != mCpuidAny.end ()) {
    return Any->second;
  }
  return CpuidRegs{};
}

uint64_t LogicalProcessor::Cr (unsigned Number) const
{
  return mCr[Number & 7];
}

void Machine::AddProcessors (unsigned Packages, unsigned CoresPerPackage, unsigned ThreadsPerCore)
{
  for (unsigned P = 0; P < Packages; P++) {
    for (unsigned C = 0; C < CoresPerPackage; C++) {
      for (unsigned T = 0; T < ThreadsPerCore; T++) {
        unsigned  Number = (unsigned)mCpus.size ();
        // Bit 0 is the thread, bits 1 to 3 the core and the bits from 4 up the package: package 1,
        // core 2, thread 1 gives 0x15. The ids stay distinct for up to 8 cores per package and 2
        // threads per core.
        uint32_t  ApicId = (P << 4) | (C << 1) | T;
        // Core numbers run on across packages: with 4 cores each, core 2 of package 1 is number 6.
        // DefineMsr relies on this to keep cores of different packages apart.
        mCpus.push_back (std::make_unique<LogicalProcessor> (Number, ApicId, P * CoresPerPackage + C, T));
        // Processor 0 starts out running; the others wait for a start-up IPI.
        mCpus.back ()->WaitingForSipi = Number != 0;
      }
    }
  }
}

void Machine::SetCurrentCpu (unsigned Number)
{
  if (Number >= mCpus.size ()) {
    Fail ("no processor " + std::to_string (Number));
  }
  mCurrentCpu = Number;
  mCpus[Number]->WaitingForSipi = false;     // it runs code
}

CpuidRegs Machine::Cpuid (uint32_t Leaf, uint32_t SubLeaf)
{
  if (mCpus.empty ()) {
    return CpuidRegs{};
  }
  // The callback runs before the look-up, so the result reflects changes it makes to the
  // processor's table.
  if (OnCpuid) {
    OnCpuid (mCurrentCpu, Leaf);
  }
  return mCpus[mCurrentCpu]->Cpuid (Leaf, SubLeaf);
}

uint64_t Machine::ReadCr (unsigned Number)
{
  if (mCpus.empty ()) {
    return 0;
  }
  return mCpus[mCurrentCpu]->Cr (Number);
}

void Machine::WriteCr (unsigned Number, uint64_t Value)
{
  WriteSeen ();
  if (!mCpus.empty ()) {
    mCpus[mCurrentCpu]->SetCr (Number, Value);
  }
}

// Processors with the same key share one value through a common pointer: both threads of a core
// see each other's writes to a core-scoped MSR. Slots are made for existing processors alone, so
// AddProcessors must come first. Defining an index again gives it fresh slots with the new initial
// value.
void Machine::DefineMsr (const MsrDefinition &Definition)
{
  std::map<unsigned, std::shared_ptr<uint64_t>>  Shared;

  mMsrDefs[Definition.Index] = Definition;
  for (auto &Cpu : mCpus) {
    unsigned  Key;
    switch (Definition.Scope) {
      case MsrScope::Package: Key = 0; break;
      case MsrScope::Core:    Key = Cpu->Core (); break;
      default:                Key = Cpu->Number () + 0x10000; break;
    }
    auto  &Slot = Shared[Key];
    if (!Slot) {
      Slot = std::make_shared<uint64_t> (Definition.Value);
    }
    mMsrValues[{ Cpu->Number (), Definition.Index }] = Slot;
  }
}

bool Machine::HasMsr (uint32_t Index) const
{
  return mMsrDefs.count (Index) != 0;
}

// The shared pointer keeps the value alive even if the MSR is defined again meanwhile. MsrValue
// hands out a plain pointer, without reference counting, for immediate use.
std::shared_ptr<uint64_t> Machine::MsrSlot (unsigned Cpu, uint32_t Index) const
{
  auto  It = mMsrValues.find ({ Cpu, Index });
  return It == mMsrValues.end () ? nullptr : It->second;
}

uint64_t *Machine::MsrValue (unsigned Cpu, uint32_t Index) const
{
  auto  It = mMsrValues.find ({ Cpu, Index });
  return It == mMsrValues.end () ? nullptr : It->second.get ();
}

// Looks at the stored value without OnRead, logging or failure; an undefined MSR reads as 0.
uint64_t Machine::PeekMsr (unsigned Cpu, uint32_t Index) const
{
  uint64_t  *Slot = MsrValue (Cpu, Index);
  return Slot != nullptr ? *Slot : 0;
}

// Sets the stored value past the lock, the writable mask and OnWrite. With a shared slot, the
// change shows on the processors sharing it.
void Machine::PokeMsr (unsigned Cpu, uint32_t Index, uint64_t Value)
{
  auto  Slot = MsrSlot (Cpu, Index);
  if (!Slot) {
    Fail ("PokeMsr: MSR " + Hex (Index) + " is not defined");
  }
  *Slot = Value;
}

uint64_t Machine::ReadMsr (uint32_t Index)
{
  auto      Def  = mMsrDefs.find (Index);
  uint64_t  *Slot = MsrValue (mCurrentCpu, Index);

  if (Def == mMsrDefs.end () || Slot == nullptr) {
    GeneralProtection ("read of MSR " + Hex (Index) + ", which this processor does not have");
  }
  // An OnRead handler supplies the value in place of the stored one, which it leaves as it was
  // unless the handler changes it.
  uint64_t  Value = Def->second.OnRead ? Def->second.OnRead (mCurrentCpu) : *Slot;
  Record (Space::Msr, Index, 8, false, Value, "msr");
  return Value;
}

void Machine::WriteMsr (uint32_t Index, uint64_t Value)
{
  auto      Def  = mMsrDefs.find (Index);
  uint64_t  *Slot = MsrValue (mCurrentCpu, Index);

  WriteSeen ();
  if (Def == mMsrDefs.end () || Slot == nullptr) {
    GeneralProtection ("write of " + Hex (Value) + " to MSR " + Hex (Index) + ", which this processor does not have");
  }
  const MsrDefinition  &D = Def->second;
  if (D.LockBit >= 0) {
    // A LockMsr of 0 means the lock bit sits in the written register itself. The stored value is
    // tested, not the new one, so the write that sets the lock still succeeds.
    uint32_t  LockIndex = D.LockMsr != 0 ? D.LockMsr : Index;
    uint64_t  *LockSlot = MsrValue (mCurrentCpu, LockIndex);
    if ((LockSlot != nullptr) && ((*LockSlot >> D.LockBit) & 1) != 0) {
      GeneralProtection ("write of " + Hex (Value) + " to MSR " + Hex (Index) + ", which is locked (MSR " +
                         Hex (LockIndex) + " bit " + std::to_string (D.LockBit) + ")");
    }
  }
  // Compares with the current value, so read-only bits may be written back unchanged. With mask
  // 0xFF and 0x100 stored, 0x1FF is accepted, but 0x0FF would clear bit 8 and faults.
  if (((Value ^ *Slot) & ~D.WritableMask) != 0) {
    GeneralProtection ("write of " + Hex (Value) + " to MSR " + Hex (Index) + " changes reserved or read-only bits " +
                       Hex ((Value ^ *Slot) & ~D.WritableMask));
  }
  Record (Space::Msr, Index, 8, true, Value, "msr");
  *Slot = Value;
  // Runs after the store, so the handler sees the new value in place and may adjust it with
  // PokeMsr.
  if (D.OnWrite) {
    D.OnWrite (mCurrentCpu, Value);
  }
}

// ---------------------------------------------------------------------------
// Local APIC.
// ---------------------------------------------------------------------------

void Machine::RecordIpi (const ApicIpi &Ipi)
{
  // IPIs of other kinds are kept in the list too, though just INIT and start-up act on processors
  // below.
  mIpis.push_back (Ipi);
  // Mode 5 is INIT and 6 is start-up. A command of 0x000C4500 decodes to mode 5 and shorthand 3,
  // an INIT to all but the sender.
  unsigned  Mode      = (Ipi.IcrLow >> 8) & 7;
  unsigned  Shorthand = (Ipi.IcrLow >> 18) & 3;
  // A level-triggered INIT with the assert bit clear, such as 0x000C8500, is the de-assert step of
  // the start-up sequence and must not put processors back into waiting.
  bool      Deassert  = (Ipi.IcrLow & (1u << 15)) != 0 && (Ipi.IcrLow & (1u << 14)) == 0;
  if ((Mode != 5 && Mode != 6) || (Mode == 5 && Deassert)) {
    return;
  }
  for (auto &Cpu : mCpus) {
    bool  Target;
    switch (Shorthand) {
      case 1:  Target = Cpu->Number () == Ipi.FromCpu; break;
      case 2:  Target = true; break;
      case 3:  Target = Cpu->Number () != Ipi.FromCpu; break;
      // Accepts the id in the top byte, the xAPIC form, or as the whole word, the x2APIC form:
      // 0x15000000 and 0x15 both reach the processor with id 0x15.
      default: Target = Cpu->ApicId () == (Ipi.IcrHigh >> 24) || Cpu->ApicId () == Ipi.IcrHigh; break;
    }
    if (!Target) {
      continue;
    }
    if (Mode == 5) {
      Cpu->WaitingForSipi = Cpu->Number () != 0;   // the BSP's INIT is not modelled
      continue;
    }
    if (!Cpu->WaitingForSipi) {
      continue;    // a start-up IPI reaches only a processor waiting for one
    }
    // Cleared before the handlers run, so the second start-up IPI of the usual INIT and double
    // start-up sequence finds nobody waiting and the processor starts once.
    Cpu->WaitingForSipi = false;
    uint8_t  Vector  = (uint8_t)Ipi.IcrLow;
    bool     Claimed = false;
    for (auto &Handler : mStartupHandlers) {
      // Handlers are asked in order and the first to claim the vector ends the search. The vector
      // is a page number: 0x08 means address 0x8000.
      if (Handler (Cpu->Number (), Vector)) {
        Claimed = true;
        break;
      }
    }
    if (!Claimed) {
      Note ("start-up of processor " + std::to_string (Cpu->Number ()) + " at page " + Hex (Vector) +
            ", where nothing known runs");
    }
  }
}

bool Machine::ApicAccess (uint64_t Address, unsigned Width, bool IsWrite, uint64_t &Value)
{
  if (mCpus.empty ()) {
    return false;
  }
  //
  // Every MMIO access comes here first: one look-up of the base register.
  //
  uint64_t  *BaseSlot = MsrValue (mCurrentCpu, 0x1B);
  // Without the base MSR the value is 0, its enable bit is clear, and the access falls through to
  // the other routes.
  uint64_t  ApicBase  = (BaseSlot != nullptr) ? *BaseSlot : 0;
  if ((ApicBase & (1u << 11)) == 0) {
    return false;
  }
  uint64_t  Base = ApicBase & 0xFFFFFF000ULL;
  if (Address < Base || Address - Base >= 0x1000) {
    return false;
  }
  LogicalProcessor  &Cpu   = *mCpus[mCurrentCpu];
  // Registers are kept as an array of dwords indexed by offset / 4, so the command register at
  // 0x300 is entry 0xC0.
  unsigned          Index = (unsigned)((Address - Base) >> 2) & 0x3FF;
  if (!IsWrite) {
    // The pending bit is cleared lazily, by the first read at or after the deadline; no clock
    // event is needed for it.
    if (Address - Base == 0x300 && NowNs () >= Cpu.IcrBusyUntilNs) {
      Cpu.Apic[Index] &= ~(1u << 12);
    }
    Value = Cpu.Apic[Index] & WidthMask (Width);
    return true;
  }
  switch (Address - Base) {
    case 0x20:    // ID is read-only here
    case 0x30:    // version
      break;
    case 0x300:   // ICR low: sending an IPI; delivery pending for a moment
      // A command written while the last is pending is counted but still sent, and it restarts the
      // busy time.
      if (NowNs () < Cpu.IcrBusyUntilNs) {
        IcrWritesWhilePending++;
      }
      Cpu.Apic[Index]    = (uint32_t)Value | (1u << 12);
      Cpu.IcrBusyUntilNs = NowNs () + kIcrDeliveryNs;
      // The destination comes from the stored high half at 0x310, so software must write that
      // before the low half, whose write triggers the IPI. The command is passed without the
      // pending bit added above.
      RecordIpi ({ mCurrentCpu, (uint32_t)Value, Cpu.Apic[0x310 >> 2] });
      break;
    default:
      Cpu.Apic[Index] = (uint32_t)Value;
      break;
  }
  return true;
}

}  // namespace emu
