/*
 * Models the chip's registers, its reset and boot sequence, and its timers. Host accesses arrive
 * through Read and Write: engine registers go to EngineWrite, a reset pulse clears the engines and
 * starts a boot, and registers without a special case are plain storage. The virtual clock learns
 * the next deadline from NextDueNs and has RunDue act on it, while the end of boot is noticed only
 * when the host reads the indicator. Running decides whether HostMessage feeds the boot loader or
 * the firmware.
 */
#include "AthChip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace fwemu {

namespace {

constexpr uint32_t  kRegWake          = 0x80004;
constexpr uint32_t  kRegColdReset     = 0x80008;
constexpr uint32_t  kRegResetControl  = 0x00800;
constexpr uint32_t  kRegChipId        = 0x008F0;
constexpr uint32_t  kRegIntrCause     = 0x3A00C;
constexpr uint32_t  kRegIntrClear     = 0x3A014;
constexpr uint32_t  kRegFwIndicator   = 0x3A028;
constexpr uint32_t  kEngineBase       = 0x34400;
constexpr uint32_t  kEngineStride     = 0x400;
constexpr uint32_t  kEngineRegsSize   = 0x54;

}  // namespace

AthChip::AthChip (FakePciController &Controller)
  : Pci (Controller), Registers (kBarSize / 4, 0), Target (kTargetMemorySize, 0)
{
  PowerOnTargetMemory ();
  Pci.AttachBar (0, this, kBarSize);
  fw::VirtualClock::Instance ().AddListener (this);
}

// The clock and the PCI controller both hold this object's address, so both registrations are
// undone here.
AthChip::~AthChip ()
{
  fw::VirtualClock::Instance ().RemoveListener (this);
  Pci.AttachBar (0, nullptr, 0);
}

void
AthChip::Violation (const std::string &What)
{
  Broken.push_back (What);
  if (FailTestOnViolation) {
    ADD_FAILURE () << "Atheros chip: " << What;
  }
}

// Runs once, at construction: a reset does not restore these words, and what the host wrote to
// target memory survives it. StartBoot rewrites a single word, at 0xAC of the host-interest area.
void
AthChip::PowerOnTargetMemory ()
{
  auto  Put = [this] (uint32_t Address, uint32_t Value) {
    std::memcpy (&Target[Address], &Value, 4);
  };
  Put (0x4008F8, kPcieStateRecord);
  Put (kPcieStateRecord + 0, kPipeConfigArea);
  Put (kPcieStateRecord + 4, kServiceMapArea);
  Put (kPcieStateRecord + 32, 0x00000003);     // configuration flags: bit 0 set until the host clears it
  Put (0x400900, 0x00000000);                  // early-allocation word
  Put (0x4008CC, 0x00000001);                  // option flags 2
  Put (kHostInterest + 0x10, 0x00000011);      // option word
  Put (kHostInterest + 0x54, kBoardDataArea);  // board-data address
}

// A call while a boot is still pending starts the delay again. The request and command logs are
// kept, so they span resets.
void
AthChip::StartBoot ()
{
  Indicator  = 0;
  Booting    = true;
  BootDoneNs = fw::VirtualClock::Instance ().NowNs () + BootDelayNs;
  // The boot loader starts afresh: no stream, no answer owed, no firmware.
  BmiAnswers.clear ();
  StreamAddress    = 0;
  Running          = false;
  HtcSetupComplete = false;
  Scan             = ScanRun {};
  Endpoints.clear ();
  NextEndpoint     = 1;
  std::memcpy (&Target[kHostInterest + 0xAC], &ExtendedBoardData, 4);
}

void
AthChip::ResetEngines ()
{
  for (unsigned Id = 0; Id < kEngines; Id++) {
    std::memset (Engines[Id].Regs, 0, sizeof (Engines[Id].Regs));
    Engines[Id].Pending.clear ();
    Engines[Id].Gather.clear ();
  }
  Cause     = 0;
  DiagDueNs = UINT64_MAX;
  BmiAnswers.clear ();
}

uint32_t
AthChip::ReadIndicator ()
{
  if (IndicatorAllOnes) {
    return 0xFFFFFFFF;
  }
  // Evaluated on read: with the default 50 ms delay, a reset at 100 ms shows bit 1 in host reads
  // from 150 ms on. Register returns the stored value without triggering this.
  if (Booting && !IndicatorNeverSet && (fw::VirtualClock::Instance ().NowNs () >= BootDoneNs)) {
    Booting    = false;
    Indicator |= CrashOnBoot ? 0x1 : 0x2;
  }
  return Indicator;
}

uint32_t
AthChip::Register (uint32_t Offset) const
{
  if ((Offset >= kEngineBase) && (Offset < kEngineBase + kEngines * kEngineStride) && ((Offset - kEngineBase) % kEngineStride < kEngineRegsSize)) {
    unsigned  Id = (Offset - kEngineBase) / kEngineStride;
    return Engines[Id].Regs[((Offset - kEngineBase) % kEngineStride) / 4];
  }
  if (Offset == kRegIntrCause) {
    return Cause;
  }
  if (Offset == kRegFwIndicator) {
    return Indicator;
  }
  return Reg (Offset);
}

uint64_t
AthChip::Read (uint64_t Offset, unsigned Width)
{
  uint32_t  Aligned = (uint32_t)(Offset & ~3ULL);
  uint32_t  Value;
  ReadCount[Aligned]++;
  if (Aligned == kRegChipId) {
    Value = ChipIdAllOnes ? 0xFFFFFFFF : kChipId;
  } else if (Aligned == kRegFwIndicator) {
    Value = ReadIndicator ();
  } else if (Aligned == kRegIntrCause) {
    Value = Cause;
  } else if ((ReportReadIndexOf >= 0) && (ReportReadIndexOf < (int)kEngines) && (Aligned == kEngineBase + (uint32_t)ReportReadIndexOf * kEngineStride + 0x44)) {
    Value = ReportedReadIndex;
  } else {
    Value = Register (Aligned);
  }
  // Narrow reads cut bytes out of the aligned word: two bytes at 0x8F2 shift the chip id
  // 0x05020000 right by 16 and give 0x0502.
  uint64_t  Shifted = (uint64_t)Value >> ((Offset & 3) * 8);
  return (Width >= 4) ? Shifted : (Shifted & ((1ULL << (Width * 8)) - 1));
}

void
AthChip::Write (uint64_t Offset, unsigned Width, uint64_t Value64)
{
  uint32_t  At    = (uint32_t)Offset;
  uint32_t  Value = (uint32_t)Value64;
  WriteCount[At]++;
  if ((Width != 4) || ((At & 3) != 0)) {
    Violation ("register write of width " + std::to_string (Width) + " at " + std::to_string (At));
    return;
  }
  if ((At >= kEngineBase) && (At < kEngineBase + kEngines * kEngineStride) && ((At - kEngineBase) % kEngineStride < kEngineRegsSize)) {
    EngineWrite ((At - kEngineBase) / kEngineStride, (At - kEngineBase) % kEngineStride, Value);
    return;
  }
  switch (At) {
    case kRegWake:
      break;
    case kRegColdReset:
      // The reset happens on the falling edge: bit 0 was stored as 1 and is now written as 0. Reg
      // still holds the old value because the new one is stored after the switch.
      if (((Reg (At) & 1) != 0) && ((Value & 1) == 0)) {
        ColdResets++;
        ResetEngines ();
        StartBoot ();
      }
      break;
    case kRegResetControl:
      if (((Reg (At) & 1) != 0) && ((Value & 1) == 0)) {
        WarmResets++;
        ResetEngines ();
        StartBoot ();
      } else if ((Value & 0x40) != 0) {
        StartBoot ();
      }
      break;
    case kRegIntrClear:
      // Written ones clear: cause 0xC00 with 0x400 written leaves 0x800.
      Cause &= ~Value;
      return;
    case kRegFwIndicator:
      Indicator = Value;
      return;
    default:
      break;
  }
  Reg (At) = Value;
}

uint32_t
AthChip::TargetWord (uint32_t Address) const
{
  uint32_t  Value = 0;
  // Summed in 64 bits, since 0xFFFFFFFC + 4 would wrap to 0 in 32 and pass the check. Out of range
  // reads as 0.
  if ((uint64_t)Address + 4 <= kTargetMemorySize) {
    std::memcpy (&Value, &Target[Address], 4);
  }
  return Value;
}

std::vector<uint8_t>
AthChip::TargetBytes (uint32_t Address, size_t Length) const
{
  if ((uint64_t)Address + Length > kTargetMemorySize) {
    return {};
  }
  return std::vector<uint8_t> (Target.begin () + Address, Target.begin () + Address + Length);
}

int
AthChip::PipeForService (uint32_t Service, uint32_t Direction) const
{
  // Follows word 4 of the state record to the service map: up to 17 entries of 12 bytes holding
  // service, direction mask and pipe. An entry with service and direction both 0 ends the map, and
  // the first match wins.
  uint32_t  Map = TargetWord (TargetWord (0x4008F8) + 4);
  for (uint32_t Entry = 0; Entry < 17; Entry++) {
    uint32_t  Id   = TargetWord (Map + Entry * 12);
    uint32_t  Dir  = TargetWord (Map + Entry * 12 + 4);
    uint32_t  Pipe = TargetWord (Map + Entry * 12 + 8);
    if ((Id == 0) && (Dir == 0)) {
      break;
    }
    if ((Id == Service) && ((Dir & Direction) != 0)) {
      return (int)Pipe;
    }
  }
  return -1;
}

// UINT64_MAX means that nothing is due. A pending boot sets no deadline here.
uint64_t
AthChip::NextDueNs ()
{
  uint64_t  Due = std::min (DiagDueNs, Scan.DueNs);
  for (const auto &Pending : BmiAnswers) {
    Due = std::min (Due, Pending.DueNs);
  }
  return Due;
}

void
AthChip::RunDue (uint64_t NowNs)
{
  if (DiagDueNs <= NowNs) {
    // Disarmed before the call, so that a new deadline set by the handler is not overwritten.
    DiagDueNs = UINT64_MAX;
    RunDiagnostic ();
  }
  RunBmiAnswers (NowNs);
  if (Scan.DueNs <= NowNs) {
    Scan.DueNs = UINT64_MAX;
    ScanNextChannel ();
  }
}

void
AthChip::HostMessage (unsigned Id, const std::vector<uint8_t> &Data)
{
  if (Running) {
    HtcReceive (Id, Data);
  } else if (Id == 0) {
    BootLoaderRequest (Data);
  } else {
    Violation ("message on engine " + std::to_string (Id) + " while the boot loader runs");
  }
}

}  // namespace fwemu
